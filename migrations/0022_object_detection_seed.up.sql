-- Month partitions of detections for July 2026 to June 2027. The partition
-- maintenance may already have created some of these months on a running
-- installation, so an existing partition is kept as it is.
CREATE TABLE IF NOT EXISTS detections_2026_07 PARTITION OF detections
    FOR VALUES FROM ('2026-07-01 00:00:00+00') TO ('2026-08-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2026_08 PARTITION OF detections
    FOR VALUES FROM ('2026-08-01 00:00:00+00') TO ('2026-09-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2026_09 PARTITION OF detections
    FOR VALUES FROM ('2026-09-01 00:00:00+00') TO ('2026-10-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2026_10 PARTITION OF detections
    FOR VALUES FROM ('2026-10-01 00:00:00+00') TO ('2026-11-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2026_11 PARTITION OF detections
    FOR VALUES FROM ('2026-11-01 00:00:00+00') TO ('2026-12-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2026_12 PARTITION OF detections
    FOR VALUES FROM ('2026-12-01 00:00:00+00') TO ('2027-01-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2027_01 PARTITION OF detections
    FOR VALUES FROM ('2027-01-01 00:00:00+00') TO ('2027-02-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2027_02 PARTITION OF detections
    FOR VALUES FROM ('2027-02-01 00:00:00+00') TO ('2027-03-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2027_03 PARTITION OF detections
    FOR VALUES FROM ('2027-03-01 00:00:00+00') TO ('2027-04-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2027_04 PARTITION OF detections
    FOR VALUES FROM ('2027-04-01 00:00:00+00') TO ('2027-05-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2027_05 PARTITION OF detections
    FOR VALUES FROM ('2027-05-01 00:00:00+00') TO ('2027-06-01 00:00:00+00');
CREATE TABLE IF NOT EXISTS detections_2027_06 PARTITION OF detections
    FOR VALUES FROM ('2027-06-01 00:00:00+00') TO ('2027-07-01 00:00:00+00');

-- Event types written by the object-detection pipelines.
INSERT INTO event_types (code, category, severity, description) VALUES
    ('detection.person', 'analytics', 'info', 'Person detected by AI object-detection pipeline'),
    ('detection.vehicle', 'analytics', 'info', 'Vehicle detected by AI object-detection pipeline'),
    ('detection.animal', 'analytics', 'info', 'Animal detected by AI object-detection pipeline'),
    ('detection.bicycle', 'analytics', 'info', 'Bicycle detected by AI object-detection pipeline'),
    ('detection.motorcycle', 'analytics', 'info', 'Motorcycle detected by AI object-detection pipeline'),
    ('detection.package', 'analytics', 'info', 'Package detected by AI object-detection pipeline')
ON CONFLICT (code) DO NOTHING;

-- The default global detection model. NULL tenants never conflict in the
-- unique (tenant_id, name, version) constraint, hence the explicit check.
INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider, input_shape, labels)
SELECT NULL, 'yolov8n-coco', '1', 'person', '/opt/vms/models/yolov8n.onnx', 'cpu',
       '{"layout": "NCHW", "width": 640, "height": 640}'::jsonb,
       '["person", "vehicle", "animal", "bicycle", "motorcycle", "package"]'::jsonb
WHERE NOT EXISTS (
    SELECT 1 FROM ai_models
    WHERE tenant_id IS NULL AND name = 'yolov8n-coco' AND version = '1'
);
