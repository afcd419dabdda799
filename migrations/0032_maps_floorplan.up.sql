-- Maps become floor plans with camera pins. The earlier map tables never held
-- rows and nothing used them; map_layers goes for good.
DROP TABLE IF EXISTS map_objects CASCADE;
DROP TABLE IF EXISTS map_layers CASCADE;
DROP TABLE IF EXISTS maps CASCADE;

CREATE TABLE maps (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    site_id    UUID REFERENCES sites(id) ON DELETE SET NULL,
    name       TEXT NOT NULL,
    kind       TEXT NOT NULL DEFAULT 'floorplan' CHECK (kind IN ('floorplan')),
    image_path TEXT,
    image_mime TEXT,
    width_px   INT,
    height_px  INT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);

-- A camera pin; x and y are fractions of the plan's width and height.
CREATE TABLE map_objects (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    map_id      UUID NOT NULL REFERENCES maps(id) ON DELETE CASCADE,
    tenant_id   UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    object_type TEXT NOT NULL DEFAULT 'camera' CHECK (object_type IN ('camera')),
    camera_id   UUID NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    x           NUMERIC NOT NULL CHECK (x >= 0 AND x <= 1),
    y           NUMERIC NOT NULL CHECK (y >= 0 AND y <= 1),
    label       TEXT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX ix_map_objects_map ON map_objects (tenant_id, map_id);

INSERT INTO permissions (code, description) VALUES
    ('map.view', 'View floorplans and camera pins'),
    ('map.manage', 'Create and edit floorplans and camera pins')
ON CONFLICT (code) DO NOTHING;

-- map.view belongs to the viewer tier, map.manage to the admin tier.
INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.tenant_id IS NULL
  AND r.name IN ('viewer', 'operator', 'admin')
  AND p.code = 'map.view'
ON CONFLICT (role_id, permission_id) DO NOTHING;

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.tenant_id IS NULL
  AND r.name = 'admin'
  AND p.code = 'map.manage'
ON CONFLICT (role_id, permission_id) DO NOTHING;
