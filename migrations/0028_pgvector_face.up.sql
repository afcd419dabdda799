-- Vector search over the face gallery, only where the server offers the
-- "vector" extension; elsewhere this file does nothing and faces are compared
-- in memory. Every statement that names the vector type runs through EXECUTE,
-- so nothing here refers to the type on a server without it.
DO $migrate$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'vector') THEN
        RETURN;
    END IF;

    CREATE EXTENSION IF NOT EXISTS vector;

    EXECUTE 'ALTER TABLE face_embeddings ADD COLUMN IF NOT EXISTS embedding_vec vector(512)';

    -- Existing embeddings of the right length get their vector; the JSON
    -- array text is also the vector's text form.
    EXECUTE $sql$
        UPDATE face_embeddings
        SET embedding_vec = (embedding::text)::vector
        WHERE embedding_vec IS NULL
          AND CASE WHEN jsonb_typeof(embedding) = 'array'
                   THEN jsonb_array_length(embedding) = 512
                   ELSE false END
    $sql$;

    EXECUTE 'CREATE INDEX IF NOT EXISTS ix_face_embeddings_vec ON face_embeddings '
            'USING hnsw (embedding_vec vector_cosine_ops)';

    -- Keeps the vector in step with the embedding: a 512-element embedding
    -- sets it; any other embedding leaves it as it was (NULL on insert).
    EXECUTE $sql$
        CREATE OR REPLACE FUNCTION face_embeddings_sync_vec() RETURNS trigger
        LANGUAGE plpgsql AS $fn$
        BEGIN
            IF jsonb_typeof(NEW.embedding) = 'array' THEN
                IF jsonb_array_length(NEW.embedding) = 512 THEN
                    NEW.embedding_vec := (NEW.embedding::text)::vector;
                END IF;
            END IF;
            RETURN NEW;
        END
        $fn$
    $sql$;

    EXECUTE $sql$
        CREATE OR REPLACE TRIGGER trg_face_embeddings_sync_vec
            BEFORE INSERT OR UPDATE OF embedding ON face_embeddings
            FOR EACH ROW EXECUTE FUNCTION face_embeddings_sync_vec()
    $sql$;
END
$migrate$;
