#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <span>
#include <thread>

#include "internal/motion/motion.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"

namespace lw::motion {

const Error ErrMotionUnavailable = Error::New("motion detection unavailable");

namespace {

// The longest piece of ffmpeg's standard error that is parsed; a longer one
// is skipped up to its end.
constexpr size_t kMaxLine = 64 * 1024;

// Splits ffmpeg's standard error into pieces that end at LF or CR: ffmpeg
// ends its progress lines with a CR alone, so splitting at LF only would
// glue minutes of progress (and the score behind it) into one line. A piece
// longer than kMaxLine is dropped as a whole; reading never stops for it.
class ScoreLineSplitter {
 public:
  explicit ScoreLineSplitter(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {}

  void Feed(std::string_view chunk) {
    size_t pos = 0;
    while (pos < chunk.size()) {
      size_t end = chunk.find_first_of("\r\n", pos);
      std::string_view part = chunk.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (!skipping_) {
        if (buf_.size() + part.size() > kMaxLine) {
          buf_.clear();
          skipping_ = true;
        } else {
          buf_.append(part);
        }
      }
      if (end == std::string_view::npos) return;
      if (!skipping_ && !buf_.empty()) onLine_(buf_);
      buf_.clear();
      skipping_ = false;
      pos = end + 1;
    }
  }

  // The last piece, when the output did not end with a line end.
  void Finish() {
    if (!skipping_ && !buf_.empty()) onLine_(buf_);
    buf_.clear();
    skipping_ = false;
  }

 private:
  std::function<void(std::string_view)> onLine_;
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace

bool Debouncer::Observe(Time at) {
  if (cooldown_ <= platform::Nanos::zero()) return true;
  if (primed_ && at - lastEvent_ < cooldown_) return false;
  primed_ = true;
  lastEvent_ = at;
  return true;
}

std::vector<std::string> buildFFmpegArgs(const ffmpegParams& p) {
  std::string filter =
      fmt::format("fps={},scale={}:-1,select='gt(scene\\,{})',metadata=print", p.SampleFPS, p.Scale, p.Threshold);
  return {"-nostdin",
          "-loglevel",
          "info",
          "-rtsp_transport",
          "tcp",
          "-timeout",
          std::to_string(p.TimeoutMicros),
          "-i",
          p.URL,
          "-an",
          "-vf",
          filter,
          "-f",
          "null",
          "-"};
}

std::optional<double> parseSceneScore(std::string_view line) {
  constexpr std::string_view key = "lavfi.scene_score=";
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  rest = rest.substr(0, rest.find_first_of(" \t\r\n"));
  if (rest.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return v;
}

Error ffmpegDetector::Run(const Context& ctx, const EmitFunc& emit) {
  platform::Command cmd;
  cmd.program = bin_;
  cmd.args = buildFFmpegArgs(params_);
  cmd.std_err = platform::Stdio::Pipe();
  cmd.wait_delay = std::chrono::seconds(2);
  auto proc = platform::Process::Start(ctx, std::move(cmd));
  if (!proc) {
    if (ctx.Done()) return ctx.Err();
    if (platform::Is(proc.error(), platform::ErrNotFound)) return ErrMotionUnavailable;
    return platform::Errorf("%w: start: %v", ErrMotionUnavailable, proc.error());
  }
  std::shared_ptr<platform::PipeReader> stderrPipe = proc->Stderr();
  if (!stderrPipe) return platform::Errorf("%w: stderr pipe: %v", ErrMotionUnavailable, Error::New("no pipe"));

  // The reading task drains standard error to its end (or until the pipe is
  // closed by force), so ffmpeg never blocks on a full pipe. The lines hold
  // the stream URL with its login: they are parsed, never logged.
  std::thread reader([stderrPipe, &emit] {
    ScoreLineSplitter split([&emit](std::string_view line) {
      if (auto score = parseSceneScore(line)) emit(Tick{platform::Now(), *score, "ffmpeg"});
    });
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = stderrPipe->Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      split.Feed(std::string_view(buf.data(), *n));
    }
    split.Finish();
  });
  Error waitErr = proc->Wait();
  reader.join();

  if (ctx.Done()) return ctx.Err();
  if (!waitErr) return {};
  platform::log::Warn("motion: ffmpeg scene-detector exited", "err", waitErr);
  return platform::Errorf("motion: ffmpeg exited: %w", waitErr);
}

Error driverDetector::Run(const Context& ctx, const EmitFunc& emit) {
  if (!ch_) {
    LW_TRY(ch_, bound_.Events(ctx, ep_, creds_ ? &*creds_ : nullptr));
  }
  for (;;) {
    auto ev = ch_->Recv(ctx);
    if (ctx.Done()) return ctx.Err();
    if (!ev) return {};  // the device's event stream ended
    if (ev->Kind == "motion" && ev->Active) emit(Tick{ev->TS, 1, "onvif"});
  }
}

Error onvifDetector::Run(const Context& ctx, const EmitFunc& emit) {
  return sub_(ctx, endpoint_, [&emit] { emit(Tick{platform::Now(), 1, "onvif"}); });
}

}  // namespace lw::motion
