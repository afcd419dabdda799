// The RTSP client of the passthrough ingest: one TCP (or TLS, for rtsps)
// connection to a camera, dialled through the egress policy, that describes
// the stream, sets up one media with TCP-interleaved transport, plays it and
// hands every RTP packet of that media to a callback. RTCP and any other
// channel are dropped. Basic and digest logins come from the URL's user part.
//
// After Play a reader thread owns the connection: it forwards packets, keeps
// the RTSP session alive well within the session time-out the camera
// announced, and ends the client when the connection fails, the camera sends
// something that is not RTSP, or nothing at all arrives within the read
// time-out. Close sends TEARDOWN (best effort) and closes the connection.
//
// Every answer is bounded (kMaxMessageBytes), so a camera cannot make the
// client hold more than one message and one interleaved frame.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::webrtc {

using platform::Context;
using platform::Error;
using platform::Nanos;
using platform::Result;

// The most bytes of one RTSP answer (status line, headers and body).
inline constexpr size_t kMaxMessageBytes = 65536;

// One media of a session description.
struct rtspMedia {
  std::string kind;        // "video", "audio", ...
  int payloadType = -1;    // the first format of the m= line
  std::string encoding;    // rtpmap encoding name of that format ("H264")
  int clockRate = 0;       // rtpmap clock rate
  std::string fmtp;        // fmtp parameters of that format
  std::string control;     // a=control of the media, as written
};

// A DESCRIBE answer: the base URL for relative controls and the medias.
struct rtspDescription {
  std::string baseURL;
  std::vector<rtspMedia> medias;
};

// Parses the SDP of a DESCRIBE answer. Each media is reported with the
// first format of its m= line that has an rtpmap (or the first format).
rtspDescription parseDescription(std::string_view sdp, std::string baseURL);

// The first media that offers H.264 (any of its formats), with that format's
// payload type and parameters; nullopt when there is none.
std::optional<rtspMedia> findH264(std::string_view sdp);

// The URL to SET UP a media: its control when absolute, else the control
// joined to the base URL ("*" or an empty control: the base itself).
std::string controlURL(std::string_view baseURL, std::string_view control);

// One parsed RTSP answer.
struct rtspResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (name compared without case); empty when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

struct rtspOptions {
  // Every connection is dialled through this policy's DialContext.
  egress::Policy policy;
  // A silent connection ends the client after this long (zero: 10 s).
  Nanos readTimeout{0};
  // PEM file of extra trusted roots for rtsps (tests); empty: the system's.
  std::string tlsRootsFile;
};

class rtspClient {
 public:
  // Connects to the URL's host (port 554 for rtsp, 322 for rtsps when none is
  // given); rtsps runs TLS 1.2 or newer with the certificate checked against
  // the URL's host name. The URL's user part is the login; it never appears
  // in a request line.
  static Result<std::unique_ptr<rtspClient>> Dial(const Context& ctx, std::string_view url, rtspOptions opts);

  ~rtspClient();
  rtspClient(const rtspClient&) = delete;
  rtspClient& operator=(const rtspClient&) = delete;

  // DESCRIBE: the raw SDP and the base URL (Content-Base, else
  // Content-Location, else the request URL).
  struct described {
    std::string sdp;
    std::string baseURL;
  };
  Result<described> Describe(const Context& ctx);
  // SETUP of url with TCP-interleaved transport; the session id and its
  // time-out are kept for the requests that follow.
  Error Setup(const Context& ctx, std::string_view url);
  // PLAY, then the reader thread starts: onPacket gets every RTP packet of
  // the media set up (called on the reader thread; the view is valid during
  // the call only).
  Error Play(const Context& ctx, std::function<void(std::string_view)> onPacket);

  // Ends when the client has terminated (reader ended, or Close).
  const Context& Done() const { return done_; }
  // Why the reader ended; nil while it runs.
  Error Err() const;
  // Stops the reader, sends TEARDOWN when a session was set up (waiting at
  // most 1 s) and closes the connection. Safe to call more than once.
  void Close();

  // The session time-out in effect for keep-alives (tests).
  Nanos sessionTimeout() const { return sessionTimeout_; }

 private:
  struct io;
  rtspClient() = default;

  Result<rtspResponse> request(const Context& ctx, std::string_view method, std::string_view url,
                               std::vector<std::pair<std::string, std::string>> headers);
  Result<rtspResponse> roundTrip(const Context& ctx, std::string_view method, std::string_view url,
                                 const std::vector<std::pair<std::string, std::string>>& headers);
  Error send(const Context& ctx, std::string_view method, std::string_view url,
             const std::vector<std::pair<std::string, std::string>>& headers);
  Result<std::string> authorization(std::string_view method, std::string_view url);
  void readLoop(Context ctx);

  std::unique_ptr<io> io_;
  std::string url_;  // request URL (no user part)
  std::string user_, password_;
  bool hasLogin_ = false;
  std::string challenge_;  // the digest challenge in use, or "basic"
  int cseq_ = 0;
  std::string session_;
  Nanos sessionTimeout_ = std::chrono::seconds(60);
  Nanos readTimeout_{0};
  int rtpChannel_ = 0;
  std::function<void(std::string_view)> onPacket_;

  std::thread reader_;
  platform::CancelFunc stopReader_;
  Context done_ = Context::Background();
  platform::CancelFunc markDone_;
  mutable std::mutex mu_;
  Error err_;
  std::once_flag closed_;
};

}  // namespace lw::webrtc
