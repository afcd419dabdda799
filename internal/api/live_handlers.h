// The live view routes: the live HLS playlist of a stream profile, the files
// it names, and one still image of a camera. Their successful answers carry
// the playlist, media or image bytes with headers of their own instead of
// the JSON envelope; every failure is answered in the error envelope.
//
// The WHEP routes of the same family are in webrtc_handlers.h.
#pragma once

#include <memory>

#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/api/server.h"
#include "internal/camera/store.h"
#include "internal/platform/http.h"

namespace lw::api {

// The live view handlers, served under the route table's cameraHandlers
// names (getHLSManifest, getHLSSegment, getSnapshot).
struct liveHandlers {
  std::shared_ptr<camera::Store> store;

  // 200 "application/vnd.apple.mpegurl", "no-store": the session's current
  // playlist, starting the session on the first request.
  void getHLSManifest(http::Request& r, http::Response& w) const;
  // 200 with the file's type ("video/mp4" for init.mp4, "video/iso.segment"
  // for a media segment), "no-cache"; never starts a session.
  void getHLSSegment(http::Request& r, http::Response& w) const;
  // 200 "image/jpeg", "no-store".
  void getSnapshot(http::Request& r, http::Response& w) const;
};

// The error answers of the HLS routes and of the snapshot route: a fixed
// table of sentinel errors, first match wins, else 500 internal_error.
void writeLiveError(http::Response& w, const Error& err);
void writeSnapshotError(http::Response& w, const Error& err);

// Error table lines the live, snapshot and WHEP routes share.
extern const errorAnswer badProfileRow;     // 422 bad_profile
extern const errorAnswer noStreamPathRow;   // 422 no_stream_path
extern const errorAnswer blockedRow;        // 422 rtsp_url_blocked
extern const errorAnswer schemeRow;         // 422 rtsp_scheme_unsupported

// Adds the live view handlers to `h` under the names the route table uses.
void addLiveHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
