DROP TABLE IF EXISTS notification_deliveries CASCADE;

ALTER TABLE notification_channels
    DROP COLUMN IF EXISTS key_version,
    DROP COLUMN IF EXISTS nonce,
    DROP COLUMN IF EXISTS secret_enc;

ALTER TABLE alarm_rules DROP COLUMN IF EXISTS escalate_after_seconds;
