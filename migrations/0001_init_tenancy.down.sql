-- The extensions stay installed: other objects of the database may use them.
DROP TABLE IF EXISTS api_keys, sessions, user_roles, role_permissions,
    permissions, roles, users, sites, tenants CASCADE;
