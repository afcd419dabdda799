-- Fails while a profile still has codec 'mpeg4'.
ALTER TABLE camera_profiles DROP CONSTRAINT camera_profiles_codec_check;
ALTER TABLE camera_profiles ADD CONSTRAINT camera_profiles_codec_check
    CHECK (codec IN ('h264', 'h265', 'mjpeg', 'av1'));
