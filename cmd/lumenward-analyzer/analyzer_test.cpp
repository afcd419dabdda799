// The analyzer: options and exit statuses (through the built program), the
// line formats, control lines, and the frame loop driven by a scripted
// engine and a fake ffmpeg.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "cmd/lumenward-analyzer/analyzer.h"
#include "internal/platform/process.h"
#include "internal/testing/testing.h"

namespace lw::analyzer {
namespace {

using lw::testing::TempDir;
using lw::testing::WriteFile;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void WriteScript(const std::filesystem::path& p, const std::string& body) {
  WriteFile(p, "#!/bin/sh\n" + body);
  chmod(p.c_str(), 0755);
}

// ---- options ----------------------------------------------------------------

TEST(Options, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // expected error text, empty for success
    std::string ep;
    std::vector<std::string> labels;
    int interval = 10;
    std::string warn;
  };
  std::vector<Case> cases = {
      {{"-url", "rtsp://h/s"}, "", "cpu", {}, 10, ""},
      {{"--url=rtsp://h/s", "-ep", "  CUDA "}, "", "cuda", {}, 10, ""},
      {{"-url", "rtsp://h/s", "-ep", ""}, "", "cpu", {}, 10, ""},
      {{"-url", "rtsp://h/s", "-ep", "tpu"}, "", "tpu", {}, 10,
       "lumenward-analyzer: unknown execution provider \"tpu\"; will use CPU\n"},
      {{"-url", "rtsp://h/s", "-labels", "person, ,car,"}, "", "cpu", {"person", "car"}, 10, ""},
      {{"-url", "rtsp://h/s", "-labels", ","}, "", "cpu", {}, 10, ""},
      {{"-url", "rtsp://h/s", "-metrics-interval", "0"}, "", "cpu", {}, 10, ""},
      {{"-url", "rtsp://h/s", "-metrics-interval", "-5"}, "", "cpu", {}, 10, ""},
      {{"-url", "rtsp://h/s", "-metrics-interval", "3"}, "", "cpu", {}, 3, ""},
      {{"-ep", "tpu"}, "-url is required", "", {}, 0, ""},
      {{"-url", ""}, "-url is required", "", {}, 0, ""},
      {{"-url", "rtsp://h/s", "-scale", "0"}, "invalid value \"0\" for flag -scale: must be at least 1", "", {}, 0, ""},
      {{"-url", "rtsp://h/s", "-bogus"}, "flag provided but not defined: -bogus", "", {}, 0, ""},
      {{"-url", "rtsp://h/s", "-sample-fps", "x"}, "invalid value \"x\" for flag -sample-fps: parse error", "", {}, 0, ""},
      {{"-h"}, "flag: help requested", "", {}, 0, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream warn;
    auto r = parseFlags(c.args, warn);
    SCOPED_TRACE(c.args.back());
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(warn.str(), "");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->EP, c.ep);
    EXPECT_EQ(r->Labels, c.labels);
    EXPECT_EQ(r->MetricsInterval, c.interval);
    EXPECT_EQ(warn.str(), c.warn);
  }
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built program with PATH pointing at `bin` only.
Outcome RunProgram(const std::filesystem::path& bin, std::vector<std::string> args) {
  platform::Command cmd{.program = LW_ANALYZER_BIN, .args = std::move(args)};
  cmd.env = std::vector<std::string>{"PATH=" + bin.string()};
  auto r = platform::RunCapture(platform::Context::Background(), std::move(cmd));
  Outcome o;
  if (!r.error) {
    o.status = 0;
  } else if (auto* st = platform::As<platform::ExitStatus>(r.error)) {
    o.status = st->code;
  }
  o.out = r.output;
  o.err = r.errors;
  return o;
}

TEST(Program, ExitStatusesAndMessages) {
  TempDir dir;
  auto marker = dir / "ffmpeg-ran";
  WriteScript(dir / "ffmpeg", "touch " + marker.string() + "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or a prefix when ending in "*"
  };
  std::vector<Case> cases = {
      {{"-ep", "tpu"}, 2, "lumenward-analyzer: -url is required\n"},
      {{"-h"}, 2, "lumenward-analyzer: flag: help requested\n"},
      {{"-url", "rtsp://127.0.0.1/x", "-nope"}, 2, "lumenward-analyzer: flag provided but not defined: -nope\n"},
      {{"-url", "rtsp://127.0.0.1/x"}, 1, "lumenward-analyzer: inference unavailable*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto o = RunProgram(dir.path(), c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    if (c.err.back() == '*') {
      EXPECT_EQ(o.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << o.err;
      EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "ffmpeg must never start without an engine";
}

// ---- output lines ---------------------------------------------------------

TEST(Wire, StatusLine) {
  EXPECT_EQ(encodeStatusLine({"cpu", "/m/a.onnx", false, {}}),
            "{\"type\":\"status\",\"ep\":\"cpu\",\"model\":\"/m/a.onnx\",\"degraded\":false}\n");
  EXPECT_EQ(encodeStatusLine({"cuda", "<m&>", true, {5, 0, 4, 1.5}}),
            "{\"type\":\"status\",\"ep\":\"cuda\",\"model\":\"\\u003cm\\u0026\\u003e\",\"degraded\":true,"
            "\"frames_decoded\":5,\"frames_inferred\":4,\"effective_fps\":1.5}\n");
}

TEST(Wire, DetectionLine) {
  Detection d;
  d.TS = platform::Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  d.Label = "car";
  d.Confidence = 0.9;
  d.Box = {0.1, 0.2, 0.25, 0.5};
  auto line = encodeDetectionLine(d);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"ts\":\"2023-11-14T22:13:20.25Z\",\"label\":\"car\",\"confidence\":0.9,"
            "\"bbox\":{\"x\":0.1,\"y\":0.2,\"w\":0.25,\"h\":0.5}}\n");
  d.Attributes["plate_text"] = "AB\xe2\x80\xa8" "1";
  d.Attributes["embedding"] = platform::Json::array({0.5, 1e-7, 2});
  d.Attributes["age"] = platform::Json::object({{"z", 1}, {"a", nullptr}});
  line = encodeDetectionLine(d);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(",\"attributes\":{\"age\":{\"a\":null,\"z\":1},\"embedding\":[0.5,1e-7,2],"
                       "\"plate_text\":\"AB\\u20281\"}}\n"),
            std::string::npos)
      << *line;
  d.Confidence = std::nan("");
  EXPECT_FALSE(encodeDetectionLine(d));
  d.Confidence = 1;
  d.Attributes["x"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encodeDetectionLine(d));
}

TEST(Wire, Numbers) {
  struct Case {
    double v;
    std::string json, g;
  };
  std::vector<Case> cases = {
      {2, "2", "2"},           {0.5, "0.5", "0.5"},         {12.5, "12.5", "12.5"},
      {100, "100", "100"},     {1e6, "1000000", "1e+06"},   {1e-5, "0.00001", "1e-05"},
      {1e-7, "1e-7", "1e-07"}, {1e21, "1e+21", "1e+21"},    {-0.35, "-0.35", "-0.35"},
      {0.0001, "0.0001", "0.0001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonFloat(c.v), c.json) << c.v;
    EXPECT_EQ(shortestG(c.v), c.g) << c.v;
  }
}

// ---- control lines ----------------------------------------------------------

TEST(Control, Parse) {
  struct Case {
    std::string line;
    bool swap;
    SwapCmd want;
  };
  std::vector<Case> cases = {
      {R"({"cmd":"swap","model":"/m/b.onnx","ep":"CUDA","scale":640})", true, {"/m/b.onnx", "CUDA", 640}},
      {R"({"cmd":"swap"})", true, {"", "", 0}},
      {R"({"cmd":"swap","extra":[1],"scale":320.0})", true, {"", "", 320}},
      {R"({"cmd":"SWAP","model":"x"})", false, {}},
      {R"({"cmd":"stop"})", false, {}},
      {"swap", false, {}},
      {R"([1,2])", false, {}},
      {R"({"cmd":"swap","scale":"640"})", false, {}},
      {R"({"cmd":"swap","model":5})", false, {}},
      {R"({"cmd":"swap","scale":1.5})", false, {}},
  };
  for (const auto& c : cases) {
    SwapCmd got;
    EXPECT_EQ(parseControl(c.line, got), c.swap) << c.line;
    if (c.swap) {
      EXPECT_EQ(got.Model, c.want.Model);
      EXPECT_EQ(got.EP, c.want.EP);
      EXPECT_EQ(got.Scale, c.want.Scale);
    }
  }
}

TEST(Control, QueueLimitAndOverlongLine) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string in;
  for (int i = 0; i < 5; ++i) in += "{\"cmd\":\"swap\",\"model\":\"m" + std::to_string(i) + "\"}\r\n";
  in += "not json\n";
  std::thread w([&] {
    std::string big(300 * 1024, 'x');
    std::string all = in + big + "\n{\"cmd\":\"swap\",\"model\":\"late\"}\n";
    (void)!write(p[1], all.data(), all.size());
    close(p[1]);
  });
  SwapQueue q(kControlChanSize);
  readControl(p[0], q);  // returns at the overlong line
  w.join();
  close(p[0]);
  std::vector<std::string> got;
  while (auto c = q.TryRecv()) got.push_back(c->Model);
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
}

// ---- the frame loop -----------------------------------------------------------

struct Script {
  std::atomic<int> infers{0}, releases{0}, builds{0};
  int fail_at = -1;          // the Infer call (0-based) that fails
  bool fail_build = false;   // the builds after the first fail
  std::chrono::milliseconds delay{0};
};

class ScriptedInferencer : public Inferencer {
 public:
  ScriptedInferencer(Script& s, std::string model) : s_(s), model_(std::move(model)) {}
  void Release() override { s_.releases++; }
  Result<std::vector<Detection>> Infer(const Frame& f, double) override {
    int n = s_.infers++;
    if (s_.delay.count()) std::this_thread::sleep_for(s_.delay);
    if (n == s_.fail_at) return platform::Fail(Error::New("boom"));
    Detection d;
    d.TS = f.TS;
    d.Label = model_;
    d.Confidence = 0.75;
    d.Box = {f.Pixels[0] / 255.0, 0, 0.5, 0.5};  // the frame's first byte shows which frame it was
    return std::vector<Detection>{d};
  }

 private:
  Script& s_;
  std::string model_;
};

BuildFn ScriptedBuilder(Script& s) {
  return [&s](const Config&, const std::string& model, const std::string& ep, int) -> Result<Built> {
    if (s.builds++ > 0 && s.fail_build) return platform::Fail(Error::New("cannot load " + model));
    return Built{std::make_unique<ScriptedInferencer>(s, model), ep.empty() ? "cpu" : ep};
  };
}

struct LoopRun {
  Error err;
  std::vector<platform::Json> lines;
};

// Runs the loop at scale 4 (48-byte frames) with `ffmpeg` as the decoder's
// program and `control` as standard input's content (kept open unless
// close_control).
LoopRun RunLoop(const TempDir& dir, const std::string& ffmpegBody, Script& s, const std::string& control = "",
                int interval = 10) {
  WriteScript(dir / "ffmpeg", ffmpegBody);
  int out[2], ctl[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(ctl), 0);
  if (!control.empty()) (void)!write(ctl[1], control.data(), control.size());
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  });
  Config cfg;
  cfg.URL = "rtsp://127.0.0.1/x";
  cfg.Scale = 4;
  cfg.Model = "/m/a.onnx";
  cfg.MetricsInterval = interval;
  LoopRun r;
  r.err = run(out[1], cfg, RunOptions{.build = ScriptedBuilder(s), .ffmpeg = (dir / "ffmpeg").string(), .control_fd = ctl[0]});
  close(out[1]);
  reader.join();
  close(out[0]);
  close(ctl[1]);  // the control reader (detached) ends at end of input
  for (auto& l : Lines(text)) {
    auto j = platform::ParseJson(l);
    EXPECT_TRUE(j) << l;
    if (j) r.lines.push_back(*j);
  }
  return r;
}

// Frames whose first byte is the frame's number (1, 2, ...).
std::string FramesBody(int whole, int partialBytes, const std::string& after = "") {
  std::string body;
  for (int i = 1; i <= whole; ++i)
    body += "printf '\\" + fmt::format("{:03o}", i) + "'; head -c 47 /dev/zero\n";
  if (partialBytes) body += "head -c " + std::to_string(partialBytes) + " /dev/zero\n";
  return body + after;
}

TEST(Loop, StreamEndsWithPartialFrame) {
  TempDir dir;
  Script s;
  s.delay = std::chrono::milliseconds(30);
  auto r = RunLoop(dir, FramesBody(5, 20, "sleep 0.3\n"), s);
  EXPECT_FALSE(r.err) << r.err.message();
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0].dump(), R"({"type":"status","ep":"cpu","model":"/m/a.onnx","degraded":false})");
  int dets = 0;
  double lastFrame = 0;
  for (size_t i = 1; i < r.lines.size(); ++i) {
    ASSERT_FALSE(r.lines[i].contains("type")) << r.lines[i].dump();
    double frame = r.lines[i]["bbox"]["x"].get<double>() * 255;
    EXPECT_GT(frame, lastFrame);  // always a newer frame
    lastFrame = frame;
    ++dets;
  }
  EXPECT_EQ(dets, s.infers.load());
  EXPECT_GE(dets, 1);
  EXPECT_LE(dets, 5);
  EXPECT_EQ(std::lround(lastFrame), 5) << "the newest frame is always inferred";
  EXPECT_EQ(s.releases.load(), 1);
}

TEST(Loop, NoFramesAtAll) {
  TempDir dir;
  Script s;
  auto r = RunLoop(dir, "exit 3\n", s);
  EXPECT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(s.infers.load(), 0);
  EXPECT_EQ(s.releases.load(), 1);
}

TEST(Loop, InferFailureEndsTheRun) {
  TempDir dir;
  Script s;
  s.fail_at = 1;
  s.delay = std::chrono::milliseconds(50);
  auto r = RunLoop(dir, FramesBody(3, 0, "sleep 30\n"), s);
  EXPECT_EQ(r.err.message(), "infer: boom");
  EXPECT_EQ(s.releases.load(), 1);
}

TEST(Loop, FfmpegMissing) {
  Script s;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  Config cfg;
  cfg.URL = "rtsp://127.0.0.1/x";
  cfg.Scale = 4;
  auto err = run(out[1], cfg, RunOptions{.build = ScriptedBuilder(s), .ffmpeg = "lw-no-such-ffmpeg", .control_fd = -1});
  close(out[0]);
  close(out[1]);
  EXPECT_EQ(err.message().rfind("ffmpeg start: ", 0), 0u) << err.message();
  EXPECT_TRUE(platform::Is(err, platform::ErrNotFound));
  EXPECT_EQ(s.releases.load(), 1);
}

TEST(Loop, Swaps) {
  TempDir dir;
  Script s;
  s.fail_build = false;
  // Two swaps waiting before the first frame: each is answered before one
  // frame's inference; then a swap with another scale ends the run with a
  // degraded status line.
  std::string ctl = R"({"cmd":"swap","model":"/m/b.onnx","ep":"cuda","scale":4})"
                    "\n"
                    R"({"cmd":"swap","model":"/m/c.onnx","ep":"cpu","scale":0})"
                    "\n"
                    R"({"cmd":"swap","model":"/m/d.onnx","ep":"cpu","scale":8})"
                    "\n";
  auto r = RunLoop(dir, "sleep 0.5\n" + FramesBody(2, 0, "sleep 0.5\n") + FramesBody(1, 0, "sleep 30\n"), s, ctl);
  EXPECT_FALSE(r.err) << r.err.message();
  std::vector<std::string> statuses, labels;
  for (auto& l : r.lines) {
    if (l.contains("type")) statuses.push_back(l["model"].get<std::string>() + (l["degraded"].get<bool>() ? "!" : ""));
    else labels.push_back(l["label"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"/m/a.onnx", "/m/b.onnx", "/m/c.onnx", "/m/c.onnx!"}));
  EXPECT_EQ(s.releases.load(), 3);  // a and b when swapped out, c at the end
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back(), "/m/c.onnx");
}

TEST(Loop, FailedSwapAndScaleChange) {
  TempDir dir;
  Script s;
  s.fail_build = true;
  std::string ctl = R"({"cmd":"swap","model":"/m/bad.onnx","ep":"cpu","scale":4})"
                    "\n"
                    R"({"cmd":"swap","model":"/m/b.onnx","ep":"cpu","scale":320})"
                    "\n";
  auto r = RunLoop(dir, "sleep 0.3\n" + FramesBody(1, 0, "sleep 0.3\n") + FramesBody(1, 0, "sleep 30\n"), s, ctl);
  EXPECT_FALSE(r.err) << r.err.message();
  std::vector<std::string> statuses;
  for (auto& l : r.lines)
    if (l.contains("type")) statuses.push_back(l["model"].get<std::string>() + (l["degraded"].get<bool>() ? "!" : ""));
  EXPECT_EQ(statuses, (std::vector<std::string>{"/m/a.onnx", "/m/a.onnx!", "/m/a.onnx!"}));
  EXPECT_EQ(s.releases.load(), 1);
}

TEST(Loop, SlowEngineDropsOldFramesAndReportsMetrics) {
  TempDir dir;
  Script s;
  s.delay = std::chrono::milliseconds(120);
  std::string body;
  for (int i = 1; i <= 40; ++i) body += FramesBody(1, 0, "sleep 0.05\n");
  auto r = RunLoop(dir, body, s, "", 1);
  EXPECT_FALSE(r.err) << r.err.message();
  const platform::Json* last = nullptr;
  for (auto& l : r.lines)
    if (l.contains("frames_inferred")) last = &l;
  ASSERT_NE(last, nullptr) << "no periodic status line";
  int64_t dec = (*last)["frames_decoded"], inf = (*last)["frames_inferred"];
  int64_t drop = last->value("frames_dropped", int64_t{0});
  EXPECT_GT(drop, 0);
  EXPECT_GE(dec, inf + drop);
  EXPECT_LE(dec, inf + drop + 2);
  double fps = (*last)["effective_fps"];
  EXPECT_GT(fps, 4);
  EXPECT_LT(fps, 9.5);
}

}  // namespace
}  // namespace lw::analyzer

namespace lw::analyzer {
namespace {

// Mutated control lines never crash the parser.
TEST(Control, ParseSurvivesMutations) {
  const std::string seed = R"({"cmd":"swap","model":"/m/b.onnx","ep":"cuda","scale":640})";
  std::mt19937 rng(9);
  const std::string alphabet = "{}[]\":,.-+eE0123456789tfnul\\ \xff";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    for (int e = 0; e < 3 && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      if (rng() % 2) s[at] = alphabet[rng() % alphabet.size()];
      else s.erase(at, 1 + rng() % 6);
    }
    SwapCmd c;
    (void)parseControl(s, c);
  }
}

}  // namespace
}  // namespace lw::analyzer
