INSERT INTO event_types (code, category, severity, description) VALUES
    ('detection.plate', 'analytics', 'info', 'License plate read by the ALPR model')
ON CONFLICT (code) DO NOTHING;

INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider, input_shape, labels)
SELECT NULL, 'lpr-yolov8', '1', 'lpr', '/opt/vms/models/lpr.onnx', 'cpu',
       '{"layout": "NCHW", "width": 640, "height": 640}'::jsonb,
       '["plate"]'::jsonb
WHERE NOT EXISTS (
    SELECT 1 FROM ai_models
    WHERE tenant_id IS NULL AND name = 'lpr-yolov8' AND version = '1'
);

-- Search of plate reads by their normalised text.
CREATE INDEX ix_detections_plate ON detections ((attributes->>'plate_normalized'));
