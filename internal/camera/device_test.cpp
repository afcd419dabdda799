// Capabilities, device settings and PTZ against the vendor and ONVIF fakes
// and a real database.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/camera/device.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/driver/settings.h"
#include "internal/driver/startup.h"
#include "internal/driver/hikvision_fake_testing.h"
#include "internal/onvif/client.h"
#include "internal/onvif/testdevice.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"

namespace lw::camera {
namespace {

using namespace std::chrono_literals;
using driver::fake::Req;
using onvif::testdevice::Device;
using onvif::testdevice::RawRequest;

TEST(HostFromCamera, TakesTheAuthorityWithoutTheLogin) {
  struct Case {
    Camera cam;
    std::string want;
  };
  const Case cases[] = {
      {{.onvif_url = "http://10.0.0.5:8080/onvif/device_service"}, "10.0.0.5:8080"},
      {{.rtsp_url = "rtsp://x/y", .onvif_url = "http://u:s3cret@10.0.0.5:8080/onvif"}, "10.0.0.5:8080"},
      {{.onvif_url = "http://a@b@10.0.0.5"}, "10.0.0.5"},
      {{.rtsp_url = "rtsp://10.0.0.6:554/stream1"}, "10.0.0.6"},
      {{.rtsp_url = "rtsp://u:p@10.0.0.6:554/stream1"}, "10.0.0.6"},
      {{.rtsp_url = "rtsp://[fd00::6]:554/s"}, "[fd00::6]"},
      {{.rtsp_url = "rtsp://10.0.0.7/s"}, "10.0.0.7"},
      {{.ip_address = "10.0.0.8"}, "10.0.0.8"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostFromCamera(c.cam), c.want) << c.cam.onvif_url << c.cam.rtsp_url;
  EXPECT_TRUE(storableProfile("main", "h264"));
  EXPECT_TRUE(storableProfile("tertiary", "mpeg4"));
  EXPECT_FALSE(storableProfile("", "h264"));
  EXPECT_FALSE(storableProfile("sub", ""));
}

// ---- fakes ----------------------------------------------------------------------------

// A Hikvision camera with channels 101 to 104, the third H.264+.
void stockHik(driver::fake::Camera& cam, std::vector<std::string> failing = {}) {
  driver::fake::StockHikvision(cam, std::move(failing));
}

std::string profileXML(const std::string& token, const std::string& enc, int w, int h) {
  return "<trt:Profiles token=\"" + token + "\"><tt:Name>p</tt:Name><tt:VideoEncoderConfiguration token=\"e\">"
         "<tt:Encoding>" + enc + "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(w) +
         "</tt:Width><tt:Height>" + std::to_string(h) + "</tt:Height></tt:Resolution><tt:RateControl>"
         "<tt:FrameRateLimit>25</tt:FrameRateLimit><tt:BitrateLimit>1024</tt:BitrateLimit></tt:RateControl>"
         "</tt:VideoEncoderConfiguration></trt:Profiles>";
}

// An ONVIF camera with media and PTZ services; every request is recorded.
struct onvifCam {
  std::string profiles;
  std::atomic<bool> deny{false};
  Device dev{[this](const RawRequest& r) { return answer(r); }};

  onvif::testdevice::Reply answer(const RawRequest& r) {
    using onvif::testdevice::OK;
    if (deny) return onvif::testdevice::Fault(401, "ter:NotAuthorized");
    std::string op = onvif::testdevice::OpName(r.body);
    if (op == "GetDeviceInformation")
      return OK("<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer><tds:Model>X</tds:Model>"
                "</tds:GetDeviceInformationResponse>");
    if (op == "GetCapabilities")
      return OK("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>" + dev.URL("/media") +
                "</tt:XAddr></tt:Media><tt:PTZ><tt:XAddr>" + dev.URL("/ptz") +
                "</tt:XAddr></tt:PTZ></tds:Capabilities></tds:GetCapabilitiesResponse>");
    if (op == "GetProfiles") return OK("<trt:GetProfilesResponse>" + profiles + "</trt:GetProfilesResponse>");
    if (op == "GetStreamUri")
      return OK("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://cam/s</tt:Uri></trt:MediaUri>"
                "</trt:GetStreamUriResponse>");
    if (op == "GetPresets")
      return OK("<tptz:GetPresetsResponse xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><tptz:Preset token=\"1\">"
                "<tt:Name>Door</tt:Name></tptz:Preset></tptz:GetPresetsResponse>");
    if (op == "ContinuousMove" || op == "Stop" || op == "GotoPreset")
      return OK("<tptz:" + op + "Response xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"/>");
    return onvif::testdevice::Fault(500, "ter:ActionNotSupported");
  }
  // The request bodies of one operation.
  std::vector<std::string> bodies(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& r : dev.Requests())
      if (onvif::testdevice::OpName(r.body) == op) out.push_back(r.body);
    return out;
  }
};

// ---- fixture ------------------------------------------------------------------------------

class DeviceStore : public lw::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('D', 'd') RETURNING id::text");
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
    user = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                  "', 'd@d.test', 'D') RETURNING id::text");
    auto b = secret::New(std::string(32, 'k'), 1);
    box = std::make_shared<const secret::Box>(*b);
  }
  static void TearDownTestSuite() {
    box.reset();
    DatabaseTest::TearDownTestSuite();
  }

  // A store with the driver registry, or with the ONVIF client only.
  static std::shared_ptr<Store> makeStore(bool withRegistry) {
    auto client = std::make_shared<onvif::HTTPClient>(onvif::testdevice::LoopbackPolicy(2s));
    Options o{.pool = SharedPool(), .box = box, .audit = std::make_shared<audit::Writer>(SharedPool())};
    o.onvif = client;
    o.ptz = client;
    if (withRegistry) o.drivers = driver::NewStartupRegistry(client, driver::fake::LoopbackPolicy());
    return NewStore(std::move(o));
  }

  static std::string camera(Store& s, CreateCameraInput in, bool login = true) {
    static int n = 0;
    in.site_id = site;
    in.name = "cam" + std::to_string(++n);
    auto c = s.CreateCamera(Ctx(), tenant, actor(), in);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (login) { EXPECT_FALSE(s.SetCredentials(Ctx(), tenant, c->id, actor(), {"admin", "pa55word"})); }
    return c->id;
  }
  static int64_t audits(const std::string& cameraID, const std::string& action) {
    return std::stoll(Scalar("SELECT count(*) FROM audit_log WHERE target_id='" + cameraID + "' AND action='" +
                             action + "'"));
  }
  static Actor actor() { return Actor{.user_id = user, .ip = "198.51.100.7"}; }

  static inline std::string tenant, site, user;
  static inline std::shared_ptr<const secret::Box> box;
};

std::vector<std::string> kindsOf(const CapabilityView& v) {
  std::vector<std::string> out;
  for (const Profile& p : v.Profiles) out.push_back(p.kind + " " + p.codec + " " + p.resolution);
  return out;
}

// ---- capabilities -----------------------------------------------------------------------

TEST_F(DeviceStore, OnvifRefreshRanksProfilesAndAFailedReadChangesNothing) {
  auto store = makeStore(false);
  onvifCam cam;
  cam.profiles = profileXML("a", "H264", 640, 360) + profileXML("b", "H264", 1920, 1080) +
                 profileXML("c", "VP8", 3840, 2160) + profileXML("d", "H265", 1280, 720);
  std::string id = camera(*store, {.onvif_url = cam.dev.URL()});

  auto v = store->RefreshCapabilities(Ctx(), tenant, id, actor());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(kindsOf(*v), (std::vector<std::string>{"main h264 1920x1080", "sub h265 1280x720", "tertiary h264 640x360"}));
  EXPECT_EQ(v->Driver, "");
  EXPECT_TRUE(v->PTZCapable);
  EXPECT_EQ(v->Capabilities["codecs"], (platform::Json{"h264", "h265", "h264"}));
  EXPECT_EQ(v->Capabilities["services"]["ptz"], cam.dev.URL("/ptz"));
  EXPECT_FALSE(v->Capabilities.contains("native"));
  EXPECT_EQ(Scalar("SELECT status FROM cameras WHERE id='" + id + "'"), "online");
  EXPECT_EQ(Scalar("SELECT onvif_token FROM camera_profiles WHERE camera_id='" + id + "' AND kind='main'"), "b");
  EXPECT_EQ(audits(id, "camera.capabilities.refresh"), 1);

  // A refused login: the device's error stays comparable, nothing changes.
  cam.deny = true;
  auto failed = store->RefreshCapabilities(Ctx(), tenant, id, actor());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(platform::Is(failed.error(), onvif::ErrAuth)) << failed.error().message();
  EXPECT_EQ(failed.error().message().rfind("fetch capabilities: ", 0), 0u);
  EXPECT_EQ(store->GetCapabilities(Ctx(), tenant, id)->Profiles.size(), 3u);
  EXPECT_EQ(audits(id, "camera.capabilities.refresh"), 1);

  // No profile with a codec: every stored profile goes, codecs is null.
  cam.deny = false;
  cam.profiles = profileXML("c", "VP8", 3840, 2160);
  v = store->RefreshCapabilities(Ctx(), tenant, id, actor());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_TRUE(v->Profiles.empty());
  EXPECT_TRUE(v->Capabilities["codecs"].is_null());

  std::string bare = camera(*store, {.rtsp_url = "rtsp://10.0.0.9/s"}, false);
  EXPECT_TRUE(platform::Is(store->RefreshCapabilities(Ctx(), tenant, bare, actor()).error(), ErrONVIFURLRequired));
  auto never = store->GetCapabilities(Ctx(), tenant, bare);
  ASSERT_TRUE(never.has_value());
  EXPECT_TRUE(never->Capabilities.is_object() && never->Capabilities.empty());
}

// A Hikvision camera whose ONVIF URL carries a login: the vendor requests
// go to the bare host, only storable profiles are kept, and the password
// shows up in no answer.
TEST_F(DeviceStore, VendorRefreshStoresOnlyStorableProfilesAndNeverShowsAURLPassword) {
  auto store = makeStore(true);
  driver::fake::Camera hik;
  stockHik(hik);
  std::string id = camera(*store, {.onvif_url = "http://u:s3cret@" + hik.host() + "/onvif/device_service"});

  auto v = store->RefreshCapabilities(Ctx(), tenant, id, actor());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->Driver, "hikvision");
  EXPECT_EQ(kindsOf(*v), (std::vector<std::string>{"main h265 2560x1440", "sub h264 1280x720"}));
  EXPECT_EQ(v->Capabilities["native"]["driver"], "hikvision");
  EXPECT_EQ(Scalar("SELECT status FROM cameras WHERE id='" + id + "'"), "online");
  EXPECT_FALSE(hik.requests().empty());

  // A refused login leaves the generic driver, which posts to the ONVIF
  // URL as stored: the failure's text carries no password.
  hik.deny_all = true;
  auto failed = store->RefreshCapabilities(Ctx(), tenant, id, actor());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("u:xxxxx@"), std::string::npos) << failed.error().message();
  EXPECT_EQ(failed.error().message().find("s3cret"), std::string::npos) << failed.error().message();
}

TEST_F(DeviceStore, RegistryRefreshNeedsSomeAddress) {
  auto store = makeStore(true);
  std::string id = camera(*store, {}, false);
  EXPECT_TRUE(platform::Is(store->RefreshCapabilities(Ctx(), tenant, id, actor()).error(), ErrDeviceAddressRequired));
  EXPECT_TRUE(platform::Is(store->RefreshCapabilities(Ctx(), tenant, "00000000-0000-0000-0000-000000000001", actor())
                               .error(),
                           ErrCameraNotFound));
}

// ---- device settings ------------------------------------------------------------------------

TEST_F(DeviceStore, SettingsApplyTellsPartialFromWholeFailure) {
  auto store = makeStore(true);
  const std::string timePath = "/ISAPI/System/time", colorPath = "/ISAPI/Image/channels/1/color";
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    driver::DeviceSettingsPatch patch;
    std::vector<std::string> failedSections;  // empty: success
    bool audited;
  };
  const Case cases[] = {
      {"all sections pass", {}, {.Imaging = driver::ImagingPatch{.Brightness = 70}}, {}, true},
      {"time fails, imaging applied", {timePath},
       {.Time = driver::TimePatch{.Timezone = "UTC"}, .Imaging = driver::ImagingPatch{.Brightness = 70}},
       {"time"}, true},
      {"the only section fails", {colorPath}, {.Imaging = driver::ImagingPatch{.Brightness = 70}}, {"imaging"}, false},
      {"both sections fail", {timePath, colorPath},
       {.Time = driver::TimePatch{.Timezone = "UTC"}, .Imaging = driver::ImagingPatch{.Brightness = 70}},
       {"imaging", "time"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver::fake::Camera hik;
    stockHik(hik, c.failing);
    std::string id = camera(*store, {.onvif_url = "http://" + hik.host() + "/onvif/device_service"});
    ASSERT_TRUE(store->RefreshCapabilities(Ctx(), tenant, id, actor()).has_value());

    auto [doc, err] = store->ApplyDeviceSettings(Ctx(), tenant, id, c.patch, actor());
    EXPECT_EQ(audits(id, "camera.settings.update"), c.audited ? 1 : 0);
    if (c.failedSections.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      const auto* se = err ? platform::As<driver::SectionErrors>(err) : nullptr;
      ASSERT_NE(se, nullptr) << err.message();
      std::vector<std::string> names;
      for (const auto& [k, v] : se->Sections) names.push_back(k);
      EXPECT_EQ(names, c.failedSections);
    }
    // A change that may have reached the device is read back.
    EXPECT_EQ(doc.Driver, c.audited ? "hikvision" : "");
    if (c.audited) { EXPECT_TRUE(doc.Imaging.has_value()); }
  }
}

TEST_F(DeviceStore, SettingsReadSyncAndUnsupportedCases) {
  auto store = makeStore(true);
  driver::fake::Camera hik;
  stockHik(hik);
  std::string id = camera(*store, {.onvif_url = "http://" + hik.host() + "/onvif/device_service"});
  ASSERT_TRUE(store->RefreshCapabilities(Ctx(), tenant, id, actor()).has_value());

  auto got = store->GetDeviceSettings(Ctx(), tenant, id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Driver, "hikvision");
  ASSERT_TRUE(got->Imaging && got->Imaging->Brightness);
  EXPECT_EQ(*got->Imaging->Brightness, 50);

  hik.clear();
  platform::Time before = platform::Now();
  auto synced = store->SyncDeviceTime(Ctx(), tenant, id, actor());
  ASSERT_TRUE(synced.has_value()) << synced.error().message();
  EXPECT_EQ(audits(id, "camera.settings.time_sync"), 1);
  bool sentTime = false;
  for (const Req& r : hik.requests())
    if (r.method == "PUT" && r.target == "/ISAPI/System/time") {
      sentTime = true;
      // The daemon's clock in UTC, to the second.
      std::string stamp = platform::FormatRFC3339(before, platform::Zone::kUTC).substr(0, 16);
      EXPECT_NE(r.body.find(stamp), std::string::npos) << r.body;
    }
  EXPECT_TRUE(sentTime);

  // Empty patches are refused before any access, also for a missing camera.
  driver::DeviceSettingsPatch empty;
  EXPECT_TRUE(platform::Is(store->ApplyDeviceSettings(Ctx(), tenant, "nope", empty, actor()).second,
                           ErrSettingsUnsupported));
  // A generic camera without an ONVIF URL has no settings path.
  std::string generic = camera(*store, {.rtsp_url = "rtsp://10.0.0.9/s"}, false);
  EXPECT_TRUE(platform::Is(store->GetDeviceSettings(Ctx(), tenant, generic).error(), ErrSettingsUnsupported));
  // Without a registry nothing has settings.
  EXPECT_TRUE(platform::Is(makeStore(false)->GetDeviceSettings(Ctx(), tenant, id).error(), ErrSettingsUnsupported));
}

// ---- PTZ ----------------------------------------------------------------------------------

TEST_F(DeviceStore, PTZVelocityOutOfRangeIsRefusedBeforeAnyAccess) {
  auto store = makeStore(true);
  const double nan = std::nan(""), inf = INFINITY;
  const onvif::PTZVelocity bad[] = {{1.0001, 0, 0}, {0, -1.0001, 0}, {0, 0, nan}, {inf, 0, 0}, {0, -inf, 0}};
  for (const auto& v : bad)
    EXPECT_TRUE(platform::Is(store->PTZMove(Ctx(), tenant, "not-an-id", v, actor()), ErrBadVelocity));
}

TEST_F(DeviceStore, PTZVendorPathIgnoresTheFlagAndPresetsNeedOnvif) {
  auto store = makeStore(true);
  driver::fake::Camera hik;
  stockHik(hik);
  std::string id = camera(*store, {.onvif_url = "http://" + hik.host() + "/onvif/device_service"});
  ASSERT_TRUE(store->RefreshCapabilities(Ctx(), tenant, id, actor()).has_value());
  Scalar("UPDATE cameras SET ptz_capable=false WHERE id='" + id + "' RETURNING 1");
  hik.clear();

  EXPECT_FALSE(store->PTZMove(Ctx(), tenant, id, {1, -1, 0}, actor()));
  EXPECT_FALSE(store->PTZStop(Ctx(), tenant, id, actor()));
  EXPECT_FALSE(store->PTZGotoPreset(Ctx(), tenant, id, "7", actor()));
  std::vector<std::string> puts;
  for (const Req& r : hik.requests())
    if (r.method == "PUT") puts.push_back(r.target);
  EXPECT_EQ(puts, (std::vector<std::string>{"/ISAPI/PTZCtrl/channels/1/continuous",
                                            "/ISAPI/PTZCtrl/channels/1/continuous",
                                            "/ISAPI/PTZCtrl/channels/1/presets/7/goto"}));
  EXPECT_EQ(audits(id, "camera.ptz.move"), 1);
  EXPECT_EQ(audits(id, "camera.ptz.preset"), 1);
  EXPECT_TRUE(platform::Is(store->PTZPresets(Ctx(), tenant, id, actor()).error(), ErrPTZUnsupported));
}

TEST_F(DeviceStore, PTZOnvifPathResolvesTheTokenAndPassesPresetsUnchanged) {
  auto store = makeStore(false);
  onvifCam cam;
  cam.profiles = profileXML("first", "H264", 1920, 1080);
  std::string id = camera(*store, {.onvif_url = cam.dev.URL()});

  // Never refreshed: not PTZ-capable.
  EXPECT_TRUE(platform::Is(store->PTZMove(Ctx(), tenant, id, {}, actor()), ErrPTZUnsupported));

  // Capable with a PTZ address but no stored token: the device's first
  // profile token is asked on every call.
  Scalar("UPDATE cameras SET ptz_capable=true, capabilities=jsonb_build_object('services', jsonb_build_object("
         "'ptz', '" + cam.dev.URL("/ptz") + "', 'media', '" + cam.dev.URL("/media") + "')) WHERE id='" + id +
         "' RETURNING 1");
  EXPECT_FALSE(store->PTZMove(Ctx(), tenant, id, {0.5, 0, -1}, actor()));
  EXPECT_FALSE(store->PTZGotoPreset(Ctx(), tenant, id, " p 1 ", actor()));
  auto presets = store->PTZPresets(Ctx(), tenant, id, actor());
  ASSERT_TRUE(presets.has_value()) << presets.error().message();
  ASSERT_EQ(presets->size(), 1u);
  EXPECT_EQ((*presets)[0].Name, "Door");
  EXPECT_EQ(cam.bodies("GetProfiles").size(), 3u);
  ASSERT_EQ(cam.bodies("ContinuousMove").size(), 1u);
  EXPECT_NE(cam.bodies("ContinuousMove")[0].find("first"), std::string::npos);
  ASSERT_EQ(cam.bodies("GotoPreset").size(), 1u);
  EXPECT_NE(cam.bodies("GotoPreset")[0].find("<tptz:PresetToken> p 1 </tptz:PresetToken>"), std::string::npos);
  EXPECT_EQ(audits(id, "camera.ptz.move"), 1);

  // A device without any profile leaves the token unknown.
  cam.profiles.clear();
  EXPECT_TRUE(platform::Is(store->PTZStop(Ctx(), tenant, id, actor()), ErrPTZProfileUnknown));
}

}  // namespace
}  // namespace lw::camera
