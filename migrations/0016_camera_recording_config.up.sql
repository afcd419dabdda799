-- Per-camera recording tuning. A missing row or a NULL column means the global
-- default of the recording configuration. pool_id has no foreign key: the
-- writer checks it against the current pools.
CREATE TABLE camera_recording_config (
    camera_id        UUID PRIMARY KEY REFERENCES cameras(id) ON DELETE CASCADE,
    tenant_id        UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    segment_seconds  INT CHECK (segment_seconds BETWEEN 1 AND 3600),
    pool_id          UUID,
    profile_kind     TEXT CHECK (profile_kind IN ('main', 'sub', 'tertiary')),
    -- The record policy, not the source codec: 'copy' stores the source
    -- stream unchanged, 'h264' transcodes while recording; NULL means 'copy'.
    codec            TEXT CHECK (codec IN ('copy', 'h264')),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);
