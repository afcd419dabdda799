DROP INDEX IF EXISTS ix_events_cam_type_ts;

-- Pipelines disabled on the way up stay disabled.
DROP INDEX IF EXISTS ix_ai_pipelines_one_enabled_per_camera;

-- An event type stays while events of that type exist.
DELETE FROM event_types t
WHERE t.code IN ('count.line_crossing', 'count.zone_enter', 'count.zone_exit')
  AND NOT EXISTS (SELECT 1 FROM events e WHERE e.event_type = t.code);
