-- Bundles cannot be represented without the kind column.
DELETE FROM exports WHERE kind = 'bundle';

ALTER TABLE exports DROP CONSTRAINT IF EXISTS exports_kind_shape;

ALTER TABLE exports ALTER COLUMN camera_id SET NOT NULL;

ALTER TABLE exports
    DROP COLUMN IF EXISTS items,
    DROP COLUMN IF EXISTS kind;
