// The generic ONVIF driver: the driver of every camera that no vendor driver
// claims, and the fallback through which Bound serves ONVIF motion events
// and device settings to cameras whose vendor driver lacks them.
//
// It speaks nothing but ONVIF, through the shared ONVIF client, and reaches
// the device only at the endpoint's ONVIFURL (IP, Host and RTSPURL are never
// used). It implements Driver, EventSource and SettingsProvider; PTZ of
// cameras without a vendor driver is done by the camera store directly with
// the ONVIF PTZ operations. It keeps no per-camera state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/driver/settings.h"
#include "internal/onvif/client.h"

namespace lw::driver {

// The ONVIF client in the three roles the driver uses. Start-up passes the
// one shared onvif::HTTPClient for every role (NewGeneric); tests pass fakes.

class onvifCapClient {
 public:
  virtual ~onvifCapClient() = default;
  virtual Result<onvif::Capabilities> FetchCapabilities(const Context& ctx, std::string_view deviceURL,
                                                        const onvif::Credentials* creds) const = 0;
};

class onvifMotionSubscriber {
 public:
  virtual ~onvifMotionSubscriber() = default;
  virtual Error SubscribeMotion(const Context& ctx, std::string_view endpoint, onvif::Credentials creds,
                                const std::function<void()>& onMotion) const = 0;
};

class onvifSettingsClient {
 public:
  virtual ~onvifSettingsClient() = default;
  virtual Result<onvif::ImagingOptions> GetImagingOptions(const Context& ctx, std::string_view imagingXAddr,
                                                          std::string_view sourceToken,
                                                          const onvif::Credentials* creds) const = 0;
  virtual Result<onvif::ImagingValues> GetImagingSettings(const Context& ctx, std::string_view imagingXAddr,
                                                          std::string_view sourceToken,
                                                          const onvif::Credentials* creds) const = 0;
  virtual Result<onvif::NTPInfo> GetNTP(const Context& ctx, std::string_view deviceURL,
                                        const onvif::Credentials* creds) const = 0;
  virtual Result<onvif::NetworkInfo> GetNetworkInfo(const Context& ctx, std::string_view deviceURL,
                                                    const onvif::Credentials* creds) const = 0;
  virtual Result<onvif::Service> GetServiceAddrs(const Context& ctx, std::string_view deviceURL,
                                                 const onvif::Credentials* creds) const = 0;
  virtual Result<onvif::SystemDateTime> GetSystemDateAndTime(const Context& ctx, std::string_view deviceURL,
                                                             const onvif::Credentials* creds) const = 0;
  virtual Result<std::vector<onvif::EncoderConfig>> GetVideoEncoderConfigurations(
      const Context& ctx, std::string_view mediaXAddr, const onvif::Credentials* creds) const = 0;
  virtual Result<onvif::EncoderOptions> GetVideoEncoderOptions(const Context& ctx, std::string_view mediaXAddr,
                                                               std::string_view configToken,
                                                               const onvif::Credentials* creds) const = 0;
  virtual Result<std::vector<std::string>> GetVideoSources(const Context& ctx, std::string_view mediaXAddr,
                                                           const onvif::Credentials* creds) const = 0;
  virtual Error SetImagingSettings(const Context& ctx, std::string_view imagingXAddr, std::string_view sourceToken,
                                   const onvif::Credentials* creds, const onvif::ImagingValues& v) const = 0;
  virtual Error SetNTP(const Context& ctx, std::string_view deviceURL, const onvif::Credentials* creds,
                       std::string_view server) const = 0;
  virtual Error SetSystemDateAndTime(const Context& ctx, std::string_view deviceURL, const onvif::Credentials* creds,
                                     const onvif::SystemDateTimeSet& s) const = 0;
  virtual Error SetVideoEncoderConfiguration(const Context& ctx, std::string_view mediaXAddr,
                                             const onvif::Credentials* creds,
                                             const onvif::EncoderConfig& cfg) const = 0;
};

// The message of a section the generic driver cannot apply at all.
inline constexpr std::string_view kGenericUnsupportedSection = "not supported by the generic ONVIF driver";

class Generic final : public Driver, public EventSource, public SettingsProvider {
 public:
  // Any role may be null: the operations that need it fail with
  // ErrUnsupported. `now` is the clock for the drift of a settings read and
  // for a device that reports no time (the system clock when empty).
  Generic(std::shared_ptr<const onvifCapClient> caps, std::shared_ptr<const onvifMotionSubscriber> motion,
          std::shared_ptr<const onvifSettingsClient> settings, std::function<lw::platform::Time()> now = {});

  std::string ID() const override { return std::string(kGenericID); }

  // {"generic", "", "", 0}; sends nothing.
  Result<MatchResult> Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  // Identity, service addresses ("media", "ptz", "events", "imaging", always
  // all four) and the three best stream profiles, largest picture first.
  Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) override;

  // A stream of "motion" events from an ONVIF PullPoint subscription, fed by
  // a thread of its own until ctx ends or the subscription gives up; the
  // stream is closed then. A failure to subscribe at all shows as a stream
  // that closes without an event.
  Result<EventStream> Subscribe(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  // Time, imaging, encoding and network sections; a partial document wins
  // over errors, total failure gives the first error met.
  Result<DeviceSettings> GetDeviceSettings(const Context& ctx, const DeviceEndpoint& ep,
                                           const Credentials* creds) override;

  // Time, OSD, imaging, encoding and advanced sections, each on its own; the
  // failed ones come back as SectionErrors. OSD and advanced entries are not
  // supported.
  Error ApplyDeviceSettings(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                            const DeviceSettingsPatch& patch) override;

 private:
  Error applyTime(const Context& ctx, const std::string& url, const onvif::Credentials* creds,
                  const TimePatch& patch) const;
  Error applyImaging(const Context& ctx, const std::string& url, const onvif::Credentials* creds,
                     const ImagingPatch& patch) const;
  Error applyEncoding(const Context& ctx, const std::string& url, const onvif::Credentials* creds,
                      const std::vector<EncodingPatch>& entries) const;

  std::shared_ptr<const onvifCapClient> caps_;
  std::shared_ptr<const onvifMotionSubscriber> motion_;
  std::shared_ptr<const onvifSettingsClient> settings_;
  std::function<lw::platform::Time()> now_;
};

// The generic driver over the shared ONVIF client, in all three roles.
std::shared_ptr<Generic> NewGeneric(std::shared_ptr<const onvif::HTTPClient> client);

// The ONVIF form of a driver login: absent stays absent.
std::optional<onvif::Credentials> toONVIFCreds(const Credentials* creds);

// A device value on the 0 to 100 scale of its range; absent when there is no
// range or Max is not above Min. Rounded half away from zero, clamped.
std::optional<int> normalize(double v, const std::optional<onvif::FloatRange>& r);

// A 0 to 100 value (clamped) in the device's units of the range, rounded to
// four decimals.
double denormalize(int n, const onvif::FloatRange& r);

}  // namespace lw::driver
