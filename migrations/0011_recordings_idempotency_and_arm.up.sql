-- A segment is registered once per camera and start time, so registering it
-- again can be a no-op.
DROP INDEX ix_recordings_cam_start;
CREATE UNIQUE INDEX ix_recordings_cam_start_uniq ON recordings (camera_id, start_ts);

-- Operator arming of recording, kept across restarts.
ALTER TABLE cameras ADD COLUMN recording_enabled BOOLEAN NOT NULL DEFAULT false;
