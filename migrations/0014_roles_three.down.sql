-- The assignments and grants moved to admin stay where they are.
ALTER TABLE roles DROP CONSTRAINT roles_name_check;
ALTER TABLE roles ADD CONSTRAINT roles_name_check
    CHECK (char_length(name) BETWEEN 1 AND 64);

INSERT INTO roles (tenant_id, name, description, is_system)
SELECT NULL, v.name, v.description, true
FROM (VALUES
    ('super_admin', 'Full control over every tenant and the system configuration'),
    ('auditor',     'Read-only access to the audit trail')
) AS v(name, description)
WHERE NOT EXISTS (
    SELECT 1 FROM roles r WHERE r.tenant_id IS NULL AND r.name = v.name
);
