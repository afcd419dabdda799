// Recording control and configuration handlers of the camera handler record:
// arm and disarm a camera, read and set its recording mode and weekly
// schedule, read and replace its recorder tuning.
//
//   POST /cameras/{id}/recording:start   recordingStart      204
//   POST /cameras/{id}/recording:stop    recordingStop       204
//   GET  /cameras/{id}/recording         recordingStatus     200 recording view
//   PUT  /cameras/{id}/recording         setRecordingConfig  200 recording view
//   GET  /cameras/{id}/recording/config  recordingConfigGet  200 tuning
//   PUT  /cameras/{id}/recording/config  recordingConfigPut  200 tuning
//
// The store commits each change before it tells the recording manager, so
// an error of the manager (no stream URL, a blocked stream address, a full
// transcode budget) is answered although the new flag or schedule stays
// stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/api/camera_handlers.h"
#include "internal/api/decode.h"
#include "internal/api/server.h"
#include "internal/camera/recording_config.h"

namespace lw::api {

// Body of PUT /cameras/{id}/recording. `timezone` and `windows` are read
// only for the mode "scheduled".
struct recordingConfigRequest {
  std::string mode;
  std::string timezone;
  camera::RecordingWindows windows;
  static const FieldTable<recordingConfigRequest>& jsonFields();
};

// Body of PUT /cameras/{id}/recording/config. An absent or null key, or an
// empty text, leaves that setting unset; an absent redundancy flag is false.
struct recordingConfigPutRequest {
  std::optional<int64_t> segment_seconds;
  std::optional<std::string> pool_id;
  std::optional<std::string> profile_kind;
  std::optional<std::string> codec;
  bool redundancy_enabled = false;
  std::optional<int64_t> preroll_seconds;
  std::optional<int64_t> postroll_seconds;
  static const FieldTable<recordingConfigPutRequest>& jsonFields();
};

// The recording view, keys in ascending order: active, enabled,
// last_segment_at (whole seconds in the host's zone, or null), mode,
// segment_count, timezone, windows (never null).
Json recordingConfigJSON(const camera::RecordingConfigResult& r);
// The tuning, keys in the order segment_seconds, pool_id, profile_kind,
// codec, redundancy_enabled, preroll_seconds, postroll_seconds; unset
// values are null.
Json recordingTuningJSON(const camera::RecordingTuning& t);
// Windows in their request form: weekday key to an array of [start, end].
Json recordingWindowsJSON(const camera::RecordingWindows& w);

// The route handlers, over the shared camera handler record.
void recordingStart(const cameraHandlers& h, http::Request& r, http::Response& w);
void recordingStop(const cameraHandlers& h, http::Request& r, http::Response& w);
void recordingStatus(const cameraHandlers& h, http::Request& r, http::Response& w);
void setRecordingConfig(const cameraHandlers& h, http::Request& r, http::Response& w);
void recordingConfigGet(const cameraHandlers& h, http::Request& r, http::Response& w);
void recordingConfigPut(const cameraHandlers& h, http::Request& r, http::Response& w);

// The six handlers by their route-table names ("cameraHandlers.recordingStart",
// ...), bound to the record `h`.
handlerSet recordingHandlerSet(const std::shared_ptr<cameraHandlers>& h);

}  // namespace lw::api
