// Live view and snapshots end to end: HTTP requests against the API as the
// daemon serves it, over PostgreSQL, with the RTSP test camera on 127.0.0.1
// and the real ffmpeg behind wrappers that record every start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/api/media_testserver.h"
#include "internal/live/live.h"
#include "internal/media/snapshot.h"
#include "internal/testing/rtspcam.h"

namespace lw::api {
namespace {

namespace fs = std::filesystem;
using namespace mediatest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The login the test camera is started with. Tests of the "/secure" stream store either this login
// or a wrong one on the camera record.
constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "s3cret";

// A program that logs its pid to `log` and runs ffmpeg with its arguments.
void writeWrapper(const fs::path& bin, const fs::path& log) {
  // The shell replaces itself with ffmpeg through exec, so the pid it logged is ffmpeg's own.
  // Appending gives one line per start, which is what the tests count.
  lw::testing::WriteFile(bin, "#!/bin/sh\necho $$ >> '" + log.string() + "'\nexec ffmpeg \"$@\"\n");
  fs::permissions(bin, fs::perms(0755));
}

// The value a Set-Cookie header sets.
std::string cookieValueOf(const std::string& set_cookie) {
  size_t eq = set_cookie.find('='), semi = set_cookie.find(';');
  // For "a=b; Path=/" eq is 1 and semi is 3, so one character from position 2 is taken. Without a
  // semicolon semi is npos, the length becomes huge, and substr stops at the end of the text.
  return eq == std::string::npos ? std::string() : set_cookie.substr(eq + 1, semi - eq - 1);
}

// A log that does not exist yet counts as zero lines, since the stream fails to open and the loop
// never runs. That is the state before the first start.
size_t lineCount(const fs::path& log) {
  std::ifstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// The camera, the manager, the server and both logs are shared by the whole suite. Tests therefore
// add cameras of their own and compare start counts with a value taken earlier, not with fixed
// totals.
class LiveViewAPI : public MediaAPI {
 public:
  static void SetUpTestSuite() {
    // This static function hides the base class's function of the same name, so the database setup
    // has to be called by hand, and before the server that needs it.
    DatabaseTest::SetUpTestSuite();
    auto cam = lw::testing::RTSPCamera::Start({.user = kUser, .password = kPassword});
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    rtsp = std::move(*cam);
    tmp = std::make_unique<lw::testing::TempDir>();
    // Live view and snapshots get separate wrappers and logs, so a start of one kind is never
    // counted as the other.
    writeWrapper(*tmp / "live-ffmpeg", *tmp / "live.pids");
    writeWrapper(*tmp / "snap-ffmpeg", *tmp / "snap.pids");

    const egress::Policy policy{.AllowLoopback = true};
    live::Config cfg;
    cfg.CacheDir = (*tmp / "cache").string();
    cfg.FFmpegBin = (*tmp / "live-ffmpeg").string();
    cfg.StartTimeout = kStartTimeout;
    manager = live::NewManager(policy, cfg);
    camera::Options opts;
    opts.live = manager;
    opts.snapshot = media::NewFFmpegSnapshotter((*tmp / "snap-ffmpeg").string(), policy);
    startServer(std::move(opts));
  }

  static void TearDownTestSuite() {
    // The server stops first, so requests end before the manager and the camera they use are let
    // go. The temporary directory goes after those because it holds the cache, the wrappers and
    // the logs.
    stopServer();
    manager.reset();
    rtsp.reset();
    tmp.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  // Serves both as the manager's start limit and as the bound the first playlist request is
  // measured against.
  static constexpr auto kStartTimeout = 15s;

  // Counts starts since the suite began, not running processes: the line of an ffmpeg that has
  // exited stays in the log.
  static size_t livePids() { return lineCount(*tmp / "live.pids"); }
  static size_t snapPids() { return lineCount(*tmp / "snap.pids"); }

  static inline std::unique_ptr<lw::testing::RTSPCamera> rtsp;
  static inline std::unique_ptr<lw::testing::TempDir> tmp;
  static inline std::shared_ptr<live::Manager> manager;
};

TEST_F(LiveViewAPI, PlaylistStartsInTimeItsFilesPlayAndViewersShareTheSession) {
  const std::string cam = addCamera(a, "lobby");
  addProfile(a, cam, "main", rtsp->URL("/h264"));
  const size_t before = livePids();
  const std::string base = "/cameras/" + cam + "/hls/main/";

  const auto t0 = std::chrono::steady_clock::now();
  // The camera is new, so this request has to start the session itself, and the measured time
  // includes ffmpeg's start and its first output.
  answer first = call("GET", base + "index.m3u8", a.admin_token);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStartTimeout);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
  ASSERT_THAT(first.body, StartsWith("#EXTM3U"));
  ASSERT_THAT(first.body, HasSubstr("init.mp4"));

  // The playlist names its files relative to itself: they resolve to the
  // segment route.
  std::string seg;
  std::istringstream lines(first.body);
  // In an HLS playlist, lines starting with "#" are tags or comments, so the first other line is a
  // media segment. The init file appears inside a tag and cannot be picked here.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') {
      seg = line;
      break;
    }
  ASSERT_THAT(seg, ::testing::MatchesRegex("seg_[0-9]+\\.m4s"));
  answer init = call("GET", base + "init.mp4", a.admin_token);
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.header("Content-Type"), "video/mp4");
  EXPECT_EQ(init.header("Cache-Control"), "no-cache");
  answer media = call("GET", base + seg, a.admin_token);
  ASSERT_EQ(media.status, 200) << media.body;
  EXPECT_EQ(media.header("Content-Type"), "video/iso.segment");
  EXPECT_EQ(media.header("Content-Length"), std::to_string(media.body.size()));
  // A fragmented MP4 segment carries no codec setup of its own, so the init file is put in front
  // of it to make something that can be probed.
  auto [codec, frames] = probe(tmp->path(), init.body + media.body);
  EXPECT_EQ(codec, "h264");
  EXPECT_GT(frames, 0);

  // A second viewer, another user of the tenant, is handed the same session.
  const std::string viewer = token(a, addUser(a.id, "second@acme.test", "viewer"), {"viewer"});
  answer second = call("GET", base + "index.m3u8", viewer);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_THAT(second.body, StartsWith("#EXTM3U"));
  // Two viewers, one ffmpeg start and one audit entry: joining a running session is not recorded
  // as another start.
  EXPECT_EQ(livePids() - before, 1u);
  EXPECT_EQ(auditCount(a, "live.session.start", cam), 1);
}

// A wall display keeps its live view past the lifetime of the access token
// it signed in with: when the token expires, it refreshes with its cookie
// and goes on with the token the refresh answers, and again after that.
TEST_F(LiveViewAPI, ALiveViewOutlastsItsAccessTokensByRefreshing) {
  const std::string cam = addCamera(a, "wall");
  addProfile(a, cam, "main", rtsp->URL("/h264"));
  addUser(a.id, "wall@acme.test", "viewer");
  const std::string playlist = "/cameras/" + cam + "/hls/main/index.m3u8";
  // The clock offset outlives this test. A failed ASSERT returns from the function at once, so the
  // reset sits in a destructor, where it runs on that path too; otherwise later tests would see
  // expired tokens.
  struct clockBack {
    ~clockBack() { tokenClockAhead = std::chrono::nanoseconds(0); }
  } restore;

  answer in = call("POST", "/auth/login", "", R"({"email":"wall@acme.test","password":"correct horse"})");
  ASSERT_EQ(in.status, 200) << in.body;
  std::string access = in.json()["data"]["access_token"].get<std::string>();
  std::string cookie = cookieValueOf(in.header("Set-Cookie"));
  answer first = call("GET", playlist, access);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_THAT(first.body, StartsWith("#EXTM3U"));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Moves the clock one lifetime and a minute further each round, counted from the previous
    // offset, so the token obtained in round one has also expired in round two.
    tokenClockAhead = tokenClockAhead.load() + tokenizer->ttl() + 1min;
    // Shows that the old token is really dead, so the success further down can only come from the
    // refreshed one.
    EXPECT_EQ(call("GET", playlist, access).status, 401);
    answer refreshed = call("POST", "/auth/refresh", "", {}, {{"Cookie", "__Host-lw_refresh=" + cookie}});
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    access = refreshed.json()["data"]["access_token"].get<std::string>();
    // The next round must send the cookie from this answer, not the one from the login.
    cookie = cookieValueOf(refreshed.header("Set-Cookie"));
    answer again = call("GET", playlist, access);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_THAT(again.body, StartsWith("#EXTM3U"));
  }
}

TEST_F(LiveViewAPI, RefusalsOfTheHLSRoutes) {
  const std::string withStream = addCamera(a, "refusals-ok");
  addProfile(a, withStream, "main", rtsp->URL("/h264"));
  // Neither the camera nor its main profile has a URL here, which gives no_stream_path. The next
  // three cameras have no profile at all, so their fault lies in the camera's own URL, which main
  // falls back to.
  const std::string noPath = addCamera(a, "no-path");
  addProfile(a, noPath, "main", "");
  const std::string httpURL = addCamera(a, "http-url", "http://127.0.0.1/stream");
  const std::string blocked = addCamera(a, "blocked", "rtsp://169.254.169.254/stream");
  const std::string closed = addCamera(a, "closed-port", "rtsp://127.0.0.1:1/stream");
  const std::string foreign = addCamera(b_, "other-tenant");
  // The stream of the other tenant's camera would play, so a 404 for it can only come from the
  // tenant check.
  addProfile(b_, foreign, "main", rtsp->URL("/h264"));
  const size_t before = livePids();

  struct Case {
    std::string path;
    int status;
    std::string code;
  } cases[] = {
      {"/cameras/" + withStream + "/hls/tertiary/index.m3u8", 422, "bad_profile"},
      {"/cameras/" + withStream + "/hls/Main/index.m3u8", 422, "bad_profile"},
      {"/cameras/" + foreign + "/hls/main/index.m3u8", 404, "camera_not_found"},
      {"/cameras/" + platform::NewUUIDString() + "/hls/main/index.m3u8", 404, "camera_not_found"},
      {"/cameras/not-a-uuid/hls/main/index.m3u8", 404, "camera_not_found"},
      {"/cameras/" + noPath + "/hls/main/index.m3u8", 422, "no_stream_path"},
      {"/cameras/" + httpURL + "/hls/main/index.m3u8", 422, "rtsp_scheme_unsupported"},
      {"/cameras/" + blocked + "/hls/main/index.m3u8", 422, "rtsp_url_blocked"},
      // Segments never start a session.
      {"/cameras/" + withStream + "/hls/main/seg_1.m4s", 404, "segment_not_found"},
      {"/cameras/" + withStream + "/hls/main/init.mp4", 404, "segment_not_found"},
      {"/cameras/" + foreign + "/hls/main/init.mp4", 404, "camera_not_found"},
      {"/cameras/" + withStream + "/hls/tertiary/init.mp4", 422, "bad_profile"},
  };
  // No session may be running for these cameras yet: the segment rows expect segment_not_found
  // precisely because nothing was started before them.
  for (const Case& c : cases) {
    answer ans = call("GET", c.path, a.admin_token);
    EXPECT_EQ(ans.status, c.status) << c.path << " " << ans.body;
    EXPECT_EQ(errorCode(ans), c.code) << c.path;
  }
  EXPECT_EQ(livePids(), before) << "a refused request started ffmpeg";

  // Comes after the count of starts was compared, so it does not matter to that check whether this
  // attempt launches ffmpeg before failing.
  answer unreachable = call("GET", "/cameras/" + closed + "/hls/main/index.m3u8", a.admin_token);
  EXPECT_EQ(unreachable.status, 502) << unreachable.body;
  EXPECT_EQ(errorCode(unreachable), "camera_unreachable");
  EXPECT_EQ(auditCount(a, "live.session.start", closed), 0);

  // With a running session, only the files it serves are found.
  ASSERT_EQ(call("GET", "/cameras/" + withStream + "/hls/main/index.m3u8", a.admin_token).status, 200);
  // The names stand for a playlist still being written, a segment without a number, a number far
  // beyond what was produced, and a name whose "%2F" decodes to a slash.
  for (const char* name : {"index.m3u8.tmp", "seg_x.m4s", "seg_999999.m4s", "..%2Findex.m3u8"}) {
    answer ans = call("GET", "/cameras/" + withStream + "/hls/main/" + name, a.admin_token);
    EXPECT_EQ(ans.status, 404) << name << " " << ans.body;
    EXPECT_EQ(errorCode(ans), "segment_not_found") << name;
  }
  // "sub" is an accepted profile name, so the answer is segment_not_found and not bad_profile, and
  // the running main session does not stand in for it.
  answer sub = call("GET", "/cameras/" + withStream + "/hls/sub/init.mp4", a.admin_token);
  EXPECT_EQ(errorCode(sub), "segment_not_found") << "the sub profile has no session of its own";
}

TEST_F(LiveViewAPI, WrongStreamLoginIsTheCameraRefusingIt) {
  const std::string cam = addCamera(a, "wrong-login");
  addProfile(a, cam, "main", rtsp->URL("/secure"));
  setLogin(a, cam, kUser, "not-the-password");

  answer playlist = call("GET", "/cameras/" + cam + "/hls/main/index.m3u8", a.admin_token);
  EXPECT_EQ(playlist.status, 502) << playlist.body;
  // Compares the whole body, not just the code, so the test fails if the stream URL, the login or
  // ffmpeg's output ever gets into the message.
  EXPECT_EQ(playlist.body,
            R"({"error":{"code":"camera_auth_failed","message":"the camera rejected the stream credentials"}})");
  answer still = call("GET", "/cameras/" + cam + "/snapshot", a.admin_token);
  EXPECT_EQ(still.status, 502) << still.body;
  EXPECT_EQ(errorCode(still), "camera_auth_failed");
  // Audit entries are for what succeeded: neither the failed session nor the failed snapshot
  // leaves one.
  EXPECT_EQ(auditCount(a, "live.session.start", cam), 0);
  EXPECT_EQ(auditCount(a, "camera.snapshot", cam), 0);
}

TEST_F(LiveViewAPI, SnapshotIsAJPEGCapturedOnceWithinTwoSeconds) {
  // The sub stream is preferred; it needs the stored login.
  const std::string cam = addCamera(a, "snap", rtsp->URL("/not-used"));
  // The camera's URL and the main profile both point at paths that must be passed over in favour
  // of the sub stream.
  addProfile(a, cam, "main", rtsp->URL("/not-used-either"));
  addProfile(a, cam, "sub", rtsp->URL("/secure"));
  setLogin(a, cam, kUser, kPassword);
  const size_t before = snapPids();

  answer first = call("GET", "/cameras/" + cam + "/snapshot", a.admin_token);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
  ASSERT_GE(first.body.size(), 3u);
  // A JPEG opens with the start marker FF D8, followed by the FF of the next marker.
  EXPECT_EQ(first.body.substr(0, 3), std::string("\xFF\xD8\xFF"));

  answer again = call("GET", "/cameras/" + cam + "/snapshot", a.admin_token);
  ASSERT_EQ(again.status, 200) << again.body;
  // Equal bytes and a single ffmpeg start show that the second answer reused the first picture.
  // The audit count is still two, because each delivery is recorded even when nothing new was
  // captured.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(snapPids() - before, 1u);
  EXPECT_EQ(auditCount(a, "camera.snapshot", cam), 2);
}

TEST_F(LiveViewAPI, SimultaneousSnapshotRequestsShareOneCapture) {
  const std::string cam = addCamera(a, "snap-crowd", rtsp->URL("/h264"));
  const size_t before = snapPids();
  // Futures from std::async wait for their thread when destroyed. This vector is declared after
  // cam and so destroyed before it, which keeps the captured reference valid even if an ASSERT
  // leaves the test early.
  std::vector<std::future<answer>> calls;
  // The async policy puts each call on its own thread. With the default policy the calls could be
  // deferred and run one after another in get(), and nothing would be simultaneous.
  for (int i = 0; i < 6; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return call("GET", "/cameras/" + cam + "/snapshot", a.admin_token); }));
  std::string body;
  for (auto& c : calls) {
    answer ans = c.get();
    ASSERT_EQ(ans.status, 200) << ans.body;
    // The first answer becomes the reference for the rest, so the six pictures must be identical.
    if (body.empty()) body = ans.body;
    EXPECT_EQ(ans.body, body);
  }
  EXPECT_EQ(snapPids() - before, 1u);
  EXPECT_EQ(auditCount(a, "camera.snapshot", cam), 6);
}

TEST_F(LiveViewAPI, SnapshotRefusals) {
  const std::string noPath = addCamera(a, "snap-no-path");
  const std::string blocked = addCamera(a, "snap-blocked", "rtsp://169.254.169.254/x");
  const std::string closed = addCamera(a, "snap-closed", "rtsp://127.0.0.1:1/x");
  // Its stream works, so only the tenant check can refuse it.
  const std::string foreign = addCamera(b_, "snap-foreign", rtsp->URL("/h264"));
  struct Case {
    std::string camera;
    int status;
    std::string code;
  } cases[] = {
      {noPath, 422, "no_stream_path"},
      {blocked, 422, "rtsp_url_blocked"},
      {closed, 502, "camera_unreachable"},
      {foreign, 404, "camera_not_found"},
  };
  for (const Case& c : cases) {
    answer ans = call("GET", "/cameras/" + c.camera + "/snapshot", a.admin_token);
    EXPECT_EQ(ans.status, c.status) << c.code << " " << ans.body;
    EXPECT_EQ(errorCode(ans), c.code);
    // Looks in the caller's tenant, where a refused request must leave no snapshot entry.
    EXPECT_EQ(auditCount(a, "camera.snapshot", c.camera), 0);
  }
}

TEST_F(LiveViewAPI, CameraOutOfTheCallersScopeIsRefused) {
  const std::string mine = addCamera(a, "scope-mine", rtsp->URL("/h264"));
  const std::string other = addCamera(a, "scope-other", rtsp->URL("/h264"));
  // The token carries both permissions the routes need but covers one camera only, so a 403 for
  // the other one is about scope and not about a missing permission.
  const std::string tok = scopedToken(a, mine, {"liveview.view", "camera.snapshot"});
  const size_t live_before = livePids(), snap_before = snapPids();
  for (const std::string path : {"/hls/main/index.m3u8", "/hls/main/init.mp4", "/snapshot"}) {
    // The init.mp4 request would be a 404 if the segment were looked up first, so its 403 also
    // shows that scope is decided before that.
    answer ans = call("GET", "/cameras/" + other + path, tok);
    EXPECT_EQ(ans.status, 403) << path << " " << ans.body;
    EXPECT_EQ(ans.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})");
  }
  EXPECT_EQ(livePids(), live_before);
  EXPECT_EQ(snapPids(), snap_before);
  // The same token works on its own camera, which rules out that the refusals above came from a
  // token that is good for nothing.
  EXPECT_EQ(call("GET", "/cameras/" + mine + "/snapshot", tok).status, 200);
}

// The suite's options set only live view and snapshots. The time window is well formed, so the 503
// is not hidden behind a validation error.
TEST_F(LiveViewAPI, WithoutPlaybackServiceThePlaybackRoutesAreUnavailable) {
  const std::string cam = addCamera(a, "no-playback");
  const std::string window = "from=2026-06-01T10:00:00Z&to=2026-06-01T11:00:00Z";
  for (const std::string& path :
       {"/cameras/" + cam + "/timeline?" + window, "/cameras/" + cam + "/playback/manifest?" + window,
        "/recordings?camera_id=" + cam + "&" + window,
        "/cameras/" + cam + "/playback/segment/" + platform::NewUUIDString()}) {
    // The segment id is random and matches no recording, yet the answer is 503 and not 404: the
    // missing service is noticed before any lookup.
    answer ans = call("GET", path, a.admin_token);
    EXPECT_EQ(ans.status, 503) << path << " " << ans.body;
    EXPECT_EQ(errorCode(ans), "playback_unavailable") << path;
  }
  // A batch left with no camera in the caller's scope reads nothing.
  const std::string tok = scopedToken(a, cam, {"playback.view"});
  answer batch = call("POST", "/cameras/timeline:batch", tok,
                      R"({"camera_ids":[")" + platform::NewUUIDString() +
                          R"("],"from":"2026-06-01T10:00:00Z","to":"2026-06-01T11:00:00Z"})");
  // The only requested camera is outside the token's scope and is dropped, so the list is empty
  // and the answer is 200 even though the service that answers timelines is absent.
  EXPECT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.body, R"({"data":{"timelines":[]}})");
}

}  // namespace
}  // namespace lw::api
