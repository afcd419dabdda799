-- Automatic escalation of unacknowledged alarms: NULL or 0 means never.
ALTER TABLE alarm_rules
    ADD COLUMN escalate_after_seconds INT
        CHECK (escalate_after_seconds IS NULL OR escalate_after_seconds >= 0);

-- The channel secret (SMTP password or webhook signing secret), sealed like a
-- camera login; all three columns stay NULL when the channel has no secret.
ALTER TABLE notification_channels
    ADD COLUMN secret_enc BYTEA,
    ADD COLUMN nonce BYTEA,
    ADD COLUMN key_version INT;

-- The notification outbox: one row per alarm, trigger and channel, queued in
-- the transaction that changes the alarm and delivered later with retries.
CREATE TABLE notification_deliveries (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id       UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    alarm_id        UUID NOT NULL REFERENCES alarms(id) ON DELETE CASCADE,
    channel_id      UUID NOT NULL REFERENCES notification_channels(id) ON DELETE CASCADE,
    trigger         TEXT NOT NULL CHECK (trigger IN ('raised', 'escalated')),
    status          TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'sent', 'dead')),
    attempts        INT NOT NULL DEFAULT 0,
    max_attempts    INT NOT NULL DEFAULT 5 CHECK (max_attempts >= 1),
    next_attempt_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_error      TEXT,
    payload         JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    sent_at         TIMESTAMPTZ
);

-- Claiming due rows.
CREATE INDEX ix_notif_deliveries_claim ON notification_deliveries (status, next_attempt_at);
-- The per-channel throttle looks at the latest sent rows only.
CREATE INDEX ix_notif_deliveries_throttle ON notification_deliveries (channel_id, sent_at DESC)
    WHERE sent_at IS NOT NULL;
CREATE INDEX ix_notif_deliveries_alarm ON notification_deliveries (tenant_id, alarm_id);
