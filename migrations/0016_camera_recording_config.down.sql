DROP TABLE IF EXISTS camera_recording_config CASCADE;
