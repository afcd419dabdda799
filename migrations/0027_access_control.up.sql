INSERT INTO event_types (code, category, severity, description) VALUES
    ('access.granted', 'access', 'info', 'Access granted by a controller rule'),
    ('access.denied', 'access', 'warning', 'Access denied (no matching allow rule)')
ON CONFLICT (code) DO NOTHING;

-- A door or gate, bound to the camera that recognises subjects there. The kind
-- check keeps its automatic name, access_controllers_kind_check, so that new
-- kinds can be admitted later by re-creating it.
CREATE TABLE access_controllers (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id        UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    camera_id        UUID NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    name             TEXT NOT NULL,
    kind             TEXT NOT NULL DEFAULT 'mock' CHECK (kind IN ('mock')),
    config           JSONB NOT NULL DEFAULT '{}'::jsonb,
    default_decision TEXT NOT NULL DEFAULT 'deny' CHECK (default_decision IN ('deny', 'allow')),
    enabled          BOOLEAN NOT NULL DEFAULT true,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);

CREATE INDEX ix_access_controllers_camera ON access_controllers (camera_id);

-- The allow list of a controller: an enabled matching rule grants access.
CREATE TABLE access_rules (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    controller_id UUID NOT NULL REFERENCES access_controllers(id) ON DELETE CASCADE,
    subject_type  TEXT NOT NULL CHECK (subject_type IN ('identity', 'plate')),
    subject_value TEXT NOT NULL,
    effect        TEXT NOT NULL DEFAULT 'allow' CHECK (effect IN ('allow')),
    enabled       BOOLEAN NOT NULL DEFAULT true,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (controller_id, subject_type, subject_value)
);

CREATE INDEX ix_access_rules_controller ON access_rules (controller_id);
