// The analyzer: options and exit statuses (through the built program), the
// line formats, control lines, and the frame loop driven by a scripted
// engine and a fake ffmpeg.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cmd/lumenward-analyzer/analyzer.h"
#include "internal/platform/process.h"
#include "internal/testing/rtspcam.h"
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

// Runs the built program with PATH pointing at `bin` only; `engine` names
// the engine module (the one next to the program when empty).
Outcome RunProgram(const std::filesystem::path& bin, std::vector<std::string> args, const std::string& engine = "") {
  platform::Command cmd{.program = LW_ANALYZER_BIN, .args = std::move(args)};
  cmd.env = std::vector<std::string>{"PATH=" + bin.string()};
  if (!engine.empty()) cmd.env->push_back("LUMENWARD_ANALYZER_ENGINE=" + engine);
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
      {{"-url", "-"}, 2, "lumenward-analyzer: -url from standard input: no line\n"},
      {{"-h"}, 2, "lumenward-analyzer: flag: help requested\n"},
      {{"-url", "rtsp://127.0.0.1/x", "-nope"}, 2, "lumenward-analyzer: flag provided but not defined: -nope\n"},
      {{"-url", "rtsp://127.0.0.1/x"}, 1, "lumenward-analyzer: inference unavailable*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // An engine module that is not there: the analyzer is engineless.
    auto o = RunProgram(dir.path(), c.args, (dir / "no-engine.so").string());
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

TEST(Options, URLFromStandardInput) {
  struct Case {
    std::string input;
    std::string want;  // the URL, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"rtsp://u:p@10.0.0.5/s\n{\"cmd\":\"swap\"}\n", "rtsp://u:p@10.0.0.5/s", true},
      {"rtsp://10.0.0.5/s\r\n", "rtsp://10.0.0.5/s", true},
      {"", "-url from standard input: no line", false},
      {"rtsp://10.0.0.5/s", "-url from standard input: no line", false},
      {"\n", "-url is required", false},
      {std::string(kMaxURLLine + 1, 'a') + "\n", "-url from standard input: line too long", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    TempDir dir;
    auto file = dir / "stdin";
    lw::testing::WriteFile(file, c.input);
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto got = readURLLine(fd);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // Nothing after the line is taken from the control lines.
      char rest[64];
      ssize_t n = ::read(fd, rest, sizeof rest);
      EXPECT_EQ(std::string(rest, static_cast<size_t>(std::max<ssize_t>(n, 0))),
                c.input.substr(c.input.find('\n') + 1));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    ::close(fd);
  }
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
  std::vector<int> scales;   // the scale of every build, in order (built on the loop's thread)
  std::chrono::milliseconds delay{0};
  std::function<void(int)> before_infer;        // called with the Infer call's number
  std::function<void(int64_t)> on_decoded;       // the loop's decoder hook
};

class ScriptedInferencer : public Inferencer {
 public:
  ScriptedInferencer(Script& s, std::string model) : s_(s), model_(std::move(model)) {}
  void Release() override { s_.releases++; }
  Result<std::vector<Detection>> Infer(const Frame& f, double) override {
    int n = s_.infers++;
    if (s_.before_infer) s_.before_infer(n);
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
  return [&s](const Config&, const std::string& model, const std::string& ep, int scale) -> Result<Built> {
    s.scales.push_back(scale);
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
  r.err = run(out[1], cfg, RunOptions{.build = ScriptedBuilder(s), .ffmpeg = (dir / "ffmpeg").string(), .control_fd = ctl[0],
                                      .on_decoded = s.on_decoded});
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
  // The first inference fails: only the newest frame is inferred, so on a
  // busy machine the three frames may well be inferred once in all.
  s.fail_at = 0;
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
  EXPECT_EQ(s.scales, (std::vector<int>{4, 4, 4})) << "a swap with scale 0 keeps the running scale";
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

// An engine slower than the stream infers the newest frame and counts the
// frames it never saw as dropped. The first inference is held until the
// decoder has read every frame, so exactly the first and the last are
// inferred whatever the machine's load.
TEST(Loop, SlowEngineDropsOldFramesAndReportsMetrics) {
  TempDir dir;
  Script s;
  constexpr int kFrames = 40;
  std::mutex mu;
  std::condition_variable cv;
  int64_t decoded = 0;
  s.on_decoded = [&](int64_t n) {
    std::lock_guard lk(mu);
    decoded = n;
    cv.notify_all();
  };
  const std::string done = (dir / "done").string();
  s.before_infer = [&](int n) {
    if (n == 0) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return decoded == kFrames; });
    } else if (n == 1) {
      // A status line follows an inference once its interval (1 s) has
      // passed since the last one, which came at the latest before this
      // inference began; then the stream may end.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      lw::testing::WriteFile(done, "");
    }
  };
  auto r = RunLoop(dir,
                   FramesBody(kFrames, 0, "while [ ! -e '" + done + "' ]; do sleep 0.01; done\n"), s, "", 1);
  EXPECT_FALSE(r.err) << r.err.message();
  const platform::Json* last = nullptr;
  std::vector<int> inferredFrames;
  for (auto& l : r.lines) {
    if (l.contains("frames_inferred")) last = &l;
    if (l.contains("bbox")) inferredFrames.push_back(static_cast<int>(std::lround(l["bbox"]["x"].get<double>() * 255)));
  }
  EXPECT_EQ(inferredFrames.size(), 2u);
  if (!inferredFrames.empty()) {
    EXPECT_EQ(inferredFrames.back(), kFrames) << "the newest frame is inferred";
  }
  ASSERT_NE(last, nullptr) << "no periodic status line";
  EXPECT_EQ((*last)["frames_decoded"], kFrames);
  EXPECT_EQ((*last)["frames_inferred"], 2);
  EXPECT_EQ(last->value("frames_dropped", int64_t{0}), kFrames - 2);
  EXPECT_GT((*last)["effective_fps"].get<double>(), 0);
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

// ---- the engine module (OpenCV DNN) ------------------------------------------
//
// A tiny detector made by testdata/make_detector.py: seven vertical columns
// (those of the camera's colour bars), two overlapping candidate boxes per
// column covering rows 10%..60%, classes red, green and blue scored by the
// column's mean colour. On colour bars exactly the red (column 5), green (3)
// and blue (6) bars are detected once each; on black nothing is.

namespace lw::analyzer {
namespace {

#ifdef LW_ANALYZER_ENGINE_MODULE
constexpr const char* kEngineModule = LW_ANALYZER_ENGINE_MODULE;
#else
constexpr const char* kEngineModule = nullptr;
#endif
#define REQUIRE_ENGINE()                                                                                  \
  if (kEngineModule == nullptr)                                                                           \
  GTEST_SKIP() << "the OpenCV engine module was not built (OpenCV's DNN module, libopencv-dnn-dev, was " \
                  "not found when configuring)"

const std::vector<std::string> kRGB = {"red", "green", "blue"};

// Writes the test detector for frames of scale x scale; work adds identity
// layers that only cost time; layout "rows" gives [1, boxes, values].
std::string MakeDetector(const TempDir& dir, int scale, int work = 0, const std::string& layout = "v8") {
  auto out = (dir / fmt::format("det-{}-{}-{}.onnx", scale, work, layout)).string();
  platform::Command cmd{.program = "/usr/bin/python3",
                        .args = {std::string(LW_ANALYZER_SOURCE_DIR) + "/testdata/make_detector.py", out,
                                 std::to_string(scale), std::to_string(work), layout}};
  auto r = platform::RunCapture(platform::Context::Background(), std::move(cmd));
  EXPECT_FALSE(r.error) << r.error.message() << "\n" << r.errors;
  return out;
}

// The column (0..6) where a class's bar lies.
int BarColumn(const std::string& label) { return label == "red" ? 5 : label == "green" ? 3 : 6; }

void ExpectBarBox(const std::string& label, double x, double y, double w, double h) {
  SCOPED_TRACE(label);
  int col = BarColumn(label);
  EXPECT_NEAR(x, col / 7.0, 1e-5);
  EXPECT_NEAR(y, 0.1, 1e-5);
  EXPECT_NEAR(w, 1 / 7.0, 1e-5);
  EXPECT_NEAR(h, 0.5, 1e-5);
}

// Colour bars of scale x scale like the camera's top rows (full intensity;
// `red` is the red bar's intensity).
std::vector<uint8_t> Bars(int scale, uint8_t red = 255) {
  const uint8_t bars[7][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                              {255, 0, 255},   {red, 0, 0},   {0, 0, 255}};
  std::vector<uint8_t> px(static_cast<size_t>(scale) * scale * 3);
  for (int y = 0; y < scale; ++y)
    for (int x = 0; x < scale; ++x)
      for (int c = 0; c < 3; ++c) px[(static_cast<size_t>(y) * scale + x) * 3 + c] = bars[x * 7 / scale][c];
  return px;
}

Config EngineConfig() {
  Config cfg;
  cfg.Labels = kRGB;
  return cfg;
}

TEST(Engine, BuildTable) {
  REQUIRE_ENGINE();
  TempDir dir;
  auto det = MakeDetector(dir, 70);
  WriteFile(dir / "not-a-model.onnx", "hello");
  WriteFile(dir / "not-a-module.so", "hello");
  auto build = moduleBuilder(kEngineModule);
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string model;
    int scale;
    std::string err;  // exact, or a prefix when ending in "*"; empty: builds
  };
  std::vector<Case> cases = {
      {"cpu", {}, det, 70, ""},
      {"labels with blanks", [](Config& c) { c.Labels = {"r", "g", "b"}; }, det, 70, ""},
      {"too many labels", [](Config& c) { c.Labels = {"a", "b", "c", "d"}; }, det, 70,
       "inference unavailable: detection model \"" + det + "\": its output of 7x14 values does not fit 4 classes*"},
      {"COCO default labels", [](Config& c) { c.Labels.clear(); }, det, 70,
       "inference unavailable: detection model \"" + det + "\": its output of 7x14 values does not fit 80 classes*"},
      {"other scale", {}, det, 35, "inference unavailable: detection model \"" + det + "\": on a 35x35 frame: *"},
      {"missing model", {}, (dir / "none.onnx").string(), 70,
       "inference unavailable: detection model \"" + (dir / "none.onnx").string() + "\": not a readable file"},
      {"not a model", {}, (dir / "not-a-model.onnx").string(), 70,
       "inference unavailable: detection model \"" + (dir / "not-a-model.onnx").string() + "\": *"},
      {"no model", {}, "", 70, "inference unavailable: no detection model given"},
      {"ocr", [](Config& c) { c.OCRModel = "/m/ocr.onnx"; }, det, 70,
       "inference unavailable: the OpenCV engine cannot run the plate OCR model \"/m/ocr.onnx\""},
      {"embedding", [](Config& c) { c.EmbedModel = "/m/arc.onnx"; }, det, 70,
       "inference unavailable: the OpenCV engine cannot run the face-embedding model \"/m/arc.onnx\""},
      {"gender", [](Config& c) { c.GenderModel = "/m/g.onnx"; }, det, 70,
       "inference unavailable: the OpenCV engine cannot run the gender model \"/m/g.onnx\""},
      {"landmarks", [](Config& c) { c.LandmarkModel = "/m/l.onnx"; }, det, 70,
       "inference unavailable: the OpenCV engine cannot run the face-landmark model \"/m/l.onnx\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = EngineConfig();
    if (c.edit) c.edit(cfg);
    // Whatever provider is asked for, the engine runs on the CPU.
    auto b = build(cfg, c.model, "cuda", c.scale);
    if (c.err.empty()) {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(b->ep, "cpu");
      b->inf->Release();
      continue;
    }
    ASSERT_FALSE(b);
    const std::string msg = b.error().message();
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    if (c.err.back() == '*') {
      EXPECT_EQ(msg.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.err);
    }
  }

  // No module file, or one that is not a module.
  auto none = moduleBuilder((dir / "none.so").string())(EngineConfig(), det, "cpu", 70);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("inference unavailable: this analyzer has no inference engine", 0), 0u);
  auto broken = moduleBuilder((dir / "not-a-module.so").string())(EngineConfig(), det, "cpu", 70);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("inference unavailable: engine module \"" + (dir / "not-a-module.so").string() + "\": ", 0), 0u)
      << broken.error().message();
}

TEST(Engine, InferColourBars) {
  REQUIRE_ENGINE();
  TempDir dir;
  const int S = 70;
  for (std::string layout : {"v8", "rows"}) {
    SCOPED_TRACE(layout);
    auto b = moduleBuilder(kEngineModule)(EngineConfig(), MakeDetector(dir, S, 0, layout), "cpu", S);
    ASSERT_TRUE(b) << b.error().message();
    struct Case {
      std::string name;
      std::vector<uint8_t> pixels;
      double min_conf;
      std::vector<std::string> labels;  // in the reported order
    };
    std::vector<Case> cases = {
        // Each bar has two overlapping candidates (the second at 0.9 times the
        // score): overlap suppression keeps one; the best comes first.
        {"bars", Bars(S), 0.5, {"blue", "green", "red"}},
        // A dimmer red bar (score 0.6, its twin 0.54) falls below 0.7.
        {"dim red at 0.5", Bars(S, 153), 0.5, {"blue", "green", "red"}},
        {"dim red at 0.7", Bars(S, 153), 0.7, {"blue", "green"}},
        {"black", std::vector<uint8_t>(S * S * 3, 0), 0.5, {}},
        {"bars above every score", Bars(S), 1.5, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Frame f{S, S, c.pixels, platform::Now()};
      auto dets = b->inf->Infer(f, c.min_conf);
      ASSERT_TRUE(dets) << dets.error().message();
      std::vector<std::string> labels;
      double prev = 2;
      for (const auto& d : *dets) {
        labels.push_back(d.Label);
        ExpectBarBox(d.Label, d.Box.X, d.Box.Y, d.Box.W, d.Box.H);
        EXPECT_EQ(d.TS, f.TS);
        EXPECT_GE(d.Confidence, c.min_conf);
        EXPECT_LE(d.Confidence, prev);  // best first
        prev = d.Confidence;
        EXPECT_TRUE(d.Attributes.empty());
      }
      // Blue, green and red bars score alike: compare as sets, and the order
      // where scores differ.
      auto sorted = labels;
      std::sort(sorted.begin(), sorted.end());
      auto want = c.labels;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sorted, want);
      if (c.name == "dim red at 0.5") {
        EXPECT_EQ(labels.back(), "red");
      }
    }
    b->inf->Release();
    Frame f{S, S, Bars(S), platform::Now()};
    EXPECT_FALSE(b->inf->Infer(f, 0.5)) << "a released engine does not infer";
  }
}

TEST(Engine, ProgramRefusesWhatItCannotRun) {
  REQUIRE_ENGINE();
  TempDir dir;
  auto marker = dir / "ffmpeg-ran";
  WriteScript(dir / "ffmpeg", "touch " + marker.string() + "\n");
  auto det = MakeDetector(dir, 70);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"-url", "rtsp://127.0.0.1/x", "-scale", "70"}, "lumenward-analyzer: inference unavailable: no detection model given\n"},
      {{"-url", "rtsp://127.0.0.1/x", "-scale", "70", "-model", det, "-labels", "red,green,blue", "-ocr-model", "/m/ocr.onnx"},
       "lumenward-analyzer: inference unavailable: the OpenCV engine cannot run the plate OCR model \"/m/ocr.onnx\"\n"},
  };
  for (const auto& c : cases) {
    auto o = RunProgram(dir.path(), c.args, kEngineModule);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "ffmpeg must not start when the engine cannot be built";
}

// The analyzer program, its engine module found next to it, reading the
// test camera through the real ffmpeg.
class LiveAnalyzer {
 public:
  explicit LiveAnalyzer(std::vector<std::string> args) {
    platform::Command cmd{.program = LW_ANALYZER_BIN, .args = std::move(args)};
    cmd.std_in = platform::Stdio::Pipe();
    cmd.std_out = platform::Stdio::Pipe();
    cmd.std_err = platform::Stdio::Inherit();
    auto p = platform::Process::Start(platform::Context::Background(), std::move(cmd));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    proc_.emplace(std::move(*p));
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(90));
    cancel_ = cancel;
    lines_ = std::make_unique<platform::LineReader>(proc_->Stdout(), ctx, 1 << 20);
  }
  ~LiveAnalyzer() {
    if (proc_) {
      proc_->Kill();
      (void)proc_->Wait();
    }
    if (cancel_) cancel_();
  }
  // The next output line; none at the end (or after 90 s in all).
  std::optional<platform::Json> Next() {
    if (!lines_ || !lines_->Next()) return std::nullopt;
    auto j = platform::ParseJson(lines_->Line());
    EXPECT_TRUE(j) << lines_->Line();
    if (!j) return std::nullopt;
    all.push_back(*j);
    return *j;
  }
  // Reads up to and including the first line that satisfies pred.
  std::optional<platform::Json> Until(const std::function<bool(const platform::Json&)>& pred) {
    while (auto j = Next())
      if (pred(*j)) return j;
    return std::nullopt;
  }
  void Send(const std::string& line) { EXPECT_FALSE(proc_->Stdin()->Write(line + "\n")); }
  platform::Error Wait() { return proc_->Wait(); }

  std::vector<platform::Json> all;

 private:
  std::optional<platform::Process> proc_;
  std::unique_ptr<platform::LineReader> lines_;
  std::function<void()> cancel_;
};

bool IsStatus(const platform::Json& j) { return j.contains("type"); }
bool IsPeriodic(const platform::Json& j) { return IsStatus(j) && j.contains("frames_inferred"); }

std::vector<std::string> AnalyzerArgs(const std::string& url, int scale, const std::string& model, double fps,
                                      int interval) {
  return {"-url", url, "-scale", std::to_string(scale), "-model", model, "-labels", "red,green,blue",
          "-sample-fps", shortestG(fps), "-metrics-interval", std::to_string(interval)};
}

TEST(EngineProgram, DetectsOnTheTestCamera) {
  REQUIRE_ENGINE();
  auto cam = lw::testing::RTSPCamera::Start();
  ASSERT_TRUE(cam) << cam.error().message();
  TempDir dir;
  const auto det = MakeDetector(dir, 70);
  const double fps = 4;
  // /h264 always shows colour bars; /moving flips between bars and black
  // every 400 ms, so some frames have no detection at all.
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "/moving" : "/h264");
    LiveAnalyzer a(AnalyzerArgs((*cam)->URL(moving ? "/moving" : "/h264"), 70, det, fps, 1));
    auto first = a.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dump(), R"({"type":"status","ep":"cpu","model":")" + det + R"(","degraded":false})");
    int periodic = 0;
    std::optional<platform::Json> last;
    while (periodic < 4) {
      last = a.Until(IsPeriodic);
      ASSERT_TRUE(last) << "no periodic status line";
      ++periodic;
    }
    // The detection lines up to the last periodic line, by frame.
    std::map<std::string, std::vector<std::string>> frames;
    for (const auto& j : a.all) {
      if (IsStatus(j)) continue;
      std::string label = j["label"];
      ExpectBarBox(label, j["bbox"]["x"], j["bbox"]["y"], j["bbox"]["w"], j["bbox"]["h"]);
      EXPECT_GE(j["confidence"].get<double>(), 0.5);
      frames[j["ts"]].push_back(label);
    }
    for (auto& [ts, labels] : frames) {
      std::sort(labels.begin(), labels.end());
      EXPECT_EQ(labels, (std::vector<std::string>{"blue", "green", "red"})) << ts;
    }
    const int64_t inferred = (*last)["frames_inferred"];
    const int64_t decoded = (*last)["frames_decoded"];
    EXPECT_GE(decoded, inferred);
    if (!moving) {
      EXPECT_EQ(static_cast<int64_t>(frames.size()), inferred) << "one group of lines per frame";
    } else {
      EXPECT_LT(static_cast<int64_t>(frames.size()), inferred) << "black frames have no detections";
      EXPECT_GT(frames.size(), 0u);
    }
    const double eff = (*last)["effective_fps"];
    EXPECT_GT(eff, fps * 0.7);
    EXPECT_LT(eff, fps * 1.3);
  }

  // The camera goes away: ffmpeg's stream ends and so does the analyzer,
  // with status 0.
  LiveAnalyzer a(AnalyzerArgs((*cam)->URL("/h264"), 70, det, fps, 1));
  ASSERT_TRUE(a.Until([](const platform::Json& j) { return !IsStatus(j); }));
  const auto stopped = std::chrono::steady_clock::now();
  cam->reset();
  while (a.Next()) {
  }
  EXPECT_FALSE(a.Wait()) << "status 0";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20));
}

TEST(EngineProgram, Swaps) {
  REQUIRE_ENGINE();
  auto cam = lw::testing::RTSPCamera::Start();
  ASSERT_TRUE(cam) << cam.error().message();
  TempDir dir;
  const auto a = MakeDetector(dir, 70);
  const auto b = MakeDetector(dir, 70, 0, "rows");
  const auto missing = (dir / "missing.onnx").string();
  // The URL (which may carry a login) comes as the first line of standard
  // input, ahead of the control lines.
  LiveAnalyzer an(AnalyzerArgs("-", 70, a, 5, 1));
  an.Send((*cam)->URL("/h264"));
  auto swap = [](const std::string& model, const std::string& ep, int scale) {
    return platform::Json{{"cmd", "swap"}, {"model", model}, {"ep", ep}, {"scale", scale}}.dump();
  };
  auto isDet = [](const platform::Json& j) { return !IsStatus(j); };
  ASSERT_TRUE(an.Until(isDet));

  // Another model at the running scale: loaded, on the CPU whatever was
  // asked for; the counters go on; detections follow from the new model.
  an.Send(swap(b, "cuda", 70));
  auto loaded = an.Until([&](const platform::Json& j) { return IsStatus(j) && j["model"] == b; });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["ep"], "cpu");
  EXPECT_EQ((*loaded)["degraded"], false);
  EXPECT_GT(loaded->value("frames_inferred", int64_t{0}), 0);
  auto next = an.Until(isDet);
  ASSERT_TRUE(next);
  ExpectBarBox((*next)["label"], (*next)["bbox"]["x"], (*next)["bbox"]["y"], (*next)["bbox"]["w"], (*next)["bbox"]["h"]);

  // Without a scale (0): the model is built at the running scale.
  an.Send(swap(a, "cpu", 0));
  auto unscaled = an.Until([&](const platform::Json& j) { return IsStatus(j) && j["model"] == a; });
  ASSERT_TRUE(unscaled);
  EXPECT_EQ((*unscaled)["degraded"], false);
  an.Send(swap(b, "cpu", 70));
  ASSERT_TRUE(an.Until([&](const platform::Json& j) { return IsStatus(j) && j["model"] == b; }));

  // A model that cannot be loaded: degraded, the running model stays; the
  // next periodic line is not degraded.
  an.Send(swap(missing, "cpu", 0));
  auto failed = an.Until([](const platform::Json& j) { return IsStatus(j) && j["degraded"] == true; });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["model"], b);
  auto after = an.Until(IsPeriodic);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["degraded"], false);
  EXPECT_EQ((*after)["model"], b);

  // Another scale: one degraded line naming the running model, then a clean
  // end.
  an.Send(swap(a, "cpu", 320));
  auto end = an.Until([](const platform::Json& j) { return IsStatus(j) && j["degraded"] == true; });
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["model"], b);
  EXPECT_FALSE(an.Next()) << "nothing after the scale change";
  EXPECT_FALSE(an.Wait()) << "status 0";
}

TEST(EngineProgram, SlowEngineDropsFrames) {
  REQUIRE_ENGINE();
  auto cam = lw::testing::RTSPCamera::Start();
  ASSERT_TRUE(cam) << cam.error().message();
  TempDir dir;
  // Identity layers make each inference take longer than the 40 ms between
  // frames at 25 per second.
  const auto det = MakeDetector(dir, 320, 20);
  LiveAnalyzer an(AnalyzerArgs((*cam)->URL("/h264"), 320, det, 25, 1));
  std::optional<platform::Json> last;
  for (int i = 0; i < 4; ++i) {
    last = an.Until(IsPeriodic);
    ASSERT_TRUE(last);
    const int64_t dec = (*last)["frames_decoded"], inf = (*last)["frames_inferred"];
    const int64_t drop = last->value("frames_dropped", int64_t{0});
    EXPECT_GE(dec, inf + drop) << last->dump();
    EXPECT_LE(dec, inf + drop + 2) << last->dump();
  }
  EXPECT_GT(last->value("frames_dropped", int64_t{0}), 0) << last->dump();
}

}  // namespace
}  // namespace lw::analyzer
