/*
 * Answers live HLS and snapshot requests by asking one shared camera::Store for bytes and writing
 * them out unchanged. Each handler takes the tenant from the request's principal and the camera
 * from the path, so the Store gets both at once. A failed result goes to the error writer of its
 * route, which looks the error up in a fixed table and falls back to the internal error answer.
 * The handlers keep no state of their own beyond the Store pointer, and addLiveHandlers binds them
 * to their route names.
 */
#include "internal/api/live_handlers.h"

#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/camera/errors.h"
#include "internal/egress/egress.h"
#include "internal/live/live.h"
#include "internal/media/media.h"

namespace lw::api {

// The extern declarations in the header give these const rows external linkage; without them a
// const at namespace scope would be private to this file.
const errorAnswer badProfileRow{&camera::ErrBadProfile, 422, "bad_profile", "profile must be main or sub"};
const errorAnswer noStreamPathRow{&camera::ErrNoStreamPath, 422, "no_stream_path", "camera has no usable stream path"};
const errorAnswer blockedRow{&egress::ErrBlocked, 422, "rtsp_url_blocked", "stream url resolves to a blocked address"};
const errorAnswer schemeRow{&media::ErrSchemeUnsupported, 422, "rtsp_scheme_unsupported",
                            "stream url scheme must be rtsp or rtsps"};
// A 502 places the refusal between server and camera; a 401 would read as a failed login of the
// API caller.
const errorAnswer authFailedRow{&media::ErrStreamUnauthorized, 502, "camera_auth_failed",
                                "the camera rejected the stream credentials"};

void writeLiveError(http::Response& w, const Error& err) {
  // Built once, on the first call, with the shared rows copied in. Both ErrStreamUnreachable
  // sentinels, from live and from media, are listed because they are separate objects that must
  // give the same answer.
  static const errorAnswer table[] = {
      cameraNotFoundAnswer,
      badProfileRow,
      noStreamPathRow,
      // A stream codec the media pipeline can neither pass through nor
      // transcode.
      {&camera::ErrUnsupportedCodec, 422, "unsupported_codec", "the stream codec cannot be played live"},
      blockedRow,
      schemeRow,
      {&live::ErrLiveUnavailable, 503, "live_unavailable", "live streaming is unavailable"},
      {&live::ErrLiveBusy, 503, "live_capacity", "live streaming is at capacity"},
      authFailedRow,
      {&live::ErrStreamUnreachable, 502, "camera_unreachable", "could not reach the stream"},
      {&media::ErrStreamUnreachable, 502, "camera_unreachable", "could not reach the stream"},
      {&live::ErrLiveStartTimeout, 504, "live_start_timeout", "the live stream did not start in time"},
      {&live::ErrSegmentNotFound, 404, "segment_not_found", "no such segment in an active session"},
  };
  // An error that matches no row gets internalErrorAnswer.
  writeMappedError(w, err, table, internalErrorAnswer);
}

// The snapshot route takes no profile from its path, so badProfileRow and the live session errors
// have no row here.
void writeSnapshotError(http::Response& w, const Error& err) {
  static const errorAnswer table[] = {
      cameraNotFoundAnswer,
      noStreamPathRow,
      schemeRow,
      blockedRow,
      authFailedRow,
      {&media::ErrStreamUnreachable, 502, "camera_unreachable", "could not reach the stream"},
      {&media::ErrSnapshotTimeout, 504, "snapshot_timeout", "the snapshot grab timed out"},
      {&media::ErrSnapshotUnavailable, 503, "snapshot_unavailable", "snapshot capture is unavailable"},
      {&media::ErrBadFrame, 502, "snapshot_failed", "could not decode a frame from the stream"},
  };
  writeMappedError(w, err, table, internalErrorAnswer);
}

void liveHandlers::getHLSManifest(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The actor is passed here and for snapshots, but not for segments.
  auto playlist = store->LiveManifest(r.Ctx(), p.tenant_id, r.PathValue("id"), r.PathValue("profile"), actorFrom(r, p));
  if (!playlist) return writeLiveError(w, playlist.error());
  writeMedia(w, kPlaylistType, "no-store", *playlist);
}

void liveHandlers::getHLSSegment(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto file = store->LiveSegment(r.Ctx(), p.tenant_id, r.PathValue("id"), r.PathValue("profile"), r.PathValue("seg"));
  if (!file) return writeLiveError(w, file.error());
  // "no-cache" lets a client keep the file but makes it revalidate before reuse, while the
  // "no-store" of the playlist forbids keeping a copy at all.
  writeMedia(w, file->content_type, "no-cache", file->data);
}

void liveHandlers::getSnapshot(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto image = store->Snapshot(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!image) return writeSnapshotError(w, image.error());
  writeMedia(w, image->content_type, "no-store", image->data);
}

void addLiveHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  // One liveHandlers object serves the three entries. insert_or_assign replaces an entry that
  // already has the same name.
  auto lh = std::make_shared<liveHandlers>(liveHandlers{.store = std::move(store)});
  h.insert_or_assign("cameraHandlers.getHLSManifest", bindMethod(lh, &liveHandlers::getHLSManifest));
  h.insert_or_assign("cameraHandlers.getHLSSegment", bindMethod(lh, &liveHandlers::getHLSSegment));
  h.insert_or_assign("cameraHandlers.getSnapshot", bindMethod(lh, &liveHandlers::getSnapshot));
}

}  // namespace lw::api
