INSERT INTO permissions (code, description) VALUES
    ('system.update', 'Check for and apply LumenWard software updates')
ON CONFLICT (code) DO NOTHING;

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.tenant_id IS NULL
  AND r.name = 'admin'
  AND p.code = 'system.update'
ON CONFLICT (role_id, permission_id) DO NOTHING;
