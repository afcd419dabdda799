// The pipeline manager and the flush against fake analyzers (shell scripts
// speaking the line protocol), on a real PostgreSQL database.

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/analytics/manager.h"
#include "internal/platform/uuid.h"
#include "internal/testing/logcapture.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::analytics {
namespace {

using namespace std::chrono_literals;
using lw::testing::TempDir;

// Adds the quotes and nothing else, so the text must hold no single quote of its own; JSON with
// double quotes passes through unchanged.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// A detection line at second `sec` of a fixed minute.
std::string DetLine(int sec, const std::string& label, double x, double y, const std::string& attrs = "") {
  char buf[512];
  // attrs must already be a JSON object. The temporary string built around it lives until snprintf
  // returns, so its c_str() stays valid for the call.
  std::snprintf(buf, sizeof buf,
                R"({"ts":"2026-12-17T10:00:%02dZ","label":"%s","confidence":0.9,"bbox":{"x":%g,"y":%g,"w":0.1,"h":0.1}%s})",
                sec, label.c_str(), x, y, attrs.empty() ? "" : (",\"attributes\":" + attrs).c_str());
  return buf;
}

// Each test inserts the rows it needs, points a manager at a generated script or an injected
// worker, and then compares what ended up in the database. The id helpers return text ids, which
// the later inserts and queries splice in.
class ManagerTest : public lw::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The database is shared by the suite: no other test's pipeline runs here.
    ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM ai_pipelines"));
    // The slug carries a fresh UUID, so tenants left by earlier tests don't collide with this one.
    // The tenant must exist before the site, and both before any camera.
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't" + platform::NewUUIDString() +
                    "') RETURNING id::text");
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES (" + Q(tenant) + ", 'S') RETURNING id::text");
  }

  // An empty url leaves the camera without a stream of its own; TargetsFromRows uses that to make
  // a profile row supply it.
  std::string Camera(const std::string& name, const std::string& url = "rtsp://127.0.0.1:8554/cam") {
    return Scalar("INSERT INTO cameras (tenant_id, site_id, name, rtsp_url) VALUES (" + Q(tenant) + ", " + Q(site) +
                  ", " + Q(name) + ", " + Q(url) + ") RETURNING id::text");
  }
  // labels and shape are spliced in as raw SQL, so a caller passes a complete quoted literal or
  // keeps the NULL default. The other values go through Q.
  std::string Model(const std::string& detector, const std::string& path, const std::string& labels = "NULL",
                    const std::string& shape = "NULL") {
    return Scalar("INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider, input_shape, "
                  "labels) VALUES (" +
                  Q(tenant) + ", " + Q(platform::NewUUIDString()) + ", '1', " + Q(detector) + ", " + Q(path) +
                  ", 'cpu', " + shape + ", " + labels + ") RETURNING id::text");
  }
  // The enabled flag and the sample rate are left out here; tests that need other values update
  // the row afterwards.
  std::string Pipeline(const std::string& cam, const std::string& model, const std::string& params = "{}") {
    return Scalar("INSERT INTO ai_pipelines (tenant_id, camera_id, model_id, params) VALUES (" + Q(tenant) + ", " +
                  Q(cam) + ", " + Q(model) + ", " + Q(params) + ") RETURNING id::text");
  }

  // A fake analyzer that prints a status line and `lines`, then (unless
  // exit_after) keeps running until killed, echoing control lines to a file.
  std::string Analyzer(const std::vector<std::string>& lines, bool exit_after = false) {
    // Each start appends its arguments as one line to the args file, so the number of lines there
    // is the number of processes started. The status line comes before any detection.
    std::string body = "#!/bin/sh\necho \"$@\" >> " + (dir / "args").string() +
                       "\necho '{\"type\":\"status\",\"ep\":\"cpu\",\"model\":\"m\",\"degraded\":false}'\n";
    // The shell's single quotes keep the JSON intact, so a line must not contain a single quote.
    for (const auto& l : lines) body += "echo '" + l + "'\n";
    // The first line of standard input is the stream URL, not a control line.
    if (!exit_after) body += "read -r url\nwhile read -r l; do echo \"$l\" >> " + (dir / "control").string() + "; done\nsleep 600\n";
    // The counter gives each script its own file, so one test can use two analyzers. The args and
    // control files are shared by all scripts of the test.
    auto p = dir / ("analyzer" + std::to_string(++scripts));
    lw::testing::WriteFile(p, body);
    chmod(p.c_str(), 0755);
    return p.string();
  }

  std::shared_ptr<Manager> NewMgr(const std::string& analyzer, config::Analytics cfg = {}) {
    Options o;
    o.Pool = SharedPool();
    o.Policy.AllowLoopback = true;
    o.AnalyzerBin = analyzer;
    o.Config = cfg;
    // The callbacks capture the fixture and may run while the test body is working, so both take
    // mu before touching the vectors.
    o.Observer = [this](const std::string& cam, const std::string&, platform::Time) {
      std::lock_guard lk(mu);
      observed.push_back(cam);
    };
    o.OnEvent = [this](const alarm::EventInfo& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    return NewManager(std::move(o));
  }

  // Waits until cond holds (at most 10 s).
  template <class F>
  bool Eventually(F cond) {
    // 500 polls with 20 ms between them; the time spent inside cond comes on top. Running out
    // returns false instead of failing the test, so callers wrap the call in EXPECT_TRUE.
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // The loop ends with a sleep, so the condition gets one last look.
    return cond();
  }

  int64_t Count(const std::string& sql) { return std::stoll(Scalar(sql)); }

  std::string tenant, site;
  TempDir dir;
  int scripts = 0;
  // Guards observed and events.
  std::mutex mu;
  std::vector<std::string> observed;
  std::vector<alarm::EventInfo> events;
};

// Covers three sources of a stream URL: camera a has its own, b gets one from its main profile,
// and c has neither and must be left out.
TEST_F(ManagerTest, TargetsFromRows) {
  std::string camA = Camera("a");
  std::string camB = Camera("b", "");
  std::string camC = Camera("c", "");
  Scalar("INSERT INTO camera_profiles (camera_id, tenant_id, kind, codec, resolution, fps, rtsp_path) VALUES (" +
         Q(camB) + ", " + Q(tenant) + ", 'main', 'h264', '640x360', 25, 'rtsp://127.0.0.1/main') RETURNING id");
  // The input shape is a plain array here and an object with a "shape" key for camera b; both must
  // give the scale, 320 and 416.
  Pipeline(camA, Model("person", "/m/p.onnx", "'[\"person\"]'", "'[1,3,320,320]'"),
           R"({"count_lines":[{"id":"l1","a":[0,0.5],"b":[1,0.5]}]})");
  // count_lines has the wrong type on purpose. The camera must still yield a target, only without
  // lines.
  Pipeline(camB, Model("lpr", "/m/lpr.onnx", "'[\"plate\"]'", R"('{"shape":[1,3,416,416]}')"), "{\"count_lines\":5}");
  Pipeline(camC, Model("face", "/m/f.onnx"));
  auto m = NewMgr("x");
  auto ts = m->queryTargets(Ctx());
  ASSERT_TRUE(ts) << ts.error().message();
  std::map<std::string, PipelineTarget> by;
  for (auto& t : *ts) by[t.CameraID] = t;
  ASSERT_EQ(by.size(), 2u) << "camera c has no stream URL";
  auto& a = by[camA];
  EXPECT_EQ(a.Scale, 320);
  // Neither the row nor the test's config sets these two, so they are the defaults.
  EXPECT_DOUBLE_EQ(a.SampleFPS, 2);
  EXPECT_DOUBLE_EQ(a.MinConfidence, 0.5);
  // This model has a label list too, yet the analyzer gets no class names from it, unlike the
  // plate model of camera b.
  EXPECT_TRUE(a.DecodeLabels.empty());
  EXPECT_EQ(a.Labels, std::vector<std::string>{"person"});
  ASSERT_EQ(a.Lines.size(), 1u);
  // Compared as exact text, so a change to the field order or number format shows up here. The
  // model path and EP are absent: they belong to hotSig, which keeps a mere model change apart
  // from one that needs a restart.
  EXPECT_EQ(a.coldSig(),
            "rtsp://127.0.0.1:8554/cam|2|320|0.5|15s|{\"l\":[{\"id\":\"l1\",\"label\":\"\",\"a\":[0.0,0.5],\"b\":[1.0,"
            "0.5]}],\"z\":null}|null||0|false|||0|");
  EXPECT_EQ(a.hotSig(), "/m/p.onnx|cpu");
  auto& b = by[camB];
  EXPECT_EQ(b.RTSPURL, "rtsp://127.0.0.1/main");
  EXPECT_EQ(b.Scale, 416);
  EXPECT_TRUE(b.OCR);
  // Nothing in the test names an OCR model, so this is the default path.
  EXPECT_EQ(b.OCRModel, "/opt/vms/models/lpr-ocr.onnx");
  EXPECT_EQ(b.DecodeLabels, std::vector<std::string>{"plate"});
  EXPECT_TRUE(b.Lines.empty()) << "bad params: no geometry";
}

TEST_F(ManagerTest, FlushStoresRowsEventsAndCounts) {
  std::string cam = Camera("a");
  // The zone ends at y 0.45 and the line lies at y 0.5. The first person starts between them at
  // 0.48 and stays out of the zone; the second, centred at (0.15, 0.15), is inside it.
  Pipeline(cam, Model("person", "/m/p.onnx"),
           R"({"count_lines":[{"id":"door","a":[0,0.5],"b":[1,0.5]}],"count_zones":[{"id":"z","polygon":[[0,0],[1,0],[1,0.45],[0,0.45]]}]})");
  auto bin = Analyzer({
      DetLine(0, "person", 0.4, 0.43),  // centre (0.45, 0.48): just above the line
      DetLine(0, "person", 0.1, 0.1),   // a second person in zone z: same frame, same event key
      DetLine(0, "dog", 0.7, 0.7),      // not one of the reported classes
      DetLine(1, "person", 0.4, 0.47),  // the first crosses the line: centre y 0.52
      DetLine(1, "person", 0.1, 0.1),
      "{broken",
      DetLine(20, "person", 0.1, 0.1),  // after the cooldown: a new event; track 1 retired
  });
  auto m = NewMgr(bin);
  m->reconcile(Ctx());
  EXPECT_TRUE(Eventually([&] { return m->Status(cam).has_value(); }));
  // Two persons at second 0 and two at second 1. The dog and the broken line add nothing, and the
  // detection at second 20 is still held back.
  EXPECT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM detections WHERE camera_id = " + Q(cam)) == 4; }));
  // The last frame is flushed only when a later frame or the end arrives.
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'detection.person' AND camera_id = " + Q(cam)), 1);
  // Reflects the frame of second 1, where only the second person is in the zone.
  auto occ = m->Occupancy(cam);
  ASSERT_TRUE(occ);
  EXPECT_EQ(*occ, (OccupancyMap{{"z", {{"person", 1}}}}));
  // Ending the pipeline flushes the held frame: a fifth row, and a second event because 20 s
  // exceeds the 15 s cooldown.
  m->stopAll();
  EXPECT_EQ(Count("SELECT count(*) FROM detections WHERE camera_id = " + Q(cam)), 5);
  // This query and the next have no camera filter, so rows stored by other tests in the shared
  // database count as well.
  EXPECT_EQ(Count("SELECT count(*) FROM detections WHERE label = 'dog'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM detections WHERE detector <> label"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM events WHERE event_type = 'detection.person' AND camera_id = " + Q(cam)), 2);
  // Each entry reads type:line or zone:direction:track. A zone entry has no direction, hence the
  // double colon. The entry dates from second 0 and the crossing from second 1, and the sighting
  // at second 20 adds no further entry.
  EXPECT_EQ(Scalar("SELECT string_agg(event_type || ':' || COALESCE(payload->>'line_id', payload->>'zone_id') || ':' || "
                   "COALESCE(payload->>'direction', '') || ':' || (payload->>'track_id'), ',' ORDER BY event_ts, "
                   "event_type) FROM events WHERE event_type LIKE 'count.%' AND camera_id = " +
                   Q(cam)),
            "count.zone_enter:z::2,count.line_crossing:door:in:1");
  // Two persons share this timestamp; the y condition picks the one that crossed, at 0.47 rather
  // than 0.1.
  EXPECT_EQ(Scalar("SELECT attributes->>'track_id' FROM detections WHERE detected_ts = '2026-12-17T10:00:01Z' "
                   "AND (bbox->>'y')::float8 > 0.4"),
            "1");
  std::lock_guard lk(mu);
  // Five stored rows and two count events lead to just two calls of each callback.
  EXPECT_EQ(observed.size(), 2u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].EventType, "detection.person");
  EXPECT_EQ(events[0].Severity, "info");
  EXPECT_EQ(events[0].TenantID, tenant);
  EXPECT_FALSE(m->Status(cam).has_value());
}

TEST_F(ManagerTest, PlatesAndFaces) {
  std::string camP = Camera("p"), camF = Camera("f");
  Pipeline(camP, Model("lpr", "/m/lpr.onnx", "'[\"plate\"]'"));
  Pipeline(camF, Model("face", "/m/face.onnx", "'[\"face\"]'"));
  std::string ident =
      Scalar("INSERT INTO enrolled_identities (tenant_id, label) VALUES (" + Q(tenant) + ", 'Jo') RETURNING id::text");
  // A unit vector along the first axis, so a face's similarity to Jo is its first component
  // divided by its length.
  Scalar("INSERT INTO face_embeddings (identity_id, embedding, dim) VALUES (" + Q(ident) +
         ", '[1,0,0]', 3) RETURNING id");
  // The first two texts differ only in case and punctuation and normalize to the same plate. These
  // scripts exit after their lines, which flushes the last frame.
  auto plate = Analyzer({DetLine(0, "plate", 0.1, 0.1, R"({"plate_text":"ab 12-3","junk":1})"),
                         DetLine(1, "plate", 0.1, 0.1, R"({"plate_text":"AB123"})"),
                         DetLine(2, "plate", 0.5, 0.5, R"({"plate_text":"ZZ 9"})"),
                         DetLine(3, "plate", 0.5, 0.5)},
                        true);
  // The first face scores 0.9 / sqrt(0.82), about 0.99, against Jo; the second is orthogonal and
  // scores 0; the third has a non-number and gives no embedding.
  auto face = Analyzer({DetLine(0, "face", 0.1, 0.1, R"({"embedding":[0.9,0.1,0]})"),
                        DetLine(1, "face", 0.5, 0.5, R"({"embedding":[0,1,0]})"),
                        DetLine(2, "face", 0.5, 0.5, R"({"embedding":[1,"x",0]})")},
                       true);
  auto m = NewMgr("");
  // The lambda holds references to camP, plate and face, which are declared before the manager and
  // so outlive the test's pointer to it.
  m->setWorkerFactory([&](const PipelineTarget& t) -> Result<std::shared_ptr<Worker>> {
    WorkerArgs a;
    return std::make_shared<Worker>(t.CameraID == camP ? plate : face, a);
  });
  // Must come before reconcile: matching uses the loaded snapshot, and the first face may arrive
  // at once.
  m->refreshGallery(Ctx());
  m->reconcile(Ctx());
  EXPECT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM detections WHERE tenant_id = " + Q(tenant)) == 7; }));
  EXPECT_TRUE(Eventually([&] { return m->activeCount() == 0; }));
  EXPECT_EQ(Scalar("SELECT string_agg(COALESCE(attributes->>'plate_normalized', '-'), ',' ORDER BY detected_ts) "
                   "FROM detections WHERE camera_id = " + Q(camP)),
            "AB123,AB123,ZZ9,-");
  EXPECT_EQ(Count("SELECT count(*) FROM detections WHERE attributes ? 'junk'"), 0);
  // The second reading of AB123 falls into the cooldown of the first, while ZZ9 one second later
  // has a key of its own and passes.
  EXPECT_EQ(Scalar("SELECT string_agg(payload->>'plate_normalized', ',' ORDER BY event_ts) FROM events "
                   "WHERE camera_id = " + Q(camP)),
            "AB123,ZZ9");
  EXPECT_EQ(Scalar("SELECT string_agg(COALESCE(attributes->>'identity', '-'), ',' ORDER BY detected_ts) "
                   "FROM detections WHERE camera_id = " + Q(camF)),
            "Jo,-,-");
  EXPECT_EQ(Scalar("SELECT attributes->>'identity_id' FROM detections WHERE attributes ? 'identity'"), ident);
  EXPECT_EQ(Scalar("SELECT string_agg(payload->>'identity', ',') FROM events WHERE camera_id = " + Q(camF)), "Jo");
}

TEST_F(ManagerTest, SwapRestartBudgetAndUnavailable) {
  std::string cam1 = Camera("1"), cam2 = Camera("2");
  std::string mA = Model("person", "/m/a.onnx"), mB = Model("person", "/m/b.onnx");
  std::string p1 = Pipeline(cam1, mA);
  Pipeline(cam2, mA);
  config::Analytics cfg;
  cfg.max_workers = 1;
  auto m = NewMgr(Analyzer({}), cfg);
  m->reconcile(Ctx());
  // With room for one worker, the camera with the smaller id is expected to get it.
  EXPECT_TRUE(Eventually([&] { return m->Status(std::min(cam1, cam2)).has_value(); }));
  EXPECT_EQ(m->activeCount(), 1u) << "budget of one";
  std::string running = std::min(cam1, cam2);
  std::string runningPipe = running == cam1 ? p1 : Scalar("SELECT id::text FROM ai_pipelines WHERE camera_id = " + Q(cam2));

  // A model change alone: one swap line, the same process.
  Scalar("UPDATE ai_pipelines SET model_id = " + Q(mB) + " WHERE id = " + Q(runningPipe) + " RETURNING id");
  m->reconcile(Ctx());
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(dir / "control"); }));
  // The file can exist before its line is complete; the pause also gives an unwanted second swap
  // time to show up in the exact comparison below.
  std::this_thread::sleep_for(100ms);
  // The model row has no input shape, so the scale is 640.
  EXPECT_EQ(lw::testing::ReadFile(dir / "control"), "{\"cmd\":\"swap\",\"model\":\"/m/b.onnx\",\"ep\":\"cpu\",\"scale\":640}\n");
  std::string startedArgs = lw::testing::ReadFile(dir / "args");
  EXPECT_EQ(std::count(startedArgs.begin(), startedArgs.end(), '\n'), 1) << "still the first process";

  // A sample-rate change restarts the analyzer with a new command line.
  Scalar("UPDATE ai_pipelines SET sample_fps = 5 WHERE id = " + Q(runningPipe) + " RETURNING id");
  auto start = std::chrono::steady_clock::now();
  m->reconcile(Ctx());
  // The old script would sleep for 600 s after its input closes, so reconcile must not wait for it
  // to finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::string args;
  EXPECT_TRUE(Eventually([&] {
    args = lw::testing::ReadFile(dir / "args");
    return std::count(args.begin(), args.end(), '\n') == 2;
  }));
  // The trailing space rules out values such as 50 or 5.5.
  EXPECT_NE(args.find("-sample-fps 5 "), std::string::npos) << args;
  EXPECT_NE(args.find("-model /m/b.onnx"), std::string::npos) << args;

  // Disabling the running camera's pipeline frees the slot for the other.
  Scalar("UPDATE ai_pipelines SET enabled = false WHERE id = " + Q(runningPipe) + " RETURNING id");
  // A single call has to do both, so the stop must come before the start or the budget would still
  // be used up.
  m->reconcile(Ctx());
  std::string other = running == cam1 ? cam2 : cam1;
  EXPECT_TRUE(Eventually([&] { return m->Status(other).has_value(); }));
  EXPECT_FALSE(m->Status(running).has_value());
  m->stopAll();

  // An analyzer without an inference engine: unavailable at every reconcile.
  auto engineless = dir / "engineless";
  lw::testing::WriteFile(engineless, "#!/bin/sh\necho 'lumenward-analyzer: inference unavailable' >&2\nexit 1\n");
  chmod(engineless.c_str(), 0755);
  auto m2 = NewMgr(engineless.string(), cfg);
  for (int i = 0; i < 2; ++i) {
    m2->reconcile(Ctx());
    // The row stays enabled, so the second round tries the same target again; a failed start must
    // leave neither a handle nor a status behind.
    EXPECT_TRUE(Eventually([&] { return m2->activeCount() == 0; }));
    EXPECT_FALSE(m2->Status(other).has_value());
  }
}

// The peak resident size of this process so far, in bytes.
int64_t PeakRSS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in kilobytes. The value is a peak and does not fall, so a difference
  // of two readings is the growth in between.
  return int64_t{u.ru_maxrss} * 1024;
}

TEST_F(ManagerTest, AFloodOfOverlappingBoxesIsCappedPerFrameInBoundedMemory) {
  std::string cam = Camera("flood");
  Pipeline(cam, Model("person", "/m/p.onnx"));
  const platform::Time t0 = *platform::ParseRFC3339("2026-12-17T10:00:00Z");
  auto m = NewMgr("");
  // A worker reporting 6,000 overlapping boxes in each of two frames.
  m->setWorkerFactory([&](const PipelineTarget&) -> Result<std::shared_ptr<Worker>> {
    auto w = std::make_shared<Worker>("", WorkerArgs{});
    // Replaces the run of a process, so the empty binary path is not used. t0 is captured by value
    // because the function outlives this lambda's scope.
    w->setRunFn([t0](const Context&, const DetFn& onDet, const StatusFn&) -> Error {
      Det d;
      d.Label = "person";
      d.Confidence = 0.9;
      for (int frame = 0; frame < 2; ++frame) {
        // A new timestamp starts a new frame: the second one flushes the first, and the function's
        // return flushes the second.
        d.TS = t0 + std::chrono::seconds(frame);
        for (int i = 0; i < 6000; ++i) {
          // x takes 100 values within 0.001 while the boxes are 0.2 wide, so any two overlap by
          // about 99 percent or more.
          d.Box = {0.3 + 0.00001 * (i % 100), 0.3, 0.2, 0.2};
          onDet(d);
        }
      }
      return {};
    });
    return w;
  });
  lw::testing::LogCapture logs;
  const int64_t before = PeakRSS();
  m->reconcile(Ctx());
  const std::string rows = "SELECT count(*) FROM detections WHERE camera_id = " + Q(cam);
  // Waits up to 60 s plus query time for both the worker's end and the 600 expected rows; the
  // checks below then report which one is missing.
  for (int i = 0; i < 3000 && !(m->activeCount() == 0 && Count(rows) == 2 * int64_t{kMaxDetectionsPerFrame}); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m->activeCount(), 0u);
  EXPECT_EQ(Count(rows), 2 * int64_t{kMaxDetectionsPerFrame});
  // Once for two oversized frames, so the message must not repeat per frame or per dropped box.
  EXPECT_EQ(logs.Count("detections over the per-frame limit dropped"), 1u) << logs.All();
  // Matching the kept boxes against their tracks is bounded too: tens of
  // megabytes at most, where every pair of 6,000 boxes took most of a
  // gigabyte.
  EXPECT_LT(PeakRSS() - before, int64_t{200} << 20);
}

TEST_F(ManagerTest, RunStopsWithinDrainTime) {
  std::string cam = Camera("a");
  Pipeline(cam, Model("person", "/m/a.onnx"));
  auto m = NewMgr(Analyzer({DetLine(0, "person", 0.1, 0.1)}));
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  Error runErr;
  // The init-capture gives the thread its own copy of ctx. runErr is written there and read only
  // after join, so it needs no lock.
  std::thread t([&, ctx = ctx] { runErr = m->Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return m->Status(cam).has_value(); }));
  auto start = std::chrono::steady_clock::now();
  cancel();
  t.join();
  // One second above the roughly 8 s that Run may take to stop its pipelines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_TRUE(platform::Is(runErr, platform::ErrCanceled));
  EXPECT_EQ(m->activeCount(), 0u);
}

}  // namespace
}  // namespace lw::analytics
