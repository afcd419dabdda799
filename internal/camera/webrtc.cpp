// WHEP viewing sessions: the tenant-checked front of the WebRTC manager.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/camera/video.h"
#include "internal/webrtc/webrtc.h"

namespace lw::camera {

Result<std::pair<std::string, std::string>> Store::WebRTCOffer(const Context& ctx, std::string_view tenantID,
                                                               std::string_view cameraID, std::string_view profile,
                                                               std::string_view offerSDP, const Actor& actor) {
  if (!opt_.webrtc) return Fail(ErrWebRTCUnavailable);
  LW_TRY(std::string prof, checkProfile(profile));
  LW_TRY(liveStream stream, chooseLiveStream(ctx, *opt_.pool, tenantID, cameraID, prof));
  LW_TRY(stream.login, streamLogin(*this, ctx, tenantID, cameraID));
  webrtc::Key key{.Tenant = std::string(tenantID), .Camera = std::string(cameraID), .Profile = prof};
  LW_TRY(auto started, opt_.webrtc->StartSession(ctx, key, stream.path, stream.login ? &*stream.login : nullptr,
                                                 stream.pipeline, offerSDP));
  // One record per opened session; the session stays open when the append
  // fails.
  LW_CHECK(appendCameraAction(ctx, opt_.audit.get(), tenantID, actor, "webrtc.session.start", cameraID));
  return started;
}

Error Store::WebRTCClose(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                         std::string_view sessionID, const Actor& actor) {
  (void)actor;
  if (!opt_.webrtc) return ErrWebRTCUnavailable;
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, cameraID));
  // The manager closes a session only for the tenant and camera it was
  // opened for; any other id reads as unknown.
  return opt_.webrtc->Close(tenantID, cameraID, sessionID);
}

}  // namespace lw::camera
