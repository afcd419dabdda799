ALTER TABLE camera_recording_config DROP COLUMN IF EXISTS postroll_seconds;
ALTER TABLE camera_recording_config DROP COLUMN IF EXISTS preroll_seconds;
