-- Motion pre-roll and post-roll per camera; NULL means the configured default.
ALTER TABLE camera_recording_config
    ADD COLUMN preroll_seconds INT CHECK (preroll_seconds BETWEEN 0 AND 60);
ALTER TABLE camera_recording_config
    ADD COLUMN postroll_seconds INT CHECK (postroll_seconds BETWEEN 0 AND 300);
