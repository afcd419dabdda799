-- The restored columns have no default, so this runs only while the table is empty.
ALTER TABLE camera_credentials DROP COLUMN IF EXISTS secret_enc;
ALTER TABLE camera_credentials ADD COLUMN password_enc BYTEA NOT NULL;
ALTER TABLE camera_credentials ADD COLUMN username_enc BYTEA NOT NULL;
