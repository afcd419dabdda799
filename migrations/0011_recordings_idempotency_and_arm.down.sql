ALTER TABLE cameras DROP COLUMN IF EXISTS recording_enabled;

DROP INDEX IF EXISTS ix_recordings_cam_start_uniq;
CREATE INDEX ix_recordings_cam_start ON recordings (camera_id, start_ts);
