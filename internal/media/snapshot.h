// One JPEG still image from a camera stream, grabbed by ffmpeg.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/egress/egress.h"
#include "internal/media/media.h"

namespace lw::media {

// The limit of one grab.
inline constexpr std::chrono::nanoseconds DefaultGrabTimeout = std::chrono::seconds(10);
// The largest frame accepted (8 MiB).
inline constexpr size_t maxFrameBytes = 8388608;

struct SnapshotRequest {
  // The camera stream URL as stored.
  std::string RawURL;
  // The stream login; null for none.
  const Credentials* Creds = nullptr;
};

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  // The JPEG bytes of one frame. Errors: PinURL's (ErrSchemeUnsupported,
  // ErrStreamUnreachable, egress::ErrBlocked), ErrSnapshotTimeout,
  // ErrSnapshotUnavailable, ErrStreamUnauthorized, ErrStreamUnreachable,
  // ErrBadFrame, or the caller's cancellation. Never a partial frame.
  virtual Result<std::string> Snapshot(const Context& ctx, const SnapshotRequest& req) = 0;
};

// Grabs the first frame with ffmpeg over RTSP/TCP, at most `timeout` per grab
// (also passed to ffmpeg as its socket time-out). Each call runs its own
// ffmpeg; the object holds no mutable state.
class FFmpegSnapshotter final : public Snapshotter {
 public:
  FFmpegSnapshotter(std::string bin, egress::Policy policy, std::shared_ptr<resolver> res,
                    std::chrono::nanoseconds timeout);

  Result<std::string> Snapshot(const Context& ctx, const SnapshotRequest& req) override;

 private:
  std::string bin_;
  egress::Policy policy_;
  std::shared_ptr<resolver> res_;
  std::chrono::nanoseconds timeout_;
};

// The snapshotter of the daemon: `bin` ("ffmpeg" when empty), the system
// resolver and DefaultGrabTimeout.
std::shared_ptr<FFmpegSnapshotter> NewFFmpegSnapshotter(std::string bin, egress::Policy policy);

// True when ffmpeg's standard error reports that the camera refused the login
// ("401 unauthorized", "403 forbidden", "authorization failed", "not
// authorized"; any letter case).
bool IsAuthFailureOutput(std::string_view text);

// The failure class of a failed ffmpeg run from its standard error:
// ErrStreamUnauthorized, ErrStreamUnreachable (refused, unreachable, timed
// out, unknown host, reset, host down) or ErrBadFrame.
Error classifyExitError(std::string_view text);

}  // namespace lw::media
