// Small pieces shared by the vendor drivers: speed scaling, preset checks,
// "WxH" resolutions, codec names and the common shape of a vendor driver
// (its own digest client and per-host scheme memory).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/driver/driver.h"
#include "internal/driver/vendorhttp.h"

namespace lw::driver {

// A vendor driver's connection to its devices: one digest client over the
// egress policy and the scheme each host last answered on.
class vendorConn {
 public:
  explicit vendorConn(const lw::egress::Policy& pol) : dc_(newDigestClient(pol)) {}

  httpResult request(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, std::string_view method,
                     std::string_view pathAndQuery, std::string_view contentType = {},
                     const std::optional<std::string>& body = std::nullopt) const {
    return vendorRequest(*dc_, schemes_, ctx, ep, creds, method, pathAndQuery, contentType, body);
  }
  httpResult get(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                 std::string_view pathAndQuery) const {
    return request(ctx, ep, creds, "GET", pathAndQuery);
  }

  const digestClient& client() const { return *dc_; }
  schemeCache& schemes() const { return schemes_; }

 private:
  std::shared_ptr<digestClient> dc_;
  mutable schemeCache schemes_;
};

// v times 100, truncated toward zero, held within -100..100.
int speed100(double v);

// One or more ASCII digits.
bool isNumeric(std::string_view s);

// Width and height of "WxH" (lower-case x after at least one character,
// split at the first x, each side read by atoiSafe); 0 and 0 otherwise.
std::pair<int, int> parseWxH(std::string_view s);

// Device codec names to ours: dots removed and upper-cased, then H264 to
// "h264", H265 and HEVC to "h265", MJPEG and MJPG to "mjpeg", anything else
// to empty.
std::string normalizeCodec(std::string_view s);

// The value under key, or empty text.
std::string kvValue(const std::map<std::string, std::string>& kv, const std::string& key);

// The protocol error for a status a request did not expect: "<what> status
// <n>" after the protocol error's text.
Error statusErr(std::string_view what, int status);

}  // namespace lw::driver
