DROP TABLE IF EXISTS access_rules CASCADE;
DROP TABLE IF EXISTS access_controllers CASCADE;

-- An event type stays while events of that type exist.
DELETE FROM event_types t
WHERE t.code IN ('access.granted', 'access.denied')
  AND NOT EXISTS (SELECT 1 FROM events e WHERE e.event_type = t.code);
