DROP INDEX IF EXISTS ix_alarms_open_unique;
