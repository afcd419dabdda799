-- At most one open alarm (active, acknowledged or escalated) per tenant, camera
-- and rule. The alarm generator merges events into the open alarm and inserts
-- new ones with ON CONFLICT on this predicate, so two concurrent inserts can
-- never both open an alarm. Cleared alarms accumulate freely; rows whose camera
-- or rule has gone (NULL) never conflict.
CREATE UNIQUE INDEX ix_alarms_open_unique
    ON alarms (tenant_id, camera_id, rule_id)
    WHERE state IN ('active', 'acknowledged', 'escalated');
