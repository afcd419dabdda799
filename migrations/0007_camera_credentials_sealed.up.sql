-- A camera login is sealed as one ciphertext of user name and password
-- together under the row's nonce, never as two ciphertexts sharing one nonce.
-- The new column has no default, so this runs only while the table is empty.
ALTER TABLE camera_credentials DROP COLUMN username_enc;
ALTER TABLE camera_credentials DROP COLUMN password_enc;
ALTER TABLE camera_credentials ADD COLUMN secret_enc BYTEA NOT NULL;
