/*
 * Reads a camera's identity, service addresses and media profiles over ONVIF as one chain of SOAP
 * requests, then offers helpers that rank profiles and name codecs. FetchCapabilities asks for
 * device information, then service addresses, then the profile list, then one stream address per
 * profile; the later requests go to the media address learned in the second step. Each reply is
 * read in a callback that copies values into locals of the calling method. A failed request or
 * reply ends the whole fetch, so callers never get a partial result.
 */
#include <algorithm>
#include <cctype>

#include "internal/onvif/client.h"
#include "internal/onvif/soap.h"
#include "internal/onvif/xmldoc.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"

namespace lw::onvif {

namespace {

// A stream address the device gave is kept only when it is one the media
// pipeline may open: RTSP (plain or over TLS), or RTSP tunnelled over HTTP.
// Anything else (file:, a bare path, a scheme of a local tool) is dropped.
bool usableStreamURI(std::string_view uri) {
  auto u = platform::ParseURL(uri);
  if (!u || u->host.empty()) return false;
  return u->scheme == "rtsp" || u->scheme == "rtsps" || u->scheme == "http" || u->scheme == "https";
}

constexpr std::string_view kGetDeviceInformation =
    "<tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>";
constexpr std::string_view kGetProfiles = "<trt:GetProfiles xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>";

constexpr std::string_view kGetCapabilitiesAll =
    "<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
    "<tds:Category>All</tds:Category></tds:GetCapabilities>";

}  // namespace

Result<Service> HTTPClient::GetServiceAddrs(const Context& ctx, std::string_view deviceURL,
                                            const Credentials* creds) const {
  Service s;
  LW_CHECK(call(ctx, deviceURL, kGetCapabilitiesAll, creds, [&](const xml::Node& root) {
    xml::Node caps = root.At("Body>GetCapabilitiesResponse>Capabilities");
    // A service the device leaves out reads as empty text and is no error; FetchCapabilities
    // relies on that for its media fallback and its PTZ flag.
    s.Media = caps.At("Media>XAddr").Text();
    s.PTZ = caps.At("PTZ>XAddr").Text();
    s.Events = caps.At("Events>XAddr").Text();
    s.Imaging = caps.At("Imaging>XAddr").Text();
    return Error();
  }));
  return s;
}

Result<Capabilities> HTTPClient::FetchCapabilities(const Context& ctx, std::string_view deviceURL,
                                                   const Credentials* creds) const {
  // Trimming comes before parsing so that an address stored with stray blanks or a newline still
  // works. The refusal wraps ErrBlocked and happens before any request is sent.
  auto parsed = platform::ParseURL(platform::TrimSpace(deviceURL));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return platform::Fail(platform::Errorf("%w: bad onvif url scheme", ErrBlocked));
  const std::string device = parsed->String();

  Capabilities caps;
  LW_CHECK(call(ctx, device, kGetDeviceInformation, creds, [&](const xml::Node& root) {
    xml::Node info = root.At("Body>GetDeviceInformationResponse");
    caps.Device.Manufacturer = info.At("Manufacturer").Text();
    caps.Device.Model = info.At("Model").Text();
    caps.Device.Firmware = info.At("FirmwareVersion").Text();
    caps.Device.Serial = info.At("SerialNumber").Text();
    return Error();
  }));

  LW_TRY(caps.Service, GetServiceAddrs(ctx, device, creds));

  // A device that names no media service is asked for its profiles at the device address instead.
  const std::string media = caps.Service.Media.empty() ? device : caps.Service.Media;

  // Holds the device's raw encoding name beside the profile until the second loop turns it into a
  // codec word.
  struct Listed {
    MediaProfile p;
    std::string encoding;
  };
  std::vector<Listed> listed;
  LW_CHECK(call(ctx, media, kGetProfiles, creds, [&](const xml::Node& root) {
    // One reader serves all profiles and its error is checked once after the loop, so a single
    // malformed number, such as a width of "1920.0", fails the fetch before any stream address is
    // requested.
    xml::Reader rd;
    for (const xml::Node& prof : root.All("Body>GetProfilesResponse>Profiles")) {
      Listed l;
      l.p.Token = prof.Attr("token");
      xml::Node vec = prof.At("VideoEncoderConfiguration");
      l.encoding = vec.At("Encoding").Text();
      l.p.Width = rd.Int(vec, "Resolution>Width");
      l.p.Height = rd.Int(vec, "Resolution>Height");
      l.p.FPS = rd.Int(vec, "RateControl>FrameRateLimit");
      l.p.BitrateKbps = rd.Int(vec, "RateControl>BitrateLimit");
      listed.push_back(std::move(l));
    }
    return rd.err();
  }));

  caps.PTZ = !caps.Service.PTZ.empty();

  caps.Profiles.reserve(listed.size());
  for (Listed& l : listed) {
    // Only l.p is moved from, so l.encoding is still intact for the next line.
    MediaProfile p = std::move(l.p);
    p.Codec = normalizeCodec(l.encoding);
    // The token was decoded when read, so it must be escaped again here: main&"1 goes out as
    // main&amp;&#34;1.
    std::string body =
        "<trt:GetStreamUri xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"><trt:StreamSetup>"
        "<tt:Stream xmlns:tt=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</tt:Stream>"
        "<tt:Transport xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Protocol>RTSP</tt:Protocol></tt:Transport>"
        "</trt:StreamSetup><trt:ProfileToken>" +
        xmlEscape(p.Token) + "</trt:ProfileToken></trt:GetStreamUri>";
    LW_CHECK(call(ctx, media, body, creds, [&](const xml::Node& root) {
      p.RTSPURI = std::string(platform::TrimSpace(root.At("Body>GetStreamUriResponse>MediaUri>Uri").Text()));
      return Error();
    }));
    // An unusable address costs the profile only its address; the profile stays in the list and
    // the fetch goes on.
    if (!usableStreamURI(p.RTSPURI)) p.RTSPURI.clear();
    caps.Profiles.push_back(std::move(p));
  }
  return caps;
}

std::vector<MediaProfile> RankProfiles(const std::vector<MediaProfile>& profiles) {
  std::vector<MediaProfile> out;
  for (const MediaProfile& p : profiles)
    if (!p.Codec.empty()) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const MediaProfile& a, const MediaProfile& b) {
    // Widening to 64 bits before multiplying keeps large sizes from overflowing int. The strict
    // comparison makes equal areas tie, which lets the stable sort keep their order.
    return int64_t{a.Width} * a.Height > int64_t{b.Width} * b.Height;
  });
  if (out.size() > 3) out.resize(3);
  return out;
}

std::string normalizeCodec(std::string_view encoding) {
  // Folding case and trimming first lets the comparisons list upper-case names only: " h264 "
  // becomes "H264" and yields "h264".
  const std::string e = platform::ToUpper(platform::TrimSpace(encoding));
  if (e == "H264") return "h264";
  if (e == "H265" || e == "HEVC") return "h265";
  if (e == "JPEG" || e == "MJPEG") return "mjpeg";
  if (e == "MPEG4" || e == "MPEG-4" || e == "MPEG4VIDEO") return "mpeg4";
  if (e == "AV1") return "av1";
  // RankProfiles leaves out profiles with this empty codec.
  return {};
}

std::string ResolutionString(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace lw::onvif
