// The whole daemon against the RTSP test camera, end to end through the API.
//
// The daemon's outbound guard refuses loopback, so the cameras run in a
// network namespace of their own and listen on a private address reached
// over a veth pair (internal/testing/netns.h); the daemon runs in the root
// namespace under its default policy. These tests need root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/time.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Json;
namespace tc = platform::http::testclient;

// Sends raw bytes to host:port and reads until the peer closes, a time-out,
// or the first line ending; "" when the connection fails.
std::string Exchange(const std::string& host, int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    while (out.find("\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::vector<std::string> Namespaces() {
  platform::Command cmd;
  cmd.program = "ip";
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip"})
    if (::access(p, X_OK) == 0) cmd.program = p;
  cmd.args = {"netns", "list"};
  auto out = platform::RunCapture(Context::Background(), std::move(cmd));
  std::vector<std::string> names;
  std::istringstream in(out.output);
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// ---- The namespace helper itself ------------------------------------------------

TEST(NetNamespace, CameraAnswersOnItsOwnAddressOnlyAndEverythingGoesAway) {
  std::string name, host_link;
  {
    auto ns = testing::NetNamespace::Create();
    ASSERT_TRUE(ns.has_value()) << ns.error().message();
    auto other = testing::NetNamespace::Create();
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_NE((*ns)->PeerAddr(), (*other)->PeerAddr()) << "two namespaces of one process share a subnet";
    name = (*ns)->Name();
    host_link = (*ns)->HostLink();
    EXPECT_TRUE(Contains(Namespaces(), name));

    auto cam = testing::StartRTSPCameraIn(**ns);
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    EXPECT_EQ((*cam)->URL("/h264"), "rtsp://" + (*ns)->PeerAddr() + ":" + std::to_string((*cam)->Port()) + "/h264");

    const std::string options = "OPTIONS rtsp://x/h264 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(Exchange((*ns)->PeerAddr(), (*cam)->Port(), options).substr(0, 15), "RTSP/1.0 200 OK")
        << "the camera is not reachable from the root namespace over the veth pair";
    // The camera is not on the root namespace's loopback.
    EXPECT_EQ(Exchange("127.0.0.1", (*cam)->Port(), options), "");
  }
  EXPECT_FALSE(Contains(Namespaces(), name)) << "namespace left behind";
  EXPECT_TRUE(Eventually(10s, [&] { return testing::RunIP({"link", "show", host_link}).ok() == false; }))
      << "host link " << host_link << " left behind";
}

// A crashed test run leaves its namespace behind; the next one removes it,
// but never a namespace whose process still runs.
TEST(NetNamespace, RemovesLeftoversOfDeadProcessesOnly) {
  platform::Command t;
  t.program = "true";
  auto gone = platform::Process::Start(Context::Background(), std::move(t));
  ASSERT_TRUE(gone.has_value());
  const int dead_pid = gone->pid();
  ASSERT_FALSE(gone->Wait());
  const std::string stale = std::string(testing::NetNamespace::kPrefix) + "900-" + std::to_string(dead_pid);
  const std::string alive = std::string(testing::NetNamespace::kPrefix) + "901-" + std::to_string(::getpid());
  ASSERT_FALSE(testing::RunIP({"netns", "add", stale}));
  ASSERT_FALSE(testing::RunIP({"netns", "add", alive}));

  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  auto names = Namespaces();
  EXPECT_FALSE(Contains(names, stale));
  EXPECT_TRUE(Contains(names, alive));
  EXPECT_FALSE(testing::RunIP({"netns", "del", alive}));
}

// ---- The daemon -------------------------------------------------------------------

std::string ErrorCode(const tc::Answer& a) {
  auto j = platform::ParseJson(a.body);
  if (!j || !j->contains("error")) return "";
  return (*j)["error"].value("code", "");
}

// The names a live HLS playlist points at, in order.
std::vector<std::string> PlaylistEntries(const std::string& playlist) {
  std::vector<std::string> out;
  static const std::regex map_uri(R"re(#EXT-X-MAP:URI="([^"]+)")re");
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, map_uri)) out.push_back(m[1]);
    else if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// Decodes a media file with ffprobe: the first video stream's codec and the
// number of frames read ("" and 0 when it cannot be decoded).
std::pair<std::string, int> Probe(const std::filesystem::path& file) {
  platform::Command cmd;
  cmd.program = "ffprobe";
  cmd.args = {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
              "stream=codec_name,nb_read_frames", "-of", "csv=p=0", file.string()};
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
  auto out = platform::RunCapture(ctx, std::move(cmd));
  cancel();
  std::string text = out.output;
  size_t comma = text.find(',');
  if (out.error || comma == std::string::npos) return {"", 0};
  int frames = std::atoi(text.c_str() + comma + 1);
  return {text.substr(0, comma), frames};
}

// The recording window around now, as RFC 3339 query values.
std::string Window(std::chrono::minutes before = 30min, std::chrono::minutes after = 30min) {
  platform::Time now = platform::Now();
  return "from=" + platform::FormatRFC3339(now - before) + "&to=" + platform::FormatRFC3339(now + after);
}

// One daemon for the whole suite: a fresh database, a namespace for the
// cameras, a recording root with one small pool, live HLS caching in a
// temporary directory, and the administrator signed in.
class DaemonE2E : public ::testing::Test {
 protected:
  struct Shared {
    std::unique_ptr<testing::TestDatabase> db;
    std::unique_ptr<testing::NetNamespace> ns;
    testing::TempDir data;
    std::unique_ptr<Install> install;
    std::unique_ptr<Daemon> daemon;
    std::optional<Client> admin;
    std::string site_id;
    std::string tenant_id;
    std::string pool_path;
  };

  static void SetUpTestSuite() {
    auto s = std::make_unique<Shared>();
    s->db = testing::NewMigratedDatabase();
    auto ns = testing::NetNamespace::Create();
    if (!ns) {
      setup_error_ = ns.error().message();
      return;
    }
    s->ns = std::move(*ns);
    s->pool_path = (s->data.path() / "recordings" / "local").string();
    // Tiny watermarks: the temporary file system need not have gigabytes free.
    // A start time-out with room for a loaded machine.
    std::string yaml = "live:\n  cache_dir: " + (s->data.path() / "live").string() +
                       "\n  start_timeout: 20s\n"
                       "recording:\n  root: " +
                       (s->data.path() / "recordings").string() +
                       "\n  segment_seconds: 2\n  health_interval: 1s\n  pools:\n"
                       "    - name: local\n      base_path: " +
                       s->pool_path + "\n      low_watermark_bytes: 1\n      high_watermark_bytes: 2\n";
    s->install = std::make_unique<Install>(s->db->name(), yaml);
    s->daemon = std::make_unique<Daemon>(s->install->config());
    if (s->daemon->WaitFor("listening").is_null()) {
      setup_error_ = "the daemon did not start (see its records above)";
      return;
    }
    s->daemon->DrainInBackground();
    s->admin = Client::SignIn(s->install->addr(), "admin@example.com", "correct horse");
    Json sites = s->admin->Data(200, "GET", "/sites");
    if (!sites.is_array() || sites.empty()) {
      setup_error_ = "no site to put cameras in";
      return;
    }
    s->site_id = sites[0]["id"];
    auto row = s->db->pool().QueryOne(Context::Background(), "SELECT tenant_id::text FROM sites WHERE id = $1::uuid",
                                      s->site_id);
    if (row) s->tenant_id = row->Get<std::string>(0).value_or("");
    shared_ = std::move(s);
  }
  static void TearDownTestSuite() {
    if (shared_ && shared_->daemon) {
      // Live sessions may still run: the daemon still ends in order.
      shared_->daemon->Signal(SIGTERM);
      EXPECT_EQ(shared_->daemon->Wait(), 0);
    }
    shared_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    ASSERT_TRUE(shared_ != nullptr);
  }

  static Shared& S() { return *shared_; }
  static const Client& Admin() { return *shared_->admin; }
  static platform::db::Pool& DB() { return shared_->db->pool(); }

  // A camera of the test site created through the API; its record.
  static Json CreateCamera(const std::string& name, const std::string& rtsp_url) {
    Json req;
    req["site_id"] = S().site_id;
    req["name"] = name;
    req["rtsp_url"] = rtsp_url;
    return Admin().Data(201, "POST", "/cameras", platform::DumpJson(req));
  }

  static std::unique_ptr<testing::NamespacedCamera> StartCamera(const testing::RTSPCameraOptions& opts = {}) {
    auto cam = testing::StartRTSPCameraIn(*S().ns, opts);
    EXPECT_TRUE(cam.has_value()) << cam.error().message();
    return cam ? std::move(*cam) : nullptr;
  }

  // The number of RTSP connections the camera holds open.
  static int CameraConnections(const testing::NamespacedCamera& cam) {
    platform::Command cmd;
    cmd.program = "ss";
    cmd.args = {"-Htn", "state", "established", "( sport = :" + std::to_string(cam.Port()) + " )"};
    auto out = platform::RunCapture(Context::Background(), S().ns->Wrap(std::move(cmd)));
    EXPECT_FALSE(out.error) << out.errors;
    int n = 0;
    for (char c : out.output) n += c == '\n';
    return n;
  }

  static int64_t Count(const std::string& sql, const std::string& arg) {
    auto row = DB().QueryOne(Context::Background(), sql, arg);
    EXPECT_TRUE(row.has_value()) << row.error().message();
    return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  }

  static inline std::unique_ptr<Shared> shared_;
  static inline std::string setup_error_;
};

// The login given inside the stream URL is lifted out and kept only sealed.
TEST_F(DaemonE2E, CameraLoginFromTheURLIsSealed) {
  auto cam = StartCamera({.user = "viewer", .password = "s3cret-pw"});
  ASSERT_TRUE(cam);
  const std::string host = S().ns->PeerAddr() + ":" + std::to_string(cam->Port());
  Json made = CreateCamera("Gate", "rtsp://viewer:s3cret-pw@" + host + "/secure");
  const std::string id = made.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(made["rtsp_url"], "rtsp://" + host + "/secure");
  EXPECT_EQ(Admin().Data(200, "GET", "/cameras/" + id)["rtsp_url"], "rtsp://" + host + "/secure");
  EXPECT_EQ(Count("SELECT count(*) FROM camera_credentials WHERE camera_id = $1::uuid", id), 1);
  // Neither the camera's rows nor its audit records hold the login in the clear.
  EXPECT_EQ(Count("SELECT count(*) FROM cameras c JOIN camera_credentials k ON k.camera_id = c.id "
                  "WHERE c.id = $1::uuid AND (c.rtsp_url LIKE '%s3cret%' OR position('s3cret'::bytea in "
                  "k.secret_enc) > 0 OR position('viewer'::bytea in k.secret_enc) > 0)",
                  id),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE target_id = $1::uuid AND metadata::text LIKE '%s3cret%'", id),
            0);
}

// A camera watched live: the first playlist answers within the start time-out
// from a stream behind the camera's digest login, its segments decode as
// H.264, a second viewer (a user whose role is scoped to the camera) shares
// the one session, and a camera outside the viewer's scope is refused on
// every live route.
TEST_F(DaemonE2E, LiveViewSharedAndScoped) {
  auto cam = StartCamera({.user = "viewer", .password = "s3cret-pw"});
  ASSERT_TRUE(cam);
  const std::string host = S().ns->PeerAddr() + ":" + std::to_string(cam->Port());
  const std::string lobby = CreateCamera("Lobby", "rtsp://viewer:s3cret-pw@" + host + "/secure").value("id", "");
  const std::string yard = CreateCamera("Yard", "rtsp://" + host + "/h264").value("id", "");
  ASSERT_FALSE(lobby.empty());
  ASSERT_FALSE(yard.empty());

  // A guard who may watch the lobby only.
  Json role;
  role["name"] = "lobby-watch";
  role["permissions"] = {"camera.view", "liveview.view", "camera.snapshot"};
  role["cameras"] = {lobby};
  const std::string role_id = Admin().Data(201, "POST", "/roles", platform::DumpJson(role)).value("id", "");
  Json user;
  user["email"] = "guard@example.com";
  user["display_name"] = "Guard";
  user["password"] = "guard password";
  user["role_ids"] = {role_id};
  Admin().Data(201, "POST", "/users", platform::DumpJson(user));
  Client guard = Client::SignIn(S().install->addr(), "guard@example.com", "guard password");

  // First viewer: the playlist arrives within the start time-out.
  const std::string playlist_path = "/cameras/" + lobby + "/hls/main/index.m3u8";
  auto start = std::chrono::steady_clock::now();
  tc::Answer first = Admin().Do("GET", playlist_path);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_EQ(first.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(first.Get("Cache-Control"), "no-store");
  EXPECT_NE(first.body.find("#EXTM3U"), std::string::npos) << first.body;

  // The second viewer shares the session: no second start, one RTSP client.
  tc::Answer second = guard.Do("GET", playlist_path);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'live.session.start' AND target_id = $1::uuid",
                  lobby),
            1);
  EXPECT_EQ(CameraConnections(*cam), 1);

  // The playlist's newest segment, with the initialisation file before it,
  // decodes as H.264. Segments are fetched through the viewer's own routes.
  std::vector<std::string> entries;
  ASSERT_TRUE(Eventually(30s, [&] {
    entries = PlaylistEntries(guard.Do("GET", playlist_path).body);
    return entries.size() >= 2;
  })) << "the playlist never named an init file and a segment";
  EXPECT_EQ(entries.front(), "init.mp4");
  tc::Answer init = guard.Do("GET", "/cameras/" + lobby + "/hls/main/init.mp4");
  tc::Answer seg = guard.Do("GET", "/cameras/" + lobby + "/hls/main/" + entries.back());
  ASSERT_EQ(init.status, 200) << init.body;
  ASSERT_EQ(seg.status, 200) << seg.body;
  EXPECT_EQ(init.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(seg.Get("Content-Type"), "video/iso.segment");
  testing::TempDir tmp;
  testing::WriteFile(tmp / "live.mp4", init.body + seg.body);
  auto [codec, frames] = Probe(tmp / "live.mp4");
  EXPECT_EQ(codec, "h264");
  EXPECT_GT(frames, 0);

  // The yard is outside the guard's scope on every route, and no session or
  // capture was started for it.
  for (const std::string& path : {"/cameras/" + yard + "/hls/main/index.m3u8", "/cameras/" + yard + "/hls/main/init.mp4",
                                  "/cameras/" + yard + "/snapshot", "/cameras/" + yard}) {
    tc::Answer a = guard.Do("GET", path);
    EXPECT_EQ(a.status, 403) << path << ": " << a.body;
    EXPECT_EQ(ErrorCode(a), "forbidden") << path;
  }
  EXPECT_EQ(CameraConnections(*cam), 1);

  // The login never appears in what the daemon logs.
  for (const Json& rec : S().daemon->Records()) EXPECT_EQ(platform::DumpJson(rec).find("s3cret"), std::string::npos);
}

// A snapshot through the camera's login answers a JPEG still of the stream.
TEST_F(DaemonE2E, SnapshotIsAJPEG) {
  auto cam = StartCamera({.user = "viewer", .password = "snap-pw"});
  ASSERT_TRUE(cam);
  const std::string host = S().ns->PeerAddr() + ":" + std::to_string(cam->Port());
  const std::string id = CreateCamera("Porch", "rtsp://viewer:snap-pw@" + host + "/secure").value("id", "");
  ASSERT_FALSE(id.empty());

  tc::Answer snap = Admin().Do("GET", "/cameras/" + id + "/snapshot");
  ASSERT_EQ(snap.status, 200) << snap.body;
  EXPECT_EQ(snap.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(snap.Get("Cache-Control"), "no-store");
  ASSERT_GE(snap.body.size(), 3u);
  EXPECT_EQ(snap.body.substr(0, 3), "\xFF\xD8\xFF");
  testing::TempDir tmp;
  testing::WriteFile(tmp / "still.jpg", snap.body);
  auto [codec, frames] = Probe(tmp / "still.jpg");
  EXPECT_EQ(codec, "mjpeg");
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'camera.snapshot' AND target_id = $1::uuid", id), 1);
}

// The daemon's own policy refuses a camera on the host's loopback, which is
// why the cameras above live in a namespace. The refusal names the address
// and the rule, for live view and recording alike.
TEST_F(DaemonE2E, LoopbackCameraIsRefused) {
  auto cam = testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  const std::string id = CreateCamera("Loop", (*cam)->URL("/h264")).value("id", "");
  const platform::Json why = {{"address", "127.0.0.1"}, {"rule", "loopback"}};
  tc::Answer a = Admin().Do("GET", "/cameras/" + id + "/hls/main/index.m3u8");
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(ErrorCode(a), "rtsp_url_blocked");
  EXPECT_EQ(platform::ParseJson(a.body).value_or(platform::Json())["error"]["details"], why) << a.body;
  tc::Answer rec = Admin().Do("POST", "/cameras/" + id + "/recording:start");
  EXPECT_EQ(rec.status, 422) << rec.body;
  EXPECT_EQ(ErrorCode(rec), "rtsp_url_blocked");
  EXPECT_EQ(platform::ParseJson(rec.body).value_or(platform::Json())["error"]["details"], why) << rec.body;
}

// Recording started through the API writes segment files into the pool with
// their index rows; the recordings are listed, drawn on the timeline, played
// through a VOD playlist and served with byte ranges.
TEST_F(DaemonE2E, RecordingAndPlayback) {
  auto cam = StartCamera({.user = "recorder", .password = "rec-pw"});
  ASSERT_TRUE(cam);
  const std::string host = S().ns->PeerAddr() + ":" + std::to_string(cam->Port());
  const std::string id = CreateCamera("Dock", "rtsp://recorder:rec-pw@" + host + "/secure").value("id", "");
  ASSERT_FALSE(id.empty());

  tc::Answer started = Admin().Do("POST", "/cameras/" + id + "/recording:start");
  ASSERT_EQ(started.status, 204) << started.body;

  // Two finished segments, each indexed once, as files under the pool.
  ASSERT_TRUE(Eventually(90s, [&] {
    return Count("SELECT count(*) FROM recordings WHERE camera_id = $1::uuid", id) >= 2;
  })) << "no recordings indexed";
  auto rows = DB().Query(Context::Background(),
                         "SELECT id::text, path, size_bytes, codec, pool_id::text, "
                         "(extract(epoch from start_ts) * 1000)::bigint FROM recordings "
                         "WHERE camera_id = $1::uuid ORDER BY start_ts",
                         id);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  const std::string dir = S().pool_path + "/" + S().tenant_id + "/" + id + "/";
  const std::regex name(id + R"(_(\d+)_(\d{10})\.mp4)");
  std::vector<std::string> rec_ids;
  std::string first_path;
  int64_t first_size = 0;
  for (const auto& r : *rows) {
    const std::string path = r.Get<std::string>(1).value();
    const int64_t size = r.Get<int64_t>(2).value();
    SCOPED_TRACE(path);
    rec_ids.push_back(r.Get<std::string>(0).value());
    EXPECT_EQ(path.rfind(dir, 0), 0u) << "not under " << dir;
    std::smatch m;
    const std::string base = std::filesystem::path(path).filename().string();
    ASSERT_TRUE(std::regex_match(base, m, name));
    EXPECT_EQ(m[1], std::to_string(r.Get<int64_t>(5).value())) << "start in the name differs from the row's";
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), size);
    EXPECT_GT(size, 0);
    EXPECT_EQ(r.Get<std::string>(3).value(), "h264");
    if (first_path.empty()) {
      first_path = path;
      first_size = size;
    }
  }
  auto [codec, frames] = Probe(first_path);
  EXPECT_EQ(codec, "h264");
  EXPECT_GT(frames, 0);

  Json status = Admin().Data(200, "GET", "/cameras/" + id + "/recording");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["mode"], "always");
  EXPECT_GE(status["segment_count"].get<int>(), 2);

  const std::string window = Window();
  Json listed = Admin().Data(200, "GET", "/recordings?camera_id=" + id + "&" + window);
  std::set<std::string> listed_ids;
  for (const Json& r : listed["recordings"]) {
    listed_ids.insert(r["id"].get<std::string>());
    EXPECT_EQ(r["camera_id"], id);
    EXPECT_EQ(r["codec"], "h264");
    EXPECT_EQ(r["mode"], "continuous");
  }
  for (const auto& rid : rec_ids) EXPECT_TRUE(listed_ids.contains(rid)) << rid << " not listed";

  Json timeline = Admin().Data(200, "GET", "/cameras/" + id + "/timeline?" + window);
  ASSERT_FALSE(timeline["segments"].empty()) << timeline;
  EXPECT_EQ(timeline["segments"][0]["mode"], "continuous");
  EXPECT_GT(timeline["segments"][0]["size_bytes"].get<int64_t>(), 0);

  tc::Answer vod = Admin().Do("GET", "/cameras/" + id + "/playback/manifest?" + window);
  ASSERT_EQ(vod.status, 200) << vod.body;
  EXPECT_EQ(vod.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(vod.body.find("#EXT-X-ENDLIST"), std::string::npos) << vod.body;
  for (const auto& rid : rec_ids) EXPECT_NE(vod.body.find("segment/" + rid), std::string::npos) << rid;

  // The first recording, first in part and then whole.
  const std::string seg_path = "/cameras/" + id + "/playback/segment/" + rec_ids.front();
  const std::string on_disk = testing::ReadFile(first_path);
  tc::Answer part = Admin().Do("GET", seg_path, "", "Range: bytes=0-99\r\n");
  ASSERT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.Get("Content-Range"), "bytes 0-99/" + std::to_string(first_size));
  EXPECT_EQ(part.body, on_disk.substr(0, 100));
  EXPECT_EQ(part.Get("Cache-Control"), "private, max-age=60");
  tc::Answer whole = Admin().Do("GET", seg_path);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, on_disk);

  // Stopped: the recorder lets go of the camera.
  tc::Answer stopped = Admin().Do("POST", "/cameras/" + id + "/recording:stop");
  ASSERT_EQ(stopped.status, 204) << stopped.body;
  EXPECT_EQ(Admin().Data(200, "GET", "/cameras/" + id + "/recording")["active"], false);
  EXPECT_TRUE(Eventually(20s, [&] { return CameraConnections(*cam) == 0; })) << "the recorder still pulls the stream";
}

// A clip of what the daemon recorded, ordered, built and downloaded through
// the API; a legal hold over the same window holds every recorded copy.
TEST_F(DaemonE2E, ClipExportAndLegalHold) {
  auto cam = StartCamera();
  ASSERT_TRUE(cam);
  const std::string host = S().ns->PeerAddr() + ":" + std::to_string(cam->Port());
  const std::string id = CreateCamera("Loading bay", "rtsp://" + host + "/h264").value("id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Admin().Do("POST", "/cameras/" + id + "/recording:start").status, 204);
  ASSERT_TRUE(Eventually(90s, [&] {
    return Count("SELECT count(*) FROM recordings WHERE camera_id = $1::uuid", id) >= 2;
  })) << "no recordings indexed";
  ASSERT_EQ(Admin().Do("POST", "/cameras/" + id + "/recording:stop").status, 204);
  // The recorder closes and indexes its last segment in the background.
  ASSERT_TRUE(Eventually(20s, [&] {
    if (CameraConnections(*cam) != 0) return false;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(S().pool_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().string().find(id) != std::string::npos && it->path().string().ends_with(".part")) return false;
    return true;
  }));
  auto span = DB().QueryOne(Context::Background(),
                            "SELECT min(start_ts), max(end_ts), count(*) FROM recordings WHERE camera_id = $1::uuid",
                            id);
  ASSERT_TRUE(span.has_value()) << span.error().message();
  const platform::Time from = span->Get<platform::Time>(0).value(), to = span->Get<platform::Time>(1).value();
  const int64_t copies = span->Get<int64_t>(2).value();
  Json req;
  req["camera_id"] = id;
  req["from"] = platform::FormatRFC3339Nano(from);
  req["to"] = platform::FormatRFC3339Nano(to);
  Json order = Admin().Data(202, "POST", "/recordings/export", platform::DumpJson(req));
  const std::string job = order.value("id", "");
  ASSERT_FALSE(job.empty());
  Json st;
  ASSERT_TRUE(Eventually(60s, [&] {
    st = Admin().Data(200, "GET", "/exports/" + job);
    return st.value("state", "") == "completed" || st.value("state", "") == "failed";
  }));
  ASSERT_EQ(st["state"], "completed") << st;
  tc::Answer file = Admin().Do("GET", "/exports/" + job + "/download");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.Get("Cache-Control"), "private, no-store");
  const std::filesystem::path out = S().data.path() / "export.mp4";
  testing::WriteFile(out, file.body);
  auto [codec, frames] = Probe(out);
  EXPECT_EQ(codec, "h264");
  EXPECT_GT(frames, 0);

  Json window;
  window["from"] = platform::FormatRFC3339Nano(from);
  window["to"] = platform::FormatRFC3339Nano(to);
  Json held = Admin().Data(200, "POST", "/cameras/" + id + "/legal-hold", platform::DumpJson(window));
  EXPECT_EQ(held["affected"], copies);
  EXPECT_EQ(Count("SELECT count(*) FROM recordings WHERE locked AND camera_id = $1::uuid", id), copies);
}

}  // namespace
}  // namespace lw::daemon
