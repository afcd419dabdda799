DROP INDEX IF EXISTS ix_recordings_pool_start;
