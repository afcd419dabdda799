// Export jobs against a real database, real ffmpeg/ffprobe and libzip's
// reading side: clips (copied and transcoded), their failures, the concat
// list's quoting, the manager's wake-ups, restart recovery and expiry, and
// evidence bundles with their manifest.
#include "internal/exports/exports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/process.h"
#include "internal/platform/uuid.h"
#include "internal/testing/logcapture.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ParseRFC3339;

// Dereferences the parse result without a check, so the argument must be a valid RFC 3339 literal.
Time T(const char* s) { return *ParseRFC3339(s); }

// Takes the program from argv[0] and the rest as its arguments, so argv must not be empty. A
// failing command is recorded with EXPECT, which lets the caller go on with whatever output there
// was. Stderr is merged in so that the failure text carries the tool's own message; callers that
// parse the result therefore pass an error-only log level. Trailing line ends are cut so that a
// one-value answer compares equal to a plain string such as "h264".
std::string Run(std::vector<std::string> argv) {
  platform::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.stderr_to_stdout = true;
  platform::RunOutput out = platform::RunCapture(Context::Background(), std::move(cmd));
  EXPECT_FALSE(out.error) << argv[0] << ": " << out.error.message() << "\n" << out.output;
  while (!out.output.empty() && (out.output.back() == '\n' || out.output.back() == '\r')) out.output.pop_back();
  return out.output;
}

// A 5-second segment as the recorder writes it: fragmented MP4.
void MakeSegment(const fs::path& path, const std::string& encoder) {
  // Five seconds at 10 frames per second make 50 frames, and "-g 10" puts a keyframe at least once
  // a second. With frag_keyframe a new fragment begins at each keyframe, and empty_moov puts a
  // moov without samples at the front.
  Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc=size=160x120:rate=10", "-t", "5", "-c:v", encoder, "-g", "10", "-pix_fmt", "yuv420p", "-x265-params",
       "log-level=error", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-y",
       path.string()});
}

// The "default" writer without wrappers and keys prints the bare value, so the result for
// stream=codec_name is just "h264". The answer is for the first video stream.
std::string Probe(const std::string& path, const std::string& entry) {
  return Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entry, "-of",
              "default=noprint_wrappers=1:nokey=1", path});
}
// Reads the container's duration, not a stream's, which is what shows that a joined file spans all
// its segments. std::stod throws if ffprobe printed no number, so an unreadable file ends the
// test.
double Duration(const std::string& path) {
  return std::stod(Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                        "default=noprint_wrappers=1:nokey=1", path}));
}

// The two source files are encoded once for the suite, because encoding per test would be slow.
// Tests work on copies made by Seg, so one that deletes its segment leaves these untouched.
struct Segments {
  lw::testing::TempDir dir;
  fs::path h264, hevc;
};
// Valid from SetUpTestSuite to TearDownTestSuite. A pointer rather than a plain global ties the
// temporary directory's lifetime to the suite instead of to program start and exit.
Segments* segs = nullptr;

class ExportTest : public lw::testing::DatabaseTest {
 public:
  // The base class sets up first and tears down last, so the shared segments live entirely inside
  // the database's lifetime.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    segs = new Segments;
    segs->h264 = segs->dir / "h264.mp4";
    segs->hevc = segs->dir / "hevc.mp4";
    MakeSegment(segs->h264, "libx264");
    MakeSegment(segs->hevc, "libx265");
  }
  static void TearDownTestSuite() {
    delete segs;
    segs = nullptr;
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    // Each test gets a tenant of its own, with a random UUID in the slug so that inserts by
    // several tests in one database do not collide.
    tenant_ = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 'e-" + platform::NewUUIDString() +
                     "') RETURNING id::text");
    root_ = (tmp_ / "pool").string();
    exportDir_ = (tmp_ / "exports").string();
    fs::create_directories(root_);
    fs::create_directories(exportDir_);
    // No storage_pools or disks row is made for this id. Segments stored under it are still
    // exported, so a pool without such rows does not count as offline.
    pool_ = platform::NewUUIDString();
  }

  // A segment copy of `cam` starting at `start`, its file copied from a
  // made segment (or absent for an empty source).
  std::string Seg(const std::string& cam, const char* start, const fs::path& src, const std::string& codec,
                  std::string root = "", std::string poolID = "") {
    // Empty arguments stand for the test's own root and pool. A test that passes another root must
    // also list it in the options, or the export refuses the segment.
    if (root.empty()) root = root_;
    if (poolID.empty()) poolID = pool_;
    const Time s = T(start);
    // The file name is the start time's tick count, so segments of one camera under one root get
    // distinct files when their starts differ. The same start again would overwrite the file but
    // add a second row.
    const fs::path p = fs::path(root) / cam / (std::to_string(s.time_since_epoch().count()) + ".mp4");
    fs::create_directories(p.parent_path());
    if (!src.empty()) fs::copy_file(src, p, fs::copy_options::overwrite_existing);
    // The row is written independently of the file: codec is what the caller claims, and duration
    // and size are fixed. That lets a test label an H.264 file "mjpeg", or describe a file that
    // does not exist, to steer the exporter by its metadata.
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode) VALUES ($1, $2, $3, $4, $5, $6, 5000, 1, $7, 'continuous')",
                         tenant_, cam, poolID, p.string(), s, s + 5s, codec);
    EXPECT_TRUE(r) << r.error().message();
    return p.string();
  }

  // State is not set, so the job starts in the table's default state, from which claimNext picks
  // it up. The values are spliced into the SQL text, so they must not contain single quotes.
  std::string ClipJob(const std::string& cam, const char* from, const char* to) {
    return Scalar("INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts, to_ts) VALUES ('" + tenant_ +
                  "', '" + cam + "', gen_random_uuid(), '" + from + "', '" + to + "') RETURNING id::text");
  }

  // The from and to columns are filled with now() merely to have a value; the windows of a bundle
  // come from the JSON in items. That JSON sits inside a quoted SQL literal and so must not
  // contain a single quote.
  std::string BundleJob(const std::string& items) {
    return Scalar("INSERT INTO exports (tenant_id, requested_by, from_ts, to_ts, kind, items) VALUES ('" + tenant_ +
                  "', gen_random_uuid(), now(), now(), 'bundle', '" + items + "') RETURNING id::text");
  }

  // NULL reads as an empty string, so comparing with "" tells that a path or error is not set. The
  // column name goes into the SQL as it is.
  std::string Col(const std::string& id, const std::string& col) {
    return Scalar("SELECT COALESCE(" + col + "::text, '') FROM exports WHERE id = '" + id + "'");
  }

  // Tests depend on these values: the 72 h lifetime is checked against 71 h, and the encoder
  // settings are repeated where a test builds clips by hand to compare archives byte by byte.
  Options Opts() {
    Options o;
    o.pool = SharedPool();
    o.roots = {root_};
    o.export_dir = exportDir_;
    o.ttl = 72h;
    o.max_window = 1h;
    o.encoder_preset = "veryfast";
    o.encoder_tune = "zerolatency";
    o.encoder_profile = "baseline";
    return o;
  }

  // Opts() with ffmpeg replaced by `script`, a shell script of the test's.
  Options OptsWithFfmpeg(const std::string& script) {
    // The script needs the execute bit to be run as a program. Scripts that call plain "ffmpeg"
    // reach the real one through PATH, as the test's directory is not added to it, so a wrapper
    // does not call itself.
    lw::testing::WriteFile(tmp_ / "ffmpeg", script);
    fs::permissions(tmp_ / "ffmpeg", fs::perms::owner_all);
    Options o = Opts();
    o.ffmpeg_bin = (tmp_ / "ffmpeg").string();
    return o;
  }

  // Claims and processes every queued job on this thread.
  void Drain(Manager& m) {
    // Each job is processed to its end before the next claim, so on return the final states can be
    // read without waiting. An empty optional means nothing is left to claim. A failed claim ends
    // just this helper, not the calling test, because ASSERT returns from the function it stands
    // in.
    for (;;) {
      auto job = claimNext(Ctx(), Pool(), turns_);
      ASSERT_TRUE(job) << job.error().message();
      if (!*job) return;
      m.process(**job);
    }
  }

  lw::testing::TempDir tmp_;
  std::string tenant_, root_, exportDir_, pool_;
  // Kept for the whole test, so successive claims see the turns taken by earlier ones.
  turns turns_;  // whose turn it is, for the claims the tests make
};

// ---- Clips ---------------------------------------------------------------------------------

TEST_F(ExportTest, H264WindowIsCopiedAsWholeSegments) {
  // The window 10:00:02 to 10:00:07 touches the segments 10:00:00-05 and 10:00:05-10 but not the
  // one that starts at 10:00:10. Stream copy takes both whole, so the clip covers 10:00:00 to
  // 10:00:10 and lasts about 10 s instead of the 5 s asked for.
  const std::string cam = platform::NewUUIDString();
  Seg(cam, "2026-06-01T10:00:00Z", segs->h264, "h264");
  Seg(cam, "2026-06-01T10:00:05Z", segs->h264, "h264");
  Seg(cam, "2026-06-01T10:00:10Z", segs->h264, "h264");
  const std::string id = ClipJob(cam, "2026-06-01T10:00:02Z", "2026-06-01T10:00:07Z");
  auto m = NewManager(Opts());
  Drain(*m);
  ASSERT_EQ(Col(id, "state"), "completed") << Col(id, "error");
  const std::string path = Col(id, "path");
  EXPECT_EQ(path, exportDir_ + "/" + id + ".mp4");
  EXPECT_EQ(Col(id, "codec"), "h264");
  EXPECT_EQ(Col(id, "size_bytes"), std::to_string(fs::file_size(path)));
  // The lifetime is 72 h from completion; asking for more than 71 h leaves an hour of slack for
  // the time that passes before this query.
  EXPECT_EQ(Scalar("SELECT covered_start_ts = '2026-06-01T10:00:00Z' AND covered_end_ts = '2026-06-01T10:00:10Z'"
                   " AND expires_at > now() + interval '71 hours' FROM exports WHERE id = '" + id + "'"),
            "t");
  EXPECT_EQ(Probe(path, "stream=codec_name"), "h264");
  EXPECT_NEAR(Duration(path), 10.0, 0.3);
  EXPECT_EQ(fs::directory_iterator(exportDir_) == fs::directory_iterator(), false);
  // The concat list and the temporary output are working files; after success the finished .mp4
  // has to be the one that stays.
  EXPECT_FALSE(fs::exists(exportDir_ + "/" + id + ".list"));
  EXPECT_FALSE(fs::exists(exportDir_ + "/" + id + ".tmp.mp4"));
}

TEST_F(ExportTest, MixedH264AndH265WindowIsTranscodedToH264) {
  // One HEVC segment next to an H.264 one is enough to rule out a plain copy of the window,
  // because the two streams need different decoders. Two 5 s segments still have to give 10 s,
  // which shows that neither was dropped.
  const std::string cam = platform::NewUUIDString();
  Seg(cam, "2026-06-01T10:00:00Z", segs->h264, "h264");
  Seg(cam, "2026-06-01T10:00:05Z", segs->hevc, "hevc");
  const std::string id = ClipJob(cam, "2026-06-01T10:00:00Z", "2026-06-01T10:00:10Z");
  auto m = NewManager(Opts());
  Drain(*m);
  ASSERT_EQ(Col(id, "state"), "completed") << Col(id, "error");
  EXPECT_EQ(Probe(Col(id, "path"), "stream=codec_name"), "h264");
  EXPECT_NEAR(Duration(Col(id, "path")), 10.0, 0.3);
  // The parts and their lists are gone: only the artifact is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(exportDir_)) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{Col(id, "path")});
}

TEST_F(ExportTest, FailuresWriteTheirReasonAndLeaveNoFile) {
  const std::string empty = platform::NewUUIDString();
  const std::string mjpeg = platform::NewUUIDString();
  // The file is real H.264 and just the row says "mjpeg", so this job has to be refused from the
  // recorded codec.
  Seg(mjpeg, "2026-06-01T10:00:00Z", segs->h264, "mjpeg");
  const std::string gone = platform::NewUUIDString();
  const std::string goneFile = Seg(gone, "2026-06-01T10:00:00Z", segs->h264, "h264");
  fs::remove(goneFile);  // deleted by retention after the row was selected
  const std::string outside = platform::NewUUIDString();
  // This root is a sibling of the configured one. The file exists and is playable, so the location
  // is the sole reason for the failure.
  Seg(outside, "2026-06-01T10:00:00Z", segs->h264, "h264", (tmp_ / "other").string());
  struct Case {
    std::string cam, reason;
  } cases[] = {{empty, "no_recordings_in_window"},
               {mjpeg, "unsupported_codec"},
               {gone, "internal_error"},
               {outside, "internal_error"}};
  // Filled in the order of cases, so that ids[i] and cases[i] belong together in the checks below.
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(ClipJob(c.cam, "2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z"));
  lw::testing::LogCapture logs;
  auto m = NewManager(Opts());
  Drain(*m);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Col(ids[i], "state"), "failed") << cases[i].reason;
    EXPECT_EQ(Col(ids[i], "error"), cases[i].reason);
    EXPECT_EQ(Col(ids[i], "path"), "");
  }
  // The deleted file and the file outside the root are reported alike: a path that cannot be
  // resolved fails the same containment check. The other two jobs end without this message.
  EXPECT_EQ(logs.Count("export: segment path escapes root"), 2u);
  EXPECT_TRUE(fs::is_empty(exportDir_));
}

TEST_F(ExportTest, ConcatListQuotesAndRefusesLineBreaks) {
  const std::string list = (tmp_ / "l.list").string();
  // writeConcatList returns an Error that is true on failure, so ASSERT_FALSE means success here
  // and in the tests below.
  ASSERT_FALSE(writeConcatList(list, {"/a/b.mp4", "/p/it's/c.mp4"}));
  std::ifstream in(list);
  std::stringstream ss;
  ss << in.rdbuf();
  // Inside single quotes ffmpeg's list syntax has no escape, so a quote in a path is written as
  // close, escaped quote, reopen: it's becomes it'\''s.
  EXPECT_EQ(ss.str(), "file '/a/b.mp4'\nfile '/p/it'\\''s/c.mp4'\n");
  EXPECT_EQ(fs::status(list).permissions() & fs::perms::all, fs::perms(0600));
  // A line break would end the file directive in the middle of a path. The good path placed first
  // shows that the whole list is refused and that no half-written list is left behind.
  for (const char* bad : {"/a/b\n.mp4", "/a/b\r.mp4"}) {
    EXPECT_TRUE(writeConcatList((tmp_ / "bad.list").string(), {"/a/ok.mp4", bad}));
    EXPECT_FALSE(fs::exists(tmp_ / "bad.list"));
  }
}

// Both jobs have a valid segment under a configured root and differ just in the directory's name.
// The quoted one has to pass through list writing and ffmpeg unharmed; the one with a line break
// has to stop at the list.
TEST_F(ExportTest, APoolPathWithAQuoteExportsAndALineBreakFailsBeforeFfmpeg) {
  const std::string quoted = (tmp_ / "it's pool").string();
  const std::string broken = (tmp_ / "line\nbreak").string();
  fs::create_directories(quoted);
  fs::create_directories(broken);
  const std::string camQ = platform::NewUUIDString(), camB = platform::NewUUIDString();
  Seg(camQ, "2026-06-01T10:00:00Z", segs->h264, "h264", quoted);
  Seg(camB, "2026-06-01T10:00:00Z", segs->h264, "h264", broken);
  const std::string idQ = ClipJob(camQ, "2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z");
  const std::string idB = ClipJob(camB, "2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z");
  // An ffmpeg that notes each run before running the real one.
  const fs::path runs = tmp_ / "runs";
  // The wrapper appends one line per start and then becomes the real ffmpeg through exec, so the
  // exit status that the manager sees is the real one.
  Options o = OptsWithFfmpeg("#!/bin/sh\necho run >> '" + runs.string() + "'\nexec ffmpeg \"$@\"\n");
  o.roots = {quoted, broken};
  lw::testing::LogCapture logs;
  auto m = NewManager(o);
  Drain(*m);
  EXPECT_EQ(Col(idQ, "state"), "completed") << Col(idQ, "error");
  EXPECT_EQ(Col(idB, "state"), "failed");
  EXPECT_EQ(Col(idB, "error"), "internal_error");
  EXPECT_EQ(logs.Count("export: write concat list failed"), 1u);
  std::ifstream in(runs);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  EXPECT_EQ(n, 1);  // only the quoted pool's job ran ffmpeg
}

TEST_F(ExportTest, OnlineCopiesArePreferredAndRootsFollowTheSource) {
  const std::string cam = platform::NewUUIDString();
  const std::string offline = platform::NewUUIDString();
  const std::string apiRoot = (tmp_ / "api").string();
  const std::string apiPool = platform::NewUUIDString();
  // A pool counts as offline here through its disk's status. The other pool, apiPool, gets no rows
  // at all and has to be treated as online.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO storage_pools (id, name, base_path) VALUES ($1, $2, '/off')", offline,
                          "off-" + offline));
  ASSERT_TRUE(Pool().Exec(Ctx(), "INSERT INTO disks (pool_id, mount_point, total_bytes, free_bytes, status) VALUES ($1, '/off', 0, 0, 'offline')",
                          offline));
  // An empty source gives a row without a file. That is enough for selectSegments, which chooses
  // among rows, and it would make an export fail if the offline copy were taken.
  Seg(cam, "2026-06-01T10:00:00Z", "", "h264", (tmp_ / "off").string(), offline);
  const std::string online = Seg(cam, "2026-06-01T10:00:00Z", segs->h264, "h264", apiRoot, apiPool);
  const std::string only = Seg(cam, "2026-06-01T10:00:05Z", "", "h264", (tmp_ / "off").string(), offline);
  auto sel = selectSegments(Ctx(), Pool(), tenant_, cam, T("2026-06-01T10:00:00Z"), T("2026-06-01T10:00:10Z"));
  ASSERT_TRUE(sel);
  // Three rows but two start times: the pair at 10:00:00 collapses into one segment, and the
  // results come in time order.
  ASSERT_EQ(sel->size(), 2u);
  EXPECT_EQ((*sel)[0].path, online);
  EXPECT_EQ((*sel)[1].path, only);  // an offline copy is kept when it is the only one

  // A pool known only to the roots source (added through the API).
  const std::string id = ClipJob(cam, "2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z");
  Options o = Opts();
  // roots still holds just the test's default root, so the job can succeed only if the source is
  // asked too. The job's window ends at 10:00:05, which leaves out the later segment, whose single
  // copy has no file. The lambda refers to apiRoot, which outlives the manager because it is
  // declared earlier.
  o.roots_source = [&] { return std::vector<std::string>{apiRoot}; };
  auto m = NewManager(o);
  Drain(*m);
  EXPECT_EQ(Col(id, "state"), "completed") << Col(id, "error");
}

// ---- The manager's loop ------------------------------------------------------------------

TEST_F(ExportTest, RunRecoversOrphansTakesNotifiedJobsAndSweepsExpiredOnes) {
  const std::string cam = platform::NewUUIDString();
  Seg(cam, "2026-06-01T10:00:00Z", segs->h264, "h264");
  const std::string orphan = ClipJob(cam, "2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z");
  // A job in state "running" that no worker holds is what a process leaves when it dies in the
  // middle of an export.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE exports SET state = 'running' WHERE id = $1", orphan));
  // A completed job whose artifact has expired, and one whose path lies
  // outside the export directory.
  const std::string expired = ClipJob(cam, "2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z");
  const std::string artifact = exportDir_ + "/" + expired + ".mp4";
  lw::testing::WriteFile(artifact, "x");
  const std::string foreign = ClipJob(cam, "2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z");
  const std::string foreignFile = (tmp_ / "foreign.mp4").string();
  lw::testing::WriteFile(foreignFile, "x");
  // Both rows expired a second ago, so the first sweep may take them. They differ just in where
  // the path points.
  for (auto [id, path] : {std::pair{expired, artifact}, std::pair{foreign, foreignFile}})
    ASSERT_TRUE(Pool().Exec(Ctx(),
                            "UPDATE exports SET state = 'completed', path = $2, expires_at = now() - interval '1 s'"
                            " WHERE id = $1",
                            id, path));

  Options o = Opts();
  // A short interval lets the sweep happen within the waiting time of the checks below.
  o.sweep_interval = 200ms;
  o.max_concurrent = 3;
  auto m = NewManager(o);
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  // The context is copied into the thread under its own name, while the manager is used by
  // reference and so must outlive the join. Up to that join the test uses EXPECT alone: a fatal
  // assertion would return with the thread still joinable, and destroying it would terminate the
  // program.
  std::thread run([&, ctx = ctx] { EXPECT_FALSE(m->Run(ctx)); });
  // Polls up to 300 times with 20 ms between, about 6 s, and then returns the state it finds, so
  // that a failed check prints where the job got stuck.
  auto waitFor = [&](const std::string& id, const std::string& state) {
    for (int i = 0; i < 300 && Col(id, "state") != state; ++i) std::this_thread::sleep_for(20ms);
    return Col(id, "state");
  };
  // Waiting for this first makes sure that start-up recovery has run before the next job is
  // queued; otherwise the new job could be "running" by then and be failed as an orphan.
  EXPECT_EQ(waitFor(orphan, "failed"), "failed");
  EXPECT_EQ(Col(orphan, "error"), "interrupted by restart");
  // Queued after start: Notify wakes the workers well before the 30 s poll.
  const std::string fresh = ClipJob(cam, "2026-06-01T10:00:00Z", "2026-06-01T10:00:05Z");
  // Completion has to come within about 6 s, far below the poll interval, so the wake-up must have
  // done it. The second call shows that a surplus wake-up does no harm.
  m->Notify();
  m->Notify();
  EXPECT_EQ(waitFor(fresh, "completed"), "completed") << Col(fresh, "error");
  EXPECT_EQ(waitFor(expired, "expired"), "expired");
  EXPECT_EQ(Col(expired, "path"), "");
  EXPECT_FALSE(fs::exists(artifact));
  EXPECT_EQ(waitFor(foreign, "expired"), "expired");
  // The row expires like the other, but the file stays: the sweep deletes nothing outside the
  // export directory, whatever path the row holds.
  EXPECT_TRUE(fs::exists(foreignFile));
  // Cancel has to come before the join, since Run does not return until its context ends. A
  // cancelled Run counts as a normal end, without an error.
  cancel();
  run.join();
}

TEST_F(ExportTest, ResolveArtifactTellsGoneFromEscaping) {
  auto m = NewManager(Opts());
  const std::string inside = exportDir_ + "/a.mp4";
  lw::testing::WriteFile(inside, "x");
  auto ok = m->ResolveArtifact(inside);
  ASSERT_TRUE(ok);
  // Compared with the canonical path because the temporary directory may itself be reached through
  // a symbolic link.
  EXPECT_EQ(*ok, fs::canonical(inside).string());
  EXPECT_EQ(m->ResolveArtifact(exportDir_ + "/none.mp4").error(), ErrExportFileGone);
  const std::string outside = (tmp_ / "o.mp4").string();
  lw::testing::WriteFile(outside, "x");
  EXPECT_EQ(m->ResolveArtifact(outside).error(), ErrPathEscapesRoot);
  // The link's own path lies inside the export directory, so this case fails if just the path's
  // text is compared. The link has to be resolved before the containment check.
  fs::create_symlink(outside, exportDir_ + "/link.mp4");
  EXPECT_EQ(m->ResolveArtifact(exportDir_ + "/link.mp4").error(), ErrPathEscapesRoot);
}

// ---- Bundles -------------------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  time_t mtime = 0;
  std::string data;
  uint32_t mode = 0;  // the Unix mode in the external attributes
};

std::vector<ZipEntry> ReadZip(const std::string& path) {
  // ZIP_CHECKCONS makes libzip compare the local headers with the central directory while opening,
  // so an archive whose two descriptions disagree does not open. In that case the failure is
  // recorded and the list comes back empty; callers check its size before they index it.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << err;
  std::vector<ZipEntry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // data is sized from the directory up front so that zip_fread can fill it in place. mode is
    // left at 0 and set below if the entry was written as a Unix one.
    ZipEntry e{st.name, st.comp_method, st.crc, st.mtime, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);  // checks the CRC at the end
    EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
    // The first read stops exactly at the end of the data. One more byte is asked for so that
    // libzip reaches the end and compares the checksum: 0 means a proper end, -1 an error.
    char extra;
    EXPECT_EQ(zip_fread(f, &extra, 1), 0) << "CRC mismatch in " << e.name;
    zip_fclose(f);
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    // For Unix entries the upper 16 bits of the external attributes hold st_mode, file type
    // included, so a regular 0644 file gives S_IFREG | 0644.
    if (opsys == ZIP_OPSYS_UNIX) e.mode = attr >> 16;
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// The raw DOS date and time of the first local header.
std::pair<uint16_t, uint16_t> FirstDosTime(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A local header starts with a 4-byte signature and three 2-byte fields, which puts the time at
  // offset 10 and the date at offset 12, both little-endian. The pair is therefore time first,
  // then date. Reading the bytes directly avoids libzip's conversion to time_t, which hides
  // whether the stored value is zero.
  unsigned char h[14];
  in.read(reinterpret_cast<char*>(h), sizeof h);
  return {static_cast<uint16_t>(h[10] | h[11] << 8), static_cast<uint16_t>(h[12] | h[13] << 8)};
}

TEST_F(ExportTest, BundleNumbersClipsByCameraAndWritesTheManifest) {
  // Fixed ids make the sort order known: camera A comes before B, so A's clip gets number 001
  // although the first item is B's. Clip names carry the first eight characters of these ids.
  const std::string camA = "aaaaaaaa-1111-4111-8111-111111111111";
  const std::string camB = "bbbbbbbb-2222-4222-8222-222222222222";
  Seg(camA, "2026-06-01T10:00:00Z", segs->h264, "h264");
  Seg(camA, "2026-06-01T10:00:05Z", segs->h264, "h264");
  Seg(camA, "2026-06-01T11:00:00Z", segs->h264, "mjpeg");
  Seg(camB, "2026-06-01T10:00:00Z", segs->hevc, "hevc");
  // Items: B first; A's two overlapping items merge; A has a window without
  // recordings (10:30) between two that have some; an MJPEG window.
  const std::string items = R"([)"
      R"({"camera_id":")" + camB + R"(","ts":"2026-06-01T12:00:03+02:00","from":"2026-06-01T12:00:01+02:00","to":"2026-06-01T12:00:04+02:00"},)"
      R"({"camera_id":")" + camA + R"(","ts":"2026-06-01T10:00:02Z","label":"door","from":"2026-06-01T10:00:01Z","to":"2026-06-01T10:00:04Z"},)"
      R"({"camera_id":")" + camA + R"(","ts":"2026-06-01T10:30:00Z","from":"2026-06-01T10:29:55Z","to":"2026-06-01T10:30:10Z"},)"
      R"({"camera_id":")" + camA + R"(","ts":"2026-06-01T10:00:05Z","from":"2026-06-01T10:00:04Z","to":"2026-06-01T10:00:06Z"},)"
      R"({"camera_id":")" + camA + R"(","ts":"2026-06-01T11:00:02Z","from":"2026-06-01T11:00:01Z","to":"2026-06-01T11:00:03Z"})"
      R"(])";
  const std::string id = BundleJob(items);
  auto m = NewManager(Opts());
  Drain(*m);
  ASSERT_EQ(Col(id, "state"), "completed") << Col(id, "error");
  const std::string path = Col(id, "path");
  EXPECT_EQ(path, exportDir_ + "/" + id + ".zip");
  EXPECT_EQ(Col(id, "codec"), "bundle");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(fs::exists(exportDir_ + "/" + id + ".bundle.tmp"));
  // With the times zeroed, the archive's bytes depend on its contents and not on when it was made.
  // The side-by-side test below relies on this when it compares whole files.
  EXPECT_EQ(FirstDosTime(path), std::make_pair(uint16_t{0}, uint16_t{0}));

  std::vector<ZipEntry> entries = ReadZip(path);
  ASSERT_EQ(entries.size(), 3u);
  const std::string clip1 = "clip-001-aaaaaaaa-20260601T100001Z.mp4";
  // The time in a name is the window's start in UTC: B's 12:00:01+02:00 becomes 100001Z. The
  // number is 002 because A's windows without a clip, at 10:30 and 11:00, use up none.
  const std::string clip2 = "clip-002-bbbbbbbb-20260601T100001Z.mp4";
  EXPECT_EQ(entries[0].name, clip1);
  EXPECT_EQ(entries[1].name, clip2);
  EXPECT_EQ(entries[2].name, "manifest.csv");
  for (const ZipEntry& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
    EXPECT_EQ(e.mode, S_IFREG | 0644) << e.name;
  }
  // The clips are written out again so that ffprobe can read them. The second one comes from an
  // HEVC segment, so finding H.264 shows that it was transcoded.
  for (int i = 0; i < 2; ++i) {
    const std::string f = (tmp_ / ("c" + std::to_string(i) + ".mp4")).string();
    lw::testing::WriteFile(f, entries[static_cast<size_t>(i)].data);
    EXPECT_EQ(Probe(f, "stream=codec_name"), "h264") << entries[static_cast<size_t>(i)].name;
  }
  // Rows follow the order of the items, not of the clips, and timestamps keep the offset they were
  // requested with. A's items 10:00:01-04 and 10:00:04-06 meet at 10:00:04 and become one window,
  // so rows 2 and 4 both show 10:00:01 to 10:00:06 and name the same clip, each with its own
  // requested time.
  EXPECT_EQ(entries[2].data,
            "index,camera_id,requested_ts,window_start,window_end,status,reason,clip_file\n"
            "1," + camB + ",2026-06-01T12:00:03+02:00,2026-06-01T12:00:01+02:00,2026-06-01T12:00:04+02:00,included,," +
                clip2 + "\n"
            "2," + camA + ",2026-06-01T10:00:02Z,2026-06-01T10:00:01Z,2026-06-01T10:00:06Z,included,," + clip1 + "\n"
            "3," + camA + ",2026-06-01T10:30:00Z,2026-06-01T10:29:55Z,2026-06-01T10:30:10Z,skipped,"
                          "no_recordings_in_window,\n"
            "4," + camA + ",2026-06-01T10:00:05Z,2026-06-01T10:00:01Z,2026-06-01T10:00:06Z,included,," + clip1 + "\n"
            "5," + camA + ",2026-06-01T11:00:02Z,2026-06-01T11:00:01Z,2026-06-01T11:00:03Z,skipped,unsupported_codec,\n");
  // The covered range runs from the earliest start to the latest end of the segments that went
  // into clips. A's second segment ends at 10:00:10; the MJPEG segment at 11:00 does not count
  // because its window was skipped.
  EXPECT_EQ(Scalar("SELECT covered_start_ts = '2026-06-01T10:00:00Z' AND covered_end_ts = '2026-06-01T10:00:10Z'"
                   " FROM exports WHERE id = '" + id + "'"),
            "t");
}

// A named pipe that the stand-in ffmpeg programs of a test report to, a
// line per event. It is held open for reading and writing, so a writer
// never waits for a reader and the test can add lines of its own.
class ReportPipe {
 public:
  // On Linux, opening a FIFO with O_RDWR returns at once instead of waiting for the other end.
  // O_CLOEXEC keeps the descriptor out of the ffmpeg processes, which open the pipe by its path.
  explicit ReportPipe(const fs::path& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~ReportPipe() { ::close(fd_); }
  const fs::path& path() const { return path_; }

  // The next line; nullopt when none comes in `limit` (only a broken run
  // waits that long).
  std::optional<std::string> Next(std::chrono::milliseconds limit = 120s) {
    // Buffered lines are handed out before anything is read. One read may bring several lines or
    // part of one; the rest stays in buf_ for later calls. The limit applies to each wait for
    // data, so a line that arrives in pieces can take longer in total.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
      char chunk[512];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Line and newline go out in a single write. Writes to a pipe of up to PIPE_BUF bytes are
  // atomic, so a short line cannot be mixed with what a script writes at the same moment.
  void Write(const std::string& line) { EXPECT_EQ(::write(fd_, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string buf_;
};

// Opens the gate that one stand-in ffmpeg waits at.
void Release(const fs::path& gate) {
  // Opening a FIFO for writing blocks until the script has opened it for reading, so nothing is
  // lost if the test gets here first. The gate must exist already: the script creates it before it
  // reports its start. One newline is enough to complete the script's read.
  int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << gate;
  EXPECT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
}

TEST_F(ExportTest, BundleClipsRunSideBySideAndTheArchiveIsTheSequentialOne) {
  const std::string camA = "aaaaaaaa-1111-4111-8111-111111111111";
  const std::string camB = "bbbbbbbb-2222-4222-8222-222222222222";
  // The row will claim H.264, so the window passes selection and the codec check and fails not
  // before ffmpeg reads the file.
  const fs::path junk = tmp_ / "junk.mp4";
  lw::testing::WriteFile(junk, "not a video at all");
  const std::string a1 = Seg(camA, "2026-06-01T10:00:00Z", segs->h264, "h264");
  Seg(camA, "2026-06-01T10:10:00Z", junk, "h264");  // its clip fails
  const std::string b1 = Seg(camB, "2026-06-01T10:00:00Z", segs->h264, "h264");
  const std::string b2 = Seg(camB, "2026-06-01T10:20:00Z", segs->h264, "h264");
  const std::string b3 = Seg(camB, "2026-06-01T10:20:05Z", segs->h264, "h264");
  const std::string items = R"([)"
      R"({"camera_id":")" + camB + R"(","ts":"2026-06-01T10:20:03Z","from":"2026-06-01T10:20:01Z","to":"2026-06-01T10:20:07Z"},)"
      R"({"camera_id":")" + camA + R"(","ts":"2026-06-01T10:10:02Z","from":"2026-06-01T10:10:01Z","to":"2026-06-01T10:10:03Z"},)"
      R"({"camera_id":")" + camB + R"(","ts":"2026-06-01T10:00:02Z","from":"2026-06-01T10:00:01Z","to":"2026-06-01T10:00:03Z"},)"
      R"({"camera_id":")" + camA + R"(","ts":"2026-06-01T10:00:02Z","from":"2026-06-01T10:00:01Z","to":"2026-06-01T10:00:03Z"})"
      R"(])";
  const std::string id = BundleJob(items);

  // An ffmpeg that reports its start, waits at a gate of its own (named by
  // its concat list) until the test opens it, runs the real ffmpeg and
  // reports the end.
  ReportPipe report(tmp_ / "report");
  const fs::path gates = tmp_ / "gates";
  fs::create_directories(gates);
  // The argument after -i is the concat list, and its base name serves as the identity of the run.
  // Creating the gate before reporting matters, since the test may open it as soon as the report
  // arrives. The real exit status is passed on, so the junk clip fails as it would without the
  // script.
  Options o = OptsWithFfmpeg("#!/bin/sh\n"
                             "prev=\n"
                             "for a in \"$@\"; do [ \"$prev\" = -i ] && list=$a; prev=$a; done\n"
                             "name=$(basename \"$list\")\n"
                             "mkfifo '" + gates.string() + "'/\"$name\"\n"
                             "echo \"start $name\" > '" + report.path().string() + "'\n"
                             "read go < '" + gates.string() + "'/\"$name\"\n"
                             "ffmpeg \"$@\"\n"
                             "rc=$?\n"
                             "echo \"done $name $rc\" > '" + report.path().string() + "'\n"
                             "exit $rc\n");
  auto m = NewManager(o);  // one worker: room for four copies at once
  // Claimed here rather than through Drain, because process has to run on another thread while
  // this one plays the gatekeeper.
  auto job = claimNext(Ctx(), Pool(), turns_);
  ASSERT_TRUE(job && *job);
  lw::testing::LogCapture logs;
  // "end" is written after process returns, so it follows all the scripts' reports in the pipe and
  // marks that no more will come.
  std::thread worker([&, j = **job] {
    m->process(j);
    report.Write("end");
  });
  // However the test ends, every waiting ffmpeg is let through and the job
  // finishes before the pipe goes.
  struct finish {
    ReportPipe& report;
    const fs::path& gates;
    std::thread& worker;
    bool ended = false;
    ~finish() {
      while (!ended) {
        auto line = report.Next();
        if (!line) break;
        if (line->starts_with("start ")) Release(gates / line->substr(6));
        ended = *line == "end";
      }
      worker.join();
    }
  } finisher{report, gates, worker};

  // All four windows' clips are running before any of them may go on.
  std::vector<std::string> started;
  // No gate is opened in this loop, so four starts can arrive only if the clips run at the same
  // time. With sequential clips the second report would not come and Next would time out.
  while (started.size() < 4) {
    auto line = report.Next();
    ASSERT_TRUE(line && line->starts_with("start ")) << line.value_or("(nothing)");
    started.push_back(line->substr(6));
  }
  // They end last window first.
  std::sort(started.rbegin(), started.rend());
  for (const std::string& name : started) {
    Release(gates / name);
    // Waiting for each end before opening the next gate fixes the order of completion; opening all
    // gates at once would leave it to chance.
    auto line = report.Next();
    ASSERT_TRUE(line && line->starts_with("done " + name + " ")) << line.value_or("(nothing)");
  }
  ASSERT_EQ(report.Next(), "end");
  finisher.ended = true;

  ASSERT_EQ(Col(id, "state"), "completed") << Col(id, "error");
  const std::string path = Col(id, "path");
  EXPECT_EQ(logs.Count("export: bundle clip ffmpeg failed"), 1u);
  EXPECT_FALSE(fs::exists(exportDir_ + "/" + id + ".bundle.tmp"));

  // The archive made one window after another with the bare building
  // blocks: the failed window uses up no number.
  const encoder enc{"veryfast", "zerolatency", "baseline"};
  // Expected clips in archive order: by camera, then by time. A's junk window at 10:10 is absent,
  // so B's windows are 002 and 003. The last one, 10:20:01 to 10:20:07, spans two segments.
  struct window {
    std::vector<std::string> segs;
    std::string name;
  } windows[] = {{{a1}, "clip-001-aaaaaaaa-20260601T100001Z.mp4"},
                 {{b1}, "clip-002-bbbbbbbb-20260601T100001Z.mp4"},
                 {{b2, b3}, "clip-003-bbbbbbbb-20260601T102001Z.mp4"}};
  std::vector<clipEntry> clips;
  for (const window& w : windows) {
    std::vector<std::string> paths;
    for (const std::string& p : w.segs) paths.push_back(fs::canonical(p).string());
    const std::string list = (tmp_ / (w.name + ".list")).string(), out = (tmp_ / w.name).string();
    ASSERT_FALSE(writeConcatList(list, paths));
    ASSERT_FALSE(runClip(Ctx(), "ffmpeg", list, out, false, enc, 2min));
    clips.push_back(clipEntry{w.name, out});
  }
  const std::string manifest =
      "index,camera_id,requested_ts,window_start,window_end,status,reason,clip_file\n"
      "1," + camB + ",2026-06-01T10:20:03Z,2026-06-01T10:20:01Z,2026-06-01T10:20:07Z,included,," + windows[2].name + "\n"
      "2," + camA + ",2026-06-01T10:10:02Z,2026-06-01T10:10:01Z,2026-06-01T10:10:03Z,skipped,transcode_failed,\n"
      "3," + camB + ",2026-06-01T10:00:02Z,2026-06-01T10:00:01Z,2026-06-01T10:00:03Z,included,," + windows[1].name + "\n"
      "4," + camA + ",2026-06-01T10:00:02Z,2026-06-01T10:00:01Z,2026-06-01T10:00:03Z,included,," + windows[0].name + "\n";
  // The rows are rebuilt from the expected text, so the manifest check and the reference archive
  // rest on one source. Splitting at commas is enough because none of these fields is quoted.
  std::vector<manifestRow> rows;
  {
    std::istringstream in(manifest);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ls(line);
      for (std::string v; std::getline(ls, v, ',');) f.push_back(v);
      // getline yields nothing for an empty field at the end of a line: the skipped row ends in
      // "transcode_failed," and gives seven fields. The resize adds the empty clip_file, so f[7]
      // exists.
      f.resize(8);
      manifestRow r;
      r.index = std::stoi(f[0]);
      r.camera_id = f[1];
      r.requested_ts = *parseZoned(f[2]);
      r.window_start = *parseZoned(f[3]);
      r.window_end = *parseZoned(f[4]);
      r.status = f[5];
      r.reason = f[6];
      r.clip_file = f[7];
      rows.push_back(std::move(r));
    }
  }
  const std::string expected = (tmp_ / "expected.zip").string();
  ASSERT_FALSE(writeBundleZip(expected, clips, rows));

  std::vector<ZipEntry> entries = ReadZip(path);
  std::vector<std::string> names;
  for (const ZipEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{windows[0].name, windows[1].name, windows[2].name, "manifest.csv"}));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().data, manifest);
  // Byte equality covers order, names, headers and contents together. It rests on zeroed entry
  // times and on ffmpeg giving the same bytes for the same copy. The comparison is made outside
  // the macro so that a failure does not print two binary files.
  EXPECT_TRUE(lw::testing::ReadFile(path) == lw::testing::ReadFile(expected))
      << "the archive differs from the one made one window after another";
  // The end is that of the segment that starts at 10:20:05, plus its 5 s. The gaps between the
  // windows do not show in this range.
  EXPECT_EQ(Scalar("SELECT covered_start_ts = '2026-06-01T10:00:00Z' AND covered_end_ts = '2026-06-01T10:20:10Z'"
                   " FROM exports WHERE id = '" + id + "'"),
            "t");
}

TEST_F(ExportTest, CancelledBundleKillsItsClipsStartsNoMoreAndLeavesNothing) {
  const std::string cam = platform::NewUUIDString();
  // Two windows to encode, five to copy.
  std::string items = "[";
  // Window i lies within minute i, at seconds 1 to 3, so no two of them touch and each needs a
  // clip of its own: windows 0 and 1 are HEVC and have to be encoded, 2 to 6 are copied.
  for (int i = 0; i < 7; ++i) {
    char start[32], ts[32], from[32], to[32];
    std::snprintf(start, sizeof start, "2026-06-01T10:%02d:00Z", i);
    std::snprintf(ts, sizeof ts, "2026-06-01T10:%02d:02Z", i);
    std::snprintf(from, sizeof from, "2026-06-01T10:%02d:01Z", i);
    std::snprintf(to, sizeof to, "2026-06-01T10:%02d:03Z", i);
    Seg(cam, start, i < 2 ? segs->hevc : segs->h264, i < 2 ? "hevc" : "h264");
    items += std::string(i ? "," : "") + R"({"camera_id":")" + cam + R"(","ts":")" + ts + R"(","from":")" + from +
             R"(","to":")" + to + R"("})";
  }
  const std::string id = BundleJob(items + "]");
  // An ffmpeg that reports its pid and what it was asked to do, then never
  // ends on its own; except the first copy, which makes its clip.
  ReportPipe report(tmp_ / "report");
  // Several copies may start together, and mkdir succeeds for exactly one of them, which picks the
  // run that makes a clip. The shell's pid is reported before exec replaces it with sleep; exec
  // keeps the pid, so the test can later look for that same process.
  Options o = OptsWithFfmpeg("#!/bin/sh\n"
                             "case \" $* \" in *\" libx264 \"*) kind=encode;; *) kind=copy;; esac\n"
                             "if [ $kind = copy ] && mkdir '" + (tmp_ / "first").string() + "' 2>/dev/null; then\n"
                             "  ffmpeg \"$@\"; rc=$?\n"
                             "  echo \"$$ made $rc\" > '" + report.path().string() + "'\n"
                             "  exit $rc\n"
                             "fi\n"
                             "echo \"$$ $kind\" > '" + report.path().string() + "'\n"
                             "exec sleep 600\n");
  auto m = NewManager(o);  // one worker: one encode and four copies at once
  lw::testing::RunInBackground run([&](const Context& ctx) { EXPECT_FALSE(m->Run(ctx)); });

  // One clip made, then every slot taken by a run that hangs.
  std::vector<pid_t> pids;
  std::map<std::string, int> kinds;
  // Six reports are due: the copy that finishes, the four copies that hang, one of which took over
  // its slot, and one encode. The second encode is still waiting for a slot, so there is work left
  // that a cancelled bundle must not start.
  while (pids.size() < 6) {
    auto line = report.Next();
    ASSERT_TRUE(line) << "only " << pids.size() << " ffmpeg runs reported";
    // std::stoi stops at the space, so it reads just the pid; the text after the first space is
    // the kind.
    pids.push_back(std::stoi(*line));
    kinds[line->substr(line->find(' ') + 1)]++;
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"made 0", 1}, {"encode", 1}, {"copy", 4}}));
  ASSERT_EQ(Col(id, "state"), "running");
  run.Stop();
  // The worker lets go of the job once every clip has ended and the work
  // directory is gone.
  const fs::path work = exportDir_ + "/" + id + ".bundle.tmp";
  // Waits up to 3000 times 20 ms, about a minute.
  for (int i = 0; i < 3000 && fs::exists(work); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(fs::exists(work));
  // Signal 0 delivers nothing and just checks that the process exists. ESRCH means that it has
  // ended and been reaped, since a zombie would still be found.
  for (pid_t pid : pids) EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid;
  // The pipe keeps its order, so a report from a run started before this point would be read ahead
  // of this line. Getting the line back at once shows that there was none.
  report.Write("checked");
  EXPECT_EQ(report.Next(), "checked");  // no ffmpeg started after the cancel
  EXPECT_TRUE(fs::is_empty(exportDir_));
  EXPECT_EQ(Col(id, "state"), "running");  // settled by the next start
}

TEST_F(ExportTest, BundleWithoutClipsFailsAndLeavesNoFiles) {
  // Three ways to get no archive: a valid window without recordings, an empty list, and JSON of
  // the wrong shape. The first two are understood and give no_clips_produced; the last cannot be
  // read as items and is an internal error.
  const std::string cam = platform::NewUUIDString();
  const std::string none = BundleJob(R"([{"camera_id":")" + cam +
                                     R"(","ts":"2026-06-01T10:00:00Z","from":"2026-06-01T09:59:55Z","to":"2026-06-01T10:00:10Z"}])");
  const std::string empty = BundleJob("[]");
  const std::string bad = BundleJob(R"({"not":"a list"})");
  auto m = NewManager(Opts());
  Drain(*m);
  EXPECT_EQ(Col(none, "error"), "no_clips_produced");
  EXPECT_EQ(Col(empty, "error"), "no_clips_produced");
  EXPECT_EQ(Col(bad, "error"), "internal_error");
  EXPECT_TRUE(fs::is_empty(exportDir_));
}

// An archive over 4 GiB keeps its directory and the place of the entries
// after 4 GiB in ZIP64 records; their times are zeroed there too, and the
// archive reads back whole. The big clip is a sparse file; the archive
// itself takes its full size on disk while the test runs.
TEST(BundleZip, ArchivesOver4GiBUseZip64AndReadBack) {
  lw::testing::TempDir tmp;
  // The archive goes to memory when the machine has room for it there:
  // writing 4 GiB to a busy disk takes minutes.
  fs::path outDir = tmp.path();
  // Stays 0 if /proc/meminfo cannot be read, in which case the archive goes to the ordinary
  // temporary directory.
  uint64_t availableKiB = 0;
  {
    std::ifstream meminfo("/proc/meminfo");
    // Each line is a key, a number and in most cases a unit. The ignore skips the rest of the
    // line, so lines with and without a unit are both handled.
    for (std::string key; meminfo >> key;) {
      uint64_t value = 0;
      meminfo >> value;
      if (key == "MemAvailable:") availableKiB = value;
      meminfo.ignore(64, '\n');
    }
  }
  struct statvfs shm {};
  // MemAvailable is in KiB, so 10 << 20 stands for 10 GiB; the free space of the memory file
  // system is in bytes, so 6 << 30 is 6 GiB. Both must be exceeded, as files there use up memory.
  if (availableKiB > (uint64_t{10} << 20) && ::statvfs("/dev/shm", &shm) == 0 &&
      shm.f_bavail * shm.f_frsize > (uint64_t{6} << 30)) {
    std::string tmpl = "/dev/shm/lw-bundle-XXXXXX";
    // mkdtemp replaces the X characters in the string itself. If it fails, outDir keeps its
    // earlier value.
    if (::mkdtemp(tmpl.data()) != nullptr) outDir = tmpl;
  }
  // Removes the directory in memory even when an assertion ends the test early; otherwise over 4
  // GiB of memory would stay in use. When the archive lies in the test's own temporary directory
  // the two paths are equal and nothing is done here.
  struct removeDir {
    fs::path dir;
    fs::path keep;
    ~removeDir() {
      std::error_code ec;
      if (dir != keep) fs::remove_all(dir, ec);
    }
  } cleanup{outDir, tmp.path()};
  const fs::path big = tmp / "big.mp4";
  // 4 GiB plus 1 MiB is 4,296,015,872 bytes, past the 32-bit limit of 4,294,967,295. The first
  // entry's size and the offsets of all that follows it thus no longer fit the classic ZIP fields.
  const int64_t bigSize = (int64_t{4} << 30) + (int64_t{1} << 20);
  {
    std::ofstream out(big, std::ios::binary);
    out << "head";
  }
  // Extending the file leaves a hole after "head" that reads as zeros, so it takes hardly any disk
  // space on file systems with sparse files.
  fs::resize_file(big, static_cast<uintmax_t>(bigSize));
  const fs::path small = tmp / "small.mp4";
  lw::testing::WriteFile(small, "tail clip");
  manifestRow row;
  row.index = 1;
  row.camera_id = "cam";
  row.status = "included";
  row.clip_file = "clip-001.mp4";
  const std::string archive = (outDir / "bundle.zip").string();
  Error err = writeBundleZip(archive, {clipEntry{"clip-001.mp4", big.string()}, clipEntry{"clip-002.mp4", small.string()}},
                             {row});
  ASSERT_FALSE(err) << err.message();
  EXPECT_GT(static_cast<int64_t>(fs::file_size(archive)), bigSize);

  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);  // local headers agree with the directory
  ASSERT_NE(za, nullptr) << zerr;
  ASSERT_EQ(zip_get_num_entries(za, 0), 3);
  std::vector<time_t> times;
  for (zip_uint64_t i = 0; i < 3; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    times.push_back(st.mtime);
    // The big entry's size is checked from the directory alone; its contents are not read back.
    if (i == 0) {
      EXPECT_EQ(static_cast<int64_t>(st.size), bigSize);
      continue;
    }
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    // Both expected texts are nine characters long: the whole of the second clip, and the start of
    // the manifest's header.
    EXPECT_EQ(data.substr(0, 9), i == 1 ? "tail clip" : "index,cam") << i;
  }
  zip_close(za);
  // Every entry has the zero DOS time of a small bundle's entries.
  const std::string tiny = (tmp / "tiny.zip").string();
  ASSERT_FALSE(writeBundleZip(tiny, {clipEntry{"clip-001.mp4", small.string()}}, {row}));
  EXPECT_EQ(FirstDosTime(tiny), std::make_pair(uint16_t{0}, uint16_t{0}));
  // libzip turns the zero DOS time into a time_t by the local time zone, so the value is taken
  // from a small archive whose raw bytes were just checked, instead of being written as a
  // constant.
  const time_t zero = ReadZip(tiny).at(0).mtime;
  for (time_t t : times) EXPECT_EQ(t, zero);

  // unzip reads the ZIP64 directory on its own and checks the entries
  // placed beyond 4 GiB (their CRCs; libzip wrote the big one's).
  platform::Command cmd;
  cmd.program = "unzip";
  // Naming the two entries keeps unzip from reading through the big one. With -t it tests without
  // extracting, and a bad checksum or offset gives a failing exit status.
  cmd.args = {"-tq", archive, "clip-002.mp4", "manifest.csv"};
  platform::RunOutput out = platform::RunCapture(platform::Context::Background(), std::move(cmd), 1 << 16);
  EXPECT_FALSE(out.error) << out.output;
  fs::remove(archive);
}

TEST(MergeWindows, OverlappingAndTouchingWindowsMergePerCamera) {
  // The requested time is set to the window's start and the offset to zero; merging is checked
  // here by the from and to times.
  auto item = [](const char* cam, const char* from, const char* to) {
    return bundleItem{cam, zonedTime{T(from), 0}, "", zonedTime{T(from), 0}, zonedTime{T(to), 0}};
  };
  // Camera a's items arrive out of order: item 2 covers seconds 0-10, item 1 covers 10-20, item 3
  // covers 21-22. Items 2 and 1 touch at second 10 and become 0-20; the one-second gap keeps item
  // 3 apart. Camera b has the same times as item 2 but stays separate.
  auto merged = mergeWindows({item("b", "2026-06-01T10:00:00Z", "2026-06-01T10:00:10Z"),
                              item("a", "2026-06-01T10:00:10Z", "2026-06-01T10:00:20Z"),
                              item("a", "2026-06-01T10:00:00Z", "2026-06-01T10:00:10Z"),
                              item("a", "2026-06-01T10:00:21Z", "2026-06-01T10:00:22Z")});
  ASSERT_EQ(merged.size(), 2u);
  ASSERT_EQ(merged["a"].size(), 2u);
  EXPECT_EQ(merged["a"][0].from.t, T("2026-06-01T10:00:00Z"));
  EXPECT_EQ(merged["a"][0].to.t, T("2026-06-01T10:00:20Z"));
  // Indexes refer to the input list and follow the order of the windows' starts, hence 2 before 1.
  // They lead from a merged window back to the items it serves.
  EXPECT_EQ(merged["a"][0].item_idx, (std::vector<int>{2, 1}));
  EXPECT_EQ(merged["a"][1].item_idx, (std::vector<int>{3}));
  EXPECT_EQ(merged["b"].size(), 1u);
}

TEST(Manifest, QuotesFieldsAsRFC4180) {
  std::ostringstream out;
  manifestRow r;
  r.index = 1;
  r.camera_id = "a,\"b\"";
  // The offset is -19800 s, that is -05:30, so 10:00:00.5Z is written as 04:30:00-05:30, without
  // the fraction. The windows are left unset and come out as empty fields.
  r.requested_ts = zonedTime{T("2026-06-01T10:00:00.5Z"), -3600 * 5 - 1800};
  r.status = "skipped";
  r.reason = "internal_error";
  ASSERT_FALSE(writeManifestCSV(out, {r}));
  // The camera id holds a comma and quotes, so the field is wrapped in quotes and each inner quote
  // doubled: a,"b" becomes "a,""b""". The plain fields stay unquoted.
  EXPECT_EQ(out.str(),
            "index,camera_id,requested_ts,window_start,window_end,status,reason,clip_file\n"
            "1,\"a,\"\"b\"\"\",2026-06-01T04:30:00-05:30,,,skipped,internal_error,\n");
}

}  // namespace
}  // namespace lw::exports
