DROP TABLE IF EXISTS recording_unlinks;
DROP TRIGGER IF EXISTS recordings_lock_under_hold ON recordings;
DROP FUNCTION IF EXISTS recordings_lock_under_hold();
DROP TABLE IF EXISTS legal_holds;
