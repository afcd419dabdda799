DROP INDEX IF EXISTS ix_detections_plate;

-- The model stays while a pipeline still uses it.
DELETE FROM ai_models m
WHERE m.tenant_id IS NULL AND m.name = 'lpr-yolov8' AND m.version = '1'
  AND NOT EXISTS (SELECT 1 FROM ai_pipelines p WHERE p.model_id = m.id);

-- The event type stays while events of that type exist.
DELETE FROM event_types t
WHERE t.code = 'detection.plate'
  AND NOT EXISTS (SELECT 1 FROM events e WHERE e.event_type = t.code);
