-- Maps, AI models and pipelines, detections, health samples, tenant settings
-- and branding.

CREATE TABLE maps (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    site_id     UUID REFERENCES sites(id) ON DELETE SET NULL,
    name        TEXT NOT NULL,
    kind        TEXT NOT NULL DEFAULT 'floorplan' CHECK (kind IN ('floorplan', 'geo')),
    image_path  TEXT,
    width_px    INT,
    height_px   INT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);

CREATE TABLE map_layers (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    map_id      UUID NOT NULL REFERENCES maps(id) ON DELETE CASCADE,
    tenant_id   UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name        TEXT NOT NULL,
    z_order     INT NOT NULL DEFAULT 0,
    visible     BOOLEAN NOT NULL DEFAULT true,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (map_id, name)
);

-- An object placed on a map; ref_id names the camera, door or sensor shown.
CREATE TABLE map_objects (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    map_id       UUID NOT NULL REFERENCES maps(id) ON DELETE CASCADE,
    layer_id     UUID REFERENCES map_layers(id) ON DELETE SET NULL,
    tenant_id    UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    object_type  TEXT NOT NULL CHECK (object_type IN ('camera', 'door', 'sensor', 'label')),
    ref_id       UUID,
    geometry     JSONB NOT NULL DEFAULT '{}'::jsonb,
    props        JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX ix_map_objects_map_layer ON map_objects (map_id, layer_id);

-- A detection model; tenant_id NULL is a global model shared by every tenant.
CREATE TABLE ai_models (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      UUID REFERENCES tenants(id) ON DELETE CASCADE,
    name           TEXT NOT NULL,
    version        TEXT NOT NULL,
    detector       TEXT NOT NULL
                   CHECK (detector IN ('person', 'vehicle', 'animal', 'bicycle', 'motorcycle',
                                       'package', 'face', 'lpr', 'intrusion', 'loitering',
                                       'crowd', 'counting')),
    artifact_path  TEXT NOT NULL,
    provider       TEXT NOT NULL CHECK (provider IN ('cpu', 'cuda', 'openvino', 'coral')),
    input_shape    JSONB,
    labels         JSONB,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name, version)
);

-- A model running on a camera.
CREATE TABLE ai_pipelines (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id       UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    camera_id       UUID NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    model_id        UUID NOT NULL REFERENCES ai_models(id) ON DELETE RESTRICT,
    enabled         BOOLEAN NOT NULL DEFAULT true,
    sample_fps      NUMERIC(4,2) NOT NULL DEFAULT 2.0,
    min_confidence  NUMERIC(3,2) NOT NULL DEFAULT 0.50,
    zones           JSONB NOT NULL DEFAULT '[]'::jsonb,
    params          JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- Rises with every write of the row (inserts take the next value, updates
    -- set it back to its default): the highest one is the row written last,
    -- also among rows written by one transaction.
    written_seq     BIGSERIAL,
    UNIQUE (camera_id, model_id)
);

-- Objects detected by the pipelines, partitioned by month on detected_ts.
-- The ids carry no foreign keys: detections outlive their camera and pipeline.
CREATE TABLE detections (
    id            UUID NOT NULL DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL,
    camera_id     UUID NOT NULL,
    pipeline_id   UUID NOT NULL,
    detector      TEXT NOT NULL,
    label         TEXT NOT NULL,
    confidence    NUMERIC(4,3) NOT NULL,
    bbox          JSONB NOT NULL,
    detected_ts   TIMESTAMPTZ NOT NULL,
    recording_id  UUID,
    attributes    JSONB NOT NULL DEFAULT '{}'::jsonb,
    PRIMARY KEY (id, detected_ts)
) PARTITION BY RANGE (detected_ts);

CREATE INDEX ix_detections_cam_ts ON detections (camera_id, detected_ts DESC);
CREATE INDEX ix_detections_tenant_label_ts ON detections (tenant_id, label, detected_ts DESC);

CREATE TABLE detections_2026_06 PARTITION OF detections
    FOR VALUES FROM ('2026-06-01 00:00:00+00') TO ('2026-07-01 00:00:00+00');
CREATE TABLE detections_default PARTITION OF detections DEFAULT;

-- Measurements of hosts, cameras, disks and services over time, partitioned
-- by month on ts.
CREATE TABLE health_metrics (
    id            UUID NOT NULL DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL,
    subject_type  TEXT NOT NULL CHECK (subject_type IN ('host', 'camera', 'disk', 'service')),
    subject_id    UUID,
    metric        TEXT NOT NULL,
    value         DOUBLE PRECISION NOT NULL,
    ts            TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (id, ts)
) PARTITION BY RANGE (ts);

CREATE INDEX ix_health_subject_metric_ts ON health_metrics (subject_type, subject_id, metric, ts DESC);

CREATE TABLE health_metrics_2026_06 PARTITION OF health_metrics
    FOR VALUES FROM ('2026-06-01 00:00:00+00') TO ('2026-07-01 00:00:00+00');
CREATE TABLE health_metrics_default PARTITION OF health_metrics DEFAULT;

CREATE TABLE settings (
    tenant_id   UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    key         TEXT NOT NULL,
    value       JSONB NOT NULL,
    updated_by  UUID REFERENCES users(id) ON DELETE SET NULL,
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (tenant_id, key)
);

CREATE TABLE branding (
    tenant_id      UUID PRIMARY KEY REFERENCES tenants(id) ON DELETE CASCADE,
    product_name   TEXT,
    company_name   TEXT,
    primary_color  TEXT,
    logo_path      TEXT,
    support_email  TEXT,
    overrides      JSONB NOT NULL DEFAULT '{}'::jsonb,
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT now()
);
