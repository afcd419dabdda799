// The Dahua driver: cameras that speak the Dahua CGI interface (GET
// requests under /cgi-bin/ answered with key=value lines, behind digest
// authentication). It recognises the brand, reads identity and stream
// formats, drives continuous PTZ (remembering per host which movements it
// started, since a stop must name each one) and presets, streams motion and
// tamper events, and reads and writes the device settings through the
// device's configuration tables.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/driver/vendorutil.h"

namespace lw::driver {

inline constexpr std::string_view kDahuaID = "dahua";

class Dahua final : public Driver, public PTZController, public EventSource, public SettingsProvider {
 public:
  explicit Dahua(const lw::egress::Policy& pol, std::function<lw::platform::Time()> now = lw::platform::Now)
      : conn_(pol), now_(std::move(now)) {}

  Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) override;
  std::string ID() const override { return std::string(kDahuaID); }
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

  // The movements started on a host and not yet stopped, sorted.
  std::vector<std::string> snapshotStarted(const std::string& host) const;

 private:
  using kv = std::map<std::string, std::string>;
  struct timeState {
    std::optional<lw::platform::Time> UTC;
    std::string TZRaw;
    bool NTP = false;
  };

  httpResult cgiGet(const Context& ctx, const DeviceEndpoint& ep, std::string_view path,
                    const Credentials* creds) const {
    return conn_.get(ctx, ep, creds, path);
  }
  Error ptzCGI(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, std::string_view action,
               const std::string& args) const;
  void noteStarted(const std::string& host, const std::string& code);
  void clearStarted(const std::string& host, const std::string& code);

  // Settings pieces (dahua_settings.cpp).
  Result<kv> dhGetConfig(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                         std::string_view name) const;
  Error dhSetConfig(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const kv& pairs) const;
  Result<timeState> dhGetTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error dhSetTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, lw::platform::Time utc,
                  int tzHours, bool tzKnown) const;
  Result<std::pair<std::string, bool>> dhGetNTP(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) const;
  Error applyDahuaTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                       const TimePatch& p) const;
  Result<TimeSettings> readTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Result<ImagingSettings> dhGetImaging(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error dhSetImaging(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                     const ImagingPatch& p) const;
  Result<OSDSettings> dhGetOSD(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error dhSetOSD(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const OSDPatch& p) const;
  Result<std::string> dhGetDayNight(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error dhSetDayNight(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                      const std::string& mode) const;
  Result<std::vector<EncodingProfile>> dhGetEncoding(const Context& ctx, const DeviceEndpoint& ep,
                                                     const Credentials* creds) const;
  Error dhSetEncoding(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                      const std::vector<EncodingPatch>& patches) const;
  Result<NetworkSettings> dhGetNetwork(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;

  vendorConn conn_;
  std::function<lw::platform::Time()> now_;
  mutable std::mutex startedMu_;
  std::map<std::string, std::set<std::string>> started_;  // host to started movement codes
};

std::shared_ptr<Dahua> NewDahua(const lw::egress::Policy& pol);

// A format row of the Encode table: the key prefix as read and its token.
struct dahuaFormat {
  std::string_view prefix;
  std::string_view token;
};
inline constexpr std::array<dahuaFormat, 3> dahuaFormatPrefixes = {{
    {"table.Encode[0].MainFormat[0].Video.", "0"},
    {"table.Encode[0].ExtraFormat[0].Video.", "1"},
    {"table.Encode[0].ExtraFormat[1].Video.", "2"},
}};

// The profiles and codecs of an Encode configuration answer.
void parseDahuaEncode(std::string_view body, std::vector<StreamProfile>& profiles, std::vector<std::string>& codecs);
inline std::string normalizeDahuaCodec(std::string_view s) { return normalizeCodec(s); }
// 8 times |v| rounded half away from zero, held within 1..8.
int dahuaSpeed(double v);
// The start arguments of a move: a direction, then a zoom, each optional.
std::vector<std::string> dahuaMoveOps(const PTZVector& v);
// The movement code of an argument text ("code=Left&..." gives "Left").
std::string codeOf(std::string_view op);
// A query value: URL query escaping with a blank as %20.
std::string dahuaEscape(std::string_view s);
// The value under key, trimmed, read whole as a decimal integer.
std::optional<int> dhParseIntKV(const std::map<std::string, std::string>& kv, const std::string& key);
// One event part ("Code=VideoMotion;action=Start;index=0"); false when it has no code.
bool parseDahuaEvent(std::string_view part, Event& ev);
std::string normalizeDahuaEventCode(std::string_view c);

}  // namespace lw::driver
