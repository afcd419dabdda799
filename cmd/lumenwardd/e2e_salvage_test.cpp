// The whole daemon killed in the middle of recording and started again: what
// the crash left on the pool and in the recording index is brought back into
// agreement before recording resumes.
//
// Like the other end-to-end tests, the camera runs in a network namespace of
// its own (the daemon refuses loopback cameras), so this test needs root.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
namespace fs = std::filesystem;
using platform::Context;
using platform::Json;
namespace tc = platform::http::testclient;

// The names in dir ending in suffix, sorted.
std::vector<std::string> NamesEndingIn(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(suffix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a fragmented MP4 file already holds a movie fragment (so it carries
// frames, not only its header).
bool HoldsFragment(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  return testing::ReadFile(file).find("moof") != std::string::npos;
}

// The processes other than this one whose command line mentions `text`.
std::vector<int> ProcessesMentioning(const std::string& text) {
  return testing::ProcessesWhere(
      [&](std::string_view cmdline) { return cmdline.find(text) != std::string_view::npos; });
}

int64_t MTimeMillis(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Where a segment of the camera starting at `ms` with sequence number 1 lives
// under the pool: tenant, camera and UTC date directories, then the name.
fs::path SegmentFile(const std::string& pool, const std::string& tenant, const std::string& camera, int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  tm utc{};
  ::gmtime_r(&secs, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  return fs::path(pool) / tenant / camera / date / (camera + "_" + std::to_string(ms) + "_0000000001.mp4");
}

// The first video stream's codec and the number of frames that decode.
std::pair<std::string, int> Decode(const fs::path& file) {
  platform::Command cmd;
  cmd.program = "ffprobe";
  cmd.args = {
      "-v",  "error",   "-select_streams", "v:0", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
      "-of", "csv=p=0", file.string()};
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
  auto out = platform::RunCapture(ctx, std::move(cmd));
  cancel();
  size_t comma = out.output.find(',');
  if (out.error || comma == std::string::npos) return {"", 0};
  return {out.output.substr(0, comma), std::atoi(out.output.c_str() + comma + 1)};
}

// The RTSP connections the camera holds open.
int CameraConnections(const testing::NetNamespace& ns, const testing::NamespacedCamera& cam) {
  platform::Command cmd;
  cmd.program = "ss";
  cmd.args = {"-Htn", "state", "established", "( sport = :" + std::to_string(cam.Port()) + " )"};
  auto out = platform::RunCapture(Context::Background(), ns.Wrap(std::move(cmd)));
  int n = 0;
  for (char c : out.output) n += c == '\n';
  return n;
}

struct IndexRow {
  std::string id;
  std::string pool_id;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
  int64_t size = 0;
  std::string codec;
  std::string mode;
};

// The index row of the camera with this exact path, if any.
std::optional<IndexRow> RowAt(platform::db::Pool& db, const std::string& camera, const std::string& path) {
  auto row = db.QueryOne(Context::Background(),
                         "SELECT id::text, pool_id::text, (extract(epoch FROM start_ts) * 1000)::bigint, "
                         "duration_ms::bigint, size_bytes, codec, mode FROM recordings "
                         "WHERE camera_id = $1::uuid AND path = $2",
                         camera, path);
  if (!row) return std::nullopt;
  IndexRow r;
  if (row->Scan(r.id, r.pool_id, r.start_ms, r.duration_ms, r.size, r.codec, r.mode)) return std::nullopt;
  return r;
}

// SIGKILL while a segment is half written, then a restart on the same
// database and pool: the half-written ".part" becomes a segment with its row,
// a ".part" that is no media file goes to quarantine, a segment file without
// a row gets one, and a row whose file is gone from the (present) pool is
// deleted. The killed daemon's ffmpeg dies with it, so nothing writes the
// ".part" while it is salvaged and the camera is recorded once afterwards.
TEST(DaemonCrash, RestartAfterKillSalvagesAndReconciles) {
  auto db = testing::NewMigratedDatabase();
  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  auto cam = testing::StartRTSPCameraIn(**ns);
  ASSERT_TRUE(cam.has_value()) << cam.error().message();

  testing::TempDir data;
  const std::string root = (data.path() / "recordings").string();
  const std::string pool_path = root + "/local";
  const fs::path quarantine = fs::path(root) / "quarantine";
  // Segments long enough that a kill lands inside the one being written;
  // tiny watermarks, since the temporary file system need not be large.
  const std::string yaml = "live:\n  enabled: false\nrecording:\n  root: " + root +
                           "\n  segment_seconds: 6\n  health_interval: 1s\n  pools:\n    - name: local\n"
                           "      base_path: " + pool_path +
                           "\n      low_watermark_bytes: 1\n      high_watermark_bytes: 2\n";
  Install install(db->name(), yaml);

  auto first = std::make_unique<Daemon>(install.config());
  ASSERT_FALSE(first->WaitFor("listening").is_null()) << "the daemon did not start";
  first->DrainInBackground();
  Client admin = Client::SignIn(install.addr(), "admin@example.com", "correct horse");
  const std::string camera = admin.CreateCameraInFirstSite("Loading bay", (*cam)->URL("/h264"));
  ASSERT_FALSE(camera.empty());
  auto tenant_row =
      db->pool().QueryOne(Context::Background(), "SELECT tenant_id::text FROM cameras WHERE id = $1::uuid", camera);
  ASSERT_TRUE(tenant_row.has_value()) << tenant_row.error().message();
  const std::string tenant = tenant_row->Get<std::string>(0).value();
  tc::Answer started = admin.Do("POST", "/cameras/" + camera + "/recording:start");
  ASSERT_EQ(started.status, 204) << started.body;

  const fs::path inflight = fs::path(pool_path) / tenant / camera / "_inflight";
  auto count_rows = [&] {
    auto row = db->pool().QueryOne(Context::Background(), "SELECT count(*) FROM recordings WHERE camera_id = $1::uuid",
                                   camera);
    return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  };

  // One segment finished and indexed.
  ASSERT_TRUE(Eventually(90s, [&] { return count_rows() >= 1; })) << "no segment was indexed";
  auto finished = db->pool().QueryOne(Context::Background(),
                                      "SELECT path, pool_id::text, (extract(epoch FROM start_ts) * 1000)::bigint "
                                      "FROM recordings WHERE camera_id = $1::uuid ORDER BY start_ts LIMIT 1",
                                      camera);
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  const std::string finished_path = finished->Get<std::string>(0).value();
  const std::string pool_id = finished->Get<std::string>(1).value();
  const int64_t finished_ms = finished->Get<int64_t>(2).value();

  // Then a segment that ffmpeg began after that one and has written frames
  // into: the kill lands early in it, seconds before it would be finished.
  const std::vector<std::string> before = NamesEndingIn(inflight, ".mp4.part");
  std::string writing;
  ASSERT_TRUE(Eventually(30s, [&] {
    for (const auto& name : NamesEndingIn(inflight, ".mp4.part"))
      if (std::find(before.begin(), before.end(), name) == before.end()) writing = name;
    return !writing.empty();
  })) << "ffmpeg began no new segment";
  ASSERT_TRUE(Eventually(10s, [&] { return HoldsFragment(inflight / writing); })) << "no frames in " << writing;

  // What the crash leaves beside it: a ".part" that is no media file, a
  // finished segment without its row (a copy of the finished one under the
  // name of an hour earlier) and a row whose file is gone.
  const std::string garbage_name = camera + "_0000009999.mp4.part";
  testing::WriteFile(inflight / garbage_name, "this is not a video\n");
  const int64_t orphan_ms = finished_ms - 3'600'000;
  const fs::path orphan = SegmentFile(pool_path, tenant, camera, orphan_ms);
  fs::create_directories(orphan.parent_path());
  fs::copy_file(finished_path, orphan);
  const int64_t dead_ms = finished_ms - 1'800'000;
  const fs::path dead = SegmentFile(pool_path, tenant, camera, dead_ms);
  auto inserted = db->pool().Exec(Context::Background(),
                                  "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, "
                                  "duration_ms, size_bytes, codec, mode) VALUES ($1::uuid, $2::uuid, $3::uuid, $4, "
                                  "to_timestamp($5::bigint / 1000.0), to_timestamp($5::bigint / 1000.0 + 6), 6000, "
                                  "1000, 'h264', 'continuous')",
                                  tenant, camera, pool_id, dead.string(), dead_ms);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();

  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), -1);
  first.reset();

  // Nothing the killed daemon started goes on writing into its in-flight
  // directory: no ffmpeg of it survives, and the ".part" stays as it was.
  EXPECT_TRUE(Eventually(5s, [&] { return ProcessesMentioning(inflight.string()).empty(); }))
      << "the killed daemon's ffmpeg still runs";
  EXPECT_TRUE(Eventually(5s, [&] { return CameraConnections(**ns, **cam) == 0; }))
      << "the camera is still pulled after the daemon died";
  const std::vector<std::string> leftovers = NamesEndingIn(inflight, ".mp4.part");
  ASSERT_TRUE(std::find(leftovers.begin(), leftovers.end(), writing) != leftovers.end())
      << writing << " was finished before the kill";
  std::map<std::string, int64_t> part_mtimes;
  for (const auto& name : leftovers)
    if (name != garbage_name) part_mtimes[name] = MTimeMillis(inflight / name);
  const int64_t part_size = static_cast<int64_t>(fs::file_size(inflight / writing));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(inflight / writing)), part_size) << "the .part still grows";
  EXPECT_EQ(MTimeMillis(inflight / writing), part_mtimes[writing]);

  // The restart: the boot scan runs before the camera records again.
  auto second = std::make_unique<Daemon>(install.config());
  ASSERT_FALSE(second->WaitFor("listening").is_null()) << "the daemon did not start again";
  second->DrainInBackground();
  const std::string quarantined = tenant + "_" + camera + "__inflight_" + garbage_name;
  ASSERT_TRUE(Eventually(60s, [&] {
    for (const auto& [name, ms] : part_mtimes) {
      std::error_code ec;
      if (fs::exists(inflight / name, ec)) return false;
    }
    return fs::exists(quarantine / quarantined);
  })) << "the boot scan did not deal with the .part files";

  // The garbage is in quarantine as it was, and nowhere else.
  EXPECT_EQ(testing::ReadFile(quarantine / quarantined), "this is not a video\n");
  EXPECT_FALSE(fs::exists(inflight / garbage_name));

  // The segment being written is a segment now: named after the .part's last
  // write, with sequence number 1, decodable, and indexed with that start.
  const fs::path salvaged = SegmentFile(pool_path, tenant, camera, part_mtimes[writing]);
  ASSERT_TRUE(fs::exists(salvaged)) << salvaged;
  auto [codec, frames] = Decode(salvaged);
  EXPECT_EQ(codec, "h264");
  EXPECT_GT(frames, 0);
  std::optional<IndexRow> salvaged_row;
  ASSERT_TRUE(
      Eventually(10s, [&] { return (salvaged_row = RowAt(db->pool(), camera, salvaged.string())).has_value(); }))
      << "no row for " << salvaged;
  EXPECT_EQ(salvaged_row->pool_id, pool_id);
  EXPECT_EQ(salvaged_row->start_ms, part_mtimes[writing]);
  EXPECT_GT(salvaged_row->duration_ms, 0);
  EXPECT_EQ(salvaged_row->size, static_cast<int64_t>(fs::file_size(salvaged)));
  EXPECT_EQ(salvaged_row->codec, "h264");
  EXPECT_EQ(salvaged_row->mode, "continuous");

  // The file without a row has one, with the start of its name.
  std::optional<IndexRow> orphan_row = RowAt(db->pool(), camera, orphan.string());
  ASSERT_TRUE(orphan_row.has_value()) << "no row for " << orphan;
  EXPECT_EQ(orphan_row->pool_id, pool_id);
  EXPECT_EQ(orphan_row->start_ms, orphan_ms);
  EXPECT_GT(orphan_row->duration_ms, 0);
  EXPECT_EQ(orphan_row->size, static_cast<int64_t>(fs::file_size(orphan)));
  EXPECT_EQ(orphan_row->codec, "h264");
  EXPECT_EQ(orphan_row->mode, "continuous");

  // The row without a file is gone; the rows of files that are there stay.
  EXPECT_FALSE(RowAt(db->pool(), camera, dead.string()).has_value());
  EXPECT_TRUE(RowAt(db->pool(), camera, finished_path).has_value());

  // Through the API: the salvaged and re-indexed segments are listed and the
  // salvaged one plays back byte for byte.
  Client again = Client::SignIn(install.addr(), "admin@example.com", "correct horse");
  const std::string window =
      "from=" + platform::FormatRFC3339(platform::Now() - 2h) + "&to=" + platform::FormatRFC3339(platform::Now() + 1h);
  Json listed = again.Data(200, "GET", "/recordings?camera_id=" + camera + "&limit=500&" + window);
  std::set<std::string> ids;
  for (const Json& r : listed["recordings"]) ids.insert(r.value("id", ""));
  EXPECT_TRUE(ids.contains(salvaged_row->id));
  EXPECT_TRUE(ids.contains(orphan_row->id));
  tc::Answer played = again.Do("GET", "/cameras/" + camera + "/playback/segment/" + salvaged_row->id);
  EXPECT_EQ(played.status, 200);
  EXPECT_TRUE(played.body == testing::ReadFile(salvaged)) << "the salvaged segment plays back other bytes";

  // Recording resumed: the camera is recorded by exactly one ffmpeg.
  EXPECT_TRUE(Eventually(30s, [&] { return CameraConnections(**ns, **cam) == 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CameraConnections(**ns, **cam), 1);
  EXPECT_EQ(ProcessesMentioning(inflight.string()).size(), 1u);

  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
}

}  // namespace
}  // namespace lw::daemon
