// The analyzer client against fake analyzers: small shell scripts that
// speak the line protocol.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "internal/analytics/worker.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/testing/testing.h"

namespace lw::analytics {
namespace {

using lw::testing::TempDir;

std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  lw::testing::WriteFile(p, "#!/bin/sh\n" + body);
  chmod(p.c_str(), 0755);
  return p.string();
}

WorkerArgs Coco() {
  WorkerArgs a;
  a.PinnedURL = "rtsp://u:p@127.0.0.1:554/s";
  a.SampleFPS = 2;
  a.Scale = 640;
  a.ModelPath = "/m/yolo.onnx";
  a.EP = "cpu";
  a.MinConfidence = 0.5;
  a.MetricsInterval = 10;
  return a;
}

TEST(Worker, Flags) {
  using V = std::vector<std::string>;
  V base = {"-url", "-", "-sample-fps", "2", "-scale", "640", "-model", "/m/yolo.onnx",
            "-ep", "cpu", "-min-confidence", "0.5", "-metrics-interval", "10"};
  EXPECT_EQ(Worker("x", Coco()).flags(), base);

  auto plate = Coco();
  plate.Labels = {"plate"};
  plate.OCRModel = "/m/ocr.onnx";
  plate.OCRMinConf = 0.35;
  V want = base;
  want.insert(want.end(), {"-labels", "plate", "-ocr-model", "/m/ocr.onnx", "-ocr-min-confidence", "0.35"});
  EXPECT_EQ(Worker("x", plate).flags(), want);

  auto face = Coco();
  face.Labels = {"fire", "smoke"};
  face.EmbedModel = "/m/e.onnx";
  face.GenderModel = "/m/g.onnx";
  face.GenderMinConf = 0.5;
  face.LandmarkModel = "/m/l.onnx";
  face.MetricsInterval = 0;
  face.SampleFPS = 0.000001;
  want = base;
  want[3] = "0.000001";
  want.resize(12);
  want.insert(want.end(), {"-labels", "fire,smoke", "-embed-model", "/m/e.onnx", "-gender-model", "/m/g.onnx",
                           "-gender-min-confidence", "0.5", "-landmark-model", "/m/l.onnx"});
  EXPECT_EQ(Worker("x", face).flags(), want);
}

TEST(Worker, ParseWorkerLine) {
  struct Case {
    std::string line;
    int kind;  // 0 skipped, 1 status, 2 detection
  };
  std::vector<Case> cases = {
      {R"({"type":"status","ep":"cuda"})", 1},
      {R"({"type":"Status","label":"car","ts":"2026-01-02T03:04:05.5Z"})", 2},
      {R"({"label":"car","confidence":0.9,"bbox":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"ts":"2026-01-02T03:04:05Z"})", 2},
      {R"({"type":5,"label":"car"})", 0},
      {"", 0},
      {"{broken", 0},
      {"[1]", 0},
      {R"({"label":"car","ts":"yesterday"})", 0},
      {R"({"label":"car","confidence":"high"})", 0},
      {R"({"type":"status","frames_decoded":"many"})", 0},
      {R"({"label":"car","bbox":[1,2]})", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseWorkerLine(c.line);
    int kind = !r ? 0 : (r->is_status ? 1 : 2);
    EXPECT_EQ(kind, c.kind) << c.line;
  }
  auto s = ParseWorkerLine(R"({"type":"status","ep":"cuda","unknown":[1]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status.EP, "cuda");
  EXPECT_EQ(s->status.FramesDecoded, 0);
  EXPECT_FALSE(s->status.Degraded);
  auto d = ParseWorkerLine(
      R"({"ts":"2026-01-02T03:04:05.25Z","label":"plate","confidence":0.8,"bbox":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"attributes":{"plate_text":"ab 12-3"}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->det.Label, "plate");
  EXPECT_DOUBLE_EQ(d->det.Box.H, 0.4);
  EXPECT_EQ(d->det.Attributes["plate_text"], "ab 12-3");
  EXPECT_EQ(platform::FormatRFC3339Nano(d->det.TS), "2026-01-02T03:04:05.25Z");
}

TEST(Worker, ScaleFromInputShape) {
  EXPECT_EQ(scaleFromInputShape("[1,3,640,640]"), 640);
  EXPECT_EQ(scaleFromInputShape(R"({"shape":[1,3,416,416]})"), 416);
  for (auto doc : {"[1,3,640,480]", "[3,640,640]", R"({"layout":"NCHW","width":640,"height":640})", "null", "",
                   "[1,3,0,0]", "[1,3,-2,-2]"})
    EXPECT_FALSE(scaleFromInputShape(doc)) << doc;
}

TEST(Worker, RunRoutesLinesAndEndsCleanly) {
  TempDir dir;
  auto bin = Script(dir, "analyzer", R"(
echo '{"type":"status","ep":"cpu","model":"/m/yolo.onnx","degraded":false}'
echo 'not json'
echo ''
printf '{"ts":"2026-01-02T03:04:05Z","label":"car","confidence":0.9,"bbox":{"x":0,"y":0,"w":1,"h":1}}\r\n'
echo '{"type":"status","ep":"cpu","model":"/m/yolo.onnx","degraded":false,"frames_decoded":3,"frames_inferred":2,"effective_fps":1.5}'
echo "$@" > )" + (dir / "args").string() + R"(
read -r url; echo "$url" > )" + (dir / "url").string() + "\n");
  Worker w(bin, Coco());
  std::vector<WorkerStatus> st;
  std::vector<Det> dets;
  Error err = w.run(platform::Context::Background(), [&](const Det& d) { dets.push_back(d); },
                    [&](const WorkerStatus& s) { st.push_back(s); });
  EXPECT_FALSE(err) << err.message();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].FramesInferred, 2);
  EXPECT_DOUBLE_EQ(st[1].EffectiveFPS, 1.5);
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].Label, "car");
  EXPECT_EQ(lw::testing::ReadFile(dir / "args"),
            "-url - -sample-fps 2 -scale 640 -model /m/yolo.onnx -ep cpu -min-confidence 0.5 "
            "-metrics-interval 10\n");
  // The login never shows on the command line: the URL is the first line of
  // the analyzer's standard input.
  EXPECT_EQ(lw::testing::ReadFile(dir / "url"), "rtsp://u:p@127.0.0.1:554/s\n");
}

TEST(Worker, Outcomes) {
  TempDir dir;
  struct Case {
    std::string name, body;
    std::string err;  // "" success, else the error text
  };
  std::vector<Case> cases = {
      {"engineless", "echo 'lumenward-analyzer: inference unavailable' >&2\nexit 1\n", "analytics worker unavailable"},
      {"status-then-0", "echo '{\"type\":\"status\"}'\nexit 0\n", ""},
      {"status-then-1", "echo '{\"type\":\"status\"}'\nexit 1\n", "analytics worker unavailable"},
      {"det-then-1", "echo '{\"label\":\"car\"}'\nexit 1\n", ""},
  };
  for (const auto& c : cases) {
    Worker w(Script(dir, c.name, c.body), Coco());
    Error err = w.run(platform::Context::Background(), nullptr, nullptr);
    EXPECT_EQ(err.message(), c.err) << c.name;
    if (!c.err.empty()) { EXPECT_TRUE(platform::Is(err, ErrWorkerUnavailable)) << c.name; }
  }
  Worker missing((dir / "no-such-analyzer").string(), Coco());
  Error err = missing.run(platform::Context::Background(), nullptr, nullptr);
  EXPECT_TRUE(platform::Is(err, ErrWorkerUnavailable));
  EXPECT_EQ(err.message().rfind("analytics worker unavailable: start: ", 0), 0u) << err.message();
  Worker empty("", Coco());
  EXPECT_EQ(empty.run(platform::Context::Background(), nullptr, nullptr), ErrWorkerUnavailable);
}

// An analyzer whose output can no longer be read is killed at once, not
// left blocked on a full pipe.
TEST(Worker, OverlongLineKillsTheAnalyzer) {
  TempDir dir;
  auto bin = Script(dir, "analyzer", R"(
echo '{"type":"status","ep":"cpu"}'
head -c 2097152 /dev/zero | tr '\0' 'x'
echo
while :; do echo '{"label":"car"}'; done
)");
  Worker w(bin, Coco());
  int statuses = 0;
  auto start = std::chrono::steady_clock::now();
  Error err = w.run(platform::Context::Background(), nullptr, [&](const WorkerStatus&) { ++statuses; });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(statuses, 1);
  EXPECT_EQ(err.message().rfind("analytics worker: scanner: ", 0), 0u) << err.message();
  EXPECT_TRUE(platform::Is(err, platform::ErrLineTooLong));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(Worker, CancelAndSwap) {
  TempDir dir;
  auto got = dir / "stdin";
  auto bin = Script(dir, "analyzer", "echo '{\"type\":\"status\"}'\nread -r url\nwhile read -r l; do echo \"$l\" >> " + got.string() + "; done\nsleep 30\n");
  Worker w(bin, Coco());
  Error before = w.Swap("/m/b.onnx", "cuda", 640);
  EXPECT_TRUE(platform::Is(before, ErrWorkerUnavailable));
  EXPECT_EQ(before.message(), "analytics worker unavailable: worker stdin unavailable");

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::atomic<bool> started{false};
  Error runErr;
  std::thread t([&] { runErr = w.run(ctx, nullptr, [&](const WorkerStatus&) { started = true; }); });
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); !started; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (std::chrono::steady_clock::now() > giveUp) {
      cancel();
      t.join();
      FAIL() << "the worker never reported its status";
    }
  Error swapErr = w.Swap("/m/<b>.onnx", "cuda", 640);
  EXPECT_FALSE(swapErr) << swapErr.message();
  for (int i = 0; i < 200 && !std::filesystem::exists(got); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(std::filesystem::exists(got) ? lw::testing::ReadFile(got) : "",
            "{\"cmd\":\"swap\",\"model\":\"/m/\\u003cb\\u003e.onnx\",\"ep\":\"cuda\",\"scale\":640}\n");
  cancel();
  t.join();
  EXPECT_TRUE(platform::Is(runErr, platform::ErrCanceled)) << runErr.message();
  EXPECT_TRUE(platform::Is(w.Swap("m", "cpu", 640), ErrWorkerUnavailable));
}

}  // namespace
}  // namespace lw::analytics

namespace lw::analytics {
namespace {

// Mutated protocol lines (bytes flipped, cut, repeated) never crash the
// parser; each is either a record or an error.
TEST(Worker, ParseWorkerLineSurvivesMutations) {
  const std::vector<std::string> seeds = {
      R"({"type":"status","ep":"cpu","model":"m","degraded":false,"frames_decoded":3,"effective_fps":1.5})",
      R"({"ts":"2026-01-02T03:04:05.25Z","label":"plate","confidence":0.8,"bbox":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"attributes":{"plate_text":"ab","embedding":[1,2]}})"};
  // The seeds themselves are read whole.
  auto status = ParseWorkerLine(seeds[0]);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->is_status);
  EXPECT_EQ(status->status.FramesDecoded, 3);
  EXPECT_DOUBLE_EQ(status->status.EffectiveFPS, 1.5);
  auto det = ParseWorkerLine(seeds[1]);
  ASSERT_TRUE(det.has_value()) << det.error().message();
  EXPECT_FALSE(det->is_status);
  EXPECT_EQ(det->det.Label, "plate");
  EXPECT_DOUBLE_EQ(det->det.Box.W, 0.3);

  std::mt19937 rng(22);
  const std::string alphabet = "{}[]\":,.-+eE0123456789tfnul\\ \xff\xc3";
  int records = 0, errors = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(at, 1 + rng() % 8); break;
        default: s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 8));
      }
    }
    auto got = ParseWorkerLine(s);
    if (!got) {
      ++errors;
      EXPECT_FALSE(got.error().message().empty()) << s;
      continue;
    }
    ++records;
    // What was accepted is what the line says: it is a JSON object, a status
    // exactly when its type says so, and a detection keeps its label.
    auto j = platform::ParseJson(s);
    ASSERT_TRUE(j.has_value() && j->is_object()) << s;
    auto type = j->find("type");
    bool says_status = type != j->end() && *type == "status";
    ASSERT_EQ(got->is_status, says_status) << s;
    if (!got->is_status) {
      auto label = j->find("label");
      if (label != j->end() && label->is_string())
        EXPECT_EQ(got->det.Label, label->get<std::string>()) << s;
      else
        EXPECT_EQ(got->det.Label, "") << s;
    }
  }
  // The mutations reach both outcomes, so both paths were exercised.
  EXPECT_GT(records, 100);
  EXPECT_GT(errors, 100);
}

}  // namespace
}  // namespace lw::analytics
