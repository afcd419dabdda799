-- Last time the camera was reached; NULL until it has been.
ALTER TABLE cameras ADD COLUMN last_seen_at TIMESTAMPTZ;
