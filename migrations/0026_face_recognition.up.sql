INSERT INTO event_types (code, category, severity, description) VALUES
    ('detection.face', 'analytics', 'info', 'Face detected/recognized by the AI face model')
ON CONFLICT (code) DO NOTHING;

INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider, input_shape, labels)
SELECT NULL, 'face-yolov8', '1', 'face', '/opt/vms/models/face.onnx', 'cpu',
       '{"layout": "NCHW", "width": 640, "height": 640}'::jsonb,
       '["face"]'::jsonb
WHERE NOT EXISTS (
    SELECT 1 FROM ai_models
    WHERE tenant_id IS NULL AND name = 'face-yolov8' AND version = '1'
);

-- The face gallery: known people of a tenant and their reference embeddings.
-- The unique (tenant_id, label) index also serves lookups by tenant.
CREATE TABLE enrolled_identities (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    label      TEXT NOT NULL,
    gender     TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, label)
);

-- An embedding belongs to the tenant of its identity.
CREATE TABLE face_embeddings (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    identity_id UUID NOT NULL REFERENCES enrolled_identities(id) ON DELETE CASCADE,
    embedding   JSONB NOT NULL,
    dim         INT NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX ix_face_embeddings_identity ON face_embeddings (identity_id);
