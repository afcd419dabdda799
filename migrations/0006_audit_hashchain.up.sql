-- The audit chain: one row per audited action, numbered per tenant and linked
-- by hashes. Rows can only be added; privileges keep the service role from
-- changing them, and triggers refuse every change to every role, the table's
-- owner included.

CREATE TABLE audit_log (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    seq            BIGINT NOT NULL,
    actor_user_id  UUID REFERENCES users(id) ON DELETE SET NULL,
    actor_type     TEXT NOT NULL DEFAULT 'user'
                   CHECK (actor_type IN ('user', 'api_key', 'system')),
    action         TEXT NOT NULL,
    target_type    TEXT,
    target_id      UUID,
    ip             INET,
    metadata       JSONB NOT NULL DEFAULT '{}'::jsonb,
    prev_hash      BYTEA,
    record_hash    BYTEA NOT NULL,
    occurred_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, seq)
);
CREATE INDEX ix_audit_tenant_time ON audit_log (tenant_id, occurred_at DESC);
CREATE INDEX ix_audit_target ON audit_log (target_type, target_id);

REVOKE UPDATE, DELETE, TRUNCATE ON audit_log FROM PUBLIC;

-- The service role of a production installation does not own the table: it
-- may only add and read records.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'lumenward') THEN
        REVOKE UPDATE, DELETE, TRUNCATE ON audit_log FROM lumenward;
        GRANT INSERT, SELECT ON audit_log TO lumenward;
    END IF;
END
$$;

CREATE FUNCTION audit_log_append_only() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'audit_log is append-only (control H1): % denied', TG_OP;
END
$$;

CREATE TRIGGER audit_log_no_update
    BEFORE UPDATE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION audit_log_append_only();

CREATE TRIGGER audit_log_no_delete
    BEFORE DELETE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION audit_log_append_only();

CREATE TRIGGER audit_log_no_truncate
    BEFORE TRUNCATE ON audit_log
    FOR EACH STATEMENT EXECUTE FUNCTION audit_log_append_only();
