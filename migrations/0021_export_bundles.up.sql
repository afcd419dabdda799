-- An export is a clip of one camera or a bundle of several clips. Existing
-- rows become clips.
ALTER TABLE exports
    ADD COLUMN kind TEXT NOT NULL DEFAULT 'clip' CHECK (kind IN ('clip', 'bundle')),
    ADD COLUMN items JSONB;

-- A bundle belongs to no single camera.
ALTER TABLE exports ALTER COLUMN camera_id DROP NOT NULL;

ALTER TABLE exports ADD CONSTRAINT exports_kind_shape CHECK (
    (kind = 'clip' AND camera_id IS NOT NULL)
    OR (kind = 'bundle' AND camera_id IS NULL AND items IS NOT NULL)
);
