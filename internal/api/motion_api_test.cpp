// The motion settings routes end to end: HTTP requests against the API as
// the daemon serves it, over PostgreSQL, with a motion manager whose
// detectors are stand-ins that note their runs.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/api/media_testserver.h"
#include "internal/camera/errors.h"
#include "internal/motion/motion.h"

namespace lw::api {
namespace {

using mediatest::MediaAPI;
using platform::Result;
using testclient::answer;

// Expected bodies are compared as whole text, so key order and spacing count too.
const std::string kInvalidSource =
    R"({"error":{"code":"invalid_motion_config","message":"invalid motion config",)"
    R"("details":{"allowed":"ffmpeg or onvif","field":"source"}}})";
const std::string kNotFound =
    R"({"error":{"code":"camera_not_found","message":"no camera with that id in this tenant"}})";
// The answer for a camera without a stored row; "configured" alone tells it from a stored row that
// holds the same values.
const std::string kDefault =
    R"({"data":{"enabled":false,"source":"ffmpeg","threshold":null,"cooldown_seconds":null,"configured":false}})";

// A detector that runs until stopped; the manager notes each start.
class idleDetector : public motion::Detector {
 public:
  // Blocks until the context ends, so a started detector stays among the manager's running ones.
  // It emits nothing.
  Error Run(const platform::Context& ctx, const motion::EmitFunc&) override {
    ctx.Wait();
    return {};
  }
};

// The manager, the server and the start counts are shared by the whole suite. Tests stay apart by
// adding their own cameras, since counts and rows are looked up by camera id.
class MotionAPI : public MediaAPI {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    // The manager comes before the server because the store receives it in its options, and the
    // factory is replaced before any request can start a detector.
    manager = motion::NewManager(motion::Options{.Pool = SharedPool()});
    manager->setDetectorFactory([](const motion::cameraMotion& cr) -> Result<std::unique_ptr<motion::Detector>> {
      // The factory runs on whichever thread the manager calls it from, while tests read the map
      // on their own, so both sides take the lock.
      std::lock_guard lk(mu);
      ++starts[cr.CameraID];
      return std::unique_ptr<motion::Detector>(new idleDetector);
    });
    startServer(camera::Options{.motion = manager});
  }
  static void TearDownTestSuite() {
    // Teardown reverses the set-up: the server that uses the manager stops first, then the manager
    // is released, and the database goes last.
    stopServer();
    manager.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  static int startsOf(const std::string& cam) {
    std::lock_guard lk(mu);
    // A camera that never had a detector started reads as 0, because operator[] inserts a zero
    // count.
    return starts[cam];
  }
  static std::string row(const std::string& cam) {
    // The outer COALESCE turns a missing row into "none". The inner ones are needed because
    // joining text with NULL gives NULL in SQL, which would make a row without a threshold look
    // like no row at all.
    return Scalar(
        "SELECT COALESCE((SELECT enabled::text || ' ' || source || ' ' || COALESCE(threshold::text, 'null') "
        "|| ' ' || COALESCE(cooldown_seconds::text, 'null') FROM camera_motion_config WHERE camera_id='" +
        cam + "'), 'none')");
  }
  static std::string path(const std::string& cam) { return "/cameras/" + cam + "/motion/config"; }

  static inline std::shared_ptr<motion::Manager> manager;
  static inline std::mutex mu;
  static inline std::map<std::string, int> starts;
};

TEST_F(MotionAPI, DefaultAnswerThenAStoredChangeStartsTheDetectorAtOnce) {
  const std::string cam = addCamera(a, "m1", "rtsp://192.0.2.1/s");
  answer get = call("GET", path(cam), a.admin_token);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, kDefault);

  // Threshold 1 and cooldown 3600 are the highest values accepted. The threshold is sent as a
  // whole number but held as a double, so the answer shows 1.0 while the database text shows 1.
  answer put = call("PUT", path(cam), a.admin_token, R"({"enabled":true,"source":"onvif","threshold":1,
                     "cooldown_seconds":3600})");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body,
            R"({"data":{"enabled":true,"source":"onvif","threshold":1.0,"cooldown_seconds":3600,"configured":true}})");
  EXPECT_EQ(row(cam), "true onvif 1 3600");
  EXPECT_EQ(auditCount(a, "motion.config", cam), 1);
  // No reconcile ran: the restart after the commit started the detector.
  EXPECT_EQ(startsOf(cam), 1);
  // The running entry reflects the settings the detector was started with; the cooldown of 3600
  // seconds appears as 1h0m0s.
  EXPECT_EQ(manager->running().at(cam), "onvif|1|1h0m0s|");

  // A call without threshold and cooldown clears them; disabling stops the
  // detector.
  put = call("PUT", path(cam), a.admin_token, R"({"enabled":false,"source":"ffmpeg"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(
      put.body,
      R"({"data":{"enabled":false,"source":"ffmpeg","threshold":null,"cooldown_seconds":null,"configured":true}})");
  EXPECT_EQ(row(cam), "false ffmpeg null null");
  // A disabled camera must leave the running set by the time the PUT has answered, again without
  // waiting for a reconcile.
  EXPECT_EQ(manager->running().count(cam), 0u);
  // Both routes build their answer from a fresh read of the store, so the bodies match byte for
  // byte.
  EXPECT_EQ(call("GET", path(cam), a.admin_token).body, put.body);
}

TEST_F(MotionAPI, InvalidBodiesStoreNothing) {
  const std::string cam = addCamera(a, "m2");
  // Bodies that decode but hold a refused value get 422; those that do not decode get 400: an
  // unknown key, a fraction where an integer is due, or no body. A missing source stays empty text
  // and fails like an explicit "". The cooldowns 0 and 3601 lie one step outside the range 1 to
  // 3600, and threshold 0 is itself excluded.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"enabled":true,"source":"FFMPEG"})", 422, "invalid_motion_config"},
      {R"({"enabled":true,"source":""})", 422, "invalid_motion_config"},
      {R"({"enabled":true})", 422, "invalid_motion_config"},
      {R"({"enabled":true,"source":"ffmpeg","threshold":0})", 422, "invalid_motion_config"},
      {R"({"enabled":true,"source":"ffmpeg","threshold":1.5})", 422, "invalid_motion_config"},
      {R"({"enabled":true,"source":"ffmpeg","threshold":-0.1})", 422, "invalid_motion_config"},
      {R"({"enabled":true,"source":"ffmpeg","cooldown_seconds":0})", 422, "invalid_motion_config"},
      {R"({"enabled":true,"source":"ffmpeg","cooldown_seconds":3601})", 422, "invalid_motion_config"},
      {R"({"enabled":true,"source":"ffmpeg","sensitivity":3})", 400, "invalid_request"},
      {R"({"enabled":true,"source":"ffmpeg","cooldown_seconds":1.5})", 400, "invalid_request"},
      {"", 400, "invalid_request"},
  };
  for (const auto& tc : cases) {
    answer ans = call("PUT", path(cam), a.admin_token, tc.body);
    EXPECT_EQ(ans.status, tc.status) << tc.body << ": " << ans.body;
    EXPECT_EQ(errorCode(ans), tc.code) << tc.body;
  }
  // "enabled" is left out here and defaults to false, which shows that settings are checked even
  // when detection is off.
  EXPECT_EQ(call("PUT", path(cam), a.admin_token, R"({"source":"FFMPEG"})").body, kInvalidSource);
  // Each refusal names the field and what it may hold.
  EXPECT_EQ(call("PUT", path(cam), a.admin_token, R"({"source":"ffmpeg","threshold":1.5})").json()["error"]["details"],
            (Json{{"allowed", "a number above 0 and at most 1, or null"}, {"field", "threshold"}}));
  EXPECT_EQ(call("PUT", path(cam), a.admin_token, R"({"source":"ffmpeg","cooldown_seconds":0})").json()["error"]["details"],
            (Json{{"allowed", "a whole number from 1 to 3600, or null"}, {"field", "cooldown_seconds"}}));
  // Every refused PUT above went to this one camera, so a single look at the row, the audit log
  // and the start count covers them all.
  EXPECT_EQ(row(cam), "none");
  EXPECT_EQ(auditCount(a, "motion.config", cam), 0);
  EXPECT_EQ(startsOf(cam), 0);

  // The body is checked before the camera is looked up.
  EXPECT_EQ(call("PUT", path(platform::NewUUIDString()), a.admin_token, R"({"source":"x"})").status, 422);
}

TEST_F(MotionAPI, OtherTenantsAndOutOfScopeCameras) {
  const std::string mine = addCamera(a, "m3"), theirs = addCamera(b_, "m3");
  // Another tenant's camera and an id that does not exist must get the same 404 body, so that the
  // answer does not reveal which ids are in use elsewhere.
  for (const std::string& cam : {theirs, platform::NewUUIDString()}) {
    answer get = call("GET", path(cam), a.admin_token);
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, kNotFound);
    answer put = call("PUT", path(cam), a.admin_token, R"({"enabled":true,"source":"ffmpeg"})");
    EXPECT_EQ(put.status, 404);
    EXPECT_EQ(put.body, kNotFound);
  }
  // The PUT above carried a valid body, so only the tenant check kept it from being stored.
  EXPECT_EQ(row(theirs), "none");
  EXPECT_EQ(startsOf(theirs), 0);

  // A user whose role covers only `mine` is refused another camera of the
  // tenant; reading needs motion.config.read and writing motion.config.manage.
  const std::string other = addCamera(a, "m4");
  const std::string reader = scopedToken(a, mine, {"motion.config.read"});
  EXPECT_EQ(call("GET", path(mine), reader).status, 200);
  answer out = call("GET", path(other), reader);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})");
  // Here the camera is in scope and the permission is missing; the last PUT of this test is the
  // reverse case, with the permission held and the camera out of scope.
  EXPECT_EQ(call("PUT", path(mine), reader, R"({"enabled":true,"source":"ffmpeg"})").status, 403);
  const std::string manager_token = scopedToken(a, mine, {"motion.config.manage"});
  // This role has no motion.config.read, yet the PUT succeeds, although its answer reads the
  // settings back.
  EXPECT_EQ(call("PUT", path(mine), manager_token, R"({"enabled":true,"source":"ffmpeg"})").status, 200);
  EXPECT_EQ(call("PUT", path(other), manager_token, R"({"enabled":true,"source":"ffmpeg"})").status, 403);
  EXPECT_EQ(row(other), "none");
}

TEST_F(MotionAPI, WithoutAMotionManagerTheSettingsAreStoredOnly) {
  // A second store over the same database, built without the motion option. It writes the same
  // table the suite's server uses but has no manager to tell about the change.
  auto plain = camera::NewStore(camera::Options{.pool = SharedPool(), .box = box, .audit = writer});
  const std::string cam = addCamera(a, "m5", "rtsp://192.0.2.1/s");
  camera::MotionTuningInput in{.Enabled = true, .Source = "ffmpeg", .Threshold = 0.2, .CooldownSeconds = 20};
  ASSERT_FALSE(plain->SetMotionConfig(Ctx(), a.id, cam, in, camera::Actor{.user_id = a.admin}));
  EXPECT_EQ(row(cam), "true ffmpeg 0.2 20");
  // The row is enabled, so only the lack of a manager in this store explains that nothing started.
  EXPECT_EQ(startsOf(cam), 0);
  EXPECT_EQ(manager->running().count(cam), 0u);
  auto got = plain->MotionConfig(Ctx(), a.id, cam, camera::Actor{});
  ASSERT_TRUE(got.has_value());
  // Exact equality on a double: 0.2 must come back from the database without any rounding.
  EXPECT_EQ(got->Threshold, 0.2);
  EXPECT_EQ(got->CooldownSeconds, 20);
  EXPECT_TRUE(got->Configured);
}

}  // namespace
}  // namespace lw::api
