-- Storage pools, the segment index, retention and recording schedules.

CREATE TABLE storage_pools (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id    UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name         TEXT NOT NULL,
    base_path    TEXT NOT NULL,
    policy       TEXT NOT NULL DEFAULT 'fill'
                 CHECK (policy IN ('fill', 'round_robin', 'failover')),
    quota_bytes  BIGINT,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);

-- The mount point behind a pool, with its last measured capacity and state.
CREATE TABLE disks (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    pool_id      UUID NOT NULL REFERENCES storage_pools(id) ON DELETE CASCADE,
    tenant_id    UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    mount_point  TEXT NOT NULL UNIQUE,
    device       TEXT,
    total_bytes  BIGINT NOT NULL,
    free_bytes   BIGINT NOT NULL,
    status       TEXT NOT NULL DEFAULT 'healthy'
                 CHECK (status IN ('healthy', 'degraded', 'full', 'offline')),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- One row per stored copy of one recorded segment, partitioned by month on
-- start_ts. The ids it carries have no foreign keys: the index outlives the
-- camera, pool and tenant rows it names.
CREATE TABLE recordings (
    id                  UUID NOT NULL DEFAULT gen_random_uuid(),
    tenant_id           UUID NOT NULL,
    camera_id           UUID NOT NULL,
    pool_id             UUID NOT NULL,
    path                TEXT NOT NULL,
    start_ts            TIMESTAMPTZ NOT NULL,
    end_ts              TIMESTAMPTZ NOT NULL,
    duration_ms         INT NOT NULL,
    size_bytes          BIGINT NOT NULL,
    codec               TEXT NOT NULL,
    container           TEXT NOT NULL DEFAULT 'fmp4' CHECK (container IN ('fmp4', 'mkv')),
    keyframe_offset_ms  INT NOT NULL DEFAULT 0,
    keyframe_count      INT NOT NULL DEFAULT 1,
    mode                TEXT NOT NULL
                        CHECK (mode IN ('continuous', 'motion', 'event', 'manual')),
    locked              BOOLEAN NOT NULL DEFAULT false,
    PRIMARY KEY (id, start_ts)
) PARTITION BY RANGE (start_ts);

CREATE INDEX ix_recordings_cam_start ON recordings (camera_id, start_ts);
CREATE INDEX ix_recordings_tenant_start ON recordings (tenant_id, start_ts);

CREATE TABLE recordings_2026_06 PARTITION OF recordings
    FOR VALUES FROM ('2026-06-01 00:00:00+00') TO ('2026-07-01 00:00:00+00');
CREATE TABLE recordings_default PARTITION OF recordings DEFAULT;

CREATE TABLE retention_policies (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name          TEXT NOT NULL,
    scope         TEXT NOT NULL CHECK (scope IN ('tenant', 'site', 'camera', 'group')),
    scope_id      UUID,
    max_age_days  INT,
    max_bytes     BIGINT,
    mode_filter   TEXT[],
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);

CREATE TABLE recording_schedules (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    camera_id  UUID NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    mode       TEXT NOT NULL CHECK (mode IN ('continuous', 'motion', 'event', 'off')),
    schedule   JSONB NOT NULL DEFAULT '{}'::jsonb,
    timezone   TEXT NOT NULL DEFAULT 'UTC',
    enabled    BOOLEAN NOT NULL DEFAULT true,
    UNIQUE (camera_id, mode)
);
