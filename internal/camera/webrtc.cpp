// WHEP viewing sessions: the tenant-checked front of the WebRTC manager.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/camera/video.h"

namespace lw::camera {

Result<std::pair<std::string, std::string>> Store::WebRTCOffer(const Context& ctx, std::string_view tenantID,
                                                               std::string_view cameraID, std::string_view profile,
                                                               std::string_view offerSDP, const Actor& actor) {
  if (!opt_.webrtc) return Fail(ErrWebRTCUnavailable);
  LW_TRY(std::string prof, checkProfile(profile));
  LW_TRY(liveStream stream, chooseLiveStream(ctx, *opt_.pool, tenantID, cameraID, prof));
  LW_TRY(stream.login, streamLogin(*this, ctx, tenantID, cameraID));
  WebRTCViewer viewer{.tenant = std::string(tenantID), .camera = std::string(cameraID), .profile = prof,
                      .owner = actor.user_id};
  LW_TRY(auto started, opt_.webrtc->StartSession(ctx, viewer, stream.path, stream.login ? &*stream.login : nullptr,
                                                 stream.pipeline, offerSDP));
  // One record per opened session; the session stays open when the append
  // fails.
  LW_CHECK(appendCameraAction(ctx, opt_.audit.get(), tenantID, actor, "webrtc.session.start", cameraID));
  return started;
}

Error Store::WebRTCClose(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                         std::string_view sessionID, const Actor& actor, bool anyOwner) {
  if (!opt_.webrtc) return ErrWebRTCUnavailable;
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, cameraID));
  // The manager closes a session only for the tenant and camera it was
  // opened for, and only for its owner unless anyOwner; any other id reads
  // as unknown.
  return opt_.webrtc->Close(tenantID, cameraID, sessionID, actor.user_id, anyOwner);
}

}  // namespace lw::camera
