/*
 * Serves the WHEP routes: an SDP offer is checked here, handed to the store and answered with the
 * SDP answer and the address of the new session, which a later DELETE uses to end it. Both
 * handlers take the tenant and user from the request's principal and leave the lookup to the
 * store. Errors of the store pass through one table, so both routes answer the same error alike.
 */
#include "internal/api/webrtc_handlers.h"

#include "internal/api/authz.h"
#include "internal/api/handlers.h"
#include "internal/api/live_handlers.h"
#include "internal/media/media.h"
#include "internal/webrtc/webrtc.h"

namespace lw::api {

// Each row ties an error to its status, code and message; an error that no row covers gets the
// internal error answer. The unreachable error exists in both webrtc and media, and two rows give
// them one answer.
void writeWebRTCError(http::Response& w, const Error& err) {
  static const errorAnswer table[] = {
      cameraNotFoundAnswer,
      badProfileRow,
      noStreamPathRow,
      {&webrtc::ErrUnsupportedCodec, 422, "webrtc_unsupported_codec", "stream codec is not h264; use HLS"},
      {&webrtc::ErrInvalidOffer, 422, "invalid_request", "invalid sdp offer"},
      blockedRow,
      schemeRow,
      {&webrtc::ErrStreamUnreachable, 502, "camera_unreachable", "could not reach the stream"},
      {&media::ErrStreamUnreachable, 502, "camera_unreachable", "could not reach the stream"},
      {&webrtc::ErrNegotiation, 502, "webrtc_negotiation_failed", "could not negotiate the session"},
      {&webrtc::ErrWebRTCUnavailable, 503, "webrtc_unavailable", "webrtc streaming is unavailable"},
      // A share refused is the caller's to wait for; the host being full is not.
      {&webrtc::ErrUserShare, 429, "webrtc_user_limit", "too many webrtc sessions for this user"},
      {&webrtc::ErrTenantShare, 429, "webrtc_tenant_share", "this tenant's share of webrtc sessions is in use"},
      {&webrtc::ErrWebRTCBusy, 503, "webrtc_capacity", "webrtc streaming is at capacity"},
      {&webrtc::ErrSessionNotFound, 404, "webrtc_session_not_found", "no such webrtc session"},
  };
  writeMappedError(w, err, table, internalErrorAnswer);
}

void webrtcHandlers::postWHEP(http::Request& r, http::Response& w) const {
  constexpr std::string_view sdpType = "application/sdp";
  // A case-sensitive prefix test: "application/sdp; charset=utf-8" passes, "APPLICATION/SDP" does
  // not.
  if (!r.Headers().Get("Content-Type").starts_with(sdpType))
    return WriteError(w, 422, "invalid_request", "body must be application/sdp");
  // Looks at the flag as well as the size, so a body reported as too large is refused whatever
  // part of it is held. Exactly maxSDPOffer bytes still pass.
  if (r.BodyTooLarge() || r.Body().size() > maxSDPOffer) return WriteError(w, 413, "request_too_large", "offer too large");
  if (r.Body().empty()) return WriteError(w, 422, "invalid_request", "empty sdp offer");

  const auth::Principal& p = principalOrEmpty(r.Ctx());
  const std::string_view id = r.PathValue("id"), profile = r.PathValue("profile");
  auto started = store->WebRTCOffer(r.Ctx(), p.tenant_id, id, profile, r.Body(), actorFrom(r, p));
  if (!started) return writeWebRTCError(w, started.error());
  const auto& [answer, session] = *started;
  // Built from the path values of the request, so a DELETE to it carries the same camera id plus
  // the session.
  std::string location = "/api/v1/cameras/";
  location.append(id).append("/whep/").append(profile).append("/").append(session);
  w.Headers().Set("Content-Type", sdpType);
  w.Headers().Set("Location", location);
  w.Headers().Set("Content-Length", std::to_string(answer.size()));
  w.WriteHeader(201);
  (void)w.Write(answer);  // a client that went away is not reported
}

void webrtcHandlers::deleteWHEP(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // A viewer ends its own sessions; whoever manages the camera (the route's
  // scope check has passed) may end anyone's.
  const resolved* rs = scopeFrom(r.Ctx());
  // Without a resolved scope this is false, and the caller counts as an ordinary viewer.
  const bool anyOwner = rs && rs->perms.contains("camera.manage");
  Error err = store->WebRTCClose(r.Ctx(), p.tenant_id, r.PathValue("id"), r.PathValue("session"), actorFrom(r, p),
                                 anyOwner);
  if (err) return writeWebRTCError(w, err);
  w.WriteHeader(204);
}

void addWebRTCHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  auto wh = std::make_shared<webrtcHandlers>(webrtcHandlers{.store = std::move(store)});
  // insert_or_assign replaces a handler already registered under the name, where emplace would
  // keep the old one.
  h.insert_or_assign("cameraHandlers.postWHEP", bindMethod(wh, &webrtcHandlers::postWHEP));
  h.insert_or_assign("cameraHandlers.deleteWHEP", bindMethod(wh, &webrtcHandlers::deleteWHEP));
}

}  // namespace lw::api
