-- Network storage pools. Existing pools become local pools declared in the
-- configuration file. conn holds display data of a network pool only (server,
-- share, export, portal, iqn, lun, username, domain), never a secret.
ALTER TABLE storage_pools
    ADD COLUMN kind TEXT NOT NULL DEFAULT 'local' CHECK (kind IN ('local', 'smb', 'nfs', 'iscsi')),
    ADD COLUMN origin TEXT NOT NULL DEFAULT 'config' CHECK (origin IN ('config', 'api')),
    ADD COLUMN conn JSONB;

INSERT INTO permissions (code, description) VALUES
    ('storage.manage', 'Add, test, format, and remove storage pools')
ON CONFLICT (code) DO NOTHING;

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.tenant_id IS NULL
  AND r.name = 'admin'
  AND p.code = 'storage.manage'
ON CONFLICT (role_id, permission_id) DO NOTHING;
