// The API as the daemon serves it, over a store whose media collaborators
// (live manager, snapshotter, playback service) each test suite chooses: a
// fresh migrated database, Redis, the authenticator and NewServer listening
// on 127.0.0.1. Two tenants, each with a site and an administrator.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/server.h"
#include "internal/api/testclient.h"
#include "internal/api/testserver.h"
#include "internal/audit/writer.h"
#include "internal/auth/password.h"
#include "internal/camera/store.h"
#include "internal/platform/process.h"
#include "internal/platform/uuid.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::api::mediatest {

using namespace testclient;

// The shared API fixture with the helpers of the media suites; each suite
// builds the store with its own collaborators through startServer.
class MediaAPI : public testserver::LiveAPI {
 protected:
  // A token of a new user whose only role grants `perms` on `camera` alone.
  static std::string scopedToken(const tenantData& t, const std::string& camera,
                                 const std::vector<std::string>& perms) {
    const std::string name = "scoped-" + platform::NewUUIDString().substr(0, 8);
    const std::string role =
        Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + t.id + "', '" + name + "') RETURNING id::text");
    for (const std::string& code : perms)
      Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + role +
             "', id FROM permissions WHERE code = '" + code + "' RETURNING role_id::text");
    Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + role + "', '" + camera +
           "') RETURNING role_id::text");
    std::string user = addUser(t.id, name + "@" + t.id + ".test", name);
    return token(t, user, {name});
  }

  // A camera of the tenant, created through the store.
  static std::string addCamera(const tenantData& t, const std::string& name, const std::string& rtsp_url = "") {
    auto cam = store->CreateCamera(Ctx(), t.id, camera::Actor{.user_id = t.admin, .ip = ""},
                                   camera::CreateCameraInput{.site_id = t.site, .name = name, .rtsp_url = rtsp_url});
    EXPECT_TRUE(cam.has_value()) << cam.error().message();
    return cam ? cam->id : std::string();
  }

  static void addProfile(const tenantData& t, const std::string& camera, const std::string& kind,
                         const std::string& path, const std::string& codec = "h264", int fps = 25) {
    Scalar("INSERT INTO camera_profiles (camera_id, tenant_id, kind, codec, resolution, fps, rtsp_path) VALUES ('" +
           camera + "', '" + t.id + "', '" + kind + "', '" + codec + "', '640x360', " + std::to_string(fps) + ", '" +
           path + "') RETURNING id::text");
  }

  static void setLogin(const tenantData& t, const std::string& camera, const std::string& user,
                       const std::string& password) {
    Error err = store->SetCredentials(Ctx(), t.id, camera, camera::Actor{.user_id = t.admin, .ip = ""},
                                      camera::Credentials{.username = user, .password = password});
    ASSERT_FALSE(err) << err.message();
  }

  // The tenant's audit records of one action on one target.
  static int auditCount(const tenantData& t, const std::string& action, const std::string& target) {
    return std::stoi(Scalar("SELECT count(*)::text FROM audit_log WHERE tenant_id = '" + t.id + "' AND action = '" +
                            action + "' AND target_id = '" + target + "'"));
  }

  // The codec and decoded frame count of bytes ffprobe reads as one file,
  // written under `dir`.
  static std::pair<std::string, int> probe(const std::filesystem::path& dir, const std::string& bytes) {
    const std::filesystem::path file = dir / ("probe-" + platform::NewUUIDString() + ".mp4");
    lw::testing::WriteFile(file, bytes);
    platform::Command cmd;
    cmd.program = "ffprobe";
    cmd.args = {"-v",
                "error",
                "-count_frames",
                "-select_streams",
                "v:0",
                "-show_entries",
                "stream=codec_name,nb_read_frames",
                "-of",
                "default=noprint_wrappers=1",
                file.string()};
    auto out = platform::RunCapture(platform::Context::Background(), cmd);
    EXPECT_FALSE(out.error) << out.errors;
    std::pair<std::string, int> got{"", 0};
    std::istringstream kv(out.output);
    for (std::string line; std::getline(kv, line);) {
      if (line.starts_with("codec_name=")) got.first = line.substr(11);
      if (line.starts_with("nb_read_frames=")) got.second = std::atoi(line.c_str() + 15);
    }
    return got;
  }

  static std::string errorCode(const answer& ans) {
    Json j = ans.json();
    return j.contains("error") ? j["error"].value("code", "") : std::string();
  }
};

}  // namespace lw::api::mediatest
