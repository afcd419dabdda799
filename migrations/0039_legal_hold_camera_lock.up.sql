-- A copy indexed while a hold of its camera is being set is locked too.
-- Setting or clearing a hold holds the camera's transaction-scoped lock
-- (exclusive) from before it reads or changes anything until it commits;
-- the trigger takes the same lock shared before it looks for a hold. So an
-- insert that meets a hold in progress waits for its commit and then sees
-- it (in READ COMMITTED each statement of the function reads afresh), and a
-- hold that meets an insert in progress waits for it and then locks the new
-- copy with the others. Inserts of one camera do not wait for each other.
CREATE OR REPLACE FUNCTION recordings_lock_under_hold() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NOT NEW.locked THEN
        PERFORM pg_advisory_xact_lock_shared(hashtextextended('lumenward.legal_hold.' || NEW.camera_id::text, 0));
        IF EXISTS (SELECT 1 FROM legal_holds h
                    WHERE h.camera_id = NEW.camera_id
                      AND h.from_ts < GREATEST(NEW.end_ts, NEW.start_ts + interval '1 microsecond')
                      AND h.to_ts > NEW.start_ts) THEN
            NEW.locked := true;
        END IF;
    END IF;
    RETURN NEW;
END
$$;

