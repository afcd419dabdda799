// The device routes end to end: capabilities, device settings and PTZ over
// the API as the daemon serves it, against the vendor and ONVIF fakes.
#include <gtest/gtest.h>

#include "internal/api/testserver.h"
#include "internal/driver/startup.h"
#include "internal/driver/hikvision_fake_testing.h"
#include "internal/onvif/client.h"
#include "internal/onvif/testdevice.h"

namespace lw::api {
namespace {

using namespace std::chrono_literals;
using driver::fake::Req;
using testclient::answer;

// A Hikvision camera with channels 101 to 104, one of them H.264+.
void stockHik(driver::fake::Camera& cam, std::vector<std::string> failing = {}) {
  driver::fake::StockHikvision(cam, std::move(failing));
}

// One server and one database serve the whole suite, so each test makes its own cameras and counts
// audit records by camera id. Records left by an earlier test then cannot change a later test's
// numbers.
class DeviceAPI : public testserver::LiveAPI {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    // One client goes to the ONVIF option, the PTZ option and the driver registry, so the ONVIF
    // traffic of all three runs under the same 2 s loopback policy.
    auto client = std::make_shared<onvif::HTTPClient>(onvif::testdevice::LoopbackPolicy(2s));
    camera::Options opts;
    opts.onvif = client;
    opts.ptz = client;
    opts.drivers = driver::NewStartupRegistry(client, driver::fake::LoopbackPolicy());
    startServer(std::move(opts));
  }

 protected:
  // Inserts the row directly but stores the login through the credentials route, so the server
  // saves it the way it would for a real caller. The login is split at the first colon, so a
  // password may hold further colons, and an empty login leaves the camera without credentials.
  // The counter n gives each camera in the run its own name. The status check is EXPECT because
  // ASSERT needs a function that returns void.
  static std::string newCamera(const std::string& onvifURL, const std::string& login = "admin:pa55word") {
    static int n = 0;
    std::string id = Scalar("INSERT INTO cameras (tenant_id, site_id, name, onvif_url) VALUES ('" + a.id + "', '" +
                            a.site + "', 'dev" + std::to_string(++n) + "', '" + onvifURL + "') RETURNING id::text");
    if (!login.empty()) {
      size_t colon = login.find(':');
      Json body = {{"username", login.substr(0, colon)}, {"password", login.substr(colon + 1)}};
      EXPECT_EQ(call("PUT", "/cameras/" + id + "/credentials", a.admin_token, body.dump()).status, 204);
    }
    return id;
  }
  // Counts the records of one action on one camera, so a refresh made as preparation does not add
  // to the count of a settings or PTZ action.
  static int64_t audits(const std::string& id, const std::string& action) {
    return std::stoll(
        Scalar("SELECT count(*) FROM audit_log WHERE target_id='" + id + "' AND action='" + action + "'"));
  }
  static answer post(const std::string& path, const std::string& body = "{}") {
    return call("POST", path, a.admin_token, body);
  }
};

TEST_F(DeviceAPI, CapabilitiesBeforeAndAfterAVendorRefresh) {
  driver::fake::Camera hik;
  stockHik(hik);
  // The login written into the ONVIF URL is not part of the vendor host.
  std::string id = newCamera("http://u:s3cret@" + hik.host() + "/onvif/device_service");

  answer got = call("GET", "/cameras/" + id + "/capabilities", a.admin_token);
  ASSERT_EQ(got.status, 200) << got.body;
  // Before any refresh the view is still a full document: an empty object, an empty array and an
  // empty text rather than nulls.
  EXPECT_EQ(got.json()["data"]["capabilities"], Json::object());
  EXPECT_EQ(got.json()["data"]["profiles"], Json::array());
  EXPECT_EQ(got.json()["data"]["driver"], "");

  // The camera as the list shows it, asked twice so that the second answer
  // is the kept one.
  auto listed = [&] {
    // Stays null when the camera is in neither answer, which the null check after the refresh
    // turns into a clear failure.
    Json out = nullptr;
    for (int i = 0; i < 2; ++i) {
      const Json cams = call("GET", "/cameras", a.admin_token).json()["data"];
      for (const Json& c : cams)
        if (c["id"] == id) out = c;
    }
    return out;
  };
  // This read also leaves a kept list answer behind. If the refresh did not replace it, the list
  // would go on showing the old driver and status and the checks below would fail.
  const Json listedBefore = listed();

  answer ref = post("/cameras/" + id + "/capabilities:refresh");
  ASSERT_EQ(ref.status, 200) << ref.body;
  // The list shows the refresh's driver, status and PTZ flag at once.
  const Json listedAfter = listed();
  ASSERT_FALSE(listedAfter.is_null());
  EXPECT_EQ(listedAfter["driver"], "hikvision");
  EXPECT_EQ(listedAfter["status"], "online");
  EXPECT_EQ(listedAfter["ptz_capable"], ref.json()["data"]["ptz_capable"]);
  EXPECT_NE(listedAfter, listedBefore);
  // The password from the camera's URL must not come back anywhere in the answer, so the raw body
  // is searched and not just one field.
  EXPECT_EQ(ref.body.find("s3cret"), std::string::npos);
  Json data = ref.json()["data"];
  std::vector<std::string> keys;
  // The complete key list is compared, so a member that is added, dropped or renamed fails here.
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"camera_id", "capabilities", "driver", "profiles", "ptz_capable"}));
  EXPECT_EQ(data["driver"], "hikvision");
  std::vector<std::string> kinds;
  // Kind and codec are joined into one text per profile, so a single comparison checks the number,
  // the order and the pairing of both.
  for (const Json& p : data["profiles"]) kinds.push_back(p["kind"].get<std::string>() + " " + p["codec"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"main h265", "sub h264"}));
  EXPECT_EQ(data["capabilities"]["native"]["model"], "DS-2CD2143G2-I");
  // The stored row is read as well, to show that the status was saved and not merely written into
  // the answer.
  EXPECT_EQ(Scalar("SELECT status FROM cameras WHERE id='" + id + "'"), "online");
  EXPECT_EQ(audits(id, "camera.capabilities.refresh"), 1);
}

TEST_F(DeviceAPI, RefreshFailuresMapToTheirAnswers) {
  // This device answers every request with a 401 fault, so the refresh reaches it and is turned
  // away for its login.
  onvif::testdevice::Device refusing(
      [](const onvif::testdevice::RawRequest&) { return onvif::testdevice::Fault(401, "ter:NotAuthorized"); });
  struct Case {
    const char* name;
    std::string onvifURL;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"refused login", refusing.URL(), 502, "onvif_auth_failed"},
      {"blocked address", "http://169.254.169.254/onvif/device_service", 422, "onvif_url_blocked"},
  };
  for (const Case& c : cases) {
    // A new camera for each case means that the zero audit records expected below can only concern
    // this failure.
    std::string id = newCamera(c.onvifURL);
    answer got = post("/cameras/" + id + "/capabilities:refresh");
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(got.json()["error"]["code"], c.code) << c.name;
    EXPECT_EQ(audits(id, "camera.capabilities.refresh"), 0) << c.name;
  }
  // This camera has no ONVIF URL, RTSP URL or IP address to start from. It is kept out of the
  // table because newCamera always writes an onvif_url.
  std::string none = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + a.id + "', '" + a.site +
                            "', 'nowhere') RETURNING id::text");
  EXPECT_EQ(post("/cameras/" + none + "/capabilities:refresh").json()["error"]["code"], "device_address_required");
}

TEST_F(DeviceAPI, SettingsPatchAnswersPartialAndWholeFailures) {
  // Naming one of these paths in a case's failing list makes the fake refuse that request, which
  // breaks the time or the imaging section alone.
  const std::string timePath = "/ISAPI/System/time", colorPath = "/ISAPI/Image/channels/1/color";
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    std::string body;
    int status;
    Json sections;        // null on success
    bool settingsFilled;  // the read-back document came along
    int audited;
    // An empty text means there is no audit record at all, as when the only section failed.
    std::string outcome;  // of the audit record: "-" for none
  };
  const Case cases[] = {
      {"applied", {}, R"({"imaging":{"brightness":70}})", 200, nullptr, true, 1, "-"},
      {"time fails, imaging applied", {timePath}, R"({"time":{"timezone":"UTC"},"imaging":{"brightness":70}})", 502,
       {{"time", "unexpected response from the device"}}, true, 1, "partial: sections not applied: time"},
      {"the only section fails", {colorPath}, R"({"imaging":{"brightness":70}})", 502,
       {{"imaging", "unexpected response from the device"}}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver::fake::Camera hik;
    stockHik(hik, c.failing);
    std::string id = newCamera("http://" + hik.host() + "/onvif/device_service");
    // The refresh puts the vendor driver on record before the patch arrives. Its own audit record
    // has another action and is not counted below.
    ASSERT_EQ(post("/cameras/" + id + "/capabilities:refresh").status, 200);
    answer got = call("PATCH", "/cameras/" + id + "/device-settings", a.admin_token, c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    // A full success carries the settings document as data, while a section failure carries it
    // inside the error details.
    Json settings = c.sections.is_null() ? got.json()["data"] : got.json()["error"]["details"]["settings"];
    if (!c.sections.is_null()) {
      EXPECT_EQ(got.json()["error"]["code"], "device_settings_apply_failed");
      EXPECT_EQ(got.json()["error"]["details"]["sections"], c.sections);
    }
    if (c.settingsFilled) {
      EXPECT_EQ(settings["driver"], "hikvision");
    } else {
      // With nothing applied there is no read-back, and the empty document is written as an empty
      // object.
      EXPECT_EQ(settings, Json::object());
    }
    EXPECT_EQ(audits(id, "camera.settings.update"), c.audited);
    // A change that applied only some sections says so on the trail.
    EXPECT_EQ(Scalar("SELECT coalesce(string_agg(coalesce(metadata->>'outcome', '-') || "
                     "coalesce(': ' || (metadata->>'reason'), ''), ';'), '') FROM audit_log WHERE target_id = '" + id +
                     "' AND action = 'camera.settings.update'"),
              c.outcome);
  }
}

TEST_F(DeviceAPI, SettingsInputRulesAndClockSync) {
  driver::fake::Camera hik;
  stockHik(hik);
  std::string id = newCamera("http://" + hik.host() + "/onvif/device_service");
  ASSERT_EQ(post("/cameras/" + id + "/capabilities:refresh").status, 200);
  const std::string path = "/cameras/" + id + "/device-settings";
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The first two bodies decode but set nothing, so they get 422. The other two stop at decoding
  // with 400: network is not a known key, and brightness must be a number.
  const Case cases[] = {
      {"{}", 422, "settings_patch_empty"},
      {R"({"advanced":{}})", 422, "settings_patch_empty"},
      {R"({"network":{"dhcp":true}})", 400, "invalid_request"},
      {R"({"imaging":{"brightness":"x"}})", 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    answer got = call("PATCH", path, a.admin_token, c.body);
    EXPECT_EQ(got.status, c.status) << c.body << ": " << got.body;
    EXPECT_EQ(got.json()["error"]["code"], c.code) << c.body;
  }
  answer read = call("GET", path, a.admin_token);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["data"]["imaging"]["brightness"], 50);

  // The body is empty on purpose, as this route reads none.
  answer sync = post(path + ":sync-time", "");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.json()["data"]["driver"], "hikvision");
  EXPECT_EQ(audits(id, "camera.settings.time_sync"), 1);
}

TEST_F(DeviceAPI, PTZThroughTheVendorDriver) {
  driver::fake::Camera hik;
  stockHik(hik);
  std::string id = newCamera("http://" + hik.host() + "/onvif/device_service");
  ASSERT_EQ(post("/cameras/" + id + "/capabilities:refresh").status, 200);
  // Forgets the requests made by the refresh, so the PUT count below covers PTZ commands alone.
  hik.clear();
  const std::string base = "/cameras/" + id;
  struct Case {
    std::string path, body;
    int status;
    std::string code;
  };
  // The range includes both ends: 1.5 is refused while -1 and 1 pass. An empty object is a valid
  // move with all axes at zero, and a preset token of blanks counts as missing.
  const Case cases[] = {
      {"/ptz:move", R"({"pan":1.5})", 422, "ptz_invalid_velocity"},
      {"/ptz:move", R"({"pan":-1,"tilt":1})", 204, ""},
      {"/ptz:move", "{}", 204, ""},
      {"/ptz:stop", "", 204, ""},
      {"/ptz:preset", R"({"preset_token":"   "})", 422, "ptz_preset_token_required"},
      {"/ptz:preset", R"({"preset_token":"3"})", 204, ""},
  };
  for (const Case& c : cases) {
    answer got = post(base + c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body << ": " << got.body;
    if (!c.code.empty()) { EXPECT_EQ(got.json()["error"]["code"], c.code); }
  }
  int puts = 0;
  for (const Req& r : hik.requests()) puts += r.method == "PUT";
  // Two moves, one stop and one preset make four. The two refused commands sent the camera
  // nothing.
  EXPECT_EQ(puts, 4);
  // Only the two accepted moves are on the trail; the one with pan 1.5 left no record.
  EXPECT_EQ(audits(id, "camera.ptz.move"), 2);
  EXPECT_EQ(audits(id, "camera.ptz.preset"), 1);
  // The preset list goes over ONVIF PTZ only.
  answer presets = call("GET", base + "/ptz/presets", a.admin_token);
  EXPECT_EQ(presets.status, 422);
  EXPECT_EQ(presets.json()["error"]["code"], "ptz_unsupported");
}

}  // namespace
}  // namespace lw::api
