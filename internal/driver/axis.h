// The Axis driver: Axis cameras over their VAPIX HTTP interface. It
// recognises the brand, reads identity, codecs, stream profiles and the PTZ
// flag, and drives continuous moves and preset recalls. Events and device
// settings of Axis cameras are served by the generic driver through Bound.
#pragma once

#include "internal/driver/driver.h"
#include "internal/driver/vendorutil.h"

namespace lw::driver {

inline constexpr std::string_view kAxisID = "axis";

class Axis final : public Driver, public PTZController {
 public:
  explicit Axis(const lw::egress::Policy& pol) : conn_(pol) {}

  Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) override;
  std::string ID() const override { return std::string(kAxisID); }
  Result<MatchResult> Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  Error ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                       const PTZVector& v) override;
  Error GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                   const std::string& preset) override;
  Error Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

 private:
  httpResult vapixGet(const Context& ctx, const DeviceEndpoint& ep, std::string_view path,
                      const Credentials* creds) const {
    return conn_.get(ctx, ep, creds, path);
  }
  Error ptzCGI(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const std::string& args);

  vendorConn conn_;
};

std::shared_ptr<Axis> NewAxis(const lw::egress::Policy& pol);

// The codec names of a VAPIX image format list ("jpeg,mjpeg,h264"), in the
// device's order with repeats; unknown formats dropped.
std::vector<std::string> axisCodecs(std::string_view formats);
// The highest-ranked codec of the list (mjpeg < h264 < h265); empty for none.
std::string bestCodec(const std::vector<std::string>& codecs);
// Profiles of the image sources I0, I1 and I2 of a root.Image answer.
std::vector<StreamProfile> parseAxisImageProfiles(const std::map<std::string, std::string>& kv,
                                                  const std::string& codec);

}  // namespace lw::driver
