// The Hikvision driver: cameras and recorders that speak ISAPI (XML over
// HTTP or HTTPS behind digest authentication). It recognises the brand,
// reads identity and stream profiles with their RTSP addresses, drives
// continuous PTZ and presets, streams motion and tamper alerts, and reads
// and writes the device settings section by section, editing the device's
// own documents so that everything the daemon does not know reaches the
// device again unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/driver/vendorutil.h"

namespace lw::driver {

inline constexpr std::string_view kHikvisionID = "hikvision";

class Hikvision final : public Driver, public PTZController, public EventSource, public SettingsProvider {
 public:
  explicit Hikvision(const lw::egress::Policy& pol, std::function<lw::platform::Time()> now = lw::platform::Now)
      : conn_(pol), now_(std::move(now)) {}

  Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) override;
  std::string ID() const override { return std::string(kHikvisionID); }
  Result<MatchResult> Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  Error ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                       const PTZVector& v) override;
  Error GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                   const std::string& preset) override;
  Error Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  Result<EventStream> Subscribe(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  Error ApplyDeviceSettings(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                            const DeviceSettingsPatch& patch) override;
  Result<DeviceSettings> GetDeviceSettings(const Context& ctx, const DeviceEndpoint& ep,
                                           const Credentials* creds) override;

 private:
  struct timeState {
    std::optional<lw::platform::Time> UTC;  // nullopt: the device reported none
    bool NTP = false;
    std::string TZ;
  };
  struct timeSet {
    bool NTP = false;
    std::string TZ;
    lw::platform::Time UTC{};
  };

  httpResult isapiDo(const Context& ctx, const DeviceEndpoint& ep, std::string_view method, std::string_view path,
                     std::string_view contentType, const std::optional<std::string>& body,
                     const Credentials* creds) const {
    return conn_.request(ctx, ep, creds, method, path, contentType, body);
  }
  httpResult isapiGet(const Context& ctx, const DeviceEndpoint& ep, std::string_view path,
                      const Credentials* creds) const {
    return conn_.get(ctx, ep, creds, path);
  }
  httpResult isapiPut(const Context& ctx, const DeviceEndpoint& ep, std::string_view path, const std::string& body,
                      const Credentials* creds) const {
    return isapiDo(ctx, ep, "PUT", path, "application/xml", body, creds);
  }

  // Settings pieces (hikvision_settings.cpp).
  Result<std::string> hikGet200(const Context& ctx, const DeviceEndpoint& ep, std::string_view path,
                                const Credentials* creds) const;
  Error putDoc(const Context& ctx, const DeviceEndpoint& ep, std::string_view path, const std::string& doc,
               const Credentials* creds) const;
  Result<timeState> hikGetTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error hikSetTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const timeSet& s) const;
  Result<std::string> hikGetNTP(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error hikSetNTP(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                  const std::string& server) const;
  Error applyHikTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const TimePatch& p) const;
  Result<TimeSettings> readTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Result<ImagingSettings> hikGetImaging(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error hikSetImaging(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                      const ImagingPatch& p) const;
  Result<OSDSettings> hikGetOSD(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error hikSetOSD(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const OSDPatch& p) const;
  Result<std::string> hikGetIRCut(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error hikSetIRCut(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                    const std::string& mode) const;
  Result<std::vector<EncodingProfile>> hikGetEncoding(const Context& ctx, const DeviceEndpoint& ep,
                                                      const Credentials* creds) const;
  Error hikSetEncoding(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                       const std::vector<EncodingPatch>& patches) const;
  Result<NetworkSettings> hikGetNetwork(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;

  vendorConn conn_;
  std::function<lw::platform::Time()> now_;
};

std::shared_ptr<Hikvision> NewHikvision(const lw::egress::Policy& pol);

// "rtsp://host:port" for the endpoint's streams (port from the RTSP URL, else
// 554); empty when the endpoint has no address.
std::string hikRTSPBase(const DeviceEndpoint& ep);
// H.264, H.265/HEVC and MJPEG in any spelling with dots; anything else empty.
std::string normalizeHikCodec(std::string_view s);
// Motion and tamper names of the device's event types; others lower-cased.
std::string normalizeHikEventType(std::string_view t);
// One alert part as an event (TS left unset); false for anything else.
bool parseHikAlert(std::string_view part, Event& ev);

// ---- raw-text document editing --------------------------------------------------

// Where the content of the first non-empty element <tag> begins; -1 when
// there is none. A longer name beginning with tag is not taken for it.
long findXMLOpen(std::string_view doc, std::string_view tag);
// The raw text of the first element <tag> (references not decoded).
std::string getXMLTag(std::string_view doc, std::string_view tag);
// The document with the first <tag>'s text replaced by val (inserted as
// given); found false and the document unchanged when there is none.
std::pair<std::string, bool> setXMLTag(std::string_view doc, std::string_view tag, std::string_view val);
std::string getXMLTagInSection(std::string_view doc, std::string_view section, std::string_view tag);
std::pair<std::string, bool> setXMLTagInSection(std::string_view doc, std::string_view section,
                                                std::string_view tag, std::string_view val);
// The text of <tag> trimmed and read as a decimal integer.
std::optional<int> parseIntTag(std::string_view doc, std::string_view tag);
// Character data for an element: the five markup characters and tab, CR,
// LF as references; characters XML does not allow and invalid UTF-8 as
// U+FFFD.
std::string xmlEscapeDrv(std::string_view s);
// The character data of an element decoded; s unchanged when it is not
// well-formed element content.
std::string xmlUnescapeDrv(std::string_view s);
// The attributes of the first "<tag " opening tag.
std::optional<std::map<std::string, std::string>> hikTagAttrs(std::string_view doc, std::string_view tag);

struct hikEncodingRange {
  std::vector<std::string> Resolutions;
  int MinFPS = 0, MaxFPS = 0, MinBitrate = 0, MaxBitrate = 0, MinGOP = 0, MaxGOP = 0;
};
hikEncodingRange hikParseEncodingRange(std::string_view doc);
// "vbrUpperCap" for a VBR channel that has that element, else "constantBitRate".
std::string hikBitrateTag(std::string_view doc);

}  // namespace lw::driver
