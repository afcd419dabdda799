-- Cameras and their per-camera configuration.

CREATE TABLE cameras (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    site_id       UUID NOT NULL REFERENCES sites(id) ON DELETE RESTRICT,
    name          TEXT NOT NULL,
    manufacturer  TEXT,
    model         TEXT,
    ip_address    INET,
    rtsp_url      TEXT,
    onvif_url     TEXT,
    ptz_capable   BOOLEAN NOT NULL DEFAULT false,
    capabilities  JSONB NOT NULL DEFAULT '{}'::jsonb,
    status        TEXT NOT NULL DEFAULT 'unconfigured'
                  CHECK (status IN ('unconfigured', 'online', 'offline', 'error', 'disabled')),
    enabled       BOOLEAN NOT NULL DEFAULT true,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted_at    TIMESTAMPTZ,
    UNIQUE (tenant_id, site_id, name)
);
CREATE INDEX ix_cameras_tenant_site ON cameras (tenant_id, site_id);
CREATE INDEX ix_cameras_status ON cameras (status) WHERE deleted_at IS NULL;

-- The sealed stream login of a camera.
CREATE TABLE camera_credentials (
    camera_id     UUID PRIMARY KEY REFERENCES cameras(id) ON DELETE CASCADE,
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    username_enc  BYTEA NOT NULL,
    password_enc  BYTEA NOT NULL,
    nonce         BYTEA NOT NULL,
    key_version   INT NOT NULL DEFAULT 1,
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE camera_profiles (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    camera_id     UUID NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    kind          TEXT NOT NULL CHECK (kind IN ('main', 'sub', 'tertiary')),
    codec         TEXT NOT NULL CHECK (codec IN ('h264', 'h265', 'mjpeg', 'av1')),
    resolution    TEXT NOT NULL,
    fps           INT NOT NULL,
    bitrate_kbps  INT,
    rtsp_path     TEXT NOT NULL,
    params        JSONB NOT NULL DEFAULT '{}'::jsonb,
    UNIQUE (camera_id, kind)
);

CREATE TABLE camera_groups (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id    UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name         TEXT NOT NULL,
    description  TEXT,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);

CREATE TABLE camera_group_members (
    group_id   UUID NOT NULL REFERENCES camera_groups(id) ON DELETE CASCADE,
    camera_id  UUID NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    position   INT NOT NULL DEFAULT 0,
    PRIMARY KEY (group_id, camera_id)
);

CREATE TABLE tags (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    color      TEXT,
    UNIQUE (tenant_id, name)
);

CREATE TABLE camera_tags (
    camera_id  UUID NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    tag_id     UUID NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (camera_id, tag_id)
);
