/*
 * Asks a camera for its identity and streams as JSON over HTTP, and sends it moves and preset
 * recalls. The calling method checks the transport error and the HTTP status first; a JSON answer
 * then passes through envelope, which checks the result codes, before its data is decoded. Match
 * turns every failed request or unusable answer into an empty result, while Capabilities makes two
 * requests in turn and stops at the first error. Moves are sent as XML and judged by the HTTP
 * status alone. No answer is kept from one call to the next.
 */
#include "internal/driver/uniview.h"

#include <algorithm>
#include <cmath>

#include "internal/onvif/errors.h"
#include "internal/platform/strings.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::Json;

namespace {

constexpr std::string_view kDeviceInfoPath = "/LAPI/V1.0/System/DeviceBasicInfo";
constexpr std::string_view kStreamsPath = "/LAPI/V1.0/Channels/0/Media/Video/Streams/DetailInfos";

// The member of an object under key, an exact match first, else the first
// whose name equals it without regard to case; null when none or when the
// value is JSON null (which reads as absent).
const Json* member(const Json& obj, std::string_view key) {
  // The pointer returned leads into obj, so it holds only while obj lives unchanged. Something
  // that is not an object reads as having no members.
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) found = &*it;
  if (!found)
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (lw::platform::EqualFold(it.key(), key)) {
        found = &*it;
        break;
      }
  // The null check comes after the search, so an exact match that is null hides a variant
  // spelling: {"ID":null,"id":5} reads as absent for "ID".
  if (found && found->is_null()) return nullptr;
  return found;
}

// Integer and text fields: absent or null keep the default; a value of
// another JSON type, or a fraction where an integer belongs, is an error.
Error readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (!v) return nullptr;
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX is held at that limit, since a plain conversion would turn
    // it negative: 18446744073709551615 becomes 9223372036854775807.
    out = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                                  : v->get<int64_t>();
    return nullptr;
  }
  // Only the first 32 characters of the value go into the message, so a large object in the wrong
  // place cannot flood it.
  return Errorf("%s: %s is not an integer", key, lw::platform::DumpJson(*v).substr(0, 32));
}

Error readInt(const Json& obj, std::string_view key, int& out) {
  // Starting from the current value keeps the caller's default when the key is absent. The range
  // check comes before the narrowing cast: 3000000000 gives an error instead of a negative number,
  // and out stays as it was.
  int64_t v = out;
  if (Error e = readInt(obj, key, v)) return e;
  if (v < INT32_MIN || v > INT32_MAX) return Errorf("%s: %d out of range", key, v);
  out = static_cast<int>(v);
  return nullptr;
}

Error readText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return nullptr;
  if (!v->is_string()) return Errorf("%s: not a text", key);
  out = v->get<std::string>();
  return nullptr;
}

// Marks a failure in the contents of an accepted answer; "lapi envelope" marks one in the wrapper
// around it. Both wrap ErrProtocol, so callers can test for one error.
Error dataErr(const Error& e) { return Errorf("%w: lapi data: %v", lw::onvif::ErrProtocol, e); }

// The envelope's checks; the "Data" value (null when absent) on success.
Result<Json> envelope(std::string_view body) {
  auto doc = lw::platform::ParseJson(body);
  if (!doc) return Fail(Errorf("%w: lapi envelope: %v", lw::onvif::ErrProtocol, doc.error()));
  if (!doc->is_object())
    return Fail(Errorf("%w: lapi envelope: %v", lw::onvif::ErrProtocol, Error::New("not an object")));
  // Absent codes stay 0 and count as success: the body {} passes and gives null data. Callers that
  // need data must therefore check for an object themselves, as the decoders below do.
  int64_t response = 0, status = 0;
  Json data;
  if (const Json* resp = member(*doc, "Response")) {
    if (!resp->is_object())
      return Fail(Errorf("%w: lapi envelope: %v", lw::onvif::ErrProtocol, Error::New("Response is not an object")));
    for (auto [key, out] : {std::pair{"ResponseCode", &response}, std::pair{"StatusCode", &status}})
      if (Error e = readInt(*resp, key, *out)) return Fail(Errorf("%w: lapi envelope: %v", lw::onvif::ErrProtocol, e));
    // The value is copied because the parsed document it belongs to ends with this function.
    if (const Json* d = member(*resp, "Data")) data = *d;
  }
  if (response != 0 || status != 0)
    return Fail(Errorf("%w: lapi response %d status %d", lw::onvif::ErrProtocol, response, status));
  return data;
}

// The initial values are what an entry with missing fields means: an enabled stream of unknown
// codec with sizes and rates of 0.
struct univStream {
  int64_t ID = 0;
  bool Enabled = true;
  int64_t Format = 0;
  int Width = 0, Height = 0, BitRate = 0, FrameRate = 0;
};

Result<std::vector<univStream>> decodeStreams(const Json& data) {
  if (!data.is_object()) return Fail(Error::New("Data is not an object"));
  std::vector<univStream> out;
  const Json* list = member(data, "VideoStreamInfos");
  // An object without the list is a camera with no streams, whereas absent data was already
  // refused above.
  if (!list) return out;
  if (!list->is_array()) return Fail(Error::New("VideoStreamInfos is not a list"));
  for (const Json& s : *list) {
    // One malformed entry fails the whole answer; it is not skipped, so a partial list is not
    // returned.
    if (!s.is_object()) return Fail(Error::New("stream entry is not an object"));
    univStream st;
    // The flag is read as a number: absent means on, 0 means off, and other integers mean on. A
    // JSON true or false is not an integer and gives an error.
    int64_t enabled = 1;
    LW_CHECK(readInt(s, "ID", st.ID));
    LW_CHECK(readInt(s, "Enabled", enabled));
    st.Enabled = enabled != 0;
    if (const Json* enc = member(s, "VideoEncodeInfo")) {
      if (!enc->is_object()) return Fail(Error::New("VideoEncodeInfo is not an object"));
      LW_CHECK(readInt(*enc, "EncodeFormat", st.Format));
      LW_CHECK(readInt(*enc, "BitRate", st.BitRate));
      LW_CHECK(readInt(*enc, "FrameRate", st.FrameRate));
      if (const Json* res = member(*enc, "Resolution")) {
        if (!res->is_object()) return Fail(Error::New("Resolution is not an object"));
        LW_CHECK(readInt(*res, "Width", st.Width));
        LW_CHECK(readInt(*res, "Height", st.Height));
      }
    }
    out.push_back(st);
  }
  return out;
}

}  // namespace

std::shared_ptr<Uniview> NewUniview(const lw::egress::Policy& pol) { return std::make_shared<Uniview>(pol); }

Error parseLAPI(std::string_view body) {
  auto data = envelope(body);
  return data ? Error() : data.error();
}

Error parseLAPI(std::string_view body, univDeviceInfo* target) {
  LW_TRY(Json data, envelope(body));
  // Without a target only the envelope counts, as in the overload above.
  if (!target) return nullptr;
  if (!data.is_object()) return dataErr(Error::New("Data is not an object"));
  // The fields are gathered in a local value and moved out at the end, so the caller's target is
  // unchanged when one of them is bad. Absent fields become empty texts, not errors.
  univDeviceInfo info;
  for (auto [key, out] : {std::pair{"Manufacturer", &info.Manufacturer}, std::pair{"DeviceModel", &info.DeviceModel},
                          std::pair{"SerialNumber", &info.SerialNumber},
                          std::pair{"FirmwareVersion", &info.FirmwareVersion}})
    if (Error e = readText(data, key, *out)) return dataErr(e);
  *target = std::move(info);
  return nullptr;
}

Error parseUnivStreams(std::string_view body, std::vector<StreamProfile>& profiles,
                       std::vector<std::string>& codecs) {
  LW_TRY(Json data, envelope(body));
  auto streams = decodeStreams(data);
  if (!streams) return dataErr(streams.error());
  // Kinds are given out by position, so the order must be settled first. With ids 2, 0 and 1, and
  // 1 disabled, stream 0 gets the first kind and stream 2 the second. Streams with equal ids keep
  // the order of the answer.
  std::stable_sort(streams->begin(), streams->end(), [](const univStream& a, const univStream& b) { return a.ID < b.ID; });
  for (const univStream& s : *streams) {
    // This also keeps the index into profileKinds below in range. It counts what profiles already
    // holds on entry, so callers pass an empty list to get every kind.
    if (profiles.size() == profileKinds.size()) break;
    if (!s.Enabled) continue;
    // Format 1 is H.264 and 2 is H.265. With another value the profile is still listed, with an
    // empty codec, and nothing is added to codecs. Two H.264 streams add "h264" twice.
    std::string codec = s.Format == 1 ? "h264" : s.Format == 2 ? "h265" : "";
    if (!codec.empty()) codecs.push_back(codec);
    profiles.push_back(StreamProfile{.Kind = std::string(profileKinds[profiles.size()]),
                                     .Codec = codec,
                                     .Width = s.Width,
                                     .Height = s.Height,
                                     .FPS = s.FrameRate,
                                     .BitrateKbps = s.BitRate,
                                     .Token = std::to_string(s.ID)});
  }
  return nullptr;
}

Result<MatchResult> Uniview::Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  // Only a missing host is an error here; after this point a failure means that the device does
  // not match.
  if (deriveHost(ep).empty()) return Fail(Errorf("%w: no host", lw::onvif::ErrProtocol));
  httpResult r = lapiGet(ctx, ep, kDeviceInfoPath, creds);
  if (r.err || r.status != 200) return MatchResult{};
  univDeviceInfo info;
  // Accepted codes are not enough: an answer without a model or firmware version is no match.
  if (parseLAPI(r.body, &info) || info.DeviceModel.empty() || info.FirmwareVersion.empty()) return MatchResult{};
  std::string maker = lw::platform::ToLower(info.Manufacturer);
  // The longer name may stand anywhere in the maker's text, but "unv" must be all of it. A device
  // that answers correctly under another or an empty maker name still matches, at 8 instead of 10.
  int confidence = maker.find("uniview") != std::string::npos || maker == "unv" ? 10 : 8;
  return MatchResult{.DriverID = ID(), .Vendor = "Uniview", .Model = info.DeviceModel, .Confidence = confidence};
}

Result<lw::driver::Capabilities> Uniview::Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                       const Credentials* creds) {
  httpResult r = lapiGet(ctx, ep, kDeviceInfoPath, creds);
  if (r.err) return Fail(r.err);
  if (r.status != 200) return Fail(statusErr("deviceinfo", r.status));
  univDeviceInfo info;
  // The identity is checked before the streams are requested, so a device that fails here gets no
  // second request.
  if (Error e = parseLAPI(r.body, &info)) return Fail(e);

  httpResult s = lapiGet(ctx, ep, kStreamsPath, creds);
  if (s.err) return Fail(s.err);
  if (s.status != 200) return Fail(statusErr("streams", s.status));
  lw::driver::Capabilities caps;
  if (Error e = parseUnivStreams(s.body, caps.Profiles, caps.Codecs)) return Fail(e);
  caps.Native = {{"manufacturer", info.Manufacturer},
                 {"model", info.DeviceModel},
                 {"firmware", info.FirmwareVersion},
                 {"serial", info.SerialNumber},
                 {"driver", ID()}};
  return caps;
}

Error Uniview::ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                              const PTZVector& v) {
  // The inserted values are printed numbers, so the XML needs no escaping.
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PTZData><pan>" + std::to_string(speed100(v.Pan)) +
                     "</pan><tilt>" + std::to_string(speed100(v.Tilt)) + "</tilt><zoom>" +
                     std::to_string(speed100(v.Zoom)) + "</zoom></PTZData>";
  httpResult r = lapiDo(ctx, ep, "PUT", "/ISAPI/PTZCtrl/channels/1/continuous", "application/xml", body, creds);
  if (r.err) return r.err;
  // A 204 has no body, and the body of a 200 is not examined, so the status is the whole verdict.
  if (r.status != 200 && r.status != 204) return statusErr("continuous", r.status);
  return nullptr;
}

Error Uniview::Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  // Stopping is a continuous move with the default vector, so its errors also carry the
  // "continuous" label.
  return ContinuousMove(ctx, ep, creds, PTZVector{});
}

Error Uniview::GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                          const std::string& preset) {
  // The id becomes part of the request path, where a slash or question mark would change what is
  // addressed. It is checked before anything is sent.
  if (!isNumeric(preset)) return Errorf("%w: invalid preset id", lw::onvif::ErrProtocol);
  httpResult r = lapiDo(ctx, ep, "PUT", "/LAPI/V1.0/Channels/1/PTZ/Presets/" + preset + "/Goto", "application/json",
                        std::nullopt, creds);
  if (r.err) return r.err;
  // Unlike a move, a 204 is refused, because the body is needed for the check that follows.
  if (r.status != 200) return statusErr("goto preset", r.status);
  // HTTP 200 only says that the request was answered; a refusal by the camera shows in the codes
  // of the envelope.
  return parseLAPI(r.body);
}

}  // namespace lw::driver
