// Small pieces shared by the vendor drivers: speed scaling, preset checks,
// "WxH" resolutions, codec names and the common shape of a vendor driver
// (its own digest client and per-host scheme memory).
#pragma once

#include <functional>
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

// The prefix length of a contiguous IPv4 netmask ("255.255.255.0" gives
// 24, also IPv4-mapped); 0 for an empty, unreadable or non-contiguous mask.
int maskPrefix(std::string_view mask);

// The value under key, or empty text.
std::string kvValue(const std::map<std::string, std::string>& kv, const std::string& key);

// The protocol error for a status a request did not expect: "<what> status
// <n>" after the protocol error's text.
Error statusErr(std::string_view what, int status);

// The section reads of a vendor settings provider, run one after another
// by readSections; advanced gives the driver's one advanced field.
struct sectionReaders {
  std::function<Result<TimeSettings>()> time;
  std::function<Result<ImagingSettings>()> imaging;
  std::function<Result<OSDSettings>()> osd;
  std::function<Result<std::vector<EncodingProfile>>()> encoding;
  std::function<Result<NetworkSettings>()> network;
  std::function<Result<AdvancedField>()> advanced;
};
// Every section on its own, a failing one left out: the document when any
// section (a non-empty encoding list included) was read, else the first
// failure in section order (ErrUnsupported when none).
Result<DeviceSettings> readSections(const sectionReaders& r);

// The section writes of a vendor settings provider; advanced is called per
// entry of the patch's advanced map.
struct sectionWriters {
  std::function<Error(const TimePatch&)> time;
  std::function<Error(const ImagingPatch&)> imaging;
  std::function<Error(const OSDPatch&)> osd;
  std::function<Error(const std::vector<EncodingPatch>&)> encoding;
  std::function<Error(const std::string& key, const std::string& value)> advanced;
};
// Each section the patch carries, whatever became of the earlier ones; the
// failures come back together as SectionErrors (the last failing advanced
// entry's message kept).
Error applySections(const sectionWriters& w, const DeviceSettingsPatch& patch);

}  // namespace lw::driver
