// The analyzer's main loop: build the engine, announce it, decode frames
// with ffmpeg and infer always on the newest one.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cmd/lumenward-analyzer/analyzer.h"
#include "internal/platform/process.h"

namespace lw::analyzer {

namespace {

using platform::Errorf;

// A buffered writer over a file descriptor: lines collect in memory and go
// out in one write per flush (or when 4 KiB have piled up). The first write
// error sticks and is reported by every later flush.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // A failed flush can be ignored here because err_ keeps the error for the next Flush.
  void Write(std::string_view s) {
    buf_ += s;
    if (buf_.size() >= kSize) (void)Flush();
  }
  Error Flush() {
    if (err_) return err_;
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = Errorf("write: %s", std::strerror(errno));
        break;
      }
      // A write may take only part of the buffer, so the loop goes on from the first unsent byte.
      off += static_cast<size_t>(n);
    }
    buf_.erase(0, off);
    return err_;
  }

 private:
  static constexpr size_t kSize = 4096;
  int fd_;
  std::string buf_;
  Error err_;
};

// The engine in use and what status lines report about it.
class Engine {
 public:
  Engine(std::unique_ptr<Inferencer> inf, std::string ep, std::string model, int scale)
      : inf_(std::move(inf)), ep_(std::move(ep)), model_(std::move(model)), scale_(scale) {}
  Inferencer& current() { return *inf_; }
  StatusLine status(bool degraded, StatusMetrics m) const { return StatusLine{ep_, model_, degraded, m}; }
  // With 640 running, a command with 0 or 640 changes nothing, while 320 does.
  bool scaleChanges(const SwapCmd& c) const { return c.Scale > 0 && c.Scale != scale_; }
  // Builds the new engine before touching the running one, so a failed build leaves the old
  // engine, provider and model in place and only the returned status says degraded. scale_ is not
  // updated: the caller must have ruled out a change with scaleChanges.
  StatusLine applySwap(const Config& cfg, const SwapCmd& c, const BuildFn& build, StatusMetrics m) {
    // A swap without a scale (0, or anything below 1) keeps the running one.
    auto b = build(cfg, c.Model, c.EP, c.Scale > 0 ? static_cast<int>(c.Scale) : scale_);
    if (!b) return status(true, m);
    auto old = std::move(inf_);
    inf_ = std::move(b->inf);
    ep_ = std::move(b->ep);
    model_ = c.Model;
    old->Release();
    return status(false, m);
  }
  void Release() {
    if (inf_) inf_->Release();
  }

 private:
  std::unique_ptr<Inferencer> inf_;
  std::string ep_, model_;
  int scale_;
};

// Reads exactly buf.size() bytes; 0 when the stream ended before the first
// byte, 1 when the whole frame arrived, -1 for an incomplete frame at the end.
Result<int> readFull(platform::PipeReader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return platform::Fail(n.error());
    if (*n == 0) return got == 0 ? 0 : -1;
    got += *n;
  }
  return 1;
}

// State shared by the decoder thread and the main loop. Three buffers circulate: one being filled,
// one waiting in latest and one under inference, so the decoder need not wait for a slow
// inference. A buffer has one holder at a time, and free has room for all three.
struct Shared {
  LatestFrame latest;
  platform::Channel<FrameBuf*> free{3};
  std::atomic<int64_t> decoded{0}, dropped{0};
};

// Body of the decoder thread. The end of the stream gives an empty error, even when it cuts a
// frame short; the partial frame is discarded. A read failure is returned.
Error decodeFrames(platform::PipeReader& r, Shared& s, const std::function<void(int64_t)>& onDecoded) {
  Error result;
  for (;;) {
    auto b = s.free.Recv(platform::Context::Background());
    if (!b) break;  // shutting down
    FrameBuf* buf = *b;
    auto n = readFull(r, {reinterpret_cast<char*>(buf->pix.data()), buf->pix.size()});
    if (!n || *n != 1) {
      if (!n) result = n.error();
      s.free.TrySend(buf);
      break;
    }
    const int64_t decoded = s.decoded.fetch_add(1) + 1;
    if (FrameBuf* old = s.latest.Put(buf)) {
      // Put hands back the same buffer when the slot is closed; that is shutdown, not a frame
      // displaced by a newer one.
      if (old != buf) s.dropped.fetch_add(1);
      s.free.TrySend(old);
    }
    if (onDecoded) onDecoded(decoded);
  }
  // Wakes the main loop. A frame still in the slot is handed out before Get returns null.
  s.latest.Close();
  return result;
}

}  // namespace

// The output is bare pixels without headers, so the reader finds frame boundaries by size alone:
// scale and pixel format here must agree with the buffer size in run.
std::vector<std::string> buildFFmpegArgs(const Config& cfg) {
  std::string vf = "fps=" + shortestG(cfg.SampleFPS) + ",scale=" + std::to_string(cfg.Scale) + ":" +
                   std::to_string(cfg.Scale);
  return {"-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", cfg.URL,
          "-an",      "-vf",          vf,          "-f",    "rawvideo",        "-pix_fmt", "rgb24", "-"};
}

Error run(int out_fd, const Config& cfg, const RunOptions& opts) {
  const int S = cfg.Scale;
  // Three bytes per RGB pixel: a scale of 640 gives 640 x 640 x 3 = 1,228,800 bytes a frame.
  const size_t N = static_cast<size_t>(S) * static_cast<size_t>(S) * 3;

  auto built = opts.build(cfg, cfg.Model, cfg.EP, S);
  if (!built) return built.error();
  Engine eng(std::move(built->inf), built->ep, cfg.Model, S);

  Output out(out_fd);
  out.Write(encodeStatusLine(eng.status(false, {})));
  (void)out.Flush();

  // The control thread is detached and may still be blocked in a read when run returns, so it
  // shares ownership of the queue.
  auto swaps = std::make_shared<SwapQueue>(kControlChanSize);
  std::thread([fd = opts.control_fd, swaps] { readControl(fd, *swaps); }).detach();

  platform::Command cmd{.program = opts.ffmpeg, .args = buildFFmpegArgs(cfg)};
  cmd.std_out = platform::Stdio::Pipe();
  cmd.std_err = platform::Stdio::Inherit();
  cmd.wait_delay = std::chrono::seconds(5);
  auto proc = platform::Process::Start(platform::Context::Background(), std::move(cmd));
  if (!proc) {
    eng.Release();
    return Errorf("ffmpeg start: %w", proc.error());
  }
  auto pipe = proc->Stdout();

  Shared sh;
  std::vector<FrameBuf> bufs(3);
  for (auto& b : bufs) {
    b.pix.assign(N, 0);
    sh.free.TrySend(&b);
  }
  // Room for one value lets the decoder leave its result and finish without a receiver waiting.
  platform::Channel<Error> result(1);
  std::thread decoder([&] { result.TrySend(decodeFrames(*pipe, sh, opts.on_decoded)); });

  // Whatever way the loop ends: ffmpeg is killed and waited for, then the
  // engine in use is released.
  auto cleanup = [&] {
    // Killing ffmpeg and closing the channels gets the decoder out of a blocked read or receive.
    // The join must come before run returns, since the thread uses sh, bufs and result on this
    // stack. Call this at most once.
    proc->Kill();
    (void)proc->Wait();
    pipe->Close();
    sh.free.Close();
    sh.latest.Close();
    decoder.join();
    eng.Release();
  };

  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::seconds(cfg.MetricsInterval);
  auto lastAt = Clock::now();
  int64_t inferred = 0, inferredAtLast = 0;
  double lastFPS = 0;
  auto metrics = [&] { return StatusMetrics{sh.decoded.load(), sh.dropped.load(), inferred, lastFPS}; };

  for (;;) {
    // At most one swap is taken per frame; one that arrives while Get is waiting is handled after
    // that frame.
    if (auto c = swaps->TryRecv()) {
      // ffmpeg's arguments and the buffers are fixed to the starting scale, so a new scale cannot
      // be applied in place: the worker reports degraded and ends without an error.
      if (eng.scaleChanges(*c)) {
        out.Write(encodeStatusLine(eng.status(true, metrics())));
        (void)out.Flush();
        cleanup();
        return {};
      }
      out.Write(encodeStatusLine(eng.applySwap(cfg, *c, opts.build, metrics())));
      (void)out.Flush();
    }

    FrameBuf* buf = sh.latest.Get();
    if (!buf) {
      // The decoder closes the slot before it sends its result, so only after the join is the
      // result sure to be in the channel.
      decoder.join();
      auto r = result.TryRecv();
      Error derr = r ? *r : Error();
      proc->Kill();
      (void)proc->Wait();
      eng.Release();
      if (derr) return Errorf("decode: %w", derr);
      return out.Flush();
    }

    Frame f{S, S, {buf->pix.data(), buf->pix.size()}, platform::Now()};
    auto dets = eng.current().Infer(f, cfg.MinConfidence);
    // The decoder may overwrite the pixels from here on, so f must not be used any more.
    sh.free.TrySend(buf);
    if (!dets) {
      cleanup();
      return Errorf("infer: %w", dets.error());
    }
    for (const auto& d : *dets) {
      auto line = encodeDetectionLine(d);
      if (!line) {
        cleanup();
        return Errorf("encode detection: %w", line.error());
      }
      out.Write(*line);
    }
    ++inferred;
    auto now = Clock::now();
    if (now - lastAt >= interval) {
      double t = std::chrono::duration<double>(now - lastAt).count();
      // The rate covers the time since the last report, not the whole run: 20 frames in 10 seconds
      // give 2.
      if (t > 0) lastFPS = static_cast<double>(inferred - inferredAtLast) / t;
      out.Write(encodeStatusLine(eng.status(false, metrics())));
      lastAt = now;
      inferredAtLast = inferred;
    }
    if (Error err = out.Flush()) {
      cleanup();
      return Errorf("flush: %w", err);
    }
  }
}

}  // namespace lw::analyzer
