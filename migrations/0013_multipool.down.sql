-- Fails while a global pool or disk exists, or while two copies of one
-- segment share camera and start time.
ALTER TABLE cameras DROP COLUMN IF EXISTS redundancy_enabled;

DROP INDEX IF EXISTS ix_recordings_cam_start_pool_uniq;
CREATE UNIQUE INDEX ix_recordings_cam_start_uniq ON recordings (camera_id, start_ts);

ALTER TABLE storage_pools DROP CONSTRAINT IF EXISTS storage_pools_tenant_name_uniq;
ALTER TABLE storage_pools ADD CONSTRAINT storage_pools_tenant_id_name_key UNIQUE (tenant_id, name);

ALTER TABLE disks ALTER COLUMN tenant_id SET NOT NULL;
ALTER TABLE storage_pools ALTER COLUMN tenant_id SET NOT NULL;
