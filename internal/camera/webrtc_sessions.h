// What the store needs of WHEP viewing: the operations it calls on the
// WebRTC manager and the errors it shares with it. The manager implements
// this interface; the store knows nothing else about it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::media {
struct Credentials;
enum class Pipeline;
}  // namespace lw::media

namespace lw::camera {

// "webrtc: unavailable": no WebRTC manager, or a transcode that cannot run.
inline const platform::Error ErrWebRTCUnavailable = platform::Error::New("webrtc: unavailable");
// "webrtc: unsupported codec": the stream is neither H.264 nor transcoded.
inline const platform::Error ErrUnsupportedCodec = platform::Error::New("webrtc: unsupported codec");
// "webrtc: capacity exhausted": an ingest, transcode or viewer limit.
inline const platform::Error ErrWebRTCBusy = platform::Error::New("webrtc: capacity exhausted");
// "webrtc: session not found": an unknown session, or one the caller may
// not end.
inline const platform::Error ErrSessionNotFound = platform::Error::New("webrtc: session not found");

// The stream a viewer asks for and who asks.
struct WebRTCViewer {
  std::string tenant;
  std::string camera;
  std::string profile;  // "main" or "sub"
  std::string owner;    // the user id that opens the session
};

// The WHEP sessions of the WebRTC manager.
class webrtcManager {
 public:
  virtual ~webrtcManager() = default;
  // Starts a viewer of the stream at rtspURL: the answer SDP and the new
  // session id.
  virtual platform::Result<std::pair<std::string, std::string>> StartSession(
      const platform::Context& ctx, const WebRTCViewer& viewer, std::string_view rtspURL,
      const media::Credentials* creds, media::Pipeline pipeline, std::string_view offerSDP) = 0;
  // Ends a session opened for this tenant and camera, by `requester` or, with
  // anyOwner, by whoever opened it; ErrSessionNotFound otherwise.
  virtual platform::Error Close(std::string_view tenant, std::string_view camera, std::string_view sessionID,
                                std::string_view requester, bool anyOwner) = 0;
  // Ends every viewer and ingest of the camera (deleted, disabled, or its
  // stream changed).
  virtual void CloseCamera(std::string_view tenant, std::string_view camera) = 0;
};

}  // namespace lw::camera
