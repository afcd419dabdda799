// The Hanwha driver: Hanwha (Wisenet, formerly Samsung) cameras over their
// SUNAPI CGI interface. It recognises the device, reads identity and stream
// profiles, and drives continuous moves and preset recalls. Events and
// device settings are served by the generic driver through Bound.
#pragma once

#include "internal/driver/driver.h"
#include "internal/driver/vendorutil.h"

namespace lw::driver {

inline constexpr std::string_view kHanwhaID = "hanwha";

class Hanwha final : public Driver, public PTZController {
 public:
  explicit Hanwha(const lw::egress::Policy& pol) : conn_(pol) {}

  Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) override;
  std::string ID() const override { return std::string(kHanwhaID); }
  Result<MatchResult> Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

  Error ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                       const PTZVector& v) override;
  Error GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                   const std::string& preset) override;
  Error Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) override;

 private:
  httpResult sunapiGet(const Context& ctx, const DeviceEndpoint& ep, std::string_view path,
                       const Credentials* creds) const {
    return conn_.get(ctx, ep, creds, path);
  }
  Error ptzCGI(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const std::string& query);

  vendorConn conn_;
};

std::shared_ptr<Hanwha> NewHanwha(const lw::egress::Policy& pol);

// The first three video profiles (by number, from 1) of a SUNAPI
// videoprofile answer, and the codecs of those that name a known one.
void parseHanwhaProfiles(std::string_view body, std::vector<StreamProfile>& profiles,
                         std::vector<std::string>& codecs);

}  // namespace lw::driver
