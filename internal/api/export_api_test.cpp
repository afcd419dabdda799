// The export and retention routes through the whole API, with a running
// export manager over real ffmpeg segments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "internal/api/export_handlers.h"
#include "internal/api/media_testserver.h"
#include "internal/audit/chain.h"
#include "internal/exports/exports.h"
#include "internal/retention/retention.h"

namespace lw::api {
namespace {

namespace fs = std::filesystem;
using namespace mediatest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The suite shares one ffmpeg segment, one export manager on its own thread and one server that
// hands orders to that manager. Tests add their own cameras and index copies of the segment for
// them, then go through the HTTP routes and check the result in the answers, the database and the
// pool directory.
class ExportAPI : public MediaAPI {
 public:
  static void SetUpTestSuite() {
    // The database comes first because the manager below is given its pool.
    DatabaseTest::SetUpTestSuite();
    tmp = std::make_unique<lw::testing::TempDir>();
    fs::create_directories(*tmp / "pool");
    segment = *tmp / "segment.mp4";
    platform::Command cmd;
    cmd.program = "ffmpeg";
    // Five seconds at 10 frames a second make 50 frames. With at most 10 frames between key frames
    // there is one at least every second, and the file is fragmented at key frames, so it can be
    // cut without re-encoding the whole.
    cmd.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "5",
                "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-movflags",
                "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", segment.string()};
    auto made = platform::RunCapture(platform::Context::Background(), cmd);
    ASSERT_FALSE(made.error) << made.errors;

    exports::Options eo;
    eo.pool = SharedPool();
    // addSegment puts its files under this root, and the sweeper is given the same one.
    eo.roots = {(*tmp / "pool").string()};
    eo.export_dir = (*tmp / "exports").string();
    eo.ttl = 72h;
    // The 61-minute order in the refusals test goes just over this hour.
    eo.max_window = 1h;
    exporter = exports::NewManager(eo);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    stop = cancel;
    // The context is copied into the lambda, since the local one is gone when this function
    // returns while the thread still runs.
    runner = std::thread([ctx = ctx] { (void)exporter->Run(ctx); });
    camera::Options opts;
    // The server gets the same manager the thread runs, so an order placed through a route is
    // carried out in the background while the test polls.
    opts.exporter = exporter;
    startServer(std::move(opts));
  }

  // The order matters: cancelling lets Run return, and the join must come before exporter is reset
  // because the thread works through that pointer. The temporary directory goes after the manager
  // and the server, and the database is taken down last.
  static void TearDownTestSuite() {
    stop();
    runner.join();
    stopServer();
    exporter.reset();
    tmp.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  // Indexes one five-second recording for the camera, backed by a copy of the shared segment. The
  // row gives a size of 1 byte whatever the file's real size, so tests must not rely on it. The
  // start must be valid RFC 3339 text, as the parse result is used unchecked.
  static void addSegment(const tenantData& t, const std::string& cam, const char* start) {
    const Time s = *platform::ParseRFC3339(start);
    // The name begins with the camera id, which poolFiles relies on, and the start time's tick
    // count keeps segments of one camera apart.
    const fs::path p = *tmp / "pool" / (cam + "-" + std::to_string(s.time_since_epoch().count()) + ".mp4");
    fs::copy_file(segment, p, fs::copy_options::overwrite_existing);
    // The row is written after the file exists, so an export or sweep running at the same time
    // does not find a row without its file.
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode) VALUES ($1, $2, gen_random_uuid(), $3, $4, $5, 5000, 1, 'h264',"
                         " 'continuous')",
                         t.id, cam, p.string(), s, s + 5s);
    ASSERT_TRUE(r) << r.error().message();
  }

  // A retention sweeper over the test pool whose clock reads `now`.
  static std::shared_ptr<retention::Service> sweeperAt(const char* now) {
    // The clock is a fixed value copied into the lambda, so repeated sweeps see the same time
    // however long the test takes.
    const Time at = *platform::ParseRFC3339(now);
    return retention::NewService(SharedPool(), nullptr, {(*tmp / "pool").string()}, 500, 10min, [at] { return at; });
  }

  // The seconds of the camera's indexed segments, in order ("10,15,20").
  static std::string keptSeconds(const std::string& cam) {
    // string_agg gives NULL over no rows, which COALESCE turns into an empty string, so "nothing
    // left" compares equal to "". Only the seconds are shown, so segments of different minutes
    // would look alike.
    return Scalar("SELECT COALESCE(string_agg(to_char(start_ts AT TIME ZONE 'UTC', 'SS'), ',' ORDER BY start_ts), '')"
                  " FROM recordings WHERE camera_id = '" + cam + "'");
  }

  // How many of the camera's segment files are still in the pool.
  static int poolFiles(const std::string& cam) {
    // Files are matched by the camera id at the start of their name, as addSegment builds it.
    int n = 0;
    for (const auto& e : fs::directory_iterator(*tmp / "pool"))
      if (e.path().filename().string().starts_with(cam)) ++n;
    return n;
  }

  // Polls the export up to 300 times with 20 ms between tries, about 6 s plus the time of the
  // calls. It returns the last data seen even when the state was not reached, so a caller that
  // depends on the state must check it. A job that ends in another state is polled until the tries
  // run out.
  static Json waitState(const tenantData& t, const std::string& tok, const std::string& id, const std::string& state) {
    Json data;
    for (int i = 0; i < 300; ++i) {
      answer ans = call("GET", "/exports/" + id, tok);
      data = ans.json()["data"];
      if (data.value("state", "") == state) break;
      std::this_thread::sleep_for(20ms);
    }
    (void)t;
    return data;
  }

  using Time = platform::Time;
  static inline std::unique_ptr<lw::testing::TempDir> tmp;
  static inline fs::path segment;
  static inline std::shared_ptr<exports::Manager> exporter;
  static inline platform::CancelFunc stop;
  // Must be joined before the program ends: destroying a std::thread that is still joinable
  // terminates the process.
  static inline std::thread runner;
};

// Follows one clip from order to download, then checks the answers for a failed job and for one
// that has not started.
TEST_F(ExportAPI, ClipOrderCompletesAndDownloadsWithRanges) {
  const std::string cam = addCamera(a, "clip camera");
  addSegment(a, cam, "2026-06-01T10:00:00Z");
  addSegment(a, cam, "2026-06-01T10:00:05Z");
  // The segments cover 10:00:00 to 10:00:05 and 10:00:05 to 10:00:10, so a window from :02 to :07
  // crosses the border and needs both of them.
  answer ord = call("POST", "/recordings/export", a.admin_token,
                    R"({"camera_id":")" + cam + R"(","from":"2026-06-01T10:00:02Z","to":"2026-06-01T10:00:07Z"})");
  ASSERT_EQ(ord.status, 202) << ord.body;
  const std::string id = ord.json()["data"]["id"];
  EXPECT_EQ(ord.json()["data"]["state"], "queued");
  EXPECT_EQ(ord.json()["data"]["status_url"], "/api/v1/exports/" + id);
  Json st = waitState(a, a.admin_token, id, "completed");
  // The download checks below need a finished file, so the test stops here with the job's data
  // when it did not complete.
  ASSERT_EQ(st["state"], "completed") << st.dump();
  EXPECT_EQ(st["kind"], "clip");
  EXPECT_EQ(st["camera_id"], cam);
  EXPECT_EQ(st["codec"], "h264");
  EXPECT_EQ(st["download_url"], "/api/v1/exports/" + id + "/download");
  EXPECT_TRUE(st.contains("covered_start") && st.contains("expires_at") && st.contains("size_bytes"));

  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  answer whole = call("GET", "/exports/" + id + "/download", a.admin_token);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"export-" + id + ".mp4\"");
  EXPECT_EQ(probe(tmp->path(), whole.body).first, "h264");
  // This request uses the upper-case id to show that the route accepts it.
  answer part = call("GET", "/exports/" + upper + "/download", a.admin_token, {}, {{"Range", "bytes=0-9"}});
  ASSERT_EQ(part.status, 206) << part.body;
  // A byte range includes both ends, so 0-9 is ten bytes.
  EXPECT_EQ(part.body, whole.body.substr(0, 10));
  EXPECT_EQ(part.header("Cache-Control"), "private, no-store");
  // Path ids are read in their canonical (lower-case) form.
  EXPECT_EQ(part.header("Content-Disposition"), "attachment; filename=\"export-" + id + ".mp4\"");
  // The full and the ranged download count once each, and both are found under the lower-case id
  // although the second was asked for in upper case.
  EXPECT_EQ(auditCount(a, "export.download", id), 2);

  // Failed jobs carry their reason; unfinished ones cannot be downloaded.
  const std::string empty = addCamera(a, "empty camera");
  // This camera has no segments, so the order is accepted with 202 and the job fails later, when
  // it finds nothing in the window.
  answer none = call("POST", "/recordings/export", a.admin_token,
                     R"({"camera_id":")" + empty + R"(","from":"2026-06-01T10:00:00Z","to":"2026-06-01T10:00:05Z"})");
  ASSERT_EQ(none.status, 202);
  Json failed = waitState(a, a.admin_token, none.json()["data"]["id"], "failed");
  EXPECT_EQ(failed["error"], "no_recordings_in_window");
  EXPECT_FALSE(failed.contains("download_url"));
  // This row goes straight into the table, past the order route, and names no state, so it takes
  // the column's default.
  const std::string queued = Scalar("INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts, to_ts) VALUES ('" +
                                    a.id + "', '" + cam + "', '" + a.admin + "', now(), now()) RETURNING id::text");
  // An unstarted job and a failed one get the same 409, since neither has a file to send.
  for (const std::string& job : {queued, none.json()["data"]["id"].get<std::string>()}) {
    answer ans = call("GET", "/exports/" + job + "/download", a.admin_token);
    EXPECT_EQ(ans.status, 409);
    EXPECT_EQ(errorCode(ans), "export_not_ready");
  }
  Json q = call("GET", "/exports/" + queued, a.admin_token).json()["data"];
  // Values that are not known yet are left out of the answer, not sent as null.
  EXPECT_FALSE(q.contains("started_at") || q.contains("size_bytes") || q.contains("download_url"));
}

// Fills the admin's allowance with rows made directly in the database, so the limit is reached
// without running real exports. The ids come back joined by commas, which lets the later UPDATE
// release exactly these rows.
TEST_F(ExportAPI, AFullExportQueueAnswers429WithRetryAfter) {
  const std::string cam = addCamera(a, "busy camera");
  // The requester already has as many exports in the works as allowed.
  const std::string busy = Scalar(
      "WITH made AS (INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts, to_ts, state) "
      "SELECT '" + a.id + "', '" + cam + "', '" + a.admin + "', now(), now(), 'running' FROM generate_series(1, " +
      std::to_string(camera::kDefaultExportQueuePerUser) + ") RETURNING id) SELECT string_agg(id::text, ',') FROM made");
  const std::string order = R"({"camera_id":")" + cam + R"(","from":"2026-06-01T10:00:00Z","to":"2026-06-01T10:00:05Z"})";
  answer full = call("POST", "/recordings/export", a.admin_token, order);
  EXPECT_EQ(full.status, 429) << full.body;
  EXPECT_EQ(errorCode(full), "export_queue_full");
  EXPECT_EQ(full.header("Retry-After"), "30");
  // Bundles count against the same allowance as clips, so this order is refused as well.
  answer bundle = call("POST", "/exports/bundle", a.admin_token,
                       R"({"items":[{"camera_id":")" + cam + R"(","ts":"2026-06-01T10:00:00Z"}]})");
  EXPECT_EQ(bundle.status, 429) << bundle.body;

  // Once they are done there is room again.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE exports SET state = 'failed' WHERE id = ANY(string_to_array($1, ',')::uuid[])",
                          busy));
  // The same order that got 429 is now accepted, which shows that failed jobs no longer count.
  answer ok = call("POST", "/recordings/export", a.admin_token, order);
  EXPECT_EQ(ok.status, 202) << ok.body;
  // The camera has no recordings, so the job is bound to fail. Waiting for that leaves no
  // unfinished job of this test behind.
  waitState(a, a.admin_token, ok.json()["data"]["id"], "failed");
}

// Runs a table of bad orders and compares the number of export rows before and after, so a refusal
// that still stored a job would be noticed.
TEST_F(ExportAPI, OrdersAreCheckedBeforeAnythingIsWritten) {
  const std::string cam = addCamera(a, "refusals camera");
  const std::string other = addCamera(a, "refusals other");
  // This token is limited to the first camera, which makes the second one out of scope for it
  // although both belong to the same tenant.
  const std::string scoped = scopedToken(a, cam, {"export.create"});
  // The tail starts with a comma and closes the object, so it must follow a body that ends right
  // after the camera_id value.
  const std::string w = R"(,"from":"2026-06-01T10:00:00Z","to":"2026-06-01T10:00:05Z"})";
  std::string many = R"({"items":[)";
  // The items are valid by themselves, so their number is the one thing wrong with this order. The
  // first item gets no comma before it.
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"camera_id":")" + cam + R"(","ts":"2026-06-01T10:00:00Z"})";
  many += "]}";
  // Several cases fix the order of the checks. A bundle with an out-of-scope camera and the
  // unreadable time "soon" must get 403, so scope is checked before the time. An empty camera id
  // in a bundle is 403 for a scoped caller but 422 for an unscoped one, while a clip order without
  // a camera is 422 even for the scoped caller.
  struct Case {
    const char* name;
    std::string path, tok, body;
    int status;
    std::string code;
  } cases[] = {
      {"no camera, empty scope", "/recordings/export", scoped, R"({"camera_id":"")" + w, 422, "camera_id_required"},
      {"camera out of scope", "/recordings/export", scoped, R"({"camera_id":")" + other + "\"" + w, 403, "forbidden"},
      {"from not RFC 3339", "/recordings/export", a.admin_token,
       R"({"camera_id":")" + cam + R"(","from":"yesterday","to":"2026-06-01T10:00:05Z"})", 422, "window_invalid"},
      {"from equals to", "/recordings/export", a.admin_token,
       R"({"camera_id":")" + cam + R"(","from":"2026-06-01T10:00:00Z","to":"2026-06-01T10:00:00Z"})", 422,
       "window_invalid"},
      {"61 minutes", "/recordings/export", a.admin_token,
       R"({"camera_id":")" + cam + R"(","from":"2026-06-01T10:00:00Z","to":"2026-06-01T11:01:00Z"})", 422,
       "window_too_large"},
      {"unknown camera", "/recordings/export", a.admin_token,
       R"({"camera_id":")" + platform::NewUUIDString() + "\"" + w, 404, "camera_not_found"},
      {"no items", "/exports/bundle", a.admin_token, R"({"items":[]})", 422, "bundle_item_invalid"},
      {"101 items", "/exports/bundle", a.admin_token, many, 422, "bundle_too_many_items"},
      {"pre 301 s", "/exports/bundle", a.admin_token,
       R"({"items":[{"camera_id":")" + cam + R"(","ts":"2026-06-01T10:00:00Z"}],"pre_seconds":301})", 422,
       "bundle_window_invalid"},
      {"scope before the moment", "/exports/bundle", scoped,
       R"({"items":[{"camera_id":")" + cam + R"(","ts":"2026-06-01T10:00:00Z"},{"camera_id":")" + other +
           R"(","ts":"soon"}]})",
       403, "forbidden"},
      {"empty camera, scoped caller", "/exports/bundle", scoped,
       R"({"items":[{"camera_id":"","ts":"2026-06-01T10:00:00Z"}]})", 403, "forbidden"},
      {"empty camera, unscoped caller", "/exports/bundle", a.admin_token,
       R"({"items":[{"camera_id":"","ts":"2026-06-01T10:00:00Z"}]})", 422, "bundle_item_invalid"},
      {"malformed body", "/exports/bundle", a.admin_token, R"({"items":)", 400, "invalid_request"},
  };
  const std::string before = Scalar("SELECT count(*) FROM exports");
  for (const Case& c : cases) {
    answer ans = call("POST", c.path, c.tok, c.body);
    // The case name is added to the message because the cases share these two checks.
    EXPECT_EQ(ans.status, c.status) << c.name << ": " << ans.body;
    EXPECT_EQ(errorCode(ans), c.code) << c.name;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM exports"), before);
}

TEST_F(ExportAPI, BundlesBelongToTheirRequester) {
  // Camera b is listed first in the order below, which matters for the clip numbering checked at
  // the end.
  const std::string camA = addCamera(a, "bundle a"), camB = addCamera(a, "bundle b");
  addSegment(a, camA, "2026-06-01T10:00:00Z");
  addSegment(a, camB, "2026-06-01T10:00:00Z");
  const std::string operatorUser = addUser(a.id, "op-bundle@acme.test", "operator");
  // The requester is an operator, so the tenant's admin can play the other user who must be kept
  // out.
  const std::string opTok = token(a, operatorUser, {"operator"});
  // 12:00:03+02:00 is 10:00:03 UTC, inside camera b's segment of 10:00:00 to 10:00:05. The
  // negative post_seconds does not get the order refused.
  answer ord = call("POST", "/exports/bundle", opTok,
                    R"({"items":[{"camera_id":")" + camB + R"(","ts":"2026-06-01T12:00:03+02:00"},{"camera_id":")" +
                        camA + R"(","ts":"2026-06-01T10:00:02Z","label":"door"}],"pre_seconds":0,"post_seconds":-5})");
  ASSERT_EQ(ord.status, 202) << ord.body;
  const std::string id = ord.json()["data"]["id"];
  Json st = waitState(a, opTok, id, "completed");
  ASSERT_EQ(st["state"], "completed") << st.dump();
  EXPECT_EQ(st["kind"], "bundle");
  // A bundle can span several cameras, so it names none at the top level.
  EXPECT_EQ(st["camera_id"], "");
  EXPECT_EQ(st["codec"], "bundle");
  // Being admin of the same tenant is not enough: both the status and the download are refused to
  // anyone but the requester here.
  for (const std::string& path : {"/exports/" + id, "/exports/" + id + "/download"}) {
    answer ans = call("GET", path, a.admin_token);
    EXPECT_EQ(ans.status, 403) << path;
    EXPECT_THAT(ans.body, HasSubstr("export out of scope"));
  }
  answer dl = call("GET", "/exports/" + id + "/download", opTok);
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header("Content-Type"), "application/zip");
  EXPECT_EQ(dl.header("Content-Disposition"), "attachment; filename=\"bundle-" + id + ".zip\"");
  // The search runs over the raw zip bytes, so it works only while the entry holding this text is
  // stored without compression.
  EXPECT_THAT(dl.body, HasSubstr("requested_ts"));
  // The requested time is kept as it was written, with its offset, and is not converted to UTC.
  EXPECT_THAT(dl.body, HasSubstr(",2026-06-01T12:00:03+02:00,"));
  // Clip 001 belongs to the camera with the smaller id, not to the first item of the order. The
  // ids are not known beforehand, so the expected one is worked out here; the file name carries
  // its first 8 characters.
  const std::string first = std::min(camA, camB).substr(0, 8);
  EXPECT_THAT(dl.body, HasSubstr("clip-001-" + first + "-"));
}

// ---- Retention ------------------------------------------------------------------------------

TEST_F(ExportAPI, RetentionPoliciesThroughTheirRoutes) {
  // This test works in tenant b_, and the list check below expects exactly one policy there.
  auto post = [&](const std::string& body) { return call("POST", "/retention-policies", b_.admin_token, body); };
  // For the tenant scope the scope_id is dropped without being checked, so even text that is no
  // UUID is accepted. An age of 0 is a real limit and must come back as 0, unlike an absent one.
  answer made = post(R"({"name":"thirty","scope":"tenant","scope_id":"not-a-uuid","max_age_days":0})");
  ASSERT_EQ(made.status, 201) << made.body;
  Json pol = made.json()["data"];
  EXPECT_FALSE(pol.contains("scope_id"));
  EXPECT_EQ(pol["max_age_days"], 0);
  EXPECT_FALSE(pol.contains("max_bytes") || pol.contains("mode_filter"));
  const std::string id = pol["id"];
  // In turn: a camera scope without an id, an id that is no UUID, a scope in the wrong letter
  // case, a negative age, a mode that is not accepted, and a name already taken by the policy made
  // above. The last one depends on that policy still being there.
  for (const char* bad : {R"({"name":"x","scope":"camera"})", R"({"name":"x","scope":"camera","scope_id":"nope"})",
                          R"({"name":"x","scope":"Camera","scope_id":"00000000-0000-0000-0000-000000000001"})",
                          R"({"name":"x","scope":"tenant","max_age_days":-1})",
                          R"({"name":"x","scope":"tenant","mode_filter":["scheduled"]})",
                          R"({"name":"thirty","scope":"tenant"})"}) {
    answer ans = post(bad);
    EXPECT_EQ(ans.status, 422) << bad;
    EXPECT_EQ(errorCode(ans), "retention_invalid") << bad;
  }
  // A PATCH must carry the scope too; a name alone is refused.
  EXPECT_EQ(call("PATCH", "/retention-policies/" + id, b_.admin_token, R"({"name":"only"})").status, 422);
  answer upd = call("PATCH", "/retention-policies/" + id, b_.admin_token, R"({"name":"renamed","scope":"tenant"})");
  ASSERT_EQ(upd.status, 200);
  // PATCH replaces the whole policy: the age of 0 set at creation was not repeated in the body, so
  // it is gone.
  EXPECT_FALSE(upd.json()["data"].contains("max_age_days"));
  answer list = call("GET", "/retention-policies", b_.admin_token);
  // One entry shows that the refused posts stored nothing and that the update changed the policy
  // in place.
  EXPECT_EQ(list.json()["data"].size(), 1u);
  // Another tenant gets 404 instead of 403, so the answer does not reveal that the policy exists.
  EXPECT_EQ(call("GET", "/retention-policies/" + id, a.admin_token).status, 404);
  EXPECT_EQ(call("DELETE", "/retention-policies/" + id, b_.admin_token).status, 204);
  answer again = call("DELETE", "/retention-policies/" + id, b_.admin_token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorCode(again), "retention_policy_not_found");
}

// A camera-scoped policy names a camera of the caller's tenant; another
// tenant's camera is not found. Limits beyond what is stored are refused by
// name rather than failing in the database.
TEST_F(ExportAPI, RetentionPoliciesNameTheirOwnCamerasAndStorableLimits) {
  const std::string mine = addCamera(a, "kept camera"), theirs = addCamera(b_, "their camera");
  // The extra text goes in after the scope_id and must bring its own leading comma.
  auto body = [](const std::string& cam, const std::string& extra = "") {
    return R"({"name":"cam policy","scope":"camera","scope_id":")" + cam + "\"" + extra + "}";
  };
  // The whole body is compared, so the message and the absence of "details" are fixed along with
  // the code.
  const std::string notFound = R"({"error":{"code":"retention_invalid","message":"camera not found"}})";
  const std::string tooOld =
      R"({"error":{"code":"retention_invalid","message":"max_age_days must be at most 2147483647"}})";
  answer other = call("POST", "/retention-policies", a.admin_token, body(theirs));
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body, notFound);
  // 4611686018427387904 is 2^62: it fits a signed 64-bit integer but not a 32-bit one, whose
  // largest value is 2147483647. The number can therefore be read, and it is the limit that
  // refuses it.
  answer huge = call("POST", "/retention-policies", a.admin_token, body(mine, R"(,"max_age_days":4611686018427387904)"));
  EXPECT_EQ(huge.status, 422);
  EXPECT_EQ(huge.body, tooOld);
  // This expects tenant a to have no policy at all, so one left behind under that tenant would
  // fail the check.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM retention_policies WHERE tenant_id = '" + a.id + "'"), "0");

  // The largest allowed age must be accepted, which pins the limit from the other side.
  answer made = call("POST", "/retention-policies", a.admin_token, body(mine, R"(,"max_age_days":2147483647)"));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.json()["data"]["id"];
  // An update goes through the same checks as a creation, so a policy cannot be moved to another
  // tenant's camera afterwards.
  answer moved = call("PATCH", "/retention-policies/" + id, a.admin_token, body(theirs));
  EXPECT_EQ(moved.status, 422);
  EXPECT_EQ(moved.body, notFound);
  EXPECT_EQ(call("PATCH", "/retention-policies/" + id, a.admin_token, body(mine, R"(,"max_age_days":4611686018427387904)"))
                .body,
            tooOld);
  // Both refused updates left the row as it was, with its own camera and the largest age.
  EXPECT_EQ(Scalar("SELECT scope_id::text || ' ' || max_age_days FROM retention_policies WHERE id = '" + id + "'"),
            mine + " 2147483647");
  EXPECT_EQ(call("DELETE", "/retention-policies/" + id, a.admin_token).status, 204);
}

TEST_F(ExportAPI, LegalHoldThroughItsRoutes) {
  const std::string cam = addCamera(a, "hold camera");
  addSegment(a, cam, "2026-06-01T09:59:58Z");  // starts before the window
  // The first segment runs from 09:59:58 to 10:00:03 and reaches 3 s into the window; this one
  // lies fully inside. Both count as affected.
  addSegment(a, cam, "2026-06-01T10:00:03Z");
  const std::string path = "/cameras/" + cam + "/legal-hold";
  const std::string window = R"({"from":"2026-06-01T10:00:00Z","to":"2026-06-01T10:00:10Z"})";
  // Setting the same hold again reports 2 once more, so the count is of segments covered, not of
  // segments newly locked.
  for (int i = 0; i < 2; ++i) {
    answer set = call("POST", path, a.admin_token, window);
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json()["data"]["affected"], 2);
  }
  // These are an empty window, a date without a time, and a missing end.
  for (const char* bad : {R"({"from":"2026-06-01T10:00:00Z","to":"2026-06-01T10:00:00Z"})",
                          R"({"from":"2026-06-01","to":"2026-06-02T10:00:00Z"})", R"({"from":"2026-06-01T10:00:00Z"})"}) {
    answer ans = call("POST", path, a.admin_token, bad);
    EXPECT_EQ(ans.status, 422) << bad;
    EXPECT_EQ(errorCode(ans), "retention_invalid");
  }
  // Clearing needs a window as well; without a body the request is refused and does not clear
  // everything.
  EXPECT_EQ(call("DELETE", path, a.admin_token).status, 400);
  answer cleared = call("DELETE", path, a.admin_token, window);
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.json()["data"]["affected"], 2);
  // One clear undoes both identical settings from the loop above.
  EXPECT_EQ(Scalar("SELECT count(*) FROM recordings WHERE locked AND camera_id = '" + cam + "'"), "0");
  const std::string foreign = addCamera(b_, "hold foreign");
  EXPECT_EQ(call("POST", "/cameras/" + foreign + "/legal-hold", a.admin_token, window).status, 404);
}

// Two cases on one incident hold overlapping windows. Clearing the first
// keeps what the second still covers, through a retention sweep that
// removes everything else the camera's policy allows; clearing the second
// lets it go.
TEST_F(ExportAPI, OverlappingLegalHoldsKeepTheirOverlapThroughASweep) {
  const std::string cam = addCamera(a, "two cases camera");
  // The five segments follow each other without gaps and cover 10:00:00 to 10:00:25.
  for (const char* s : {"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "2026-06-01T10:00:10Z",
                        "2026-06-01T10:00:15Z", "2026-06-01T10:00:20Z"})
    addSegment(a, cam, s);
  const std::string path = "/cameras/" + cam + "/legal-hold";
  // The first hold covers the segments at 00, 05 and 10, the second those at 10, 15 and 20, so the
  // one at 10 is held twice.
  const std::string first = R"({"from":"2026-06-01T10:00:00Z","to":"2026-06-01T10:00:15Z"})";
  const std::string second = R"({"from":"2026-06-01T10:00:10Z","to":"2026-06-01T10:00:25Z"})";
  ASSERT_EQ(call("POST", path, a.admin_token, first).status, 200);
  ASSERT_EQ(call("POST", path, a.admin_token, second).status, 200);
  // With an age of 0 days, any segment older than the sweeper's clock may go, so a hold is what
  // keeps one here.
  answer policy = call("POST", "/retention-policies", a.admin_token,
                       R"({"name":"hold sweep","scope":"camera","scope_id":")" + cam + R"(","max_age_days":0})");
  ASSERT_EQ(policy.status, 201) << policy.body;

  auto sweeper = sweeperAt("2026-06-02T00:00:00Z");

  answer cleared = call("DELETE", path, a.admin_token, first);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // The segments at 00 and 05 are unlocked; the one at 10 stays locked under the second hold and
  // is not counted.
  EXPECT_EQ(cleared.json()["data"]["affected"], 2);
  sweeper->SweepOnce(Ctx());
  EXPECT_EQ(keptSeconds(cam), "10,15,20");
  // The files are counted apart from the rows, since a sweep has to remove both.
  EXPECT_EQ(poolFiles(cam), 3);

  // This is read before the second clear, which concerns the same camera, so one entry is
  // expected.
  answer audit = call("GET", "/audit?action=recording.legal_hold.clear&target_id=" + cam, a.admin_token);
  ASSERT_EQ(audit.status, 200) << audit.body;
  ASSERT_EQ(audit.json()["data"]["entries"].size(), 1u);
  const Json meta = audit.json()["data"]["entries"][0]["metadata"];
  EXPECT_EQ(meta.value("from", ""), "2026-06-01T10:00:00Z");
  EXPECT_EQ(meta.value("to", ""), "2026-06-01T10:00:15Z");
  // The window held 3 segments, of which 2 were unlocked. The default of -1 makes a missing field
  // fail the check.
  EXPECT_EQ(meta.value("copies", -1), 3);
  EXPECT_EQ(meta.value("unlocked", -1), 2);

  ASSERT_EQ(call("DELETE", path, a.admin_token, second).status, 200);
  sweeper->SweepOnce(Ctx());
  EXPECT_EQ(keptSeconds(cam), "");
  EXPECT_EQ(poolFiles(cam), 0);
  ASSERT_EQ(call("DELETE", "/retention-policies/" + std::string(policy.json()["data"]["id"]), a.admin_token).status,
            204);
}

// One case's hold H3 over 25-40 and another's H4 over 30-35 inside it:
// clearing H4's window lifts H4 alone and unlocks nothing, so the sweep
// that follows keeps everything H3 covers; clearing H3 then lets it go.
TEST_F(ExportAPI, ClearingANestedHoldKeepsTheHoldAroundIt) {
  const std::string cam = addCamera(a, "nested holds camera");
  // The windows include their start but not their end: the segment at 20 ends just as H3 begins
  // and the one at 40 starts just as H3 ends, so neither is held.
  for (const char* s : {"2026-06-01T10:00:20Z", "2026-06-01T10:00:25Z", "2026-06-01T10:00:30Z",
                        "2026-06-01T10:00:35Z", "2026-06-01T10:00:40Z"})
    addSegment(a, cam, s);
  const std::string path = "/cameras/" + cam + "/legal-hold";
  const std::string h3 = R"({"from":"2026-06-01T10:00:25Z","to":"2026-06-01T10:00:40Z"})";
  const std::string h4 = R"({"from":"2026-06-01T10:00:30Z","to":"2026-06-01T10:00:35Z"})";
  ASSERT_EQ(call("POST", path, a.admin_token, h3).status, 200);
  ASSERT_EQ(call("POST", path, a.admin_token, h4).status, 200);
  answer policy = call("POST", "/retention-policies", a.admin_token,
                       R"({"name":"nested sweep","scope":"camera","scope_id":")" + cam + R"(","max_age_days":0})");
  ASSERT_EQ(policy.status, 201) << policy.body;
  auto sweeper = sweeperAt("2026-06-02T00:00:00Z");

  answer cleared = call("DELETE", path, a.admin_token, h4);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // H4 covered the segment at 30 alone, and H3 still holds that one, so nothing is unlocked.
  EXPECT_EQ(cleared.json()["data"]["affected"], 0);
  sweeper->SweepOnce(Ctx());
  EXPECT_EQ(keptSeconds(cam), "25,30,35");
  EXPECT_EQ(poolFiles(cam), 3);
  // H4's row is gone and H3's is unchanged; clearing the inner window did not split the outer hold
  // in two.
  EXPECT_EQ(Scalar("SELECT string_agg(to_char(from_ts AT TIME ZONE 'UTC', 'SS') || '-' ||"
                   " to_char(to_ts AT TIME ZONE 'UTC', 'SS'), ',') FROM legal_holds WHERE camera_id = '" + cam + "'"),
            "25-40");

  answer lifted = call("DELETE", path, a.admin_token, h3);
  ASSERT_EQ(lifted.status, 200) << lifted.body;
  EXPECT_EQ(lifted.json()["data"]["affected"], 3);
  sweeper->SweepOnce(Ctx());
  EXPECT_EQ(keptSeconds(cam), "");
  EXPECT_EQ(poolFiles(cam), 0);
  ASSERT_EQ(call("DELETE", "/retention-policies/" + std::string(policy.json()["data"]["id"]), a.admin_token).status,
            204);
}

// A segment indexed while a hold over the present is being set: its insert
// is forced between the hold's statements and its commit (the hold's audit
// append waits for the tenant's audit lock, which the test holds). The
// sweep that follows keeps the segment's row and file.
TEST_F(ExportAPI, ASegmentIndexedWhileAHoldIsSetStaysHeld) {
  // Three parties take part: the test holds the tenant's audit lock, the holder thread sets the
  // hold and gets stuck on that lock, and the writer thread then inserts a segment into the held
  // window. Releasing the lock lets the holder finish, and the writer too if it had to wait.
  const std::string cam = addCamera(a, "racing hold camera");
  answer policy = call("POST", "/retention-policies", a.admin_token,
                       R"({"name":"race sweep","scope":"camera","scope_id":")" + cam + R"(","max_age_days":0})");
  ASSERT_EQ(policy.status, 201) << policy.body;
  const std::string path = "/cameras/" + cam + "/legal-hold";
  const std::string window = R"({"from":"2026-07-01T10:00:00Z","to":"2026-07-01T11:00:00Z"})";
  // Asks PostgreSQL whether a session of this database is blocked on a lock while running a
  // statement that matches the pattern. Without a % the pattern has to match the full statement
  // text.
  auto waiting = [&](const std::string& like) {
    return Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                  " AND wait_event_type = 'Lock' AND query LIKE '" + like + "'") != "0";
  };
  // Tries every 5 ms for up to 60 s, so the test proceeds as soon as the state is reached instead
  // of trusting a fixed sleep.
  auto within = [](const std::function<bool()>& pred) {
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (pred()) return true;
    return false;
  };

  auto audit = Pool().Begin(Ctx());
  ASSERT_TRUE(audit) << audit.error().message();
  // A transaction-level advisory lock lasts until its transaction ends, so it is held until the
  // commit further down.
  ASSERT_TRUE(audit->Exec(Ctx(), "SELECT pg_advisory_xact_lock($1)", audit::TenantLockKey(a.id)));
  // Written by the holder thread and read after that thread is joined, so it needs no lock.
  std::optional<answer> set;
  std::thread holder([&] { set = call("POST", path, a.admin_token, window); });
  // Atomic because the test polls it while the writer thread may be setting it.
  std::atomic<bool> indexed{false};
  std::optional<std::thread> writer;
  // Cleans up when an ASSERT leaves the test early. It commits first, because the holder may be
  // waiting for the audit lock and joining it before the release would hang. The joins are needed
  // because destroying a joinable thread ends the process. After a normal run there is nothing
  // left for it to do.
  struct Release {
    std::optional<platform::db::Tx>& tx;
    std::thread& holder;
    std::optional<std::thread>& writer;
    ~Release() {
      if (tx) (void)tx->Commit(Ctx());
      if (holder.joinable()) holder.join();
      if (writer && writer->joinable()) writer->join();
    }
  };
  std::optional<platform::db::Tx> tx(std::move(*audit));
  // Declared after what it refers to, so it is destroyed first, while the transaction and the
  // threads still exist.
  Release release{tx, holder, writer};
  // The hold's row and locks are written; it waits to append its audit
  // record, before its commit.
  ASSERT_TRUE(within([&] { return waiting("SELECT pg_advisory_xact_lock($1)"); }));
  writer.emplace([&] {
    addSegment(a, cam, "2026-07-01T10:30:00Z");
    indexed = true;
  });
  // The segment is indexed, or waits for the hold to commit.
  ASSERT_TRUE(within([&] { return indexed.load() || waiting("INSERT INTO recordings%"); }));
  // Commit returns an error value, so false means success. This frees the audit lock and lets the
  // hold append its record and commit.
  ASSERT_FALSE(tx->Commit(Ctx()));
  // Emptying the optional tells Release that the transaction is already finished.
  tx.reset();
  // Both threads must be done before the answer is read and the sweep starts.
  holder.join();
  writer->join();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;

  // The clock stands well after the segment's end, so the 0-day policy would remove it if the hold
  // had missed it.
  auto sweeper = sweeperAt("2026-07-02T00:00:00Z");
  sweeper->SweepOnce(Ctx());
  EXPECT_EQ(Scalar("SELECT count(*) FROM recordings WHERE camera_id = '" + cam + "'"), "1");
  // The segment is locked although the hold's own statements had already run when its insert
  // began.
  EXPECT_EQ(Scalar("SELECT string_agg(locked::text, ',') FROM recordings WHERE camera_id = '" + cam + "'"), "true");
  EXPECT_EQ(poolFiles(cam), 1);
  ASSERT_EQ(call("DELETE", "/retention-policies/" + std::string(policy.json()["data"]["id"]), a.admin_token).status,
            204);
}

}  // namespace
}  // namespace lw::api
