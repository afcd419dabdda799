-- Tenants may define roles of their own. A role name is 1 to 64 characters,
-- and a tenant role may not take the name of a system role, so that a name
-- inside one tenant never stands for both.
ALTER TABLE roles DROP CONSTRAINT roles_name_check;
ALTER TABLE roles ADD CONSTRAINT roles_name_check CHECK (
    char_length(name) BETWEEN 1 AND 64
    AND (tenant_id IS NULL OR name NOT IN ('admin', 'operator', 'viewer'))
);

-- The camera scope of a role: no rows means every camera of the tenant.
CREATE TABLE role_cameras (
    role_id   UUID NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    camera_id UUID NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    PRIMARY KEY (role_id, camera_id)
);

CREATE INDEX ix_role_cameras_role ON role_cameras (role_id);

INSERT INTO permissions (code, description) VALUES
    ('role.manage', 'Manage custom roles and their permission/camera scope'),
    ('user.manage', 'Manage users and their role assignments')
ON CONFLICT (code) DO NOTHING;

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.tenant_id IS NULL
  AND r.name = 'admin'
  AND p.code IN ('role.manage', 'user.manage')
ON CONFLICT (role_id, permission_id) DO NOTHING;
