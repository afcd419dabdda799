DELETE FROM permissions WHERE code IN ('map.view', 'map.manage');

-- The floor plans and their pins go; the earlier map tables come back empty.
DROP TABLE IF EXISTS map_objects CASCADE;
DROP TABLE IF EXISTS maps CASCADE;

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
