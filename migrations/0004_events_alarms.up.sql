-- Event catalogue, event log, alarms and notification routing.

CREATE TABLE event_types (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    code         TEXT NOT NULL UNIQUE,
    category     TEXT NOT NULL,
    severity     TEXT NOT NULL DEFAULT 'info'
                 CHECK (severity IN ('info', 'warning', 'critical')),
    description  TEXT
);

-- The event log, partitioned by month on event_ts. event_type is free text:
-- the catalogue above lists the codes the system writes but is not enforced.
CREATE TABLE events (
    id          UUID NOT NULL DEFAULT gen_random_uuid(),
    tenant_id   UUID NOT NULL,
    site_id     UUID,
    camera_id   UUID,
    event_type  TEXT NOT NULL,
    severity    TEXT NOT NULL DEFAULT 'info',
    event_ts    TIMESTAMPTZ NOT NULL,
    payload     JSONB NOT NULL DEFAULT '{}'::jsonb,
    PRIMARY KEY (id, event_ts)
) PARTITION BY RANGE (event_ts);

CREATE INDEX ix_events_tenant_ts ON events (tenant_id, event_ts DESC);
CREATE INDEX ix_events_cam_ts ON events (camera_id, event_ts DESC);
CREATE INDEX ix_events_type_ts ON events (event_type, event_ts DESC);

CREATE TABLE events_2026_06 PARTITION OF events
    FOR VALUES FROM ('2026-06-01 00:00:00+00') TO ('2026-07-01 00:00:00+00');
CREATE TABLE events_default PARTITION OF events DEFAULT;

CREATE TABLE alarm_rules (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name          TEXT NOT NULL,
    enabled       BOOLEAN NOT NULL DEFAULT true,
    conditions    JSONB NOT NULL DEFAULT '{}'::jsonb,
    priority      INT NOT NULL DEFAULT 50,
    cooldown_sec  INT NOT NULL DEFAULT 0,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);

CREATE TABLE alarms (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id            UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    rule_id              UUID REFERENCES alarm_rules(id) ON DELETE SET NULL,
    camera_id            UUID REFERENCES cameras(id) ON DELETE SET NULL,
    triggering_event_id  UUID,
    state                TEXT NOT NULL DEFAULT 'active'
                         CHECK (state IN ('active', 'acknowledged', 'escalated', 'cleared')),
    priority             INT NOT NULL DEFAULT 50,
    assigned_to          UUID REFERENCES users(id) ON DELETE SET NULL,
    raised_at            TIMESTAMPTZ NOT NULL DEFAULT now(),
    acknowledged_at      TIMESTAMPTZ,
    cleared_at           TIMESTAMPTZ,
    metadata             JSONB NOT NULL DEFAULT '{}'::jsonb
);
CREATE INDEX ix_alarms_tenant_state ON alarms (tenant_id, state, raised_at DESC);

CREATE TABLE alarm_actions (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    rule_id      UUID NOT NULL REFERENCES alarm_rules(id) ON DELETE CASCADE,
    tenant_id    UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    action_type  TEXT NOT NULL
                 CHECK (action_type IN ('notify', 'record', 'ptz_preset', 'webhook', 'io_output')),
    config       JSONB NOT NULL DEFAULT '{}'::jsonb,
    sort_order   INT NOT NULL DEFAULT 0
);

-- One state change of an alarm; actor_user_id NULL means the system.
CREATE TABLE alarm_history (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    alarm_id       UUID NOT NULL REFERENCES alarms(id) ON DELETE CASCADE,
    tenant_id      UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    from_state     TEXT,
    to_state       TEXT NOT NULL,
    actor_user_id  UUID REFERENCES users(id) ON DELETE SET NULL,
    note           TEXT,
    occurred_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX ix_alarm_history_alarm ON alarm_history (alarm_id, occurred_at);

CREATE TABLE notification_channels (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    kind       TEXT NOT NULL
               CHECK (kind IN ('email', 'sms', 'webhook', 'push', 'slack', 'mqtt')),
    config     JSONB NOT NULL DEFAULT '{}'::jsonb,
    enabled    BOOLEAN NOT NULL DEFAULT true,
    UNIQUE (tenant_id, name)
);

-- alarm_rule_id NULL means the channel hears about every alarm rule.
CREATE TABLE notification_rules (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    channel_id     UUID NOT NULL REFERENCES notification_channels(id) ON DELETE CASCADE,
    alarm_rule_id  UUID REFERENCES alarm_rules(id) ON DELETE CASCADE,
    conditions     JSONB NOT NULL DEFAULT '{}'::jsonb,
    throttle_sec   INT NOT NULL DEFAULT 0,
    enabled        BOOLEAN NOT NULL DEFAULT true
);
