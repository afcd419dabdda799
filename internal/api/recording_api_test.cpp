// Recording control and configuration end to end: HTTP requests against the
// API as the daemon serves it, over PostgreSQL, with a recording manager
// that notes what the store asks of it, and with none at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "internal/api/recording_handlers.h"
#include "internal/api/testserver.h"
#include "internal/camera/errors.h"
#include "internal/egress/egress.h"
#include "internal/media/media.h"
#include "internal/platform/log.h"
#include "internal/recording/recording.h"

namespace lw::api {
namespace {

using namespace testserver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The tests compare whole bodies as text, so key order, wording and the absence of extra keys all
// count. This one is expected alike for another tenant's camera, a deleted one and an id that was
// never created, so an answer does not tell which of them it was.
const std::string kNotFound =
    R"({"error":{"code":"camera_not_found","message":"no camera with that id in this tenant"}})";
const std::string kInternal = R"({"error":{"code":"internal_error","message":"internal server error"}})";
const std::string kInvalidSchedule = R"({"error":{"code":"invalid_schedule","message":"invalid recording schedule"}})";
const std::string kMotionRequired =
    R"({"error":{"code":"motion_detection_required","message":"motion recording requires motion detection enabled"}})";
const std::string kInvalidTuning =
    R"({"error":{"code":"invalid_recording_config","message":"invalid recording config"}})";
const std::string kMalformed = R"({"error":{"code":"invalid_request","message":"malformed body or unknown field"}})";
// kMalformed naming the field it is about (none: kMalformed).
std::string malformedAbout(const std::string& field) {
  // An empty field means the answer carries no details object at all, not an empty one. Otherwise
  // the three closing braces end details, error and the outer object: "mode" gives a body ending
  // in "details":{"field":"mode"}}}.
  if (field.empty()) return kMalformed;
  return R"({"error":{"code":"invalid_request","message":"malformed body or unknown field","details":{"field":")" +
         field + "\"}}}";
}
// The id of the single pool that onePool lists. The server with the recording manager accepts it
// as a preferred pool, while the fixture's own server, which has no storage, refuses the same id.
const std::string kKnownPool = "7d4c6f1e-2b3a-4c5d-8e9f-0a1b2c3d4e5f";

// A recording manager that notes every call and answers starts with a
// chosen error.
class fakeRecorder : public recording::Manager {
 public:
  // Answers from the set that setRunning fills, not from earlier starts. A successful
  // StartRecording or RestartRecording therefore leaves the camera inactive until a test says
  // otherwise, which is why a fresh schedule still reads back with "active":false.
  bool IsRecording(std::string_view cameraID) override {
    std::lock_guard lock(mu_);
    return running_.contains(std::string(cameraID));
  }
  void OnMotion(std::string_view, std::string_view, platform::Time) override {}
  Error Run(const platform::Context&) override { return {}; }
  Error StartRecording(const platform::Context&, std::string_view cameraID) override { return note("start", cameraID); }
  // A stop is noted but succeeds even when reset chose an error, because that error stands for
  // refused starts and restarts only.
  Error StopRecording(const platform::Context&, std::string_view cameraID) override {
    note("stop", cameraID);
    return {};
  }
  Error RestartRecording(const platform::Context&, std::string_view cameraID) override {
    return note("restart", cameraID);
  }

  // Clears the running set along with the noted calls, so a test that needs both an error and a
  // running camera has to call reset first and setRunning after it.
  void reset(Error startErr = {}) {
    std::lock_guard lock(mu_);
    calls_.clear();
    running_.clear();
    start_err_ = std::move(startErr);
  }
  void setRunning(const std::string& cameraID) {
    std::lock_guard lock(mu_);
    running_.insert(cameraID);
  }
  // Returns a copy made under the lock, so the caller can match against it while further calls are
  // being noted.
  Strings calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Notes the call before choosing the answer, so a refused start still appears in calls(). An
  // entry is the verb, a space and the camera id, for example "restart " followed by the id, and
  // entries keep the order in which the calls came.
  Error note(std::string_view what, std::string_view cameraID) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(what) + " " + std::string(cameraID));
    return what == "stop" ? Error() : start_err_;
  }
  std::mutex mu_;
  Strings calls_;
  std::set<std::string> running_;
  Error start_err_;
};

// Storage with exactly one healthy pool. The tuning tests use it to tell a known pool id from an
// unknown one, and from the pool's name "main", which is not accepted as an id.
class onePool : public camera::StorageReader {
 public:
  std::vector<camera::StoragePool> StoragePools() override {
    return {camera::StoragePool{.id = kKnownPool, .name = "main", .status = "healthy"}};
  }
};

// Two servers over one database: the fixture's own, built like the daemon
// without recording.root (no recording manager, no storage), and one whose
// store has the noting recording manager and one storage pool.
class RecordingAPI : public LiveAPI {
 public:
  // The base suite is set up first because the second store is built from its shared pool, box and
  // audit writer. Both servers then see the same rows, so a camera created through one can be
  // addressed through the other.
  static void SetUpTestSuite() {
    LiveAPI::SetUpTestSuite();
    recorder = std::make_shared<fakeRecorder>();
    managed_store = camera::NewStore(camera::Options{.pool = SharedPool(),
                                                     .box = box,
                                                     .audit = writer,
                                                     .recording = recorder,
                                                     .storage = std::make_shared<onePool>()});
    managed_router = NewServer(authenticator, managed_store);
    managed = std::make_unique<http::testclient::Running>(managed_router);
    managed_addr = managed->Addr();
  }
  // Takes things down in the reverse order of their making: the running server before the router
  // it serves, then the store and the recorder, and last the base suite whose database pool the
  // store was built on.
  static void TearDownTestSuite() {
    managed.reset();
    managed_router.reset();
    managed_store.reset();
    recorder.reset();
    LiveAPI::TearDownTestSuite();
  }

 protected:
  // The recorder is shared by the whole suite, so calls, running cameras and the chosen error of
  // one test would otherwise leak into the next. Database rows are not cleared here; the tests
  // work on new cameras instead.
  void SetUp() override { recorder->reset(); }

  // One request to the server with the recording manager.
  static answer mcall(std::string_view method, std::string_view path, std::string_view body = {},
                      const std::string& tok = a.admin_token) {
    // Opens a new connection for each request and puts the API prefix before the path, so callers
    // pass paths such as "/cameras/<id>/recording". Without a token argument the request comes
    // from tenant a's admin.
    conn c(managed_addr);
    return c.roundTrip(method, std::string(apiPrefix) + std::string(path), bearer(tok), body);
  }

  // Creates the camera through the fixture's own store, which has no recording manager, so the
  // setup leaves no entry in the recorder. The static counter gives each camera of the run its own
  // name. A failed creation is reported and yields an empty id, since a helper that returns a
  // value cannot use the fatal assertions.
  static std::string newCamera(const tenantData& t = a) {
    static int n = 0;
    auto c = store->CreateCamera(
        Ctx(), t.id, camera::Actor{.user_id = t.admin},
        camera::CreateCameraInput{
            .site_id = t.site, .name = "rec-" + std::to_string(++n), .rtsp_url = "rtsp://192.0.2.10/stream"});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? c->id : std::string();
  }

  // Writes the motion setting straight into its table. A row with enabled=false differs from
  // having no row, and the motion test covers both. RETURNING gives Scalar a value to read back
  // from the insert.
  static void enableMotion(const std::string& cam, bool enabled, const tenantData& t = a) {
    Scalar("INSERT INTO camera_motion_config (camera_id, tenant_id, enabled) VALUES ('" + cam + "', '" + t.id + "', " +
           (enabled ? "true" : "false") + ") RETURNING camera_id::text");
  }

  // The camera's schedule rows as "mode zone enabled schedule", by mode.
  static Strings scheduleRows(const std::string& cam) {
    // Sorting by mode puts a continuous row before a motion row, so expected lists have a fixed
    // order. The schedule is the database's own text form, with spaces after colons and commas,
    // unlike the compact JSON of the API answers.
    auto rows = Pool().Query(Ctx(),
                             "SELECT mode || ' ' || timezone || ' ' || enabled::text || ' ' || schedule::text "
                             "FROM recording_schedules WHERE camera_id=$1 ORDER BY mode",
                             cam);
    EXPECT_TRUE(rows.has_value());
    Strings out;
    for (const auto& r : *rows) out.push_back(*r.Get<std::string>(0));
    return out;
  }
  static std::string armed(const std::string& cam) {
    return Scalar("SELECT recording_enabled::text FROM cameras WHERE id='" + cam + "'");
  }
  static std::string lastAction(const tenantData& t) {
    // COALESCE keeps an entry without a target readable: joining with NULL would turn the whole
    // text into NULL. The highest seq is the newest entry, so this must be read before another
    // audited request for the same tenant.
    return Scalar("SELECT action || ' ' || COALESCE(target_id::text, '') FROM audit_log WHERE tenant_id='" + t.id +
                  "' ORDER BY seq DESC LIMIT 1");
  }
  static std::string auditCount(const tenantData& t) {
    // Earlier tests leave entries behind, so the number means nothing by itself. Tests take it
    // after their setup and compare it again at the end to show that refused requests wrote no
    // entry.
    return Scalar("SELECT count(*)::text FROM audit_log WHERE tenant_id='" + t.id + "'");
  }

  static inline std::shared_ptr<fakeRecorder> recorder;
  static inline std::shared_ptr<camera::Store> managed_store;
  static inline std::shared_ptr<http::Router> managed_router;
  static inline std::unique_ptr<http::testclient::Running> managed;
  static inline std::string managed_addr;
};

// Two windows on Monday and none on other days. It is valid as it stands, so a refusal of this
// body comes from the camera or the manager and not from the schedule.
const std::string kBerlinBody =
    R"({"mode":"scheduled","timezone":"Europe/Berlin","windows":{"mon":[["08:00","12:00"],["13:00","17:00"]]}})";

// ---- Arming -------------------------------------------------------------------------------

TEST_F(RecordingAPI, StartAndStopArmTheCameraTellTheManagerAndAreAudited) {
  const std::string cam = newCamera();
  answer start = mcall("POST", "/cameras/" + cam + "/recording:start");
  EXPECT_EQ(start.status, 204);
  EXPECT_EQ(start.body, "");
  EXPECT_EQ(armed(cam), "true");
  EXPECT_EQ(lastAction(a), "recording.start " + cam);

  answer stop = mcall("POST", "/cameras/" + cam + "/recording:stop");
  EXPECT_EQ(stop.status, 204);
  EXPECT_EQ(armed(cam), "false");
  EXPECT_EQ(lastAction(a), "recording.stop " + cam);
  // One list for both requests proves the order and also that neither request called the manager
  // twice or asked for a restart.
  EXPECT_THAT(recorder->calls(), ElementsAre("start " + cam, "stop " + cam));
}

TEST_F(RecordingAPI, CamerasOutsideTheTenantOrDeletedAreNotFoundAndNothingIsAsked) {
  const std::string other = newCamera(b_);
  const std::string gone = newCamera();
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the deletion succeeded.
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), a.id, gone, camera::Actor{.user_id = a.admin}));
  // Counted after the cameras are created and one is deleted, so that only the requests below
  // could change it.
  const std::string before = auditCount(a);
  for (const std::string& cam : {other, gone, std::string("5f0c3d2e-1a2b-4c3d-8e4f-5a6b7c8d9e0f")}) {
    SCOPED_TRACE(cam);
    // Seven requests for each of three ids, 21 in all. The bodies are valid, so a 404 cannot be
    // mistaken for a validation error. The Berlin body is passed as a C string because the tuples
    // in the braced list must all have one type.
    for (auto [method, path, body] :
         {std::tuple{"POST", "/recording:start", ""}, std::tuple{"POST", "/recording:stop", ""},
          std::tuple{"GET", "/recording", ""}, std::tuple{"PUT", "/recording", R"({"mode":"always"})"},
          std::tuple{"PUT", "/recording", kBerlinBody.c_str()}, std::tuple{"GET", "/recording/config", ""},
          std::tuple{"PUT", "/recording/config", R"({"segment_seconds":10})"}}) {
      answer ans = mcall(method, "/cameras/" + cam + path, body);
      EXPECT_EQ(ans.status, 404) << method << path;
      EXPECT_EQ(ans.body, kNotFound);
    }
  }
  // A motion request for another tenant's camera is not found, whatever
  // that camera's motion setting.
  enableMotion(other, true, b_);
  // Motion is enabled for the camera in its own tenant, so a lookup that ignored the tenant would
  // accept this request. With motion off it would answer that motion detection is required and so
  // reveal that the camera exists.
  EXPECT_EQ(mcall("PUT", "/cameras/" + other + "/recording", R"({"mode":"motion"})").body, kNotFound);
  EXPECT_EQ(armed(other), "false");
  EXPECT_EQ(auditCount(a), before);
  EXPECT_THAT(recorder->calls(), ElementsAre());
}

// A start the manager refuses is answered with its error. One refused for
// the camera's own stream (no URL, an address that may not or cannot be
// dialled) leaves the camera unarmed, so that nothing retries it; one
// refused for a passing reason (the transcode budget, a failure of ours)
// stays armed and starts later.
TEST_F(RecordingAPI, AStartTheManagerRefusesIsAnsweredAndOnlyAPassingRefusalStaysArmed) {
  // Some errors are wrapped with %w and carry extra text, so these cases pass only if the API
  // recognises the wrapped error and not its exact message. The last one matches no known error
  // and is answered as a plain internal error, without its own text in the body.
  struct Case {
    Error err;
    int status;
    std::string body;
    bool armed;
  } cases[] = {
      {recording::ErrNoStreamURL, 422,
       R"({"error":{"code":"no_stream_url","message":"camera has no rtsp_url to record"}})", false},
      {platform::Errorf("recording: pin stream url: %w", egress::ErrBlocked), 422,
       R"({"error":{"code":"rtsp_url_blocked","message":"stream url resolves to a blocked address"}})", false},
      {media::ErrSchemeUnsupported, 422,
       R"({"error":{"code":"rtsp_url_blocked","message":"stream url resolves to a blocked address"}})", false},
      {platform::Errorf("%w: resolve cam.invalid: no records", media::ErrStreamUnreachable), 422,
       R"({"error":{"code":"rtsp_url_blocked","message":"stream url resolves to a blocked address"}})", false},
      {recording::ErrRecordTranscodeBusy, 503,
       R"({"error":{"code":"record_transcode_busy","message":"record transcode budget full; recording will start when capacity frees"}})",
       true},
      {Error::New("secret: open: message authentication failed"), 500, kInternal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    // A new camera for each case, since the previous one may have been left armed and has a
    // schedule by the end of its round.
    const std::string cam = newCamera();
    recorder->reset(c.err);
    answer start = mcall("POST", "/cameras/" + cam + "/recording:start");
    EXPECT_EQ(start.status, c.status);
    EXPECT_EQ(start.body, c.body);
    // The attempt is audited even though the answer is an error, including the cases that leave
    // the camera unarmed.
    EXPECT_EQ(lastAction(a), "recording.start " + cam);
    answer view = mcall("GET", "/cameras/" + cam + "/recording");
    EXPECT_EQ(view.json()["data"]["enabled"], c.armed);
    EXPECT_EQ(armed(cam), c.armed ? "true" : "false");

    // Setting a recording mode answers the manager's error the same way.
    answer set = mcall("PUT", "/cameras/" + cam + "/recording", kBerlinBody);
    EXPECT_EQ(set.status, c.status);
    EXPECT_EQ(set.body, c.body);
    EXPECT_EQ(lastAction(a), "recording.config " + cam);
    // The setting is kept although the request was answered with an error. The mode reads back as
    // "scheduled" in every case, also where the refused start before it had left the camera
    // unarmed.
    EXPECT_EQ(mcall("GET", "/cameras/" + cam + "/recording").json()["data"]["mode"], "scheduled");
  }
}

// ---- Recording modes --------------------------------------------------------------------------

TEST_F(RecordingAPI, AWeeklyScheduleIsStoredRestartsTheRecorderAndReadsBack) {
  const std::string cam = newCamera();
  enableMotion(cam, true);
  // Starts from motion mode so that the schedule has a row to replace: the single continuous row
  // expected below proves that the motion row went away. The reset after it drops the restart this
  // request caused.
  ASSERT_EQ(mcall("PUT", "/cameras/" + cam + "/recording", R"({"mode":"motion"})").status, 200);
  recorder->reset();

  answer set = mcall("PUT", "/cameras/" + cam + "/recording", kBerlinBody);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body,
            R"({"data":{"active":false,"enabled":true,"last_segment_at":null,"mode":"scheduled","segment_count":0,)"
            R"("timezone":"Europe/Berlin","windows":{"mon":[["08:00","12:00"],["13:00","17:00"]]}}})");
  EXPECT_THAT(scheduleRows(cam),
              ElementsAre(R"(continuous Europe/Berlin true {"mon": [["08:00", "12:00"], ["13:00", "17:00"]]})"));
  EXPECT_EQ(armed(cam), "true");
  EXPECT_EQ(lastAction(a), "recording.config " + cam);
  EXPECT_THAT(recorder->calls(), ElementsAre("restart " + cam));

  recorder->setRunning(cam);
  answer view = mcall("GET", "/cameras/" + cam + "/recording");
  EXPECT_EQ(view.status, 200);
  // The first "false" in the body is the value of active, so swapping its five characters for
  // "true" gives the expected view. The comparison then also proves that the PUT answer and the
  // GET answer agree in every other key.
  EXPECT_EQ(view.body, set.body.replace(set.body.find("false"), 5, "true"));  // active now
}

TEST_F(RecordingAPI, ModesReplaceEachOthersRowsAndOffKeepsTheWeeklySchedule) {
  const std::string cam = newCamera();
  enableMotion(cam, true);
  const std::string berlin = R"(continuous Europe/Berlin true {"mon": [["08:00", "12:00"], ["13:00", "17:00"]]})";
  struct Step {
    // The steps run in order on one camera, and each starts from what the one before it left. The
    // sixth step relies on this: its body says nothing new, but the rows it meets are empty
    // because "off" removed the motion row, where it had kept the continuous one.
    std::string body;  // a PUT body, or "start" for recording:start
    Strings rows;
    std::string armed, mode, windows, zone, call;
  } steps[] = {
      {kBerlinBody,
       {berlin},
       "true",
       "scheduled",
       R"({"mon":[["08:00","12:00"],["13:00","17:00"]]})",
       "Europe/Berlin",
       "restart"},
      // "off" disarms but keeps the weekly schedule, still shown.
      {R"({"mode":"off","timezone":"Asia/Tokyo","windows":{"sun":[["01:00","02:00"]]}})",
       {berlin},
       "false",
       "off",
       R"({"mon":[["08:00","12:00"],["13:00","17:00"]]})",
       "Europe/Berlin",
       "stop"},
      // Arming again resumes it.
      {"start",
       {berlin},
       "true",
       "scheduled",
       R"({"mon":[["08:00","12:00"],["13:00","17:00"]]})",
       "Europe/Berlin",
       "start"},
      {R"({"mode":"motion"})", {"motion UTC true {}"}, "true", "motion", "{}", "UTC", "restart"},
      {R"({"mode":"off"})", {}, "false", "off", "{}", "UTC", "stop"},
      {kBerlinBody,
       {berlin},
       "true",
       "scheduled",
       R"({"mon":[["08:00","12:00"],["13:00","17:00"]]})",
       "Europe/Berlin",
       "restart"},
      // "always" ignores well-formed windows and drops the stored ones.
      {R"({"mode":"always","timezone":"Asia/Tokyo","windows":{"tue":[["01:00","02:00"]]}})",
       {},
       "true",
       "always",
       "{}",
       "UTC",
       "restart"},
      {R"({"mode":"motion","windows":{"Bad":[["x","y"]]}})",
       {"motion UTC true {}"},
       "true",
       "motion",
       "{}",
       "UTC",
       "restart"},
      {R"({"mode":"always"})", {}, "true", "always", "{}", "UTC", "restart"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    // Cleared for each step, so the check at the end of the round sees exactly one call. Setting a
    // recording mode asks for a restart, "off" for a stop and recording:start for a start.
    recorder->reset();
    answer ans = s.body == "start" ? mcall("POST", "/cameras/" + cam + "/recording:start")
                                   : mcall("PUT", "/cameras/" + cam + "/recording", s.body);
    ASSERT_EQ(ans.status, s.body == "start" ? 204 : 200) << ans.body;
    EXPECT_THAT(scheduleRows(cam), ::testing::ElementsAreArray(s.rows));
    EXPECT_EQ(armed(cam), s.armed);
    Json view = mcall("GET", "/cameras/" + cam + "/recording").json()["data"];
    EXPECT_EQ(view["mode"], s.mode);
    // The expected value is kept as the database's text "true" or "false", while the view holds a
    // JSON boolean, hence the comparison.
    EXPECT_EQ(view["enabled"], s.armed == "true");
    EXPECT_EQ(platform::DumpJson(view["windows"]), s.windows);
    EXPECT_EQ(view["timezone"], s.zone);
    EXPECT_THAT(recorder->calls(), ElementsAre(s.call + " " + cam));
  }
}

TEST_F(RecordingAPI, TheModeIsReadFromTheRowsAsTheManagerWouldUseThem) {
  const std::string cam = newCamera();
  // Writes rows behind the API to reach states its own requests do not leave, such as both modes
  // at once or a disabled row. A second put for the same mode updates that row, so each later step
  // changes one thing. The time zone is left to the column's default.
  auto put = [&](const std::string& mode, const std::string& schedule, bool enabled) {
    Scalar("INSERT INTO recording_schedules (tenant_id, camera_id, mode, schedule, enabled) VALUES ('" + a.id + "', '" +
           cam + "', '" + mode + "', '" + schedule + "', " + (enabled ? "true" : "false") +
           ") ON CONFLICT (camera_id, mode) DO UPDATE SET schedule=EXCLUDED.schedule, enabled=EXCLUDED.enabled "
           "RETURNING id::text");
  };
  // Despite its name this returns the whole data object, so that a check can also read windows and
  // timezone from it. Each use sends a new request and sees the latest rows.
  auto mode = [&] { return mcall("GET", "/cameras/" + cam + "/recording").json()["data"]; };
  // The camera has to be armed first: an unarmed one reads as "off" whatever rows it has.
  ASSERT_EQ(mcall("POST", "/cameras/" + cam + "/recording:start").status, 204);
  EXPECT_EQ(mode()["mode"], "always");  // armed without rows

  put("continuous", R"({"wed": [["09:00", "10:00"]]})", true);
  EXPECT_EQ(mode()["mode"], "scheduled");
  put("motion", "{}", true);  // both rows: motion wins, windows hidden
  EXPECT_EQ(mode()["mode"], "motion");
  EXPECT_EQ(mode()["windows"], Json::object());
  put("motion", "{}", false);  // a disabled row does not count
  // The motion row still exists but is disabled, so the continuous row written earlier, with its
  // Wednesday window, decides the mode again.
  EXPECT_EQ(mode()["mode"], "scheduled");
  put("continuous", "{}", true);  // no weekday keys: always
  EXPECT_EQ(mode()["mode"], "always");
  put("continuous", R"({"wed": "not windows"})", true);  // undecodable windows read as none
  EXPECT_EQ(mode()["mode"], "always");
  EXPECT_EQ(mode()["windows"], Json::object());
  // Now both rows are disabled, which reads the same as having none: "always", in UTC.
  put("continuous", R"({"wed": [["09:00", "10:00"]]})", false);
  EXPECT_EQ(mode()["mode"], "always");
  EXPECT_EQ(mode()["timezone"], "UTC");
}

TEST_F(RecordingAPI, BadModesAndSchedulesAreRefusedAndChangeNothing) {
  const std::string cam = newCamera();
  // A valid schedule is stored first, so that the unchanged rows at the end show that no refused
  // body replaced or removed it.
  ASSERT_EQ(mcall("PUT", "/cameras/" + cam + "/recording", kBerlinBody).status, 200);
  const Strings rows = scheduleRows(cam);
  const std::string before = auditCount(a);
  recorder->reset();

  std::string thirteen = R"(["08:00","08:30"])";
  // One window plus twelve more makes thirteen, one above the twelve that the test of accepted
  // schedules sends for a single day.
  for (int i = 0; i < 12; ++i) thirteen += R"(,["08:00","08:30"])";
  const std::string refused[] = {
      R"({"mode":"Scheduled","windows":{"mon":[["08:00","12:00"]]}})",
      R"({"mode":"Always"})",
      R"({"mode":""})",
      R"({"timezone":"UTC"})",  // no mode at all
      R"({"mode":"scheduled"})",
      R"({"mode":"scheduled","windows":{}})",
      R"({"mode":"scheduled","windows":{"mon":[],"tue":null}})",
      R"({"mode":"scheduled","windows":{"mon":[["22:00","06:00"]]}})",
      R"({"mode":"scheduled","windows":{"mon":[["8:00","17:00"]]}})",
      R"({"mode":"scheduled","windows":{"mon":[["08:00","24:00"]]}})",
      R"({"mode":"scheduled","windows":{"mon":[["08:00"]]}})",
      R"({"mode":"scheduled","windows":{"mon":[)" + thirteen + "]}}",
      R"({"mode":"scheduled","windows":{"Mon":[["08:00","12:00"]]}})",
      R"({"mode":"scheduled","timezone":"Europe/Atlantis","windows":{"mon":[["08:00","12:00"]]}})",
  };
  for (const std::string& body : refused) {
    // These bodies decode, but their values break a rule, which gives 422: for example 22:00 to
    // 06:00 ends before it starts, "8:00" lacks its leading zero, and "Mon" is not a weekday key.
    // Empty or null days count as no windows.
    answer ans = mcall("PUT", "/cameras/" + cam + "/recording", body);
    EXPECT_EQ(ans.status, 422) << body;
    EXPECT_EQ(ans.body, kInvalidSchedule) << body;
  }
  // A mode check comes before the camera is looked up.
  EXPECT_EQ(mcall("PUT", "/cameras/5f0c3d2e-1a2b-4c3d-8e4f-5a6b7c8d9e0f/recording", R"({"mode":"Always"})").body,
            kInvalidSchedule);

  // The body and the field the answer names.
  const std::pair<std::string, std::string> malformed[] = {
      {R"({"mode":"always","schedule":{}})", "schedule"},  // unknown key
      {R"({"mode":"scheduled","windows":[["08:00","12:00"]]})", "windows"},
      {R"({"mode":"scheduled","windows":{"mon":[["08:00",1200]]}})", "windows"},
      {R"({"mode":"scheduled","windows":{"mon":"08:00-12:00"}})", "windows"},
      {R"({"mode":7})", "mode"},
      {"", ""},
      {"{", ""},
  };
  for (const auto& [body, field] : malformed) {
    // These fail while the body is being decoded, which gives 400. A wrong type deep inside
    // windows is reported under the top-level key "windows", and a body that is empty or cut short
    // names no field.
    answer ans = mcall("PUT", "/cameras/" + cam + "/recording", body);
    EXPECT_EQ(ans.status, 400) << body;
    EXPECT_EQ(ans.body, malformedAbout(field)) << body;
  }
  EXPECT_EQ(scheduleRows(cam), rows);
  EXPECT_EQ(armed(cam), "true");
  EXPECT_EQ(auditCount(a), before);
  EXPECT_THAT(recorder->calls(), ElementsAre());
}

TEST_F(RecordingAPI, EdgeSchedulesThatAreAccepted) {
  const std::string cam = newCamera();
  std::string twelve = R"(["08:00","08:30"])";
  // One window plus eleven equal ones makes twelve, the largest number shown to be accepted for a
  // day. Repeated windows are neither refused nor merged, and the view returns all twelve in
  // order.
  for (int i = 0; i < 11; ++i) twelve += R"(,["09:00","09:30"])";
  struct Case {
    std::string body, zone, windows;
  } cases[] = {
      {R"({"mode":"scheduled","windows":{"sun":[["00:00","23:59"]]}})", "", R"({"sun":[["00:00","23:59"]]})"},
      {R"({"mode":"scheduled","timezone":"","windows":{"mon":[)" + twelve + "]}}", "", R"({"mon":[)" + twelve + "]}"},
      // Texts past the second of a window are dropped; an empty day stays.
      {R"({"MODE":"scheduled","TimeZone":"America/Sao_Paulo","windows":{"fri":[["07:00","07:01","x",1]],"sat":[]}})",
       "America/Sao_Paulo", R"({"fri":[["07:00","07:01"]],"sat":[]})"},
  };
  for (const auto& c : cases) {
    // The last case also shows that body keys match in any letter case. A number is tolerated
    // after the second text of a window, whereas in second place it makes the body malformed.
    answer ans = mcall("PUT", "/cameras/" + cam + "/recording", c.body);
    ASSERT_EQ(ans.status, 200) << c.body << ans.body;
    Json view = ans.json()["data"];
    EXPECT_EQ(view["mode"], "scheduled");
    EXPECT_EQ(view["timezone"], c.zone);
    EXPECT_EQ(platform::DumpJson(view["windows"]), c.windows);
  }
}

TEST_F(RecordingAPI, MotionRecordingNeedsEnabledMotionDetection) {
  // Detection that was never configured and detection that is switched off must be refused alike.
  // The camera has a weekly schedule beforehand, so the unchanged rows prove that the check runs
  // before the old mode is replaced.
  for (std::optional<bool> motion : {std::optional<bool>(), std::optional<bool>(false)}) {
    const std::string cam = newCamera();
    if (motion) enableMotion(cam, *motion);
    ASSERT_EQ(mcall("PUT", "/cameras/" + cam + "/recording", kBerlinBody).status, 200);
    const Strings rows = scheduleRows(cam);
    const std::string before = auditCount(a);
    recorder->reset();
    answer ans = mcall("PUT", "/cameras/" + cam + "/recording", R"({"mode":"motion"})");
    EXPECT_EQ(ans.status, 422);
    EXPECT_EQ(ans.body, kMotionRequired);
    EXPECT_EQ(scheduleRows(cam), rows);
    EXPECT_EQ(auditCount(a), before);
    EXPECT_THAT(recorder->calls(), ElementsAre());
  }
}

TEST_F(RecordingAPI, TheViewCountsSegmentsOnceAcrossCopiesAndShowsTheLatestEnd) {
  const std::string cam = newCamera();
  // Only tenant, times and pool vary. The path, size and duration are the same in each row, so
  // they cannot be what tells two segments apart in the count.
  auto seg = [&](const std::string& tenant, const std::string& start, const std::string& end, const std::string& pool) {
    Scalar(
        "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, size_bytes, "
        "codec, mode) VALUES ('" +
        tenant + "', '" + cam + "', '" + pool + "', '/p', '" + start + "', '" + end +
        "', 5000, 1, 'h264', 'continuous') RETURNING id::text");
  };
  const std::string p1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", p2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  seg(a.id, "2026-06-10T10:00:00Z", "2026-06-10T10:00:05Z", p1);
  seg(a.id, "2026-06-10T10:00:00Z", "2026-06-10T10:00:05Z", p2);  // its mirror copy
  seg(a.id, "2026-06-10T10:00:05Z", "2026-06-10T10:00:10.75Z", p1);
  seg(b_.id, "2026-06-10T11:00:00Z", "2026-06-10T11:00:05Z", p1);  // another tenant's row

  Json view = mcall("GET", "/cameras/" + cam + "/recording").json()["data"];
  // Four rows are stored. The first two share camera and start and differ only in pool, so they
  // count once; the third makes two. The fourth belongs to another tenant: counting it would give
  // three and move the latest end to 11:00:05.
  EXPECT_EQ(view["segment_count"], 2);
  auto end = platform::ParseRFC3339("2026-06-10T10:00:10.75Z");
  ASSERT_TRUE(end.has_value());
  // The expected text is formatted in the host's local zone as well, so the test does not depend
  // on where it runs.
  EXPECT_EQ(view["last_segment_at"], platform::FormatRFC3339(*end, platform::Zone::kLocal));
}

// ---- Tuning ---------------------------------------------------------------------------------------

TEST_F(RecordingAPI, TuningIsReadReplacedWholeAndAudited) {
  const std::string cam = newCamera();
  const std::string six_nulls = R"({"data":{"segment_seconds":null,"pool_id":null,"profile_kind":null,"codec":null,)"
                                R"("redundancy_enabled":false,"preroll_seconds":null,"postroll_seconds":null}})";
  // A camera without a tuning row is not an error: unset values read as null and the redundancy
  // flag as false.
  EXPECT_EQ(mcall("GET", "/cameras/" + cam + "/recording/config").body, six_nulls);

  // Uses the top of the range for segment and post-roll seconds, 3600 and 300, and zero for the
  // pre-roll, which has to come back as 0 and not as unset. The keys are in the order of the
  // answer, so the same text serves as request and expectation.
  const std::string full = R"({"segment_seconds":3600,"pool_id":")" + kKnownPool +
                           R"(","profile_kind":"sub","codec":"h264","redundancy_enabled":true,)"
                           R"("preroll_seconds":0,"postroll_seconds":300})";
  answer put = mcall("PUT", "/cameras/" + cam + "/recording/config", full);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"data":)" + full + "}");
  EXPECT_EQ(mcall("GET", "/cameras/" + cam + "/recording/config").body, put.body);
  EXPECT_EQ(lastAction(a), "recording.tuning " + cam);
  // The redundancy flag is stored on the camera itself, while the other six values live in
  // camera_recording_config. A change to how tuning is saved has to cover both tables.
  EXPECT_EQ(Scalar("SELECT redundancy_enabled::text FROM cameras WHERE id='" + cam + "'"), "true");

  // Only the redundancy flag: every other value is cleared, not merged.
  answer only = mcall("PUT", "/cameras/" + cam + "/recording/config", R"({"redundancy_enabled":true})");
  EXPECT_EQ(only.body, std::string(six_nulls).replace(six_nulls.find("false"), 5, "true"));
  // concat_ws skips NULLs but keeps empty texts with their separators, so an empty result shows
  // that the values were cleared to NULL and not stored as empty texts.
  EXPECT_EQ(Scalar("SELECT concat_ws(',', segment_seconds, pool_id, profile_kind, codec, preroll_seconds, "
                   "postroll_seconds) FROM camera_recording_config WHERE camera_id='" +
                   cam + "'"),
            "");

  // Empty texts and nulls are unset; an empty body clears the flag too.
  answer empty = mcall("PUT", "/cameras/" + cam + "/recording/config",
                       R"({"codec":"","pool_id":"","profile_kind":"","segment_seconds":null})");
  EXPECT_EQ(empty.body, six_nulls);
  EXPECT_EQ(mcall("PUT", "/cameras/" + cam + "/recording/config", "{}").body, six_nulls);
  // Repeated writes replace the camera's one row. Clearing all values leaves that row in place and
  // does not delete it.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM camera_recording_config WHERE camera_id='" + cam + "'"), "1");
  EXPECT_THAT(recorder->calls(), ElementsAre());  // nothing was recording
}

TEST_F(RecordingAPI, TuningOutsideItsBoundsIsRefusedAndChangesNothing) {
  const std::string cam = newCamera();
  // Values that differ from the unset ones, so a refused request that cleared the tuning would
  // show in the final comparison.
  const std::string stored = R"({"segment_seconds":10,"codec":"copy"})";
  ASSERT_EQ(mcall("PUT", "/cameras/" + cam + "/recording/config", stored).status, 200);
  const std::string view = mcall("GET", "/cameras/" + cam + "/recording/config").body;
  const std::string before = auditCount(a);
  // Most limits are tried one step outside: 0 and 3601 for a segment, -1 and 61 for the pre-roll,
  // 301 for the post-roll. 5000000000 does not fit in 32 bits and must still be answered as out of
  // bounds, not as malformed.
  const std::string refused[] = {
      R"({"segment_seconds":0})",    R"({"segment_seconds":3601})",
      R"({"segment_seconds":-1})",   R"({"segment_seconds":5000000000})",
      R"({"preroll_seconds":-1})",   R"({"preroll_seconds":61})",
      R"({"postroll_seconds":301})", R"({"profile_kind":"Main"})",
      R"({"codec":"h265"})",         R"({"pool_id":"5f0c3d2e-1a2b-4c3d-8e4f-5a6b7c8d9e0f"})",
      R"({"pool_id":"main"})",  // the pool's name is not its id
  };
  for (const std::string& body : refused) {
    answer ans = mcall("PUT", "/cameras/" + cam + "/recording/config", body);
    EXPECT_EQ(ans.status, 422) << body;
    EXPECT_EQ(ans.body, kInvalidTuning) << body;
  }
  // The line between the two answers: 1.5 is not a whole number and fails decoding with 400, while
  // a whole number outside its range, such as 3601, decodes and then fails validation with 422.
  for (const auto& [body, field] : {std::pair<std::string, std::string>{R"({"segment_seconds":1.5})", "segment_seconds"},
                                    {R"({"codec":5})", "codec"},
                                    {R"({"redundancy":true})", "redundancy"},
                                    {R"({"redundancy_enabled":"yes"})", "redundancy_enabled"},
                                    {"", ""}}) {
    answer ans = mcall("PUT", "/cameras/" + cam + "/recording/config", body);
    EXPECT_EQ(ans.status, 400) << body;
    EXPECT_EQ(ans.body, malformedAbout(field)) << body;
  }
  // Validation comes before the camera is looked up.
  EXPECT_EQ(mcall("PUT", "/cameras/5f0c3d2e-1a2b-4c3d-8e4f-5a6b7c8d9e0f/recording/config", refused[0]).body,
            kInvalidTuning);
  EXPECT_EQ(mcall("GET", "/cameras/" + cam + "/recording/config").body, view);
  EXPECT_EQ(auditCount(a), before);
}

// A log sink that keeps the records written while it is installed.
class capturedLog {
 public:
  capturedLog() {
    // Replaces the process-wide default logger and keeps the old one for the destructor. The sink
    // refers to this object, so the logger may be used only while the object lives.
    previous_ = platform::log::SetDefault(platform::log::NewTextLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }));
  }
  // The destructor body runs before the members are destroyed, so the old logger is back in place
  // before the mutex and the lines go away.
  ~capturedLog() { platform::log::SetDefault(previous_); }
  Strings lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  platform::Logger previous_{nullptr};
  std::mutex mu_;
  Strings lines_;
};

TEST_F(RecordingAPI, ARunningRecorderIsRestartedOnTuningAndItsFailureOnlyLogged) {
  const std::string cam = newCamera();
  // Only a running recorder is restarted on a tuning change; the earlier tuning test, whose camera
  // was not running, expects no calls at all.
  recorder->setRunning(cam);
  answer ok = mcall("PUT", "/cameras/" + cam + "/recording/config", R"({"segment_seconds":6})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(recorder->calls(), ElementsAre("restart " + cam));

  recorder->reset(recording::ErrNoStreamURL);
  // Has to be repeated because the reset above also emptied the running set. Without it no restart
  // would be tried and the chosen error would never come up.
  recorder->setRunning(cam);
  Strings lines;
  {
    // Lives only in this block, so the usual logger is back before the assertions below run. The
    // lines of interest are copied out first, because the captured ones go away with the object.
    capturedLog log;
    answer failed = mcall("PUT", "/cameras/" + cam + "/recording/config", R"({"segment_seconds":8})");
    // The tuning is already stored when the restart fails, so the client still gets 200 with the
    // new value, and the failure appears only as a warning in the log.
    EXPECT_EQ(failed.status, 200);
    EXPECT_THAT(failed.body, HasSubstr(R"("segment_seconds":8)"));
    for (const std::string& line : log.lines())
      if (line.find("tuning bounce") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN recording: tuning bounce failed camera=" + cam));
  EXPECT_THAT(lines[0], HasSubstr(R"(err="recording: camera has no rtsp_url")"));
  EXPECT_EQ(lastAction(a), "recording.tuning " + cam);
}

// ---- Without a recording manager ----------------------------------------------------------------

TEST_F(RecordingAPI, WithoutARecordingManagerChangesAreStoredAndNothingIsActive) {
  const std::string cam = newCamera();
  // These requests use call and not mcall, so they reach the server built without a manager.
  // Arming then only changes the database and still answers 204.
  EXPECT_EQ(call("POST", "/cameras/" + cam + "/recording:start", a.admin_token).status, 204);
  EXPECT_EQ(armed(cam), "true");
  answer set = call("PUT", "/cameras/" + cam + "/recording", a.admin_token, kBerlinBody);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["data"]["active"], false);
  EXPECT_EQ(set.json()["data"]["mode"], "scheduled");
  EXPECT_EQ(call("POST", "/cameras/" + cam + "/recording:stop", a.admin_token).status, 204);
  // Stopping disarms the camera, and the mode reads "off" although a weekly schedule was stored
  // just before.
  EXPECT_EQ(call("GET", "/cameras/" + cam + "/recording", a.admin_token).json()["data"]["mode"], "off");

  // Without storage pools no pool can be preferred.
  answer pool =
      call("PUT", "/cameras/" + cam + "/recording/config", a.admin_token, R"({"pool_id":")" + kKnownPool + R"("})");
  EXPECT_EQ(pool.status, 422);
  EXPECT_EQ(pool.body, kInvalidTuning);
  // An empty pool id means no preference, so it passes even where no pool exists, and the other
  // values of the same body are stored.
  answer tuned =
      call("PUT", "/cameras/" + cam + "/recording/config", a.admin_token, R"({"pool_id":"","preroll_seconds":5})");
  EXPECT_EQ(tuned.status, 200);
  EXPECT_EQ(tuned.json()["data"]["preroll_seconds"], 5);
  // The recorder belongs to the other server's store. Although both share one database, changes
  // made through this server do not reach it.
  EXPECT_EQ(recorder->calls().size(), 0u);
}

}  // namespace
}  // namespace lw::api
