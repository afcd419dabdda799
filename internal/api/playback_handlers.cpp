/*
 * Answers HTTP requests about recorded camera video: timelines, recording lists, playlists and the
 * recorded files themselves. Each handler checks its input, asks the shared store on behalf of the
 * caller's tenant, and turns the result into JSON or media. A failed store call goes through one
 * error table, so equal failures get equal answers on every route. Handlers return right after
 * writing an error, which keeps a request to a single answer. The last function binds the handlers
 * to the names under which they are registered.
 */
#include "internal/api/playback_handlers.h"

#include <chrono>

#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"
#include "internal/camera/errors.h"

namespace lw::api {

namespace {

// The address base of the playlist entries: relative, so that a player
// resolves "segment/<recording id>.mp4" against the playlist's own route to
// the segment route.
constexpr std::string_view kSegmentURLBase = "segment";

// Correct only for '0' to '9': '7' gives 7, while another character gives a meaningless number.
// echoTime calls it only on text the time parser has accepted.
int digit(char c) { return c - '0'; }

Json rangeJSON(const camera::TimelineRange& r) {
  Json j = Json::object();
  j["start_ts"] = playbackTime(r.start);
  j["end_ts"] = playbackTime(r.end);
  j["mode"] = r.mode;
  j["size_bytes"] = r.size_bytes;
  return j;
}

Json gapJSON(const camera::TimelineGap& g) {
  Json j = Json::object();
  j["start_ts"] = playbackTime(g.start);
  j["end_ts"] = playbackTime(g.end);
  return j;
}

// The duration is copied from the row, not computed from the two times, so the values agree only
// as far as the row does.
Json recordingJSON(const camera::RecordingRow& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["camera_id"] = r.camera_id;
  j["start_ts"] = playbackTime(r.start);
  j["end_ts"] = playbackTime(r.end);
  j["duration_ms"] = r.duration_ms;
  j["size_bytes"] = r.size_bytes;
  j["codec"] = r.codec;
  j["mode"] = r.mode;
  return j;
}

}  // namespace

// The table is built on the first call and shared afterwards. Both times stay text here, because
// the handler parses them itself and later echoes them with the offset the client wrote.
const FieldTable<batchTimelineRequest>& batchTimelineRequest::jsonFields() {
  static const FieldTable<batchTimelineRequest> t{IDField("camera_ids", &batchTimelineRequest::camera_ids),
                                                  Field("from", &batchTimelineRequest::from),
                                                  Field("to", &batchTimelineRequest::to)};
  return t;
}

// Takes both store errors and the errors the handlers raise themselves. A new store error needs a
// row here to get its own status and code; internalErrorAnswer is handed over for those without
// one.
void writePlaybackError(http::Response& w, const Error& err) {
  static const errorAnswer table[] = {
      cameraNotFoundAnswer,
      {&camera::ErrRecordingNotFound, 404, "recording_not_found", "no recording with that id for this camera"},
      {&camera::ErrWindowInvalid, 422, "window_invalid", "from and to must be RFC3339 with from before to"},
      {&camera::ErrWindowTooLarge, 422, "window_too_large", "the requested window exceeds the maximum span"},
      {&camera::ErrTooManyCameras, 400, "invalid_request", "too many cameras in batch request"},
      {&camera::ErrPlaybackUnsupportedCodec, 422, "unsupported_codec", "the recorded codec cannot be played back"},
      {&camera::ErrSegmentGone, 410, "recording_file_gone", "the recording file is no longer on disk"},
      {&camera::ErrPathEscapesRoot, 403, "recording_path_forbidden", "the recording path is outside the storage root"},
      {&camera::ErrTranscodeBusy, 503, "transcode_capacity", "transcoding is at capacity"},
      {&camera::ErrTranscodeFailed, 502, "transcode_failed", "the recording could not be transcoded"},
      {&camera::ErrPlaybackUnavailable, 503, "playback_unavailable", "playback is unavailable"},
  };
  writeMappedError(w, err, table, internalErrorAnswer);
}

// Uses the server's local zone, unlike echoTime, which keeps the zone of the request. One answer
// can therefore show the same instant with two different offsets.
std::string playbackTime(platform::Time t) { return platform::FormatRFC3339(t, platform::Zone::kLocal); }

// Rewrites a request time in the formatter's style but keeps the client's offset.
// "2024-05-01T10:00:00+02:00" is parsed as 08:00 UTC, shifted by 7200 seconds back to a clock
// reading of 10:00, and given "+02:00" again.
std::string echoTime(std::string_view text) {
  auto t = platform::ParseRFC3339(text);
  // Text that does not parse is returned unchanged. The test for empty text also protects the call
  // to back() below.
  if (!t || text.empty()) return std::string(text);
  std::string zone = "Z";
  std::chrono::seconds offset{0};
  if (char last = text.back(); last != 'Z' && last != 'z' && text.size() >= 6) {
    // "+hh:mm" or "-hh:mm", already checked by the parser.
    zone = std::string(text.substr(text.size() - 6));
    // The colon sits at index 3 and is skipped. For "-03:30" this gives 3 * 60 + 30 = 210 minutes,
    // and the sign makes the offset -12600 seconds.
    int minutes = (digit(zone[1]) * 10 + digit(zone[2])) * 60 + digit(zone[4]) * 10 + digit(zone[5]);
    offset = std::chrono::seconds(zone[0] == '-' ? -minutes * 60 : minutes * 60);
  }
  // Formatting as UTC adds no further shift, so the output shows the client's own clock reading.
  // The "Z" it ends with would be wrong for a shifted time, hence its removal before the zone is
  // appended.
  std::string out = platform::FormatRFC3339(*t + offset, platform::Zone::kUTC);
  out.pop_back();  // the "Z" of the shifted clock reading
  out += zone;
  return out;
}

Json toTimelineJSON(const camera::TimelineResult& t, std::string_view from, std::string_view to) {
  // Starting from an array, not a default value, makes a camera without recordings yield an empty
  // list.
  Json segments = Json::array();
  for (const auto& r : t.segments) segments.push_back(rangeJSON(r));
  Json gaps = Json::array();
  for (const auto& g : t.gaps) gaps.push_back(gapJSON(g));
  Json j = Json::object();
  j["camera_id"] = t.camera_id;
  j["from"] = echoTime(from);
  j["to"] = echoTime(to);
  j["fps"] = t.fps;
  j["segments"] = std::move(segments);
  j["gaps"] = std::move(gaps);
  return j;
}

// The window is parsed for the store, while the raw query text is read again for the answer, so
// that echoTime can see the offset.
void playbackHandlers::getTimeline(http::Request& r, http::Response& w) const {
  auto window = parseWindow(r.Query());
  if (!window) return writePlaybackError(w, camera::ErrWindowInvalid);
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto tl = store->Timeline(r.Ctx(), p.tenant_id, r.PathValue("id"), window->first, window->second, actorFrom(r, p));
  if (!tl) return writePlaybackError(w, tl.error());
  WriteJSON(w, 200, toTimelineJSON(*tl, r.QueryValue("from"), r.QueryValue("to")));
}

void playbackHandlers::batchTimeline(http::Request& r, http::Response& w) const {
  batchTimelineRequest req;
  if (!readJSONBody(w, r, req)) return;
  // The count is taken before the scope filter, so duplicates and ids that are dropped later still
  // use up the limit.
  if (req.camera_ids.empty() || req.camera_ids.size() > camera::MaxBatchTimelines)
    return WriteError(w, 400, "invalid_request", "camera_ids must be 1.." + std::to_string(camera::MaxBatchTimelines));
  auto from = platform::ParseRFC3339(req.from);
  auto to = platform::ParseRFC3339(req.to);
  // The comparison is strict: a window whose two ends are equal is refused too.
  if (!from || !to || !(*from < *to)) return writePlaybackError(w, camera::ErrWindowInvalid);

  // Ids outside the caller's scope are dropped without an error.
  std::vector<std::string> ids;
  ids.reserve(req.camera_ids.size());
  // Moving the ids empties the strings in the request, so only the new list may be used from here
  // on. It can end up empty, and the store is still called then.
  for (std::string& id : req.camera_ids)
    if (cameraInScope(r.Ctx(), id)) ids.push_back(std::move(id));

  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto tls = store->TimelinesBatch(r.Ctx(), p.tenant_id, ids, *from, *to, actorFrom(r, p));
  if (!tls) return writePlaybackError(w, tls.error());
  Json list = Json::array();
  for (const auto& tl : *tls) list.push_back(toTimelineJSON(tl, req.from, req.to));
  Json body = Json::object();
  body["timelines"] = std::move(list);
  WriteJSON(w, 200, body);
}

void playbackHandlers::listRecordings(http::Request& r, http::Response& w) const {
  auto window = parseWindow(r.Query());
  if (!window) return writePlaybackError(w, camera::ErrWindowInvalid);
  // A limit that is no number counts as 0, which the store replaces by its
  // default like any other limit out of its range.
  int64_t limit = parseIntParam(r.QueryValue("limit")).value_or(0);
  // On failure the handler returns without writing anything, relying on queryID, which receives
  // the response, to have answered.
  auto camera_id = queryID(w, r, "camera_id");
  if (!camera_id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  camera::RecordingFilter f{.camera_id = std::move(*camera_id),
                            .from = window->first,
                            .to = window->second,
                            .mode = std::string(r.QueryValue("mode")),
                            .limit = limit,
                            .cursor = std::string(r.QueryValue("cursor")),
                            .restrict_cameras = scopeRestriction(r.Ctx()).value_or(std::vector<std::string>{})};
  auto page = store->ListRecordings(r.Ctx(), p.tenant_id, f, actorFrom(r, p));
  if (!page) return writePlaybackError(w, page.error());
  Json rows = Json::array();
  for (const auto& row : page->rows) rows.push_back(recordingJSON(row));
  Json body = Json::object();
  body["recordings"] = std::move(rows);
  // The key is left out when there is no further page. Otherwise the client sends the value back
  // as "cursor" to continue.
  if (!page->next_cursor.empty()) body["next_cursor"] = page->next_cursor;
  WriteJSON(w, 200, body);
}

void playbackHandlers::getPlaybackManifest(http::Request& r, http::Response& w) const {
  auto window = parseWindow(r.Query());
  if (!window) return writePlaybackError(w, camera::ErrWindowInvalid);
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto playlist = store->PlaybackManifest(r.Ctx(), p.tenant_id, r.PathValue("id"), window->first, window->second,
                                          kSegmentURLBase, actorFrom(r, p));
  if (!playlist) return writePlaybackError(w, playlist.error());
  // The playlist is made for each request from the window asked for, so it is marked as not to be
  // stored.
  writeMedia(w, kPlaylistType, "no-store", *playlist);
}

void playbackHandlers::getPlaybackSegment(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Also served as "<recording id>.mp4", the name the playlist gives it:
  // the router takes the extension off.
  auto file =
      store->PlaybackSegment(r.Ctx(), p.tenant_id, r.PathValue("id"), r.PathValue("recording_id"), actorFrom(r, p));
  if (!file) return writePlaybackError(w, file.error());
  // The lambda supplies the headers that depend on the store's result. It captures the file by
  // reference, so it must not outlive this call.
  storedFile served = serveStoredFile(r, w, file->path, [&](http::Response& w) {
    w.Headers().Set("Content-Type", file->content_type);
    w.Headers().Set("Cache-Control", "private, max-age=60");
  });
  // Retention may remove the file between the store's check and here.
  if (served == storedFile::kGone) return writePlaybackError(w, camera::ErrSegmentGone);
  // Both failure branches write a new answer, which works only if nothing of the file has been
  // sent for these results. Any other result needs no further work here.
  if (served == storedFile::kFailed)
    return WriteError(w, internalErrorAnswer.status, internalErrorAnswer.code, internalErrorAnswer.message);
}

// The five bound handlers share one object through the shared pointer, which keeps the store alive
// as long as one of them exists. An entry already registered under the same name is replaced. The
// keys use the prefix "cameraHandlers", not the name of the class, so renaming the class must not
// change them.
void addPlaybackHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  auto ph = std::make_shared<playbackHandlers>(playbackHandlers{.store = std::move(store)});
  h.insert_or_assign("cameraHandlers.getTimeline", bindMethod(ph, &playbackHandlers::getTimeline));
  h.insert_or_assign("cameraHandlers.batchTimeline", bindMethod(ph, &playbackHandlers::batchTimeline));
  h.insert_or_assign("cameraHandlers.listRecordings", bindMethod(ph, &playbackHandlers::listRecordings));
  h.insert_or_assign("cameraHandlers.getPlaybackManifest", bindMethod(ph, &playbackHandlers::getPlaybackManifest));
  h.insert_or_assign("cameraHandlers.getPlaybackSegment", bindMethod(ph, &playbackHandlers::getPlaybackSegment));
}

}  // namespace lw::api
