-- The model stays while a pipeline still uses it.
DELETE FROM ai_models m
WHERE m.tenant_id IS NULL AND m.name = 'fire-smoke-yolov8' AND m.version = '1'
  AND NOT EXISTS (SELECT 1 FROM ai_pipelines p WHERE p.model_id = m.id);

-- An event type stays while events of that type exist.
DELETE FROM event_types t
WHERE t.code IN ('detection.fire', 'detection.smoke')
  AND NOT EXISTS (SELECT 1 FROM events e WHERE e.event_type = t.code);

-- Fails while any model still uses the "fire_smoke" detector.
ALTER TABLE ai_models DROP CONSTRAINT ai_models_detector_check;
ALTER TABLE ai_models ADD CONSTRAINT ai_models_detector_check CHECK (detector IN (
    'person', 'vehicle', 'animal', 'bicycle', 'motorcycle', 'package', 'face', 'lpr',
    'intrusion', 'loitering', 'crowd', 'counting'
));
