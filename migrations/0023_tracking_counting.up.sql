-- Event types written by line and zone counting.
INSERT INTO event_types (code, category, severity, description) VALUES
    ('count.line_crossing', 'analytics', 'info', 'Tracked object crossed a configured counting line'),
    ('count.zone_enter', 'analytics', 'info', 'Tracked object entered a configured counting zone'),
    ('count.zone_exit', 'analytics', 'info', 'Tracked object left a configured counting zone')
ON CONFLICT (code) DO NOTHING;

-- A camera runs at most one enabled pipeline. Keep the newest enabled pipeline
-- of each camera (by created_at, then id) and disable the older ones, so that
-- the unique index below can be built.
UPDATE ai_pipelines p
SET enabled = false
WHERE p.enabled
  AND EXISTS (
      SELECT 1 FROM ai_pipelines q
      WHERE q.camera_id = p.camera_id
        AND q.enabled
        AND (q.created_at, q.id) > (p.created_at, p.id)
  );

CREATE UNIQUE INDEX ix_ai_pipelines_one_enabled_per_camera
    ON ai_pipelines (camera_id)
    WHERE enabled;

-- Counting per camera, type and time range.
CREATE INDEX ix_events_cam_type_ts ON events (camera_id, event_type, event_ts);
