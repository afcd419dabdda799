ALTER TABLE cameras DROP COLUMN IF EXISTS last_seen_at;
