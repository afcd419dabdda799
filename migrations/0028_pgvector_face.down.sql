-- Removes the vector column and what keeps it, where the server offers the
-- "vector" extension. The extension itself stays installed: other objects may
-- have come to depend on it.
DO $migrate$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'vector') THEN
        RETURN;
    END IF;

    DROP TRIGGER IF EXISTS trg_face_embeddings_sync_vec ON face_embeddings;
    DROP FUNCTION IF EXISTS face_embeddings_sync_vec();
    DROP INDEX IF EXISTS ix_face_embeddings_vec;
    ALTER TABLE face_embeddings DROP COLUMN IF EXISTS embedding_vec;
END
$migrate$;
