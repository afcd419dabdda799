/*
 * Serves the device routes by turning each request into one call on the shared camera::Store and
 * writing the result as JSON or as a mapped error. The tenant comes from the principal and the
 * camera id from the path; calls other than the two plain reads of capabilities and settings also
 * pass the actor. Bodies are decoded into request records through their field tables, and a
 * settings patch is then converted by toPatch before the store sees it. Failures go to a writer
 * for capabilities, settings or PTZ, each of which adds its own answers to a common set of device
 * errors. The handlers hold no state but the store pointer.
 */
#include "internal/api/device_handlers.h"

#include "internal/api/camera_handlers.h"
#include "internal/api/decode.h"
#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/camera/device.h"
#include "internal/camera/errors.h"
#include "internal/driver/settings.h"
#include "internal/onvif/client.h"
#include "internal/platform/strings.h"

namespace lw::api {

namespace {

// ---- Request records ------------------------------------------------------------------

struct timePatchReq {
  // An unset optional means the body did not name the field, which keeps "leave it alone" apart
  // from an empty text or false. The time stays text here and is parsed in toPatch.
  std::optional<std::string> device_time;
  std::optional<std::string> timezone;
  std::optional<bool> ntp_enabled;
  std::optional<std::string> ntp_server;
  // The table is built on first use and then shared by all requests. A new member needs an entry
  // here too: the decoder refuses keys it does not find, as the API test shows with "network".
  static const FieldTable<timePatchReq>& jsonFields() {
    static const FieldTable<timePatchReq> t{
        Field("device_time", &timePatchReq::device_time), Field("timezone", &timePatchReq::timezone),
        Field("ntp_enabled", &timePatchReq::ntp_enabled), Field("ntp_server", &timePatchReq::ntp_server)};
    return t;
  }
};

// The two flags are optional so that false, which switches an overlay off, differs from a flag
// that was not sent.
struct osdPatchReq {
  std::optional<std::string> device_name;
  std::optional<std::string> overlay_text;
  std::optional<bool> show_timestamp;
  std::optional<bool> show_name;
  static const FieldTable<osdPatchReq>& jsonFields() {
    static const FieldTable<osdPatchReq> t{
        Field("device_name", &osdPatchReq::device_name), Field("overlay_text", &osdPatchReq::overlay_text),
        Field("show_timestamp", &osdPatchReq::show_timestamp), Field("show_name", &osdPatchReq::show_name)};
    return t;
  }
};

// Values are passed on as sent; neither this record nor toPatch compares them with a range.
struct imagingPatchReq {
  std::optional<int> brightness, contrast, saturation, sharpness;
  static const FieldTable<imagingPatchReq>& jsonFields() {
    static const FieldTable<imagingPatchReq> t{
        Field("brightness", &imagingPatchReq::brightness), Field("contrast", &imagingPatchReq::contrast),
        Field("saturation", &imagingPatchReq::saturation), Field("sharpness", &imagingPatchReq::sharpness)};
    return t;
  }
};

// One entry per stream to change. The token is not optional, so an entry without one arrives with
// an empty token, and toPatch passes it on unchanged.
struct encodingPatchReq {
  std::string token;
  std::optional<std::string> codec;
  std::optional<int> width, height, fps, bitrate_kbps, gop;
  static const FieldTable<encodingPatchReq>& jsonFields() {
    static const FieldTable<encodingPatchReq> t{
        Field("token", &encodingPatchReq::token),   Field("codec", &encodingPatchReq::codec),
        Field("width", &encodingPatchReq::width),   Field("height", &encodingPatchReq::height),
        Field("fps", &encodingPatchReq::fps),       Field("bitrate_kbps", &encodingPatchReq::bitrate_kbps),
        Field("gop", &encodingPatchReq::gop)};
    return t;
  }
};

// Each section may be missing on its own, and toPatch copies just those that were sent. An
// encoding list that is missing and one that is empty look the same.
struct settingsPatchReq {
  std::optional<timePatchReq> time;
  std::optional<osdPatchReq> osd;
  std::optional<imagingPatchReq> imaging;
  std::vector<encodingPatchReq> encoding;
  // Kept as raw JSON because its keys are not known in advance. It is null when the body has no
  // such member, and toPatch checks its shape.
  Json advanced;  // object of field key to text
  static const FieldTable<settingsPatchReq>& jsonFields() {
    static const FieldTable<settingsPatchReq> t{
        Field("time", &settingsPatchReq::time), Field("osd", &settingsPatchReq::osd),
        Field("imaging", &settingsPatchReq::imaging), Field("encoding", &settingsPatchReq::encoding),
        Field("advanced", &settingsPatchReq::advanced)};
    return t;
  }
};

// Axes that are not sent stay 0, so {"pan":-1,"tilt":1} moves without zoom and {} is a move with
// zero velocity.
struct ptzMoveReq {
  double pan = 0, tilt = 0, zoom = 0;
  static const FieldTable<ptzMoveReq>& jsonFields() {
    static const FieldTable<ptzMoveReq> t{Field("pan", &ptzMoveReq::pan), Field("tilt", &ptzMoveReq::tilt),
                                          Field("zoom", &ptzMoveReq::zoom)};
    return t;
  }
};

// A missing token arrives as an empty text, which ptzPreset refuses together with blank ones.
struct ptzPresetReq {
  std::string preset_token;
  static const FieldTable<ptzPresetReq>& jsonFields() {
    static const FieldTable<ptzPresetReq> t{Field("preset_token", &ptzPresetReq::preset_token)};
    return t;
  }
};

// The patch of a decoded request; an error for a device time that is not
// RFC 3339 or an advanced value that is not text.
platform::Result<driver::DeviceSettingsPatch> toPatch(settingsPatchReq& in) {
  // Encoding tokens are moved out of the request, so the caller must not read them afterwards. An
  // error drops the patch as a whole, before the store or the device has been involved.
  driver::DeviceSettingsPatch p;
  if (in.time) {
    driver::TimePatch t{.Timezone = in.time->timezone, .NTPEnabled = in.time->ntp_enabled,
                        .NTPServer = in.time->ntp_server};
    if (in.time->device_time) {
      LW_TRY(platform::Time ts, platform::ParseRFC3339(*in.time->device_time));
      t.DeviceTime = ts;
    }
    p.Time = std::move(t);
  }
  if (in.osd)
    p.OSD = driver::OSDPatch{in.osd->device_name, in.osd->overlay_text, in.osd->show_timestamp, in.osd->show_name};
  if (in.imaging)
    p.Imaging = driver::ImagingPatch{in.imaging->brightness, in.imaging->contrast, in.imaging->saturation,
                                     in.imaging->sharpness};
  // The members are filled by position. The five numbers have the same type, so swapping two of
  // them would still compile and send, say, a height as a width.
  for (encodingPatchReq& e : in.encoding)
    p.Encoding.push_back(driver::EncodingPatch{std::move(e.token), e.codec, e.width, e.height, e.fps,
                                               e.bitrate_kbps, e.gop});
  // An empty object passes these checks and adds no entry, so a body of {"advanced":{}} still ends
  // as an empty patch and gets 422.
  if (!in.advanced.is_null()) {
    if (!in.advanced.is_object()) return Fail(Error::New("advanced must be an object"));
    for (auto it = in.advanced.begin(); it != in.advanced.end(); ++it) {
      // Numbers and booleans are not converted: a value of 5 has to be sent as "5".
      if (!it.value().is_string()) return Fail(Error::New("advanced values must be strings"));
      p.Advanced[it.key()] = it.value().get<std::string>();
    }
  }
  return p;
}

// ---- Answers ------------------------------------------------------------------------------

// A JSON value with the members of every object in ascending key order.
Json sortedDeep(const Json& j) {
  // The order of array elements carries meaning and is kept; only the objects inside them are
  // sorted.
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& e : j) out.push_back(sortedDeep(e));
    return out;
  }
  if (!j.is_object()) return j;
  // SortedObject is applied to this level and the loop then treats each value the same way, so
  // {"b":{"d":1,"c":2},"a":3} becomes {"a":3,"b":{"c":2,"d":1}}.
  Json out = SortedObject(j);
  for (auto it = out.begin(); it != out.end(); ++it) it.value() = sortedDeep(it.value());
  return out;
}

// Members are added in ascending key order, like the sorted capabilities inside, and the API test
// compares the key list. A new member belongs at its alphabetical place.
Json capabilityViewJSON(const camera::CapabilityView& v) {
  Json j = Json::object();
  j["camera_id"] = v.CameraID;
  j["capabilities"] = sortedDeep(v.Capabilities);
  j["driver"] = v.Driver;
  // Starts as an array so that a camera without profiles shows [] and not null.
  Json profiles = Json::array();
  for (const camera::Profile& p : v.Profiles) profiles.push_back(profileJSON(p));
  j["profiles"] = std::move(profiles);
  j["ptz_capable"] = v.PTZCapable;
  return j;
}

// A document without a driver and without any section is written as {} instead of an object full
// of empty members. The patch route relies on this when no section could be applied.
Json settingsJSON(const driver::DeviceSettings& s) {
  if (s.Driver.empty() && !s.Time && !s.OSD && !s.Imaging && s.Encoding.empty() && !s.Network && s.Advanced.empty())
    return Json::object();
  Json j;
  to_json(j, s);
  return j;
}

// The device-integration failures that every device route shares, after
// the route's own lines.
void writeDeviceError(http::Response& w, const Error& err, std::span<const errorAnswer> own,
                      std::string_view blockedMessage) {
  // The blocked address gets 422 because the camera's own configuration has to change, while the
  // other three get 502 because the device could not be reached or answered badly. The table is
  // built per call since the blocked message differs by route group. An error that matches no line
  // gets the internal error answer.
  std::vector<errorAnswer> table(own.begin(), own.end());
  table.push_back({&onvif::ErrBlocked, 422, "onvif_url_blocked", blockedMessage});
  table.push_back({&onvif::ErrUnreachable, 502, "camera_unreachable", "could not reach the device"});
  table.push_back({&onvif::ErrAuth, 502, "onvif_auth_failed", "the device rejected the credentials"});
  table.push_back({&onvif::ErrProtocol, 502, "onvif_error", "unexpected response from the device"});
  writeMappedError(w, err, table, internalErrorAnswer);
}

// Shared by the plain read and the refresh, so it also lists the address errors that arise when a
// refresh has nothing to connect to.
void writeCapabilityError(http::Response& w, const Error& err) {
  const errorAnswer own[] = {
      cameraNotFoundAnswer,
      {&camera::ErrONVIFURLRequired, 422, "onvif_url_required", "camera has no onvif_url"},
      {&camera::ErrDeviceAddressRequired, 422, "device_address_required",
       "camera has no onvif_url, rtsp_url, or ip address"},
  };
  writeDeviceError(w, err, own, "onvif_url resolves to a blocked address");
}

void writeDeviceSettingsError(http::Response& w, const Error& err) {
  if (platform::Is(err, camera::ErrCameraNotFound)) {
    cameraNotFound(w);
    return;
  }
  // The read and the clock synchronisation come here with section errors but no document, so the
  // details map section names straight to messages. The patch route answers such errors itself,
  // with the sections one level deeper beside the settings.
  if (const auto* se = err ? platform::As<driver::SectionErrors>(err) : nullptr) {
    Json details = Json::object();
    for (const auto& [k, v] : se->Sections) details[k] = v;
    WriteError(w, 502, "device_settings_apply_failed", "one or more sections failed to apply", details);
    return;
  }
  // The missing camera has no line here because it was answered at the top.
  const errorAnswer own[] = {
      {&camera::ErrSettingsUnsupported, 422, "settings_unsupported", "camera driver does not support device settings"},
  };
  writeDeviceError(w, err, own, "device endpoint resolves to a blocked address");
}

// The velocity range is reported through this table, since ptzMove itself does not check the
// numbers.
void writePTZError(http::Response& w, const Error& err) {
  const errorAnswer own[] = {
      cameraNotFoundAnswer,
      {&camera::ErrPTZUnsupported, 422, "ptz_unsupported", "camera is not PTZ-capable"},
      {&camera::ErrPTZProfileUnknown, 422, "ptz_profile_unknown", "no PTZ profile token; refresh capabilities first"},
      {&camera::ErrBadVelocity, 422, "ptz_invalid_velocity", "pan, tilt and zoom must be within [-1, 1]"},
  };
  writeDeviceError(w, err, own, "ptz endpoint resolves to a blocked address");
}

}  // namespace

// Passes no actor, unlike the refresh, and a camera that was never refreshed gets empty
// capabilities rather than an error.
void deviceHandlers::getCapabilities(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto v = store->GetCapabilities(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!v) return writeCapabilityError(w, v.error());
  WriteJSON(w, 200, capabilityViewJSON(*v));
}

void deviceHandlers::refreshCapabilities(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto v = store->RefreshCapabilities(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!v) return writeCapabilityError(w, v.error());
  WriteJSON(w, 200, capabilityViewJSON(*v));
}

void deviceHandlers::deviceSettingsGet(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto s = store->GetDeviceSettings(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!s) return writeDeviceSettingsError(w, s.error());
  WriteJSON(w, 200, settingsJSON(*s));
}

// Decoding, conversion and the check for an empty patch all come before the store call, so a
// request refused by one of them changes nothing on the device.
void deviceHandlers::deviceSettingsPatch(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  settingsPatchReq req;
  if (!readJSONBody(w, r, req)) return;
  auto patch = toPatch(req);
  if (!patch) return writeDecodeError(w, patch.error());
  if (patch->Empty()) {
    WriteError(w, 422, "settings_patch_empty", "patch must set at least one section");
    return;
  }
  // The document and the error can both be set: when time fails and imaging is applied, the error
  // names time and the document shows the settings read back. Section errors are therefore handled
  // first, as the general writer would lose the document.
  auto [doc, err] = store->ApplyDeviceSettings(r.Ctx(), p.tenant_id, r.PathValue("id"), *patch, actorFrom(r, p));
  if (const auto* se = err ? platform::As<driver::SectionErrors>(err) : nullptr) {
    Json sections = Json::object();
    for (const auto& [k, v] : se->Sections) sections[k] = v;
    Json details = Json::object();
    details["sections"] = std::move(sections);
    details["settings"] = settingsJSON(doc);
    WriteError(w, 502, "device_settings_apply_failed", "one or more sections failed to apply", details);
    return;
  }
  // Errors that do not concern single sections leave no document worth sending, so only the error
  // is written.
  if (err) return writeDeviceSettingsError(w, err);
  WriteJSON(w, 200, settingsJSON(doc));
}

// Reads no body, so a request without one is accepted, and answers with the settings document.
void deviceHandlers::deviceSettingsSyncTime(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto s = store->SyncDeviceTime(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!s) return writeDeviceSettingsError(w, s.error());
  WriteJSON(w, 200, settingsJSON(*s));
}

void deviceHandlers::ptzMove(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  ptzMoveReq req;
  if (!readJSONBody(w, r, req)) return;
  // The velocity goes to the store as received; a pan of 1.5 comes back as ErrBadVelocity and
  // becomes 422.
  onvif::PTZVelocity vel{req.pan, req.tilt, req.zoom};
  if (Error err = store->PTZMove(r.Ctx(), p.tenant_id, r.PathValue("id"), vel, actorFrom(r, p)))
    return writePTZError(w, err);
  w.WriteHeader(204);
}

void deviceHandlers::ptzStop(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (Error err = store->PTZStop(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p)))
    return writePTZError(w, err);
  w.WriteHeader(204);
}

void deviceHandlers::ptzPreset(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  ptzPresetReq req;
  if (!readJSONBody(w, r, req)) return;
  // Trimming is used for this check alone. A token with blanks around it goes to the store exactly
  // as sent.
  if (platform::TrimSpace(req.preset_token).empty()) {
    WriteError(w, 422, "ptz_preset_token_required", "preset_token is required");
    return;
  }
  if (Error err = store->PTZGotoPreset(r.Ctx(), p.tenant_id, r.PathValue("id"), req.preset_token, actorFrom(r, p)))
    return writePTZError(w, err);
  w.WriteHeader(204);
}

// A read that still passes the actor, as the PTZ commands do. A camera without presets yields an
// empty list, not null.
void deviceHandlers::ptzPresets(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto presets = store->PTZPresets(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!presets) return writePTZError(w, presets.error());
  Json list = Json::array();
  for (const onvif::Preset& pr : *presets) list.push_back(Json{{"name", pr.Name}, {"token", pr.Token}});
  WriteJSON(w, 200, Json{{"presets", std::move(list)}});
}

// The names are the keys under which the handlers are registered, and they keep the cameraHandlers
// prefix although the type is deviceHandlers. One shared object stands behind all of them, held by
// shared_ptr because the handlers are used after this function returns.
void addDeviceHandlers(handlerSet& h, const std::shared_ptr<camera::Store>& store) {
  auto dh = std::make_shared<deviceHandlers>(deviceHandlers{.store = store});
  h.emplace("cameraHandlers.getCapabilities", bindMethod(dh, &deviceHandlers::getCapabilities));
  h.emplace("cameraHandlers.refreshCapabilities", bindMethod(dh, &deviceHandlers::refreshCapabilities));
  h.emplace("cameraHandlers.deviceSettingsGet", bindMethod(dh, &deviceHandlers::deviceSettingsGet));
  h.emplace("cameraHandlers.deviceSettingsPatch", bindMethod(dh, &deviceHandlers::deviceSettingsPatch));
  h.emplace("cameraHandlers.deviceSettingsSyncTime", bindMethod(dh, &deviceHandlers::deviceSettingsSyncTime));
  h.emplace("cameraHandlers.ptzMove", bindMethod(dh, &deviceHandlers::ptzMove));
  h.emplace("cameraHandlers.ptzStop", bindMethod(dh, &deviceHandlers::ptzStop));
  h.emplace("cameraHandlers.ptzPreset", bindMethod(dh, &deviceHandlers::ptzPreset));
  h.emplace("cameraHandlers.ptzPresets", bindMethod(dh, &deviceHandlers::ptzPresets));
}

}  // namespace lw::api
