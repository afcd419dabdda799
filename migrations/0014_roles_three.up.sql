-- Three system roles remain: admin, operator and viewer. What the retired
-- system roles super_admin and auditor held passes to admin.

-- Their user assignments move to admin, unless the user already holds admin
-- for the same site (NULL sites compare equal). A user holding both retired
-- roles for one site gets a single admin assignment, the earliest granted.
INSERT INTO user_roles (user_id, role_id, site_id, granted_by, granted_at)
SELECT DISTINCT ON (ur.user_id, ur.site_id)
       ur.user_id, admin.id, ur.site_id, ur.granted_by, ur.granted_at
FROM user_roles ur
JOIN roles old ON old.id = ur.role_id
CROSS JOIN (SELECT id FROM roles WHERE tenant_id IS NULL AND name = 'admin') admin
WHERE old.tenant_id IS NULL AND old.name IN ('super_admin', 'auditor')
ORDER BY ur.user_id, ur.site_id, ur.granted_at
ON CONFLICT (user_id, role_id, site_id) DO NOTHING;

-- Their permission grants move to admin as well.
INSERT INTO role_permissions (role_id, permission_id)
SELECT admin.id, rp.permission_id
FROM role_permissions rp
JOIN roles old ON old.id = rp.role_id
CROSS JOIN (SELECT id FROM roles WHERE tenant_id IS NULL AND name = 'admin') admin
WHERE old.tenant_id IS NULL AND old.name IN ('super_admin', 'auditor')
ON CONFLICT (role_id, permission_id) DO NOTHING;

-- Removing the roles removes their remaining assignments and grants.
DELETE FROM roles WHERE tenant_id IS NULL AND name IN ('super_admin', 'auditor');

ALTER TABLE roles DROP CONSTRAINT roles_name_check;
ALTER TABLE roles ADD CONSTRAINT roles_name_check
    CHECK (name IN ('admin', 'operator', 'viewer'));
