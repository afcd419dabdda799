-- Per-camera motion detection. A missing row, or enabled false, means motion
-- detection is off for the camera.
CREATE TABLE camera_motion_config (
    camera_id         UUID PRIMARY KEY REFERENCES cameras(id) ON DELETE CASCADE,
    tenant_id         UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    enabled           BOOLEAN NOT NULL DEFAULT false,
    source            TEXT NOT NULL DEFAULT 'ffmpeg' CHECK (source IN ('ffmpeg', 'onvif')),
    threshold         DOUBLE PRECISION CHECK (threshold > 0 AND threshold <= 1),
    cooldown_seconds  INT CHECK (cooldown_seconds BETWEEN 1 AND 3600),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX ix_camera_motion_config_tenant ON camera_motion_config (tenant_id);

INSERT INTO event_types (code, category, severity, description)
VALUES ('motion', 'motion', 'info', 'Software or ONVIF motion detection')
ON CONFLICT (code) DO NOTHING;

-- Month partitions of the event log for July 2026 to June 2027.
CREATE TABLE events_2026_07 PARTITION OF events
    FOR VALUES FROM ('2026-07-01 00:00:00+00') TO ('2026-08-01 00:00:00+00');
CREATE TABLE events_2026_08 PARTITION OF events
    FOR VALUES FROM ('2026-08-01 00:00:00+00') TO ('2026-09-01 00:00:00+00');
CREATE TABLE events_2026_09 PARTITION OF events
    FOR VALUES FROM ('2026-09-01 00:00:00+00') TO ('2026-10-01 00:00:00+00');
CREATE TABLE events_2026_10 PARTITION OF events
    FOR VALUES FROM ('2026-10-01 00:00:00+00') TO ('2026-11-01 00:00:00+00');
CREATE TABLE events_2026_11 PARTITION OF events
    FOR VALUES FROM ('2026-11-01 00:00:00+00') TO ('2026-12-01 00:00:00+00');
CREATE TABLE events_2026_12 PARTITION OF events
    FOR VALUES FROM ('2026-12-01 00:00:00+00') TO ('2027-01-01 00:00:00+00');
CREATE TABLE events_2027_01 PARTITION OF events
    FOR VALUES FROM ('2027-01-01 00:00:00+00') TO ('2027-02-01 00:00:00+00');
CREATE TABLE events_2027_02 PARTITION OF events
    FOR VALUES FROM ('2027-02-01 00:00:00+00') TO ('2027-03-01 00:00:00+00');
CREATE TABLE events_2027_03 PARTITION OF events
    FOR VALUES FROM ('2027-03-01 00:00:00+00') TO ('2027-04-01 00:00:00+00');
CREATE TABLE events_2027_04 PARTITION OF events
    FOR VALUES FROM ('2027-04-01 00:00:00+00') TO ('2027-05-01 00:00:00+00');
CREATE TABLE events_2027_05 PARTITION OF events
    FOR VALUES FROM ('2027-05-01 00:00:00+00') TO ('2027-06-01 00:00:00+00');
CREATE TABLE events_2027_06 PARTITION OF events
    FOR VALUES FROM ('2027-06-01 00:00:00+00') TO ('2027-07-01 00:00:00+00');
