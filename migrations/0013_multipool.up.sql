-- Storage pools and their disks become host infrastructure: tenant_id NULL
-- marks a global pool shared by every tenant.
ALTER TABLE storage_pools ALTER COLUMN tenant_id DROP NOT NULL;
ALTER TABLE disks ALTER COLUMN tenant_id DROP NOT NULL;

-- Two global pools never share a name, and inserts of a global pool can use
-- ON CONFLICT (tenant_id, name).
ALTER TABLE storage_pools DROP CONSTRAINT storage_pools_tenant_id_name_key;
ALTER TABLE storage_pools ADD CONSTRAINT storage_pools_tenant_name_uniq
    UNIQUE NULLS NOT DISTINCT (tenant_id, name);

-- A mirrored segment has one row per pool. The index also carries what a
-- timeline reads of each row, so that a timeline is read from the index
-- alone, without a visit to the table per segment.
DROP INDEX ix_recordings_cam_start_uniq;
CREATE UNIQUE INDEX ix_recordings_cam_start_pool_uniq ON recordings (camera_id, start_ts, pool_id)
    INCLUDE (tenant_id, end_ts, mode, size_bytes);

-- Record a mirror copy on a second pool.
ALTER TABLE cameras ADD COLUMN redundancy_enabled BOOLEAN NOT NULL DEFAULT false;
