DELETE FROM permissions WHERE code IN ('role.manage', 'user.manage');

DROP TABLE IF EXISTS role_cameras CASCADE;

-- Tenant roles cannot exist under the earlier name rule: they go, and with
-- them their grants and user assignments.
DELETE FROM roles WHERE tenant_id IS NOT NULL;

ALTER TABLE roles DROP CONSTRAINT roles_name_check;
ALTER TABLE roles ADD CONSTRAINT roles_name_check
    CHECK (name IN ('admin', 'operator', 'viewer'));
