-- Removing the codes removes every grant of them with them.
DELETE FROM permissions WHERE code IN (
    'auth.logout', 'camera.view', 'camera.snapshot', 'liveview.view',
    'playback.view', 'recording.view', 'event.read', 'motion.config.read',
    'detection.read', 'analytics.config.read', 'ai.model.read', 'alarm.read',
    'access.read', 'group.view', 'tag.view',
    'camera.device.read', 'camera.tag.assign', 'ptz.control', 'recording.control',
    'alarm.handle', 'export.create', 'storage.read',
    'camera.manage', 'camera.credentials', 'recording.config.manage',
    'motion.config.manage', 'analytics.config.manage', 'alarm.rule.manage',
    'notify.manage', 'access.manage', 'audit.read', 'retention.manage',
    'group.manage', 'tag.manage'
);
