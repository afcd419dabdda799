-- Dropping the table removes its triggers and grants with it; the chain is gone.
DROP TABLE IF EXISTS audit_log CASCADE;
DROP FUNCTION IF EXISTS audit_log_append_only();
