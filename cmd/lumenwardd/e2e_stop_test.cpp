// The daemon stopping recordings through the API and at shutdown: a deleted
// camera lets go of its stream at once, and a clean stop keeps the footage
// up to the stop (the segment in flight is closed and indexed).
//
// Like the other end-to-end tests, the camera runs in a network namespace of
// its own (the daemon refuses loopback cameras), so these tests need root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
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

// The ffmpeg processes whose command line mentions `text`.
int FFmpegsMentioning(const std::string& text) {
  return static_cast<int>(testing::ProcessesWhere([&](std::string_view cmdline) {
                            return cmdline.starts_with("ffmpeg") && cmdline.find(text) != std::string_view::npos;
                          }).size());
}

// The files under dir (recursively) whose names end in suffix.
std::vector<std::string> FilesEndingIn(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path().string());
  return out;
}

// A daemon of its own per test (one test ends it), recording into a small
// pool, with a camera in a network namespace.
class DaemonStops : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::NewMigratedDatabase();
    auto ns = testing::NetNamespace::Create();
    ASSERT_TRUE(ns.has_value()) << ns.error().message();
    ns_ = std::move(*ns);
    auto cam = testing::StartRTSPCameraIn(*ns_, {.keyint = 5});
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    cam_ = std::move(*cam);
    pool_path_ = (data_.path() / "recordings" / "local").string();
    std::string yaml = "live:\n  cache_dir: " + (data_.path() / "live").string() +
                       "\n  start_timeout: 20s\n"
                       "recording:\n  root: " +
                       (data_.path() / "recordings").string() +
                       "\n  segment_seconds: 2\n  pools:\n"
                       "    - name: local\n      base_path: " +
                       pool_path_ + "\n      low_watermark_bytes: 1\n      high_watermark_bytes: 2\n";
    install_ = std::make_unique<Install>(db_->name(), yaml);
    daemon_ = std::make_unique<Daemon>(install_->config());
    ASSERT_FALSE(daemon_->WaitFor("listening").is_null()) << "the daemon did not start";
    daemon_->DrainInBackground();
    admin_ = Client::SignIn(install_->addr(), "admin@example.com", "correct horse");
    Json sites = admin_->Data(200, "GET", "/sites");
    ASSERT_TRUE(sites.is_array() && !sites.empty());
    site_id_ = sites[0]["id"];
    auto row = db_->pool().QueryOne(Context::Background(), "SELECT tenant_id::text FROM sites WHERE id = $1::uuid",
                                    site_id_);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    tenant_id_ = row->Get<std::string>(0).value_or("");
  }

  // A recording camera: created, armed, and with `segments` rows indexed.
  std::string RecordingCamera(const std::string& name, size_t segments) {
    Json req;
    req["site_id"] = site_id_;
    req["name"] = name;
    req["rtsp_url"] = cam_->URL("/h264");
    const std::string id = admin_->Data(201, "POST", "/cameras", platform::DumpJson(req)).value("id", "");
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(admin_->Do("POST", "/cameras/" + id + "/recording:start").status, 204);
    EXPECT_TRUE(Eventually(60s, [&] { return Rows(id) >= static_cast<int64_t>(segments); }))
        << "no recordings indexed for " << name;
    return id;
  }

  int64_t Rows(const std::string& camera) {
    auto row = db_->pool().QueryOne(Context::Background(),
                                    "SELECT count(*) FROM recordings WHERE camera_id = $1::uuid", camera);
    return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  }
  // The end of the camera's last indexed recording (Unix milliseconds).
  int64_t LastEndMS(const std::string& camera) {
    auto row = db_->pool().QueryOne(Context::Background(),
                                    "SELECT COALESCE(floor(extract(epoch FROM max(end_ts)) * 1000)::bigint, 0) "
                                    "FROM recordings WHERE camera_id = $1::uuid",
                                    camera);
    return row ? row->Get<int64_t>(0).value_or(0) : 0;
  }
  fs::path CameraDir(const std::string& camera) const { return fs::path(pool_path_) / tenant_id_ / camera; }

  // The RTSP connections the camera holds open.
  int CameraConnections() {
    platform::Command cmd;
    cmd.program = "ss";
    cmd.args = {"-Htn", "state", "established", "( sport = :" + std::to_string(cam_->Port()) + " )"};
    auto out = platform::RunCapture(Context::Background(), ns_->Wrap(std::move(cmd)));
    int n = 0;
    for (char c : out.output) n += c == '\n';
    return n;
  }

  // A stopped recorder closes its files in the background: done once no
  // ffmpeg runs for the camera, nothing is in flight and every segment file
  // has its row.
  bool Settled(const std::string& camera) {
    return FFmpegsMentioning(camera) == 0 && FilesEndingIn(CameraDir(camera), ".part").empty() &&
           static_cast<size_t>(Rows(camera)) == FilesEndingIn(CameraDir(camera), ".mp4").size();
  }

  // The index places each segment where its footage is: it ends within half
  // a second of the time ffmpeg closed its file.
  void ExpectIndexTimesMeetTheFiles(const std::string& camera) {
    auto rows = db_->pool().Query(Context::Background(),
                                  "SELECT path, floor(extract(epoch FROM end_ts) * 1000)::bigint FROM recordings "
                                  "WHERE camera_id = $1::uuid",
                                  camera);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_FALSE(rows->empty());
    for (const auto& r : *rows) {
      std::string path;
      int64_t endMS = 0;
      ASSERT_FALSE(r.Scan(path, endMS));
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      const int64_t closedMS = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      EXPECT_NEAR(endMS, closedMS, 500) << path;
    }
  }

  // After a clean stop at stopMS: nothing of the camera is in flight, every
  // segment file has its row, and the rows reach the stop.
  void ExpectFootageUpTo(const std::string& camera, int64_t stopMS) {
    EXPECT_TRUE(FilesEndingIn(CameraDir(camera), ".part").empty())
        << ::testing::PrintToString(FilesEndingIn(CameraDir(camera), ".part"));
    EXPECT_EQ(static_cast<size_t>(Rows(camera)), FilesEndingIn(CameraDir(camera), ".mp4").size());
    EXPECT_GT(LastEndMS(camera), stopMS - 1500) << "footage before the stop is missing";
  }

  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<testing::NetNamespace> ns_;
  std::unique_ptr<testing::NamespacedCamera> cam_;
  testing::TempDir data_;
  std::string pool_path_;
  std::unique_ptr<Install> install_;
  std::unique_ptr<Daemon> daemon_;
  std::optional<Client> admin_;
  std::string site_id_, tenant_id_;
};

// Deleting a recording camera that is also watched live: its recorder
// closes its files and no ffmpeg runs for it, no further row is indexed and the camera's stream is let go.
TEST_F(DaemonStops, DeletedCameraStopsRecordingAndLiveView) {
  const std::string id = RecordingCamera("Gone", 1);
  const std::string other = RecordingCamera("Stays", 1);
  ASSERT_EQ(admin_->Do("GET", "/cameras/" + id + "/hls/main/index.m3u8").status, 200);
  EXPECT_EQ(FFmpegsMentioning(id), 2) << "a recorder and a live session";

  ASSERT_EQ(admin_->Do("DELETE", "/cameras/" + id).status, 204);
  EXPECT_TRUE(Eventually(20s, [&] { return Settled(id); }));
  const int64_t rows = Rows(id);
  // Two segment lengths and more: nothing new for the deleted camera, while
  // the other one goes on recording.
  const int64_t otherRows = Rows(other);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(Rows(id), rows);
  EXPECT_GT(Rows(other), otherRows);
  EXPECT_EQ(FFmpegsMentioning(id), 0);
  EXPECT_EQ(CameraConnections(), 1) << "only the other camera's recorder is left";
  EXPECT_EQ(admin_->Do("GET", "/cameras/" + id).status, 404);
}

// recording:stop, then the daemon's SIGTERM: each closes the segment in
// flight, so nothing is left for the next start to salvage and the index
// reaches the stop; the daemon ends with status 0.
TEST_F(DaemonStops, CleanStopsKeepTheSegmentInFlight) {
  const std::string stopped = RecordingCamera("Stopped", 2);
  const std::string running = RecordingCamera("Running", 2);
  std::this_thread::sleep_for(1200ms);  // part of the way into a segment

  const int64_t stopMS = platform::UnixMilli(platform::Now());
  ASSERT_EQ(admin_->Do("POST", "/cameras/" + stopped + "/recording:stop").status, 204);
  EXPECT_TRUE(Eventually(20s, [&] { return Settled(stopped); }));
  ExpectFootageUpTo(stopped, stopMS);
  ExpectIndexTimesMeetTheFiles(stopped);

  std::this_thread::sleep_for(1200ms);
  const int64_t termMS = platform::UnixMilli(platform::Now());
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0);
  EXPECT_EQ(FFmpegsMentioning(running), 0);
  ExpectFootageUpTo(running, termMS);
  ExpectIndexTimesMeetTheFiles(running);
  for (const Json& rec : daemon_->Records())
    EXPECT_EQ(rec.value("msg", "").find("did not finish its segment"), std::string::npos) << platform::DumpJson(rec);
}

}  // namespace
}  // namespace lw::daemon
