// The playback routes: a camera's timeline over a window, the timelines of
// up to nine cameras at once, the paged list of recordings, the HLS
// video-on-demand playlist of a window and the recorded files it points to.
//
// JSON answers travel in the success envelope with their keys in the
// declared order. Times are RFC 3339 at whole seconds: those echoing the
// request window keep the offset the client sent, those read from the
// database carry the host's local offset.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/decode.h"
#include "internal/api/server.h"
#include "internal/camera/store.h"
#include "internal/platform/http.h"

namespace lw::api {

// The body of the batch timeline route.
struct batchTimelineRequest {
  std::vector<std::string> camera_ids;
  std::string from;
  std::string to;
  static const FieldTable<batchTimelineRequest>& jsonFields();
};

// The playback handlers, served under the route table's cameraHandlers
// names (getTimeline, batchTimeline, listRecordings, getPlaybackManifest,
// getPlaybackSegment).
struct playbackHandlers {
  std::shared_ptr<camera::Store> store;

  void getTimeline(http::Request& r, http::Response& w) const;
  void batchTimeline(http::Request& r, http::Response& w) const;
  void listRecordings(http::Request& r, http::Response& w) const;
  void getPlaybackManifest(http::Request& r, http::Response& w) const;
  // Streams the file with byte ranges and date preconditions, Cache-Control
  // "private, max-age=60".
  void getPlaybackSegment(http::Request& r, http::Response& w) const;
};

// The error answers of every playback route.
void writePlaybackError(http::Response& w, const Error& err);

// A time as the playback answers write it: RFC 3339 at whole seconds in
// the host's local offset.
std::string playbackTime(platform::Time t);

// A request window bound echoed back: the parsed RFC 3339 text at whole
// seconds with the offset the client sent ("Z" for a "Z" or "z").
std::string echoTime(std::string_view text);

// timelineJSON: camera_id, from, to, fps, segments, gaps.
Json toTimelineJSON(const camera::TimelineResult& t, std::string_view from, std::string_view to);

// Adds the playback handlers to `h` under the names the route table uses.
void addPlaybackHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
