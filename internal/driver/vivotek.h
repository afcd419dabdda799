// The Vivotek driver: Vivotek cameras over their CGI interface (GET
// requests under /cgi-bin/viewer/ answered with key=value lines). It
// recognises the brand, reads identity, the PTZ flag and up to three stream
// profiles, and drives continuous pan, tilt and zoom, stop and preset
// recall. Events and device settings are served by the generic driver
// through Bound.
#pragma once

#include "internal/driver/driver.h"
#include "internal/driver/vendorutil.h"

namespace lw::driver {

inline constexpr std::string_view kVivotekID = "vivotek";

class Vivotek final : public Driver, public PTZController {
 public:
  explicit Vivotek(const lw::egress::Policy& pol) : conn_(pol) {}

  Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) override;
  std::string ID() const override { return std::string(kVivotekID); }
  Result<MatchResult> Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  Error ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                       const PTZVector& v) override;
  Error GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                   const std::string& preset) override;
  Error Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

 private:
  httpResult cgiGet(const Context& ctx, const DeviceEndpoint& ep, std::string_view path,
                    const Credentials* creds) const {
    return conn_.get(ctx, ep, creds, path);
  }
  Error ptzCGI(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, std::string_view path,
               const std::string& query);

  vendorConn conn_;
};

std::shared_ptr<Vivotek> NewVivotek(const lw::egress::Policy& pol);

// key=value lines with keys holding a space dropped, one pair of enclosing
// single quotes removed from values and "." in keys turned into "_".
std::map<std::string, std::string> parseVivotekKV(std::string_view body);
// Up to nStreams (three when nStreams is out of 1..3) stream profiles of a
// videoin_c0 answer, and their codecs.
void parseVivotekProfiles(const std::map<std::string, std::string>& kv, int nStreams,
                          std::vector<StreamProfile>& profiles, std::vector<std::string>& codecs);
// The capability_ptzenabled bit mask: bit 0 and any of bits 2 to 4.
bool vivotekPTZEnabled(std::string_view s);
// v times limit rounded half away from zero, held within -limit..limit.
int vivAxis(double v, int limit);

}  // namespace lw::driver
