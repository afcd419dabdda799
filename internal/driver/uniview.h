// The Uniview driver: Uniview cameras over their LAPI interface (JSON over
// HTTP), with the continuous PTZ move sent as XML on an ISAPI path. It
// recognises the device, reads identity and stream profiles, and drives
// continuous moves and preset recalls. Events and device settings are served
// by the generic driver through Bound.
#pragma once

#include "internal/driver/driver.h"
#include "internal/driver/vendorutil.h"
#include "internal/platform/json.h"

namespace lw::driver {

inline constexpr std::string_view kUniviewID = "uniview";

class Uniview final : public Driver, public PTZController {
 public:
  explicit Uniview(const lw::egress::Policy& pol) : conn_(pol) {}

  Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) override;
  std::string ID() const override { return std::string(kUniviewID); }
  Result<MatchResult> Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  Error ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                       const PTZVector& v) override;
  Error GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                   const std::string& preset) override;
  Error Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

 private:
  httpResult lapiDo(const Context& ctx, const DeviceEndpoint& ep, std::string_view method, std::string_view path,
                    std::string_view contentType, const std::optional<std::string>& body,
                    const Credentials* creds) const {
    return conn_.request(ctx, ep, creds, method, path, contentType, body);
  }
  httpResult lapiGet(const Context& ctx, const DeviceEndpoint& ep, std::string_view path,
                     const Credentials* creds) const {
    return conn_.get(ctx, ep, creds, path);
  }

  vendorConn conn_;
};

std::shared_ptr<Uniview> NewUniview(const lw::egress::Policy& pol);

// The device information of a DeviceBasicInfo answer.
struct univDeviceInfo {
  std::string Manufacturer, DeviceModel, SerialNumber, FirmwareVersion;
};

// Reads a LAPI answer: the envelope must be JSON with both codes 0; with a
// target, its "Data" is decoded into it. Object keys match without regard
// to case; unknown keys are ignored.
Error parseLAPI(std::string_view body, univDeviceInfo* target);
Error parseLAPI(std::string_view body);

// The profiles (up to three enabled streams by id) and codecs of a stream
// DetailInfos answer.
Error parseUnivStreams(std::string_view body, std::vector<StreamProfile>& profiles,
                       std::vector<std::string>& codecs);

}  // namespace lw::driver
