ALTER TABLE camera_profiles DROP COLUMN IF EXISTS onvif_token;
