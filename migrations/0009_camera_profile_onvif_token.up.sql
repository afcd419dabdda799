-- The device's media-profile token, used to address PTZ commands; NULL until
-- the camera's capabilities have been read.
ALTER TABLE camera_profiles ADD COLUMN onvif_token TEXT;
