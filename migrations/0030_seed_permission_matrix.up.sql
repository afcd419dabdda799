-- The permission catalogue and the grants of the three system roles, in three
-- cumulative tiers: viewer codes go to viewer, operator and admin; operator
-- codes to operator and admin; admin codes to admin alone. The API holds the
-- same catalogue in memory; the two change together. Seeding is idempotent:
-- existing codes and grants are left as they are, and roles are found by name
-- among the system roles, never by id.
INSERT INTO permissions (code, description) VALUES
    -- viewer
    ('auth.logout', 'Log out the current session'),
    ('camera.view', 'View cameras and their health'),
    ('camera.snapshot', 'Fetch a camera snapshot'),
    ('liveview.view', 'Watch live view (HLS and WebRTC/WHEP)'),
    ('playback.view', 'Scrub timeline and play recorded video'),
    ('recording.view', 'Read recording status and config'),
    ('event.read', 'Read and export the motion/event feed'),
    ('motion.config.read', 'Read per-camera motion config'),
    ('detection.read', 'Read detections and counts'),
    ('analytics.config.read', 'Read per-camera analytics config'),
    ('ai.model.read', 'List available AI models'),
    ('alarm.read', 'Read and export alarms'),
    ('access.read', 'Read access controllers and rules'),
    ('group.view', 'List camera groups'),
    ('tag.view', 'List tags'),
    -- operator
    ('camera.device.read', 'Read camera device profiles and capabilities'),
    ('camera.tag.assign', 'Assign tags to a camera'),
    ('ptz.control', 'Control PTZ (move/stop/preset) and read presets'),
    ('recording.control', 'Arm/disarm recording and set recording mode'),
    ('alarm.handle', 'Acknowledge, assign, clear, and escalate alarms'),
    ('export.create', 'Create and download clip/bundle exports'),
    ('storage.read', 'View storage pool capacity and health'),
    -- admin
    ('camera.manage', 'Create, edit, delete, discover, and refresh cameras'),
    ('camera.credentials', 'Set camera credentials'),
    ('recording.config.manage', 'Edit per-camera recording config'),
    ('motion.config.manage', 'Edit per-camera motion config'),
    ('analytics.config.manage', 'Edit per-camera analytics config'),
    ('alarm.rule.manage', 'Manage alarm rules'),
    ('notify.manage', 'Manage notification channels, rules, and deliveries'),
    ('access.manage', 'Manage access controllers and rules'),
    ('audit.read', 'Read and verify the audit trail'),
    ('retention.manage', 'Manage retention policies and legal holds'),
    ('group.manage', 'Create and edit camera groups'),
    ('tag.manage', 'Create tags')
ON CONFLICT (code) DO NOTHING;

-- Viewer tier.
INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.tenant_id IS NULL
  AND r.name IN ('viewer', 'operator', 'admin')
  AND p.code IN (
      'auth.logout', 'camera.view', 'camera.snapshot', 'liveview.view',
      'playback.view', 'recording.view', 'event.read', 'motion.config.read',
      'detection.read', 'analytics.config.read', 'ai.model.read', 'alarm.read',
      'access.read', 'group.view', 'tag.view'
  )
ON CONFLICT (role_id, permission_id) DO NOTHING;

-- Operator tier.
INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.tenant_id IS NULL
  AND r.name IN ('operator', 'admin')
  AND p.code IN (
      'camera.device.read', 'camera.tag.assign', 'ptz.control', 'recording.control',
      'alarm.handle', 'export.create', 'storage.read'
  )
ON CONFLICT (role_id, permission_id) DO NOTHING;

-- Admin tier.
INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM roles r CROSS JOIN permissions p
WHERE r.tenant_id IS NULL
  AND r.name = 'admin'
  AND p.code IN (
      'camera.manage', 'camera.credentials', 'recording.config.manage',
      'motion.config.manage', 'analytics.config.manage', 'alarm.rule.manage',
      'notify.manage', 'access.manage', 'audit.read', 'retention.manage',
      'group.manage', 'tag.manage'
  )
ON CONFLICT (role_id, permission_id) DO NOTHING;
