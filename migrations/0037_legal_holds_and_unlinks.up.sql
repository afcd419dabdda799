-- The legal holds themselves: one row per hold on a camera's footage over a
-- window [from_ts, to_ts), with who set it and when. recordings.locked is
-- derived from them: a copy is locked while any hold of its camera overlaps
-- its span. Clearing a window cuts it out of every hold of the camera (a
-- hold may split in two, both parts keeping who and when). Like the
-- recording index, the ids carry no foreign keys: a hold outlives the
-- camera and user rows it names.
CREATE TABLE legal_holds (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID NOT NULL,
    camera_id   UUID NOT NULL,
    from_ts     TIMESTAMPTZ NOT NULL,
    to_ts       TIMESTAMPTZ NOT NULL,
    created_by  UUID,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    CHECK (from_ts < to_ts)
);
CREATE INDEX ix_legal_holds_camera ON legal_holds (camera_id, from_ts);

-- Copies that are locked today become holds, so that nothing locked before
-- the upgrade is unlocked by a later clear of another window: each run of
-- overlapping or touching locked segments of a camera becomes one hold.
INSERT INTO legal_holds (tenant_id, camera_id, from_ts, to_ts, created_by)
SELECT tenant_id, camera_id, min(start_ts), max(end_ts), NULL
  FROM (SELECT tenant_id, camera_id, start_ts, end_ts,
               sum(brk) OVER (PARTITION BY camera_id ORDER BY start_ts, end_ts) AS grp
          FROM (SELECT tenant_id, camera_id, start_ts, end_ts,
                       CASE WHEN start_ts <= max(end_ts) OVER (PARTITION BY camera_id ORDER BY start_ts, end_ts
                                                               ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)
                            THEN 0 ELSE 1 END AS brk
                  FROM (SELECT DISTINCT tenant_id, camera_id, start_ts, GREATEST(end_ts, start_ts + interval '1 microsecond') AS end_ts
                          FROM recordings WHERE locked) l) a) b
 GROUP BY tenant_id, camera_id, grp;

-- A copy indexed inside a held window is locked as it is written.
CREATE FUNCTION recordings_lock_under_hold() RETURNS trigger LANGUAGE plpgsql AS $$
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
CREATE TRIGGER recordings_lock_under_hold BEFORE INSERT ON recordings
    FOR EACH ROW EXECUTE FUNCTION recordings_lock_under_hold();

-- Files of copies whose index row retention deleted and whose file is not
-- yet known to be gone. A row is written with the deletion of the index
-- row and removed once the file is; one left behind (the file could not be
-- unlinked, or the process ended in between) is retried by later sweeps.
CREATE TABLE recording_unlinks (
    camera_id   UUID NOT NULL,
    start_ts    TIMESTAMPTZ NOT NULL,
    pool_id     UUID NOT NULL,
    path        TEXT NOT NULL,
    failed_at   TIMESTAMPTZ,
    last_error  TEXT,
    PRIMARY KEY (camera_id, start_ts, pool_id)
);
