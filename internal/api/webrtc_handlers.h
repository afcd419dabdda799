// The WHEP routes: a viewer posts an SDP offer for a camera's stream profile
// and gets the SDP answer (with every ICE candidate) and the session's
// address; a DELETE of that address ends the session. Successful answers
// carry SDP or nothing; every failure is answered in the error envelope.
#pragma once

#include <memory>

#include "internal/api/errors.h"
#include "internal/api/server.h"
#include "internal/camera/store.h"
#include "internal/platform/http.h"

namespace lw::api {

// The largest SDP offer read.
inline constexpr size_t maxSDPOffer = 65536;

// Served under the route table's cameraHandlers names postWHEP and
// deleteWHEP.
struct webrtcHandlers {
  std::shared_ptr<camera::Store> store;

  // 201 "application/sdp" with Location
  // "/api/v1/cameras/{id}/whep/{profile}/{session}".
  void postWHEP(http::Request& r, http::Response& w) const;
  // 204.
  void deleteWHEP(http::Request& r, http::Response& w) const;
};

// The error answers of the WHEP routes: a fixed table of sentinel errors,
// first match wins, else 500 internal_error.
void writeWebRTCError(http::Response& w, const Error& err);

// Adds the WHEP handlers to `h` under the names the route table uses.
void addWebRTCHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
