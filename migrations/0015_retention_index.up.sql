-- Serves capacity reclaim, which takes the oldest unlocked copies on one pool.
-- Locked copies are under legal hold and stay out of the index.
CREATE INDEX IF NOT EXISTS ix_recordings_pool_start ON recordings (pool_id, start_ts)
    WHERE locked = false;
