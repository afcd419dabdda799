// Recording configuration: the camera's recording mode with its weekly
// windows, the arming flag, and the recorder tuning.
#include "internal/camera/recording_config.h"

#include <date/tz.h>

#include <algorithm>
#include <exception>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/egress/egress.h"
#include "internal/media/media.h"
#include "internal/recording/recording.h"

namespace lw::camera {
using platform::Json;
}

namespace lw::camera {

namespace {

// Minutes since midnight of an "HH:MM" text of exactly five characters
// (hour 00-23, minute 00-59); nullopt for anything else.
std::optional<int> clockMinutes(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test must come first: the indexing after it relies on five characters. "7:30" has
  // only four and is refused.
  if (s.size() != 5 || s[2] != ':' || !digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return std::nullopt;
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  // "08:30" gives h=8 and m=30, so 510; the largest result is 1439, for "23:59".
  return h * 60 + m;
}

// Whether the system's zone database knows the zone; the empty name is UTC.
bool zoneLoads(std::string_view zone) {
  if (zone.empty()) return true;
  try {
    // locate_zone reports an unknown name by throwing, so a wrong zone comes back as false through
    // the catch.
    return date::locate_zone(zone) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

// Reads one window leniently: null gives two empty texts, a missing or null element leaves its
// text empty, and elements after the second are ignored. So ["08:00"] becomes "08:00" and "". Such
// a range passes here and is refused only by validateWindows, because clockMinutes finds no time
// in an empty text.
Result<RecordingRange> rangeFromJSON(const Json& j) {
  RecordingRange r;
  if (j.is_null()) return r;
  if (!j.is_array()) return Fail(Error::New("recording windows: a window must be an array of two texts"));
  for (size_t i = 0; i < r.size() && i < j.size(); ++i) {
    const Json& v = j[i];
    if (v.is_null()) continue;
    if (!v.is_string()) return Fail(Error::New("recording windows: a window must be an array of two texts"));
    r[i] = v.get<std::string>();
  }
  return r;
}

}  // namespace

// ---- Validation ------------------------------------------------------------------------

Error validateWindows(std::string_view zone, const RecordingWindows& windows) {
  // Stops at the first fault and wraps ErrInvalidSchedule, so callers can test for the kind while
  // the message names the value.
  if (!zoneLoads(zone)) return platform::Errorf("%w: timezone %q", ErrInvalidSchedule, zone);
  // A day with an empty list is accepted, so the map's size says nothing about whether a window
  // exists; this flag does.
  bool any = false;
  for (const auto& [day, ranges] : windows) {
    if (!weekdayKeys.contains(day)) return platform::Errorf("%w: weekday %q", ErrInvalidSchedule, day);
    if (ranges.size() > static_cast<size_t>(maxRangesPerDay))
      return platform::Errorf("%w: >%d ranges on %s", ErrInvalidSchedule, maxRangesPerDay, day);
    for (const RecordingRange& r : ranges) {
      auto start = clockMinutes(r[0]);
      auto end = clockMinutes(r[1]);
      // The start must lie strictly before the end on the same day. "22:00" to "02:00" is 1320
      // against 120 and is refused, so a night window has to be split over two days. "24:00" is no
      // valid time either, which makes "23:59" the latest end.
      if (!start || !end || *start >= *end)
        return platform::Errorf("%w: range %v on %s", ErrInvalidSchedule, "[" + r[0] + " " + r[1] + "]", day);
      any = true;
    }
  }
  if (!any) return platform::Errorf("%w: scheduled requires at least one window", ErrInvalidSchedule);
  return {};
}

// An absent value passes every check here, and an empty text passes like an absent one. The
// storage reader may be null; that matters only when a pool is named.
Error validateTuning(const RecordingTuningInput& in, StorageReader* storage) {
  auto within = [](const std::optional<int64_t>& v, int64_t lo, int64_t hi) { return !v || (*v >= lo && *v <= hi); };
  auto oneOf = [](const std::optional<std::string>& v, std::initializer_list<std::string_view> allowed) {
    return !v || v->empty() || std::find(allowed.begin(), allowed.end(), *v) != allowed.end();
  };
  // Both bounds are inclusive: a segment of 3600 seconds passes, 0 and 3601 do not, while preroll
  // and postroll may be 0.
  if (!within(in.segment_seconds, 1, 3600) || !within(in.preroll_seconds, 0, 60) ||
      !within(in.postroll_seconds, 0, 300) || !oneOf(in.profile_kind, {"main", "sub", "tertiary"}) ||
      !oneOf(in.codec, {"copy", "h264"}))
    return ErrInvalidRecordingConfig;
  if (in.pool_id && !in.pool_id->empty()) {
    // Without a storage reader a named pool cannot be looked up, so it is refused rather than
    // stored unchecked.
    if (!storage) return ErrInvalidRecordingConfig;
    std::vector<StoragePool> pools = storage->StoragePools();
    bool known = std::any_of(pools.begin(), pools.end(), [&](const StoragePool& p) { return p.id == *in.pool_id; });
    if (!known) return ErrInvalidRecordingConfig;
  }
  return {};
}

// ---- JSON form of the windows ------------------------------------------------------------

Result<RecordingWindows> recordingWindowsFromJSON(const Json& j) {
  // Checks the shape only; day names, clock texts and the order of times are left to
  // validateWindows. A null document gives an empty map.
  RecordingWindows out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(Error::New("recording windows: not an object"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Indexing creates the entry even when the value turns out to be null, so such a day is
    // present with no ranges.
    std::vector<RecordingRange>& day = out[it.key()];
    day.clear();  // a key given twice keeps its last value
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (!v.is_array()) return Fail(Error::New("recording windows: a day must be an array of windows"));
    day.reserve(v.size());
    for (const Json& w : v) {
      // One malformed window fails the whole document; no partial map is returned.
      LW_TRY(RecordingRange r, rangeFromJSON(w));
      day.push_back(std::move(r));
    }
  }
  return out;
}

// Writes the form that recordingWindowsFromJSON reads. Starting from an object makes an empty map
// come out as {} and not as null, and a day without ranges is kept as an empty array.
std::string recordingWindowsText(const RecordingWindows& windows) {
  Json j = Json::object();
  for (const auto& [day, ranges] : windows) {
    Json list = Json::array();
    for (const RecordingRange& r : ranges) list.push_back(Json::array({r[0], r[1]}));
    j[day] = std::move(list);
  }
  return platform::DumpJson(j);
}

// ---- Store operations ----------------------------------------------------------------------

namespace {

// A start the recording manager refuses because of the camera's own stream:
// it has none, or its address may not or cannot be dialled. Retrying cannot
// help until the camera is changed.
bool refusedForItsStream(const Error& err) {
  // The same four errors have their own words in startFailureReason. An error added here needs a
  // line there too, or the trail would show it with the general reason.
  return platform::Is(err, recording::ErrNoStreamURL) || platform::Is(err, egress::ErrBlocked) ||
         platform::Is(err, media::ErrSchemeUnsupported) || platform::Is(err, media::ErrStreamUnreachable);
}

// Why a start did not happen, as the audit trail keeps it: fixed words, never
// the error's own text (it may name addresses behind the camera's URL).
std::string_view startFailureReason(const Error& err) {
  if (platform::Is(err, recording::ErrNoStreamURL)) return "camera has no stream url";
  if (platform::Is(err, egress::ErrBlocked)) return "stream url resolves to a blocked address";
  if (platform::Is(err, media::ErrSchemeUnsupported)) return "stream url scheme not supported";
  if (platform::Is(err, media::ErrStreamUnreachable)) return "stream url cannot be resolved";
  return "recorder did not start";
}

}  // namespace

// Saves the mode in one audited transaction and only then turns to the recorder. An error can
// therefore come from either side of the save: one from the last step leaves the new configuration
// in place.
Error Store::SetRecordingConfig(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                const Actor& actor, const RecordingConfigInput& in) {
  const std::string& mode = in.mode;
  // Only "scheduled" uses the zone and the windows, so only there are they checked; other modes
  // ignore whatever the input carries in them.
  if (mode == "scheduled") {
    LW_CHECK(validateWindows(in.timezone, in.windows));
  } else if (mode != "off" && mode != "always" && mode != "motion") {
    return platform::Errorf("%w: mode %q", ErrInvalidSchedule, mode);
  }

  // The camera must be the tenant's; for "motion" its motion detection must
  // be configured and enabled. Both in one statement, before any write.
  if (mode == "motion") {
    // This SELECT has no FROM clause and so gives exactly one row, even for an unknown camera. A
    // camera without a motion configuration reads as false through COALESCE.
    LW_TRY(db::Row row, opt_.pool->QueryOne(
                            ctx,
                            "SELECT EXISTS(SELECT 1 FROM cameras WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL), "
                            "COALESCE((SELECT enabled FROM camera_motion_config WHERE camera_id=$1 AND tenant_id=$2), "
                            "false)",
                            cameraID, tenantID));
    bool found = false, motionEnabled = false;
    LW_CHECK(row.Scan(found, motionEnabled));
    // The camera is tested first; otherwise an unknown one would be reported as lacking motion
    // detection.
    if (!found) return ErrCameraNotFound;
    if (!motionEnabled) return ErrMotionDetectionRequired;
  }

  const bool armed = mode != "off";
  cameraListChange listChanged(tenantID);  // recording_enabled and updated_at
  LW_CHECK(runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "recording.config", .target_type = "camera", .target_id = std::string(cameraID)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        // The flag and the schedule rows are written through the same tx. This update goes first
        // because its row count is also the existence check for the modes that skipped the query
        // above.
        LW_TRY(int64_t n, tx.Exec(ctx,
                                  "UPDATE cameras SET recording_enabled=$3, updated_at=now() "
                                  "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                  cameraID, tenantID, armed));
        if (n == 0) return ErrCameraNotFound;
        // Which schedule rows go: "off" keeps a stored weekly schedule so
        // that arming again resumes it; "always" drops both kinds.
        std::string_view drop = mode == "off"      ? "'motion'"
                                : mode == "always" ? "'motion','continuous'"
                                : mode == "motion" ? "'continuous'"
                                                   : "'motion'";
        // The list is joined into the SQL as text, which works because drop is one of four fixed
        // literals and never input. "scheduled" must drop the motion row: RecordingConfig lets
        // motion win over continuous, so a leftover row would make the camera read back as
        // "motion".
        LW_CHECK(tx.Exec(ctx,
                         "DELETE FROM recording_schedules WHERE camera_id=$1 AND tenant_id=$2 AND mode IN (" +
                             std::string(drop) + ")",
                         cameraID, tenantID));
        if (mode == "motion") {
          // The empty schedule and 'UTC' only fill the columns; RecordingConfig skips them for a
          // motion row. An existing row merely gets enabled again.
          LW_CHECK(tx.Exec(ctx,
                           "INSERT INTO recording_schedules (tenant_id, camera_id, mode, schedule, timezone, enabled) "
                           "VALUES ($2, $1, 'motion', '{}'::jsonb, 'UTC', true) "
                           "ON CONFLICT (camera_id, mode) DO UPDATE SET enabled=true "
                           "WHERE recording_schedules.tenant_id=EXCLUDED.tenant_id",
                           cameraID, tenantID));
        } else if (mode == "scheduled") {
          // A continuous row may remain from an earlier "scheduled", also across "off". The upsert
          // replaces its windows and zone as a whole, so no old day survives.
          LW_CHECK(tx.Exec(ctx,
                           "INSERT INTO recording_schedules (tenant_id, camera_id, mode, schedule, timezone, enabled) "
                           "VALUES ($2, $1, 'continuous', $3::jsonb, $4, true) "
                           "ON CONFLICT (camera_id, mode) DO UPDATE SET schedule=EXCLUDED.schedule, "
                           "timezone=EXCLUDED.timezone, enabled=true "
                           "WHERE recording_schedules.tenant_id=EXCLUDED.tenant_id",
                           cameraID, tenantID, recordingWindowsText(in.windows), in.timezone));
        }
        return {};
      }));

  // With no recording manager configured, saving is all there is to do.
  if (!opt_.recording) return {};
  // Any armed mode restarts instead of starting, since a recorder may already be running under the
  // previous mode.
  Error err = armed ? opt_.recording->RestartRecording(ctx, cameraID) : opt_.recording->StopRecording(ctx, cameraID);
  // The configuration stays saved, as its record says; this one says that
  // the recorder did not start with it.
  if (err) {
    // If this second record cannot be written, that is only logged, so the caller still gets the
    // recorder's error.
    if (Error a = appendOutcome(ctx, tenantID, actor, {"recording.config", "camera", std::string(cameraID), ""},
                                kOutcomeFailed, "configuration saved; " + std::string(startFailureReason(err))))
      platform::log::Warn("recording: audit failed start", "camera_id", cameraID, "err", a);
  }
  return err;
}

// Changes the arming flag and leaves the schedule rows alone, so the mode follows from the rows
// already stored. A start passes through a check, the audited arming, the real start and, if the
// stream refuses that, the disarming.
Error Store::SetRecordingEnabled(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                 const Actor& actor, bool enabled) {
  const auditRecord rec{.action = enabled ? "recording.start" : "recording.stop",
                        .target_type = "camera",
                        .target_id = std::string(cameraID)};
  // A start that the camera's stream refuses is refused before the camera is
  // armed, so that the trail records a refusal and never a start that did
  // not happen. A camera already recording is left to its recorder.
  if (enabled && opt_.recording && !opt_.recording->IsRecording(cameraID)) {
    // CheckStart receives no tenant, so ownership has to be settled before it. Without this, a
    // call could test another tenant's camera and write a refusal about it.
    LW_TRY(bool found, cameraExists(ctx, *opt_.pool, tenantID, cameraID));
    if (!found) return ErrCameraNotFound;
    // Other errors from the check do not stop the call: the camera is still armed, and
    // StartRecording decides.
    if (Error err = opt_.recording->CheckStart(ctx, cameraID); err && refusedForItsStream(err)) {
      // If the refusal cannot be recorded, the caller gets the audit error in place of the
      // refusal.
      LW_CHECK(appendOutcome(ctx, tenantID, actor, rec, kOutcomeRefused, startFailureReason(err)));
      return err;
    }
  }
  cameraListChange listChanged(tenantID);  // recording_enabled and updated_at, the disarming below included
  // Filled inside the transaction and needed after it, to decide whether a refused start may be
  // undone.
  bool wasEnabled = false;
  LW_CHECK(runAudited(ctx, tenantID, actor, rec,
                      [&](db::Tx& tx, auditRecord&) -> Error {
                        // FOR UPDATE locks the row until the transaction ends, so the value read
                        // is the one the update replaces. Of two simultaneous starts on a disarmed
                        // camera, the second waits and then reads true, so only the first may
                        // disarm.
                        LW_TRY(std::optional<db::Row> was,
                               tx.QueryRow(ctx,
                                           "SELECT recording_enabled FROM cameras "
                                           "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL FOR UPDATE",
                                           cameraID, tenantID));
                        if (!was) return ErrCameraNotFound;
                        LW_CHECK(was->Scan(wasEnabled));
                        LW_CHECK(tx.Exec(ctx,
                                         "UPDATE cameras SET recording_enabled=$3, updated_at=now() "
                                         "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                         cameraID, tenantID, enabled));
                        return Error();
                      }));
  if (!opt_.recording) return {};
  if (!enabled) return opt_.recording->StopRecording(ctx, cameraID);
  Error err = opt_.recording->StartRecording(ctx, cameraID);
  if (!err) return {};
  // A camera armed by this call goes back to false on, say, ErrStreamUnreachable. One that was
  // armed before stays armed, and so does one whose start failed for a reason outside its stream.
  if (!wasEnabled && refusedForItsStream(err)) {
    // A refused start leaves the camera as it was, so that nothing retries
    // a start that cannot succeed. Only the arming this call made is undone.
    if (Result<int64_t> undone = opt_.pool->Exec(ctx,
                                                 "UPDATE cameras SET recording_enabled=false, updated_at=now() "
                                                 "WHERE id=$1 AND tenant_id=$2 AND recording_enabled",
                                                 cameraID, tenantID);
        !undone)
      platform::log::Warn("recording: disarm after refused start", "camera_id", cameraID, "err", undone.error());
  }
  // The arming's record stands; this one says that the start itself failed
  // (the stream changed between the check and the start, or the recorder
  // could not be started).
  if (Error a = appendOutcome(ctx, tenantID, actor, rec, kOutcomeFailed, startFailureReason(err)))
    platform::log::Warn("recording: audit failed start", "camera_id", cameraID, "err", a);
  // The start's own error is returned even when the disarming or its record failed; those are only
  // logged.
  return err;
}

// Works the mode out again from the arming flag and the schedule rows, since SetRecordingConfig
// stores no mode name on the camera. The recorder's live state and the recording figures are added
// afterwards.
Result<RecordingConfigResult> Store::RecordingConfig(const Context& ctx, std::string_view tenantID,
                                                     std::string_view cameraID, const Actor&) {
  LW_TRY(Camera cam, GetCamera(ctx, tenantID, cameraID));
  RecordingConfigResult out;
  out.enabled = cam.recording_enabled;
  // Stays in place unless a continuous row brings its own zone.
  out.timezone = "UTC";

  // The enabled schedule rows that decide the mode: at most one of each
  // kind per camera.
  LW_TRY(db::Rows rows,
         opt_.pool->Query(ctx,
                          "SELECT mode, schedule::text, timezone FROM recording_schedules "
                          "WHERE camera_id=$1 AND tenant_id=$2 AND enabled AND mode IN ('continuous','motion')",
                          cameraID, tenantID));
  bool hasMotion = false, hasContinuous = false;
  for (const db::Row& r : rows) {
    std::string kind, schedule, zone;
    LW_CHECK(r.Scan(kind, schedule, zone));
    if (kind == "motion") {
      hasMotion = true;
      continue;
    }
    hasContinuous = true;
    out.timezone = std::move(zone);
    // A schedule that cannot be read does not fail the call. It leaves the windows empty, which
    // for an armed camera without a motion row is reported as "always".
    auto doc = platform::ParseJson(schedule);
    if (doc) {
      auto windows = recordingWindowsFromJSON(*doc);
      if (windows) out.windows = std::move(*windows);
    }
  }

  // The order of the branches is the precedence: the flag beats every row, and motion beats
  // continuous. An armed camera with no rows at all is "always", which matches that mode deleting
  // both kinds.
  if (!out.enabled) {
    out.mode = "off";  // the stored windows and zone stay visible
  } else if (hasMotion) {
    out.mode = "motion";
    out.windows.clear();
  } else if (!hasContinuous || out.windows.empty()) {
    out.mode = "always";
    out.windows.clear();
  } else {
    out.mode = "scheduled";
  }

  // This is what the recorder is doing now, not what is configured: an armed camera can show
  // false, and without a recording manager it is false for all.
  out.active = opt_.recording && opt_.recording->IsRecording(cameraID);

  // Rows that share a start count once, so three rows over two start times give 2. With no
  // recordings, max(end_ts) is null and the count 0.
  auto stats = opt_.pool->QueryOne(ctx,
                                   "SELECT count(DISTINCT start_ts), max(end_ts) FROM recordings "
                                   "WHERE camera_id=$1 AND tenant_id=$2",
                                   cameraID, tenantID);
  // These figures are extras: if the query or the scan fails, the configuration is still returned.
  Error err = stats ? stats->Scan(out.segment_count, out.last_segment_at) : stats.error();
  if (err) {
    platform::log::Debug("recording: segment count query failed", "camera", cameraID, "err", err);
    // Both are reset because a failed scan may already have filled one of them.
    out.segment_count = 0;
    out.last_segment_at.reset();
  }
  return out;
}

// The type is written with its full path because inside the method the plain name would mean the
// method itself.
Result<::lw::camera::RecordingTuning> Store::RecordingTuning(const Context& ctx, std::string_view tenantID,
                                                             std::string_view cameraID, const Actor&) {
  // The LEFT JOIN keeps a camera that has no tuning row; its tuning columns then come back null.
  // No row at all can thus only mean that the tenant has no such live camera.
  LW_TRY(
      std::optional<db::Row> row,
      opt_.pool->QueryRow(ctx,
                          "SELECT c.redundancy_enabled, r.segment_seconds, r.pool_id::text, r.profile_kind, r.codec, "
                          "r.preroll_seconds, r.postroll_seconds FROM cameras c "
                          "LEFT JOIN camera_recording_config r ON r.camera_id=c.id AND r.tenant_id=c.tenant_id "
                          "WHERE c.id=$1 AND c.tenant_id=$2 AND c.deleted_at IS NULL",
                          cameraID, tenantID));
  if (!row) return Fail(ErrCameraNotFound);
  ::lw::camera::RecordingTuning t;
  LW_CHECK(row->Scan(t.redundancy_enabled, t.segment_seconds, t.pool_id, t.profile_kind, t.codec, t.preroll_seconds,
                     t.postroll_seconds));
  return t;
}

// Replaces the tuning as a whole and does not merge it: a value absent from the input is stored as
// null. Sending only a codec clears a segment length of 60 that was set earlier.
Error Store::SetRecordingTuning(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                const Actor& actor, const RecordingTuningInput& in) {
  // Runs before any write, so a refused input changes nothing and leaves no record from this call.
  LW_CHECK(validateTuning(in, opt_.storage.get()));
  auto text = [](const std::optional<std::string>& v) { return v ? nullableText(*v) : std::nullopt; };
  cameraListChange listChanged(tenantID);  // updated_at
  LW_CHECK(runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "recording.tuning", .target_type = "camera", .target_id = std::string(cameraID)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        // Redundancy is kept on the camera row, apart from the other tuning. Zero updated rows
        // stops the call before a tuning row is written for an unknown camera.
        LW_TRY(int64_t n, tx.Exec(ctx,
                                  "UPDATE cameras SET redundancy_enabled=$3, updated_at=now() "
                                  "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                  cameraID, tenantID, in.redundancy_enabled));
        if (n == 0) return ErrCameraNotFound;
        LW_CHECK(tx.Exec(ctx,
                         "INSERT INTO camera_recording_config (camera_id, tenant_id, segment_seconds, pool_id, "
                         "profile_kind, codec, preroll_seconds, postroll_seconds, updated_at) "
                         "VALUES ($1, $2, $3, $4::uuid, $5, $6, $7, $8, now()) "
                         "ON CONFLICT (camera_id) DO UPDATE SET segment_seconds=EXCLUDED.segment_seconds, "
                         "pool_id=EXCLUDED.pool_id, profile_kind=EXCLUDED.profile_kind, codec=EXCLUDED.codec, "
                         "preroll_seconds=EXCLUDED.preroll_seconds, postroll_seconds=EXCLUDED.postroll_seconds, "
                         "updated_at=now() WHERE camera_recording_config.tenant_id=EXCLUDED.tenant_id",
                         cameraID, tenantID, in.segment_seconds, text(in.pool_id), text(in.profile_kind),
                         text(in.codec), in.preroll_seconds, in.postroll_seconds));
        return {};
      }));

  // A running recorder picks the new tuning up on its restart; the change
  // stands whatever the restart answers.
  if (opt_.recording && opt_.recording->IsRecording(cameraID)) {
    // Unlike in SetRecordingConfig, a failed restart is only logged, and the caller sees success.
    // A camera that is not recording is not started here.
    if (Error err = opt_.recording->RestartRecording(ctx, cameraID))
      platform::log::Warn("recording: tuning bounce failed", "camera", cameraID, "err", err);
  }
  return {};
}

}  // namespace lw::camera
