-- Admit the fire and smoke safety detector.
ALTER TABLE ai_models DROP CONSTRAINT ai_models_detector_check;
ALTER TABLE ai_models ADD CONSTRAINT ai_models_detector_check CHECK (detector IN (
    'person', 'vehicle', 'animal', 'bicycle', 'motorcycle', 'package', 'face', 'lpr',
    'intrusion', 'loitering', 'crowd', 'counting', 'fire_smoke'
));

INSERT INTO event_types (code, category, severity, description) VALUES
    ('detection.fire', 'analytics', 'critical', 'Fire detected by the AI fire/smoke safety model'),
    ('detection.smoke', 'analytics', 'critical', 'Smoke detected by the AI fire/smoke safety model')
ON CONFLICT (code) DO NOTHING;

INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider, input_shape, labels)
SELECT NULL, 'fire-smoke-yolov8', '1', 'fire_smoke', '/opt/vms/models/fire-smoke.onnx', 'cpu',
       '{"layout": "NCHW", "width": 640, "height": 640}'::jsonb,
       '["fire", "smoke"]'::jsonb
WHERE NOT EXISTS (
    SELECT 1 FROM ai_models
    WHERE tenant_id IS NULL AND name = 'fire-smoke-yolov8' AND version = '1'
);
