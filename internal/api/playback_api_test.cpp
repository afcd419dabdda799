// Playback end to end: HTTP requests against the API as the daemon serves
// it, over PostgreSQL, with recordings indexed in the database and their
// files (real H.264 fragmented MP4 made by ffmpeg) on storage pools that a
// storage reader reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "internal/api/media_testserver.h"
#include "internal/api/playback_handlers.h"
#include "internal/media/media.h"
#include "internal/platform/encoding.h"
#include "internal/platform/process.h"
#include "internal/playback/playback.h"

namespace lw::api {
namespace {

namespace fs = std::filesystem;
using namespace mediatest;
using namespace std::chrono_literals;
using platform::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Text that does not parse is reported as a failure and becomes a default time, so the test runs
// on and its later comparisons fail as well.
Time at(std::string_view rfc3339) {
  auto t = platform::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : Time{};
}

// The storage pools as the storage service would report them; pools can be
// added and removed while the API runs.
class poolList : public camera::StorageReader {
 public:
  // Returns a copy made under the lock: the server's threads may read the list while a test adds
  // or removes a pool.
  std::vector<camera::StoragePool> StoragePools() override {
    std::lock_guard lock(mu_);
    return pools_;
  }
  void add(const std::string& id, const fs::path& base) {
    std::lock_guard lock(mu_);
    pools_.push_back(camera::StoragePool{.id = id, .name = id, .base_path = base.string(), .status = "healthy"});
  }
  void remove(const std::string& id) {
    // An id that is not in the list is no error; nothing is removed then.
    std::lock_guard lock(mu_);
    std::erase_if(pools_, [&](const camera::StoragePool& p) { return p.id == id; });
  }

 private:
  std::mutex mu_;
  std::vector<camera::StoragePool> pools_;
};

// The server, the sample video, the pool list and the limiter are made once and shared by the
// tests of this suite. Tests stay apart by creating cameras of their own, and one that changes
// shared state has to put it back.
class PlaybackAPI : public MediaAPI {
 public:
  // The order matters: the database must be up before the pool rows are inserted, their ids are
  // needed for the pool list, and the playback service must exist before the server is started
  // with it.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    tmp = std::make_unique<lw::testing::TempDir>();
    for (const char* dir : {"pool-a", "pool-b", "pool-net", "outside"}) fs::create_directories(*tmp / dir);
    sample = *tmp / "sample.mp4";
    platform::Command cmd;
    // Makes two seconds at ten frames a second, so 20 frames, which the frame counts in the tests
    // rely on. The movflags write a movie header without samples, followed by fragments, so the
    // file begins with an initialisation section that a playlist can point to.
    cmd.program = "ffmpeg";
    cmd.args = {"-nostdin",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "testsrc=size=160x120:rate=10",
                "-t",
                "2",
                "-c:v",
                "libx264",
                "-pix_fmt",
                "yuv420p",
                "-movflags",
                "+frag_keyframe+empty_moov+default_base_moof",
                "-f",
                "mp4",
                sample.string()};
    auto made = platform::RunCapture(platform::Context::Background(), cmd);
    // A failed ffmpeg run ends the set-up here with its error output, since every recording would
    // need the file.
    ASSERT_FALSE(made.error) << made.errors;
    // Kept in memory so that served bodies can be compared with it byte for byte.
    sampleBytes = lw::testing::ReadFile(sample);

    poolA = Scalar("INSERT INTO storage_pools (name, base_path) VALUES ('a', '" + (*tmp / "pool-a").string() +
                   "') RETURNING id::text");
    poolB = Scalar("INSERT INTO storage_pools (name, base_path) VALUES ('b', '" + (*tmp / "pool-b").string() +
                   "') RETURNING id::text");
    // Pool b's disk is offline: a copy there is used only when no other
    // copy of the segment exists.
    Scalar("INSERT INTO disks (pool_id, mount_point, total_bytes, free_bytes, status) VALUES ('" + poolB + "', '" +
           (*tmp / "pool-b").string() + "', 1, 1, 'offline') RETURNING id::text");
    // Only an id: this pool gets no row in storage_pools and is not in the list until a test adds
    // it.
    poolNet = platform::NewUUIDString();
    pools = std::make_shared<poolList>();
    pools->add(poolA, *tmp / "pool-a");
    pools->add(poolB, *tmp / "pool-b");

    // A budget of one transcode, so a test can use it up with a single TryAcquire.
    limiter = std::make_shared<media::TranscodeLimiter>(1);
    playback::Options po;
    // As the daemon wires it: the base paths of the pools the storage
    // service holds at the time of each call.
    po.roots_source = [list = pools] {
      // The lambda holds its own shared pointer to the list, so it stays valid after the fixture
      // drops its one. It asks the list at every call, so a pool added later counts at once.
      std::vector<std::string> roots;
      for (const auto& p : list->StoragePools()) roots.push_back(p.base_path);
      return roots;
    };
    po.cache_dir = (*tmp / "playback-cache").string();
    po.limiter = limiter;
    // The window tests are built on this limit: exactly 24 hours passes and anything longer is
    // refused.
    po.max_window = 24h;
    auto svc = playback::NewService(std::move(po));
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    camera::Options opts;
    opts.playback = *svc;
    startServer(std::move(opts));
  }

  static void TearDownTestSuite() {
    // The server goes first because its requests use the pool list, the limiter and the files. The
    // temporary directory is removed only after that, and the database last.
    stopServer();
    pools.reset();
    limiter.reset();
    tmp.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  // The tables fill this struct by position, so the order of the fields is fixed: start, end,
  // mode, size, pool, codec, path. To set a later field, a table has to write out the ones before
  // it.
  struct rec {
    std::string start, end;
    std::string mode = "continuous";
    int64_t size = 100;
    std::string pool;  // empty: pool a
    std::string codec = "h264";
    std::string path;  // empty: a copy of the sample in the pool
  };

  // Indexes one recording of the camera and gives its id.
  static std::string addRecording(const tenantData& t, const std::string& cam, const rec& r) {
    std::string pool = r.pool.empty() ? poolA : r.pool;
    std::string path = r.path;
    // Without a path the sample is copied under a random name into a directory of the camera, so
    // recordings do not share files. A given path is stored as it is and nothing is created, which
    // lets a test index a file outside the pools or one that it deletes afterwards.
    if (path.empty()) {
      fs::path dir = *tmp / (pool == poolB ? "pool-b" : pool == poolNet ? "pool-net" : "pool-a") / cam;
      fs::create_directories(dir);
      path = (dir / (platform::NewUUIDString() + ".mp4")).string();
      fs::copy_file(sample, path);
    }
    // The duration comes from the indexed times and not from the file: 10:00:00 to 10:00:05 gives
    // 5000 ms although the sample lasts two seconds. Likewise the size is whatever the test
    // states.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(at(r.end) - at(r.start)).count();
    return Scalar(
        "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, "
        "size_bytes, codec, mode) VALUES ('" +
        t.id + "', '" + cam + "', '" + pool + "', '" + path + "', '" + r.start + "', '" + r.end + "', " +
        std::to_string(ms) + ", " + std::to_string(r.size) + ", '" + r.codec + "', '" + r.mode +
        "') RETURNING id::text");
  }

  // Expected times are written by the same function the API side offers for this, so the
  // comparisons are about the moment and do not depend on how the text is laid out.
  static std::string ts(std::string_view rfc3339) { return playbackTime(at(rfc3339)); }

  static inline std::unique_ptr<lw::testing::TempDir> tmp;
  static inline fs::path sample;
  static inline std::string sampleBytes;
  static inline std::string poolA, poolB, poolNet;
  static inline std::shared_ptr<poolList> pools;
  static inline std::shared_ptr<media::TranscodeLimiter> limiter;
};

// Three hours from 09:00 to 12:00, despite the name. Recordings at 13:00 are placed there to fall
// outside it.
constexpr std::string_view kDay = "from=2026-06-01T09:00:00Z&to=2026-06-01T12:00:00Z";

// ---- Timelines -------------------------------------------------------------------------------

TEST_F(PlaybackAPI, TimelineMergesWithinTwoSecondsAndReportsTheGaps) {
  // The expected form of one entry in the timeline: neighbouring recordings of the same mode
  // joined, with their sizes added up.
  struct stretch {
    std::string start, end, mode;
    int64_t size;
  };
  // The tolerance is counted from the end of the stretch so far. With an end at 10:00:05, a start
  // at 10:00:07 is 2000 ms away and joins, giving 100 + 200 = 300 bytes, while 10:00:07.001 is
  // 2001 ms away and leaves a gap. In the mirrored case the 999 bytes of the offline copy are not
  // counted: 100 + 10 = 110.
  struct Case {
    std::string name;
    std::vector<rec> recs;
    std::vector<stretch> segments;
    std::vector<std::pair<std::string, std::string>> gaps;
  } cases[] = {
      {"a hole of exactly 2 s merges",
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "continuous", 100},
        {"2026-06-01T10:00:07Z", "2026-06-01T10:00:12Z", "continuous", 200}},
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:12Z", "continuous", 300}},
       {}},
      {"a hole just over 2 s is a gap",
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "continuous", 100},
        {"2026-06-01T10:00:07.001Z", "2026-06-01T10:00:12Z", "continuous", 200}},
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "continuous", 100},
        {"2026-06-01T10:00:07.001Z", "2026-06-01T10:00:12Z", "continuous", 200}},
       {{"2026-06-01T10:00:05Z", "2026-06-01T10:00:07.001Z"}}},
      {"another mode within the tolerance starts a stretch without a gap",
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "continuous", 100},
        {"2026-06-01T10:00:06Z", "2026-06-01T10:00:10Z", "motion", 40}},
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "continuous", 100},
        {"2026-06-01T10:00:06Z", "2026-06-01T10:00:10Z", "motion", 40}},
       {}},
      {"a recording inside the stretch adds its size only",
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:10Z", "motion", 100},
        {"2026-06-01T10:00:02Z", "2026-06-01T10:00:05Z", "motion", 50}},
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:10Z", "motion", 150}},
       {}},
      {"a stretch reaching before the window is not clipped",
       {{"2026-06-01T08:59:58Z", "2026-06-01T09:00:03Z", "continuous", 10},
        {"2026-06-01T09:00:30Z", "2026-06-01T09:00:33Z", "continuous", 20}},
       {{"2026-06-01T08:59:58Z", "2026-06-01T09:00:03Z", "continuous", 10},
        {"2026-06-01T09:00:30Z", "2026-06-01T09:00:33Z", "continuous", 20}},
       {{"2026-06-01T09:00:03Z", "2026-06-01T09:00:30Z"}}},
      {"a segment mirrored to an offline pool counts once, with the online copy",
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "continuous", 999, poolB},
        {"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "continuous", 100},
        {"2026-06-01T10:00:06Z", "2026-06-01T10:00:09Z", "continuous", 10}},
       {{"2026-06-01T10:00:00Z", "2026-06-01T10:00:09Z", "continuous", 110}},
       {}},
      {"nothing recorded", {{"2026-06-01T13:00:00Z", "2026-06-01T13:00:05Z"}}, {}, {}},
  };
  for (const Case& c : cases) {
    // A camera for each case, so the recordings of one case cannot join those of another in the
    // same window.
    const std::string cam = addCamera(a, "timeline " + c.name);
    for (const rec& r : c.recs) addRecording(a, cam, r);
    answer ans = call("GET", "/cameras/" + cam + "/timeline?" + std::string(kDay), a.admin_token);
    ASSERT_EQ(ans.status, 200) << c.name << " " << ans.body;
    Json tl = ans.json()["data"];
    Json want_segments = Json::array();
    for (const stretch& s : c.segments) {
      Json j = Json::object();
      j["start_ts"] = ts(s.start);
      j["end_ts"] = ts(s.end);
      j["mode"] = s.mode;
      j["size_bytes"] = s.size;
      want_segments.push_back(j);
    }
    Json want_gaps = Json::array();
    for (const auto& [from, to] : c.gaps) {
      Json j = Json::object();
      j["start_ts"] = ts(from);
      j["end_ts"] = ts(to);
      want_gaps.push_back(j);
    }
    // Both lists are compared as a whole, so an extra entry or another order fails too.
    EXPECT_EQ(tl["segments"], want_segments) << c.name;
    EXPECT_EQ(tl["gaps"], want_gaps) << c.name;
  }
}

TEST_F(PlaybackAPI, TimelineRecordEchoesTheWindowAndCarriesTheMainFrameRate) {
  const std::string cam = addCamera(a, "timeline record");
  // The sub profile is added first and with another rate, so that an answer of 12 shows the main
  // profile was chosen by its role and not by its place.
  addProfile(a, cam, "sub", "rtsp://cam/sub", "h264", 5);
  addProfile(a, cam, "main", "rtsp://cam/main", "h264", 12);
  // A plus sign must be percent-encoded in a query.
  answer ans = call("GET", "/cameras/" + cam + "/timeline?from=2026-06-01T11:00:00.750%2B02:00&to=2026-06-01T12:00:00Z",
                    a.admin_token);
  ASSERT_EQ(ans.status, 200) << ans.body;
  // The start keeps its +02:00 offset but loses the .750, while the end stays in Z. In UTC the
  // window is 09:00 to 12:00, so it is valid although the two clock times are only one hour apart.
  // The whole body is compared, which also fixes the order of the keys.
  EXPECT_EQ(ans.body, R"({"data":{"camera_id":")" + cam +
                          R"(","from":"2026-06-01T11:00:00+02:00","to":"2026-06-01T12:00:00Z","fps":12,)"
                          R"("segments":[],"gaps":[]}})");

  const std::string bare = addCamera(a, "timeline without main");
  answer none = call("GET", "/cameras/" + bare + "/timeline?" + std::string(kDay), a.admin_token);
  ASSERT_EQ(none.status, 200) << none.body;
  // A camera without profiles still has a timeline; the rate is then 0 and the field is not left
  // out.
  EXPECT_EQ(none.json()["data"]["fps"], 0);
}

TEST_F(PlaybackAPI, WindowAndCameraChecksOfTheWindowRoutes) {
  const std::string cam = addCamera(a, "window checks");
  const std::string foreign = addCamera(b_, "window foreign");
  // An empty code goes with status 200, where no error is expected. The first two cases differ by
  // a single nanosecond, so the length of the window must be compared at full precision and not in
  // whole seconds.
  struct Case {
    std::string camera, window;
    int status;
    std::string code;
  } cases[] = {
      {cam, "from=2026-06-01T10:00:00Z&to=2026-06-02T10:00:00Z", 200, ""},  // exactly the maximum
      {cam, "from=2026-06-01T10:00:00Z&to=2026-06-02T10:00:00.000000001Z", 422, "window_too_large"},
      {cam, "from=2026-06-01T10:00:00Z&to=2026-06-01T10:00:00Z", 422, "window_invalid"},
      {cam, "from=2026-06-01T11:00:00Z&to=2026-06-01T10:00:00Z", 422, "window_invalid"},
      {cam, "from=2026-06-01T10:00:00Z", 422, "window_invalid"},
      {cam, "from=2026-06-01%2010:00:00&to=2026-06-01T11:00:00Z", 422, "window_invalid"},
      // An unencoded plus sign reads as a blank.
      {cam, "from=2026-06-01T10:00:00+02:00&to=2026-06-01T11:00:00Z", 422, "window_invalid"},
      {foreign, std::string(kDay), 404, "camera_not_found"},
      {platform::NewUUIDString(), std::string(kDay), 404, "camera_not_found"},
  };
  for (const Case& c : cases) {
    // The three routes must agree on every case. Another tenant's camera gets the same answer as
    // an id that does not exist, so the answer does not reveal which of the two it was.
    for (const std::string& path :
         {"/cameras/" + c.camera + "/timeline?" + c.window, "/cameras/" + c.camera + "/playback/manifest?" + c.window,
          "/recordings?camera_id=" + c.camera + "&" + c.window}) {
      answer ans = call("GET", path, a.admin_token);
      EXPECT_EQ(ans.status, c.status) << path << " " << ans.body;
      if (c.status != 200) {
        EXPECT_EQ(errorCode(ans), c.code) << path;
      }
    }
  }
}

TEST_F(PlaybackAPI, BatchAnswersUpToNineTimelinesInRequestOrder) {
  std::vector<std::string> cams;
  for (int i = 0; i < 6; ++i) {
    cams.push_back(addCamera(a, "batch " + std::to_string(i)));
    // One recording for each camera, so every timeline in the answer must hold exactly one
    // segment.
    addRecording(a, cams.back(), {"2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z", "continuous", 10 + i});
  }
  const std::string foreign = addCamera(b_, "batch foreign");
  const std::string window = R"(,"from":"2026-06-01T09:00:00Z","to":"2026-06-01T12:00:00Z"})";
  // Leaves the object open after the list of ids. The window text starts with a comma and ends
  // with the closing brace, so the two only form valid JSON together.
  auto idsJSON = [](const std::vector<std::string>& ids) {
    Json j = Json::array();
    for (const auto& id : ids) j.push_back(id);
    return R"({"camera_ids":)" + platform::DumpJson(j);
  };

  // Nine ids: one twice, one unknown and one of another tenant.
  std::vector<std::string> nine = {cams[1], cams[0], cams[1], platform::NewUUIDString(), foreign, cams[2],
                                   cams[3], cams[4], cams[5]};
  // Unknown and foreign ids are dropped without an error, and a repeated id is answered once, at
  // its first place. Ids 1, 0, 1, unknown, foreign, 2, 3, 4, 5 therefore give timelines for 1, 0,
  // 2, 3, 4, 5.
  answer ans = call("POST", "/cameras/timeline:batch", a.admin_token, idsJSON(nine) + window);
  ASSERT_EQ(ans.status, 200) << ans.body;
  std::vector<std::string> got;
  // Kept in a variable because looping directly over a part of the temporary document would use it
  // after it is destroyed.
  const Json timelines = ans.json()["data"]["timelines"];
  for (const Json& tl : timelines) {
    got.push_back(tl["camera_id"]);
    EXPECT_EQ(tl["from"], "2026-06-01T09:00:00Z");
    EXPECT_EQ(tl["segments"].size(), 1u);
  }
  EXPECT_THAT(got, ElementsAre(cams[1], cams[0], cams[2], cams[3], cams[4], cams[5]));

  // Repeats an id that is already in the list, so there are ten ids but only eight different ones.
  // The refusal shows that the limit counts ids as sent, before repeats are removed.
  std::vector<std::string> ten = nine;
  ten.push_back(cams[0]);
  // Whole bodies are compared, so the messages and details are part of what is promised. In the
  // too-large case the window is 24 hours and one second, 86401 s against the 86400 s given in the
  // details.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {idsJSON(ten) + window, 400, R"({"error":{"code":"invalid_request","message":"camera_ids must be 1..9"}})"},
      {idsJSON({}) + window, 400, R"({"error":{"code":"invalid_request","message":"camera_ids must be 1..9"}})"},
      {idsJSON({cams[0]}) + R"(,"from":"2026-06-01T09:00:00Z","to":"2026-06-01T09:00:00Z"})", 422,
       R"({"error":{"code":"window_invalid","message":"from and to must be RFC3339 with from before to"}})"},
      {idsJSON({cams[0]}) + R"(,"from":"yesterday","to":"2026-06-01T09:00:00Z"})", 422,
       R"({"error":{"code":"window_invalid","message":"from and to must be RFC3339 with from before to"}})"},
      {idsJSON({cams[0]}) + R"(,"from":"2026-06-01T09:00:00Z","to":"2026-06-02T09:00:01Z"})", 422,
       R"({"error":{"code":"window_too_large","message":"the requested window exceeds the maximum span",)"
       R"("details":{"max_window":"24h0m0s","max_window_seconds":86400}}})"},
      {R"({"camera_ids":"x"})", 400,
       R"({"error":{"code":"invalid_request","message":"malformed body or unknown field",)"
       R"("details":{"field":"camera_ids"}}})"},
  };
  for (const Case& c : cases) {
    answer refused = call("POST", "/cameras/timeline:batch", a.admin_token, c.body);
    EXPECT_EQ(refused.status, c.status) << c.body;
    EXPECT_EQ(refused.body, c.answer) << c.body;
  }

  // Ids outside the caller's scope are dropped.
  const std::string tok = scopedToken(a, cams[3], {"playback.view"});
  // The token's scope holds the camera with index 3 only, which stands in the middle of the
  // request.
  answer scoped = call("POST", "/cameras/timeline:batch", tok, idsJSON({cams[0], cams[3], cams[1]}) + window);
  ASSERT_EQ(scoped.status, 200) << scoped.body;
  ASSERT_EQ(scoped.json()["data"]["timelines"].size(), 1u);
  EXPECT_EQ(scoped.json()["data"]["timelines"][0]["camera_id"], cams[3]);
}

// ---- Recordings list ---------------------------------------------------------------------------

TEST_F(PlaybackAPI, RecordingsPageNewestFirstAndNeverRepeatOrSkip) {
  const std::string cam = addCamera(a, "recordings list");
  // 23 segments 10 s apart; every fourth is mirrored, its other copy on the
  // offline pool; every third is a motion recording.
  std::map<std::string, std::string> online;  // start text -> the id the list must show
  // Start times are minutes and seconds worked out from i * 10: for i = 22 that is 220 s, so
  // 10:03:40, with the end nine seconds later at 10:03:49. The size 1000 + i tells the recordings
  // apart.
  for (int i = 0; i < 23; ++i) {
    char start[32], end[32];
    std::snprintf(start, sizeof start, "2026-06-01T10:%02d:%02dZ", i * 10 / 60, i * 10 % 60);
    std::snprintf(end, sizeof end, "2026-06-01T10:%02d:%02dZ", (i * 10 + 9) / 60, (i * 10 + 9) % 60);
    rec r{start, end, i % 3 == 0 ? "motion" : "continuous", 1000 + i};
    // The offline copy is inserted first and its id is not kept. Mirrors exist for i = 0, 4, 8,
    // 12, 16 and 20, so the table holds 29 rows while the list must show 23.
    if (i % 4 == 0) addRecording(a, cam, rec{r.start, r.end, r.mode, 1, poolB});
    online[start] = addRecording(a, cam, r);
  }
  const std::string window = "&from=2026-06-01T10:00:00Z&to=2026-06-01T11:00:00Z";

  std::vector<std::string> ids;
  std::vector<Time> starts;
  std::string cursor;
  int pages = 0;
  // Follows next_cursor until an answer has none. With 23 rows at five a page this takes five
  // pages, the last one with three rows.
  for (;;) {
    answer page =
        call("GET", "/recordings?camera_id=" + cam + "&limit=5" + window + (cursor.empty() ? "" : "&cursor=" + cursor),
             a.admin_token);
    ASSERT_EQ(page.status, 200) << page.body;
    ++pages;
    Json data = page.json()["data"];
    for (const Json& row : data["recordings"]) {
      ids.push_back(row["id"]);
      starts.push_back(at(row["start_ts"].get<std::string>()));
      EXPECT_EQ(row["camera_id"], cam);
    }
    if (!data.contains("next_cursor")) break;
    // A page that announces another one must itself be full.
    EXPECT_EQ(data["recordings"].size(), 5u);
    cursor = data["next_cursor"];
    // Ends the test if a cursor does not move forward, which would otherwise keep the loop going
    // for ever.
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 5);
  ASSERT_EQ(ids.size(), 23u);
  // Putting the ids into a set removes repeats, so 23 left over means that no row came twice.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 23u);
  // Strictly earlier, not merely as early: the starts are ten seconds apart, so two equal ones
  // would mean that both copies of a mirrored segment were listed.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_LT(starts[i], starts[i - 1]) << "row " << i;
  std::set<std::string> want;
  for (const auto& [start, id] : online) want.insert(id);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want) << "an offline copy was listed";

  // One full record, keys in their declared order.
  answer one = call("GET", "/recordings?camera_id=" + cam + "&limit=1" + window, a.admin_token);
  // Limit 1 gives the newest recording, i = 22, which is where the 10:03:40 start and the size
  // 1022 below come from.
  ASSERT_EQ(one.status, 200);
  Json row = one.json()["data"]["recordings"][0];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "camera_id", "start_ts", "end_ts", "duration_ms", "size_bytes", "codec", "mode"));
  EXPECT_EQ(row["start_ts"], ts("2026-06-01T10:03:40Z"));
  EXPECT_EQ(row["end_ts"], ts("2026-06-01T10:03:49Z"));
  EXPECT_EQ(row["duration_ms"], 9000);
  EXPECT_EQ(row["size_bytes"], 1022);
  EXPECT_EQ(row["codec"], "h264");

  // The motion recordings are those with i = 0, 3, and so on up to 21, which makes 8. A limit of 0
  // or 501 is not an error, and all 23 rows come back. In the cursor case the limit equals the
  // rows left over, and again no further page is announced.
  struct Case {
    std::string query;
    size_t rows;
    bool more;
  } cases[] = {
      {"&limit=23", 23, false},  // exactly full, nothing older: no cursor
      {"&limit=22", 22, true},
      {"&limit=abc", 23, false},  // not a number: the default of 200
      {"&limit=0", 23, false},
      {"&limit=501", 23, false},
      {"&mode=motion", 8, false},
      {"&limit=2&cursor=" + platform::Base64RawURLEncode("2026-06-01T10:00:20Z,00000000-0000-0000-0000-000000000000"),
       2, false},  // only 10:00:10 and 10:00:00 are older
  };
  for (const Case& c : cases) {
    answer ans = call("GET", "/recordings?camera_id=" + cam + window + c.query, a.admin_token);
    ASSERT_EQ(ans.status, 200) << c.query << " " << ans.body;
    EXPECT_EQ(ans.json()["data"]["recordings"].size(), c.rows) << c.query;
    EXPECT_EQ(ans.json()["data"].contains("next_cursor"), c.more) << c.query;
  }

  for (const std::string bad : {"garbage", "MjAyNi0wNi0wMVQxMDowMDoyMFo", "YWJj="}) {
    answer ans = call("GET", "/recordings?camera_id=" + cam + window + "&cursor=" + bad, a.admin_token);
    // A bad cursor has the status and code of a bad window on this route.
    EXPECT_EQ(ans.status, 422) << bad;
    EXPECT_EQ(errorCode(ans), "window_invalid") << bad;
  }

  // A caller whose scope lacks the camera sees an empty page.
  const std::string other = addCamera(a, "recordings other");
  // The token is valid and has the permission, but its scope holds another camera only.
  const std::string tok = scopedToken(a, other, {"playback.view"});
  answer hidden = call("GET", "/recordings?camera_id=" + cam + window, tok);
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  // The single-camera routes answer 403 in this situation; this list filters by scope and stays a
  // 200.
  EXPECT_EQ(hidden.body, R"({"data":{"recordings":[]}})");
}

// ---- Playlists and segment files -----------------------------------------------------------------

TEST_F(PlaybackAPI, PlaylistOfAWindowPlays) {
  const std::string cam = addCamera(a, "playlist");
  std::vector<std::string> ids = {
      addRecording(a, cam, {"2026-06-01T10:00:00Z", "2026-06-01T10:00:02Z"}),
      addRecording(a, cam, {"2026-06-01T10:00:02Z", "2026-06-01T10:00:04.500Z"}),
      addRecording(a, cam, {"2026-06-01T10:00:10Z", "2026-06-01T10:00:12Z"}),
  };
  // Its absence is checked by the comparison of the whole playlist further down.
  addRecording(a, cam, {"2026-06-01T13:00:00Z", "2026-06-01T13:00:02Z"});  // outside the window

  answer list = call("GET", "/cameras/" + cam + "/playback/manifest?" + std::string(kDay), a.admin_token);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.header("Cache-Control"), "no-store");
  EXPECT_EQ(list.header("Content-Length"), std::to_string(list.body.size()));
  // Each entry maps the initialisation section of its own file (every file
  // here is a copy of the sample).
  const std::string init = std::to_string(playback::InitSectionBytes(sample.string()));
  // Builds the lines expected for one recording. The URI is relative to the playlist, and the byte
  // range is written as length@offset, so it covers the first init bytes of the file.
  auto entry = [&init](const std::string& id, const char* seconds) {
    return "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"segment/" + id + ".mp4\",BYTERANGE=\"" + init +
           "@0\"\n#EXTINF:" + seconds + ",\nsegment/" + id + ".mp4\n";
  };
  // Without this check a zero from InitSectionBytes could appear on both sides of the next
  // comparison and pass unnoticed.
  EXPECT_NE(init, "0");
  // The target duration is the longest entry rounded up to whole seconds: 2.5 becomes 3. Every
  // entry starts with a discontinuity, and the hole from 10:00:04.5 to 10:00:10 gets no line of
  // its own.
  EXPECT_EQ(list.body,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:3\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n" +
                entry(ids[0], "2.000") + entry(ids[1], "2.500") + entry(ids[2], "2.000") + "#EXT-X-ENDLIST\n");

  // Each entry, resolved against the playlist's own path, is a segment
  // that plays.
  std::istringstream lines(list.body);
  int played = 0;
  for (std::string line; std::getline(lines, line);) {
    // Lines that start with # are tags; what remains are the segment addresses.
    if (line.empty() || line[0] == '#') continue;
    answer seg = call("GET", "/cameras/" + cam + "/playback/" + line, a.admin_token);
    // Once is enough for the byte range, because the files are identical. The end of an HTTP range
    // is inclusive, so the first init bytes are asked for as 0 to init - 1.
    if (played == 0) {
      // The map's byte range is served as such.
      answer head = call("GET", "/cameras/" + cam + "/playback/" + line, a.admin_token, "",
                         {{"Range", "bytes=0-" + std::to_string(std::stoll(init) - 1)}});
      EXPECT_EQ(head.status, 206);
      EXPECT_EQ(head.body, seg.body.substr(0, std::stoull(init)));
    }
    ASSERT_EQ(seg.status, 200) << line << " " << seg.body;
    EXPECT_EQ(seg.header("Content-Type"), "video/mp4");
    // The status alone would not show that the bytes are a usable video, so the body is decoded
    // and its frames counted.
    auto [codec, frames] = probe(tmp->path(), seg.body);
    EXPECT_EQ(codec, "h264");
    EXPECT_GT(frames, 0);
    ++played;
  }
  // Guards against a loop that found no entries and therefore checked nothing.
  EXPECT_EQ(played, 3);

  answer empty = call("GET", "/cameras/" + cam + "/playback/manifest?from=2026-06-01T14:00:00Z&to=2026-06-01T15:00:00Z",
                      a.admin_token);
  ASSERT_EQ(empty.status, 200);
  // A window without recordings gives a complete, ended playlist and not an error. Its target
  // duration is then 1.
  EXPECT_EQ(empty.body,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-ENDLIST\n");
}

// ffprobe and ffmpeg, run as a user runs them, with their default options
// and the token in -headers, read a recorded window through the playlist:
// its entries resolve against the playlist's own address and carry a name
// their HLS reader accepts.
TEST_F(PlaybackAPI, FFmpegReadsARecordedWindowWithDefaultOptions) {
  const std::string cam = addCamera(a, "ffmpeg-client");
  addRecording(a, cam, {"2026-06-01T10:00:00Z", "2026-06-01T10:00:02Z"});
  addRecording(a, cam, {"2026-06-01T10:00:02Z", "2026-06-01T10:00:04Z"});
  // The tools run as separate processes and need the full address, including the API prefix that
  // call adds for the other requests.
  const std::string url =
      "http://" + addr + std::string(apiPrefix) + "/cameras/" + cam + "/playback/manifest?" + std::string(kDay);
  // ffmpeg puts this text into its request as it stands, so the header needs its own line ending.
  const std::string bearer = "Authorization: Bearer " + a.admin_token + "\r\n";
  // The first element is the program and the rest are its arguments.
  auto run = [](std::vector<std::string> argv) {
    platform::Command cmd;
    cmd.program = argv[0];
    cmd.args.assign(argv.begin() + 1, argv.end());
    // Error text goes into the same output, because the failure messages and the search for "401"
    // below read it from there.
    cmd.stderr_to_stdout = true;
    // A reader that hangs on a bad playlist is stopped after 60 seconds and does not block the
    // whole run.
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 60s);
    platform::RunOutput out = platform::RunCapture(ctx, std::move(cmd));
    cancel();
    return out;
  };

  auto probed = run({"ffprobe", "-v", "error", "-headers", bearer, "-show_entries",
                     "format=format_name,duration:stream=codec_name", "-of", "json", url});
  ASSERT_FALSE(probed.error) << probed.output;
  auto doc = platform::ParseJson(probed.output);
  ASSERT_TRUE(doc) << probed.output;
  EXPECT_EQ((*doc)["format"]["format_name"], "hls");
  // Two recordings of two seconds each add up to 4; the small tolerance leaves room for rounding
  // in the container.
  EXPECT_NEAR(std::stod((*doc)["format"]["duration"].get<std::string>()), 4.0, 0.05) << probed.output;
  EXPECT_EQ((*doc)["streams"][0]["codec_name"], "h264");

  // Both recordings, copied without re-encoding into one file: 2 x 20 frames.
  const fs::path out = *tmp / ("copy-" + platform::NewUUIDString() + ".mp4");
  // The output name is random because ffmpeg, run with -nostdin, does not overwrite an existing
  // file but fails.
  auto copied = run({"ffmpeg", "-nostdin", "-v", "error", "-headers", bearer, "-i", url, "-c", "copy", out.string()});
  ASSERT_FALSE(copied.error) << copied.output;
  auto [codec, frames] = probe(tmp->path(), lw::testing::ReadFile(out));
  EXPECT_EQ(codec, "h264");
  EXPECT_EQ(frames, 40);

  // Without the token the playlist is refused, and so is the reader.
  auto refused = run({"ffprobe", "-v", "error", url});
  // This run is the same apart from the token and the output options, so the failure comes from
  // the refused request.
  EXPECT_TRUE(refused.error);
  EXPECT_THAT(refused.output, HasSubstr("401"));
}

TEST_F(PlaybackAPI, SegmentHonoursRangesAndDatePreconditions) {
  const std::string cam = addCamera(a, "ranges");
  const std::string id = addRecording(a, cam, {"2026-06-01T10:00:00Z", "2026-06-01T10:00:02Z"});
  // The id is used without the .mp4 ending that the playlist writes; the route accepts both.
  const std::string path = "/cameras/" + cam + "/playback/segment/" + id;
  const std::string& file = sampleBytes;
  const std::string size = std::to_string(file.size());
  // The ranges asked for below reach up to byte 209, so the sample has to be longer than that for
  // them to be answered in full.
  ASSERT_GT(file.size(), 300u);

  answer whole = call("GET", path, a.admin_token);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, file);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Content-Length"), size);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Cache-Control"), "private, max-age=60");
  // Taken from the server's own answer and sent back unchanged below, as a browser would do.
  const std::string modified = whole.header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // There is no ETag, so the date is what a client can use to check its copy, also in If-Range.
  EXPECT_TRUE(whole.header("ETag").empty());

  // An empty body or contentRange means that it is not checked. A suffix of -10 asks for the last
  // ten bytes. The first position past the end is the file size itself, since the last byte has
  // number size - 1. When If-Range carries another date the range is ignored and the whole file is
  // sent with 200.
  struct Case {
    std::string name;
    headerList headers;
    int status;
    std::string body;          // checked when not empty
    std::string contentRange;  // checked when not empty
  } cases[] = {
      {"first byte", {{"Range", "bytes=0-0"}}, 206, file.substr(0, 1), "bytes 0-0/" + size},
      {"a middle range", {{"Range", "bytes=100-199"}}, 206, file.substr(100, 100), "bytes 100-199/" + size},
      {"a suffix", {{"Range", "bytes=-10"}}, 206, file.substr(file.size() - 10), ""},
      {"past the end", {{"Range", "bytes=" + size + "-"}}, 416, "", "bytes */" + size},
      {"not modified", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, file, ""},
      {"unmodified-since failed", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, "", ""},
      {"if-range with the date", {{"Range", "bytes=0-0"}, {"If-Range", modified}}, 206, file.substr(0, 1), ""},
      {"if-range with another date",
       {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       200,
       file,
       ""},
  };
  for (const Case& c : cases) {
    answer ans = call("GET", path, a.admin_token, {}, c.headers);
    // Only the first 200 bytes are printed, because the body may be the whole video.
    EXPECT_EQ(ans.status, c.status) << c.name << " " << ans.body.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(ans.body, c.body) << c.name;
    }
    // The table's empty body means unchecked, so the rule that a 304 has no content needs its own
    // test.
    if (c.status == 304) {
      EXPECT_TRUE(ans.body.empty()) << c.name;
    }
    if (!c.contentRange.empty()) {
      EXPECT_EQ(ans.header("Content-Range"), c.contentRange) << c.name;
    }
    // Holds for the 304, 412 and 416 answers as well as for the successful ones.
    EXPECT_EQ(ans.header("Cache-Control"), "private, max-age=60") << c.name;
  }

  // Several ranges: one multipart answer holding each part.
  answer multi = call("GET", path, a.admin_token, {}, {{"Range", "bytes=0-9,200-209"}});
  // Both ranges are ten bytes long. In the body each must appear as its part headers, an empty
  // line and then exactly those bytes of the file.
  ASSERT_EQ(multi.status, 206);
  EXPECT_THAT(multi.header("Content-Type"), ::testing::StartsWith("multipart/byteranges; boundary="));
  for (auto [from, to] : {std::pair{0, 9}, std::pair{200, 209}})
    EXPECT_THAT(multi.body, HasSubstr("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                      size + "\r\nContent-Type: video/mp4\r\n\r\n" + file.substr(from, 10)));
}

TEST_F(PlaybackAPI, SegmentRefusals) {
  const std::string cam = addCamera(a, "segment refusals");
  const std::string otherCam = addCamera(a, "segment other camera");
  // This directory lies beside the pools and is not one of their base paths, so a real, readable
  // file in it must still be refused.
  fs::path outside = *tmp / "outside" / "stolen.mp4";
  fs::copy_file(sample, outside, fs::copy_options::overwrite_existing);
  fs::path link = *tmp / "pool-a" / "link-out.mp4";
  // The link itself lies in pool a and only its target is outside, so the path has to be resolved
  // before it is compared with the pools.
  fs::create_symlink(outside, link);
  fs::path gone = *tmp / "pool-a" / "gone.mp4";
  fs::copy_file(sample, gone);

  const std::string outsideID = addRecording(
      a, cam, {"2026-06-01T11:00:00Z", "2026-06-01T11:00:02Z", "continuous", 1, "", "h264", outside.string()});
  const std::string linkID = addRecording(
      a, cam, {"2026-06-01T11:00:02Z", "2026-06-01T11:00:04Z", "continuous", 1, "", "h264", link.string()});
  // The text of this path begins with pool a's base path and leaves it through "..", so comparing
  // the beginning of the stored text would accept it.
  const std::string dotsID = addRecording(a, cam,
                                          {"2026-06-01T11:00:04Z", "2026-06-01T11:00:06Z", "continuous", 1, "", "h264",
                                           (*tmp / "pool-a" / ".." / "outside" / "stolen.mp4").string()});
  const std::string goneID = addRecording(
      a, cam, {"2026-06-01T11:00:06Z", "2026-06-01T11:00:08Z", "continuous", 1, "", "h264", gone.string()});
  // Removed only after it was indexed: the row stays and points to nothing. This is answered with
  // 410, which keeps it apart from a recording that was never there.
  fs::remove(gone);
  // The file is the same H.264 sample; only the indexed codec says otherwise. The different
  // answers for this row and the hevc one show that the decision is made from the index.
  const std::string vp9ID =
      addRecording(a, cam, {"2026-06-01T11:00:08Z", "2026-06-01T11:00:10Z", "continuous", 1, "", "vp9"});
  const std::string hevcID =
      addRecording(a, cam, {"2026-06-01T11:00:10Z", "2026-06-01T11:00:12Z", "continuous", 1, "", "hevc"});
  const std::string otherID = addRecording(a, otherCam, {"2026-06-01T11:00:00Z", "2026-06-01T11:00:02Z"});
  const std::string foreignCam = addCamera(b_, "segment foreign");

  // The limiter has one slot, so holding it here leaves none for the hevc recording, which would
  // have to be transcoded.
  ASSERT_TRUE(limiter->TryAcquire());  // the transcode budget is taken
  // A recording of another camera is reported as not found, although it exists and the caller may
  // see it, because the camera in the path must be its own. In the last case the camera belongs to
  // another tenant, and the camera is checked before the recording.
  struct Case {
    std::string camera, recording;
    int status;
    std::string code;
  } cases[] = {
      {cam, outsideID, 403, "recording_path_forbidden"},
      {cam, linkID, 403, "recording_path_forbidden"},
      {cam, dotsID, 403, "recording_path_forbidden"},
      {cam, goneID, 410, "recording_file_gone"},
      {cam, vp9ID, 422, "unsupported_codec"},
      {cam, hevcID, 503, "transcode_capacity"},
      {cam, otherID, 404, "recording_not_found"},
      {cam, platform::NewUUIDString(), 404, "recording_not_found"},
      {cam, "not-a-uuid", 404, "recording_not_found"},
      {foreignCam, otherID, 404, "camera_not_found"},
  };
  for (const Case& c : cases) {
    answer ans = call("GET", "/cameras/" + c.camera + "/playback/segment/" + c.recording, a.admin_token);
    EXPECT_EQ(ans.status, c.status) << c.code << " " << ans.body;
    EXPECT_EQ(errorCode(ans), c.code);
    EXPECT_NE(ans.body.find("\"error\""), std::string::npos);
  }
  // The slot must be given back because the limiter is shared with the other tests. The loop uses
  // EXPECT throughout, so a failed check does not skip this line.
  limiter->Release();
}

TEST_F(PlaybackAPI, SegmentsOnAPoolAddedWhileRunningArePlayed) {
  const std::string cam = addCamera(a, "network pool");
  const std::string id =
      addRecording(a, cam, {"2026-06-01T10:00:00Z", "2026-06-01T10:00:02Z", "continuous", 1, poolNet});
  const std::string path = "/cameras/" + cam + "/playback/segment/" + id;

  answer before = call("GET", path, a.admin_token);
  // The file exists and is indexed, but its pool is not in the list yet, so its path counts as
  // outside.
  EXPECT_EQ(before.status, 403) << before.body;
  EXPECT_EQ(errorCode(before), "recording_path_forbidden");

  pools->add(poolNet, *tmp / "pool-net");  // as the storage service registers an API pool
  answer added = call("GET", path, a.admin_token);
  EXPECT_EQ(added.status, 200) << added.body;
  // The same request now succeeds without a restart, because the pool list is read for each call.
  EXPECT_EQ(added.body, sampleBytes);

  pools->remove(poolNet);
  // Taking the pool away works at once as well: having served the file before does not keep it
  // available.
  EXPECT_EQ(call("GET", path, a.admin_token).status, 403);
}

TEST_F(PlaybackAPI, CameraOutOfTheCallersScopeIsRefused) {
  const std::string mine = addCamera(a, "scope mine");
  const std::string other = addCamera(a, "scope other");
  // The recording is real and playable for the admin, so the refusal below can only come from the
  // caller's scope.
  const std::string id = addRecording(a, other, {"2026-06-01T10:00:00Z", "2026-06-01T10:00:02Z"});
  const std::string tok = scopedToken(a, mine, {"playback.view"});
  for (const std::string& path : {"/cameras/" + other + "/timeline?" + std::string(kDay),
                                  "/cameras/" + other + "/playback/manifest?" + std::string(kDay),
                                  "/cameras/" + other + "/playback/segment/" + id}) {
    answer ans = call("GET", path, tok);
    EXPECT_EQ(ans.status, 403) << path << " " << ans.body;
    // The camera belongs to the caller's own tenant, which is why this is a 403; a camera of
    // another tenant is answered as not found.
    EXPECT_EQ(ans.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})");
  }
  // The counter-check: the same token works for its own camera, so the permission was not the
  // reason for the refusals.
  EXPECT_EQ(call("GET", "/cameras/" + mine + "/timeline?" + std::string(kDay), tok).status, 200);
}

// A plain test without the fixture, as echoTime works on text alone. Fractions are cut off and not
// rounded, so 10:00:00.999 stays at 10:00:00, and an offset of +00:00 is kept and not rewritten as
// Z.
TEST(PlaybackTimes, WindowBoundsEchoTheClientsOffsetAtWholeSeconds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-06-01T10:00:00Z", "2026-06-01T10:00:00Z"},
      {"2026-06-01T10:00:00.999Z", "2026-06-01T10:00:00Z"},
      {"2026-06-01T10:00:00.5+05:30", "2026-06-01T10:00:00+05:30"},
      {"2026-06-01T00:30:00-02:00", "2026-06-01T00:30:00-02:00"},
      {"2026-06-01T10:00:00+00:00", "2026-06-01T10:00:00+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(echoTime(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lw::api
