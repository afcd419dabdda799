-- The trigger function as it was before the camera's lock.
CREATE OR REPLACE FUNCTION recordings_lock_under_hold() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NOT NEW.locked AND EXISTS (SELECT 1 FROM legal_holds h
                                   WHERE h.camera_id = NEW.camera_id
                                     AND h.from_ts < GREATEST(NEW.end_ts, NEW.start_ts + interval '1 microsecond')
                                     AND h.to_ts > NEW.start_ts) THEN
        NEW.locked := true;
    END IF;
    RETURN NEW;
END
$$;
