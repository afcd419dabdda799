// Helpers shared by every component that opens a camera stream or a recorded
// file through ffmpeg or ffprobe: stream URL preparation (PinURL), the stream
// login and its sealed form, codec classification, the transcode budget, the
// ffprobe reader (probe.h) and the still-image grabber (snapshot.h).
//
// Nothing here logs; every failure is returned. The fixed failure classes are
// the sentinels below (and egress::ErrBlocked), compared with Is through any
// wrapping.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/netaddr.h"

namespace lw::media {

using lw::platform::Context;
using lw::platform::Error;
using lw::platform::IPAddr;
using lw::platform::Result;

// "media: unsupported stream scheme": not rtsp/rtsps, no host, or no URL.
extern const Error ErrSchemeUnsupported;
// "media: stream unreachable": the host does not resolve, or the camera does
// not answer.
extern const Error ErrStreamUnreachable;
// "media: stream unauthorized": the camera refused the login.
extern const Error ErrStreamUnauthorized;
// "media: snapshot timed out".
extern const Error ErrSnapshotTimeout;
// "media: snapshotter unavailable": ffmpeg cannot be run.
extern const Error ErrSnapshotUnavailable;
// "media: bad or empty frame".
extern const Error ErrBadFrame;

// A stream login. Passed by pointer; a null pointer opens the stream without
// a login.
struct Credentials {
  std::string Username;
  std::string Password;
};

// Reads the plaintext of a sealed stream login: the JSON object
// {"u": user, "p": password}. A missing (or null) key reads as empty text and
// other keys are ignored; text that is not such an object fails with the
// decoder's error.
Result<Credentials> DecodeSealedCredentials(std::string_view plain);

// How a stream's codec is delivered as H.264.
enum class Pipeline : int {
  PipelinePassthrough = 0,
  PipelineTranscode = 1,
  PipelineUnsupported = 2,
};
inline constexpr Pipeline PipelinePassthrough = Pipeline::PipelinePassthrough;
inline constexpr Pipeline PipelineTranscode = Pipeline::PipelineTranscode;
inline constexpr Pipeline PipelineUnsupported = Pipeline::PipelineUnsupported;

// Maps a declared codec name (surrounding white space ignored, any letter
// case) to its pipeline: passthrough for "" and h264/avc/avc1; transcode for
// hevc/h265/av1/mjpeg/jpeg/mpeg4/mpeg4video; unsupported otherwise.
Pipeline ClassifyCodec(std::string_view declared);

// A counting budget of concurrent transcodes. TryAcquire never waits: it
// takes a slot or refuses at once. A maximum of zero or less admits any
// number (the count is still kept). Safe for concurrent use.
class TranscodeLimiter {
 public:
  explicit TranscodeLimiter(int max) : max_(max) {}
  TranscodeLimiter(const TranscodeLimiter&) = delete;
  TranscodeLimiter& operator=(const TranscodeLimiter&) = delete;

  // True when a slot was taken.
  bool TryAcquire();
  // Gives one slot back; at zero it stays zero.
  void Release();

 private:
  std::mutex mu_;
  int max_;
  int used_ = 0;
};

std::shared_ptr<TranscodeLimiter> NewTranscodeLimiter(int max);

// The same operations on a limiter that may be absent: an absent limiter
// admits every transcode and releases nothing.
bool TryAcquire(TranscodeLimiter* limiter);
void Release(TranscodeLimiter* limiter);

// Host-name resolution as PinURL needs it; tests substitute their own.
class resolver {
 public:
  virtual ~resolver() = default;
  // The host's addresses in the resolver's order. `network` is "ip".
  virtual Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view network,
                                               std::string_view host) = 0;
};

// Resolves through the system resolver.
class netResolver final : public resolver {
 public:
  Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) override;
};

// Prepares a camera stream URL before ffmpeg or the RTSP client opens it:
//   - surrounding white space is dropped; only "rtsp" and "rtsps" URLs with a
//     host are accepted (else ErrSchemeUnsupported);
//   - the login, when creds has a user name, becomes the URL's user part
//     ("user:password@", the colon written even for an empty password);
//     otherwise any user part of the raw URL is removed;
//   - a literal IP host is checked with the policy and left as written (no
//     port added);
//   - a host name is resolved ("media: stream unreachable: resolve <host>:
//     <cause>" or "...: no records"), every address is checked (one refused
//     address refuses the URL with the policy's error, egress::ErrBlocked),
//     and for "rtsp" the host is replaced by the first address with the
//     URL's port, 554 when none is given; "rtsps" keeps its name for TLS.
// The result can carry the login: never log it.
Result<std::string> PinURL(const Context& ctx, std::string_view rawURL, const Credentials* creds,
                           const egress::Policy& policy);

// PinURL with the given resolver.
Result<std::string> buildAndPinURL(const Context& ctx, std::string_view rawURL, const Credentials* creds,
                                   const egress::Policy& policy, resolver& res);

}  // namespace lw::media
