-- The model stays while a pipeline still uses it.
DELETE FROM ai_models m
WHERE m.tenant_id IS NULL AND m.name = 'yolov8n-coco' AND m.version = '1'
  AND NOT EXISTS (SELECT 1 FROM ai_pipelines p WHERE p.model_id = m.id);

DELETE FROM event_types WHERE code IN (
    'detection.person', 'detection.vehicle', 'detection.animal',
    'detection.bicycle', 'detection.motorcycle', 'detection.package'
);

-- The month partitions go with their rows.
DROP TABLE IF EXISTS detections_2027_06;
DROP TABLE IF EXISTS detections_2027_05;
DROP TABLE IF EXISTS detections_2027_04;
DROP TABLE IF EXISTS detections_2027_03;
DROP TABLE IF EXISTS detections_2027_02;
DROP TABLE IF EXISTS detections_2027_01;
DROP TABLE IF EXISTS detections_2026_12;
DROP TABLE IF EXISTS detections_2026_11;
DROP TABLE IF EXISTS detections_2026_10;
DROP TABLE IF EXISTS detections_2026_09;
DROP TABLE IF EXISTS detections_2026_08;
DROP TABLE IF EXISTS detections_2026_07;
