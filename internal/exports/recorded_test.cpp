// Clip export of segments that the recording manager recorded from the RTSP
// test camera (5-second segments with their index rows): an H.264 window is
// copied whole; a window whose camera switched from H.264 to H.265 comes out
// as one H.264 clip of every segment.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/exports/exports.h"
#include "internal/platform/process.h"
#include "internal/platform/uuid.h"
#include "internal/recording/manager.h"
#include "internal/recording/recording.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace lw::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs ffprobe to completion and strips the trailing newlines from its output, so a caller can
// compare the text directly or hand it to std::stod. A failed run is recorded with EXPECT, which
// does not end the test: the caller carries on with whatever was printed, and std::stod throws if
// that is empty.
std::string Probe(const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.program = "ffprobe";
  cmd.args = args;
  platform::RunOutput out = platform::RunCapture(Context::Background(), std::move(cmd));
  EXPECT_FALSE(out.error) << out.errors;
  while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
  return out.output;
}

class RecordedExportTest : public lw::testing::DatabaseTest {
 protected:
  int Rows(const std::string& cam, const std::string& codec) {
    return std::stoi(Scalar("SELECT count(*) FROM recordings WHERE camera_id = '" + cam + "' AND codec = '" + codec +
                            "'"));
  }
  // Polls at most 300 times with 100 ms between tries, so it gives up after about 30 s plus the
  // time of the queries. The test is >= because the recorder may add more than one row between two
  // polls.
  bool WaitRows(const std::string& cam, const std::string& codec, int n) {
    for (int i = 0; i < 300; ++i) {
      if (Rows(cam, codec) >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(RecordedExportTest, RecordedWindowsAreExportedCopiedOrTranscoded) {
  auto cam = lw::testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  lw::testing::TempDir dir;
  const std::string tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't') RETURNING id::text");
  const std::string site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'S') RETURNING id::text");
  const std::string camera = Scalar("INSERT INTO cameras (tenant_id, site_id, name, rtsp_url, recording_enabled) VALUES ('" +
                                    tenant + "', '" + site + "', 'c', '" + (*cam)->URL("/h264") +
                                    "', true) RETURNING id::text");
  const std::string poolID = platform::NewUUIDString();
  recording::Options ro;
  ro.Pool = SharedPool();
  ro.Policy = egress::Policy{true, 5s, 5s, 1 << 20};
  ro.Config.Root = dir.path().string();
  ro.Config.PoolName = "local";
  ro.Config.PoolID = poolID;
  // Two rows of one codec need about 10 s of footage at this length, which has to fit within the
  // 30 s or so that WaitRows allows.
  ro.Config.SegmentSeconds = 5;
  ro.Config.QuarantineDir = (dir / "quarantine").string();
  auto mgr = recording::NewManager(std::move(ro));
  // The lambda holds mgr by reference. Since run is declared after mgr, it is destroyed first,
  // while the manager still exists.
  lw::testing::RunInBackground run([&](const platform::Context& ctx) { (void)mgr->Run(ctx); });

  ASSERT_TRUE(WaitRows(camera, "h264", 2));
  // The restart below is given only the camera id, not a URL, so the row must point at the H.265
  // stream before it is called.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET rtsp_url = $2 WHERE id = $1", camera, (*cam)->URL("/h265")));
  ASSERT_FALSE(mgr->RestartRecording(Ctx(), camera));
  ASSERT_TRUE(WaitRows(camera, "hevc", 2)) << Scalar("SELECT string_agg(codec, ',') FROM recordings");
  // Recording ends before the window bounds are read. Otherwise a further segment could move
  // max(end_ts) after allTo was taken.
  ASSERT_FALSE(mgr->StopRecording(Ctx(), camera));
  // The recorder indexes its last segment in the background.
  std::dynamic_pointer_cast<recording::RecordingManager>(mgr)->WaitStopped(camera);

  Options o;
  o.pool = SharedPool();
  // This is the recorder's Root joined with its PoolName, so the two settings must change
  // together.
  o.roots = {(dir / "local").string()};
  o.export_dir = (dir / "exports").string();
  o.ttl = 1h;
  o.encoder_preset = "veryfast";
  o.encoder_tune = "zerolatency";
  o.encoder_profile = "baseline";
  fs::create_directories(o.export_dir);
  auto m = NewManager(o);
  auto job = [&](const std::string& from, const std::string& to) {
    return Scalar("INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts, to_ts) VALUES ('" + tenant +
                  "', '" + camera + "', gen_random_uuid(), '" + from + "', '" + to + "') RETURNING id::text");
  };
  // The H.264 segments, and everything.
  const std::string h264From = Scalar("SELECT min(start_ts)::text FROM recordings WHERE codec = 'h264'");
  // The bounds stay in PostgreSQL's own text form, so they go back into from_ts and to_ts with no
  // rounding on the way.
  const std::string h264To = Scalar("SELECT max(end_ts)::text FROM recordings WHERE codec = 'h264'");
  const std::string allTo = Scalar("SELECT max(end_ts)::text FROM recordings");
  const std::string copied = job(h264From, h264To);
  const std::string mixed = job(h264From, allTo);
  turns order;
  // Both jobs are queued before this loop, which works through them on the test's own thread. A
  // failed claim ends the test, while a successful claim that holds no job means the queue is
  // empty.
  for (;;) {
    auto c = claimNext(Ctx(), Pool(), order);
    ASSERT_TRUE(c);
    if (!*c) break;
    m->process(**c);
  }
  for (const std::string& id : {copied, mixed}) {
    // Checked before the path is used, so a failed export stops here and prints its stored error
    // instead of a confusing ffprobe failure.
    ASSERT_EQ(Scalar("SELECT state FROM exports WHERE id = '" + id + "'"), "completed")
        << Scalar("SELECT COALESCE(error, '') FROM exports WHERE id = '" + id + "'");
    const std::string path = Scalar("SELECT path FROM exports WHERE id = '" + id + "'");
    // The output options drop the section wrappers and the key, leaving the bare codec name. For
    // the mixed job, h264 here shows that the H.265 part was re-encoded.
    EXPECT_EQ(Probe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                     "default=noprint_wrappers=1:nokey=1", path}),
              "h264");
    // The clip holds the footage of the segments it covers: the sum of their
    // lengths. (A camera starved of CPU sends less than real time, so the
    // wall-clock span of the window may be longer than its footage.)
    const double footage = std::stod(
        Scalar("SELECT COALESCE(sum(extract(epoch FROM r.end_ts - r.start_ts)), 0) FROM recordings r, exports e"
               " WHERE e.id = '" + id + "' AND r.camera_id = e.camera_id"
               " AND r.start_ts >= e.covered_start_ts AND r.end_ts <= e.covered_end_ts"));
    const double dur = std::stod(Probe({"-v", "error", "-show_entries", "format=duration", "-of",
                                        "default=noprint_wrappers=1:nokey=1", path}));
    // With two 5 s segments the footage is 10 s and a clip of 8.5 to 11.5 s passes; losing a whole
    // segment would leave about 5 s and fail.
    EXPECT_NEAR(dur, footage, 1.5) << id;
  }
  // The duration check measures only against the range the export says it covered, so a clip that
  // stopped early could still pass it. This confirms that the range reaches the last recorded
  // segment. PostgreSQL compares the values as timestamps and returns "t" for true.
  EXPECT_EQ(Scalar("SELECT covered_end_ts = '" + allTo + "' FROM exports WHERE id = '" + mixed + "'"), "t");
}

}  // namespace
}  // namespace lw::exports
