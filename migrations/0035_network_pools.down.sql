DELETE FROM permissions WHERE code = 'storage.manage';

ALTER TABLE storage_pools
    DROP COLUMN IF EXISTS conn,
    DROP COLUMN IF EXISTS origin,
    DROP COLUMN IF EXISTS kind;
