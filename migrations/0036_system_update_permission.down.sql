DELETE FROM permissions WHERE code = 'system.update';
