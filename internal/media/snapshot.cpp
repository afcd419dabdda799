#include "internal/media/snapshot.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace lw::media {

using lw::platform::Errorf;
using lw::platform::Fail;

namespace {


bool ContainsAny(std::string_view text, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 4> kAuthPhrases = {"401 unauthorized", "403 forbidden",
                                                          "authorization failed", "not authorized"};
constexpr std::array<std::string_view, 9> kUnreachablePhrases = {
    "connection refused",        "no route to host", "network is unreachable",
    "timed out",                 "connection timed out", "name or service not known",
    "could not connect",         "connection reset", "host is down"};

bool IsJPEG(std::string_view frame) {
  return frame.size() >= 3 && frame.size() <= maxFrameBytes && static_cast<unsigned char>(frame[0]) == 0xFF &&
         static_cast<unsigned char>(frame[1]) == 0xD8 && static_cast<unsigned char>(frame[2]) == 0xFF;
}

}  // namespace

bool IsAuthFailureOutput(std::string_view text) { return ContainsAny(platform::ToLower(text), kAuthPhrases); }

Error classifyExitError(std::string_view text) {
  std::string lower = platform::ToLower(text);
  if (ContainsAny(lower, kAuthPhrases)) return ErrStreamUnauthorized;
  if (ContainsAny(lower, kUnreachablePhrases)) return ErrStreamUnreachable;
  return ErrBadFrame;
}

FFmpegSnapshotter::FFmpegSnapshotter(std::string bin, egress::Policy policy, std::shared_ptr<resolver> res,
                                     std::chrono::nanoseconds timeout)
    : bin_(std::move(bin)), policy_(policy), res_(std::move(res)), timeout_(timeout) {
  if (!res_) res_ = std::make_shared<netResolver>();
}

std::shared_ptr<FFmpegSnapshotter> NewFFmpegSnapshotter(std::string bin, egress::Policy policy) {
  if (bin.empty()) bin = "ffmpeg";
  return std::make_shared<FFmpegSnapshotter>(std::move(bin), policy, std::make_shared<netResolver>(),
                                             DefaultGrabTimeout);
}

Result<std::string> FFmpegSnapshotter::Snapshot(const Context& ctx, const SnapshotRequest& req) {
  LW_TRY(std::string pinned, buildAndPinURL(ctx, req.RawURL, req.Creds, policy_, *res_));

  auto [grabCtx, cancel] = platform::WithTimeout(ctx, timeout_);
  struct CancelOnExit {
    platform::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count();
  platform::Command cmd;
  cmd.program = bin_;
  cmd.args = {"-nostdin", "-loglevel", "error",    "-rtsp_transport", "tcp",   "-timeout", std::to_string(micros),
              "-i",       pinned,     "-frames:v", "1",               "-f",    "image2",   "-c:v",
              "mjpeg",    "-"};
  // Output beyond the frame limit is read and dropped, so an oversized
  // answer ends as a bad frame rather than a blocked child.
  platform::RunOutput run = platform::RunCapture(grabCtx, std::move(cmd), maxFrameBytes + 1);

  if (run.error && platform::Is(run.error, platform::ErrNotFound)) return Fail(ErrSnapshotUnavailable);
  // The grab's deadline (or an earlier one of the caller) has passed: a time
  // out, even when a frame had already been written.
  if (grabCtx.Err() && platform::Is(grabCtx.Err(), platform::ErrDeadlineExceeded)) return Fail(ErrSnapshotTimeout);
  // The caller gave up: its cancellation, not a verdict on the camera.
  if (Error callerErr = ctx.Err()) return Fail(callerErr);
  if (run.error) {
    const bool ran = platform::As<platform::ExitStatus>(run.error) != nullptr ||
                     platform::Is(run.error, platform::ErrWaitDelay);
    if (!ran) return Fail(Errorf("%w: start: %v", ErrSnapshotUnavailable, run.error));
    return Fail(classifyExitError(run.errors));
  }
  if (run.output_truncated || !IsJPEG(run.output)) return Fail(ErrBadFrame);
  return std::move(run.output);
}

}  // namespace lw::media
