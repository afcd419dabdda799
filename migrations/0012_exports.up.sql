-- Asynchronous clip export jobs. camera_id and requested_by carry no foreign
-- keys: a job outlives its camera and its user.
CREATE TABLE exports (
    id                UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id         UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    camera_id         UUID NOT NULL,
    requested_by      UUID NOT NULL,
    from_ts           TIMESTAMPTZ NOT NULL,
    to_ts             TIMESTAMPTZ NOT NULL,
    covered_start_ts  TIMESTAMPTZ,
    covered_end_ts    TIMESTAMPTZ,
    state             TEXT NOT NULL DEFAULT 'queued'
                      CHECK (state IN ('queued', 'running', 'completed', 'failed', 'expired')),
    codec             TEXT,
    path              TEXT,
    size_bytes        BIGINT,
    error             TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    started_at        TIMESTAMPTZ,
    completed_at      TIMESTAMPTZ,
    expires_at        TIMESTAMPTZ
);
CREATE INDEX ix_exports_tenant_created ON exports (tenant_id, created_at DESC);
CREATE INDEX ix_exports_state ON exports (state);
