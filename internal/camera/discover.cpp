// Discovery of devices on the network: every discovery path of the device
// integration at once and, when the request names one IPv4 network, a
// subnet scan of that network alone.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/driver/aggregate.h"
#include "internal/driver/subnetscan.h"
#include "internal/platform/strings.h"

namespace lw::camera {

Result<std::vector<driver::Candidate>> Store::Discover(const Context& ctx, std::string_view tenantID,
                                                       const Actor& actor, std::chrono::nanoseconds timeout,
                                                       std::string_view cidr) {
  const std::string net(platform::TrimSpace(cidr));
  driver::DiscoveryProviders extra;
  if (!net.empty()) {
    // Checked before anything is sent: the scan of a network that is not
    // IPv4 or too large is refused as a whole.
    if (Error err = driver::ValidateScanCIDR(net)) return Fail(platform::Errorf("%w: %v", ErrInvalidScanCIDR, err));
    extra.push_back(driver::NewSubnetScanProvider({net}, false, scanPolicy()));
  }
  std::vector<driver::Candidate> found;
  if (opt_.discovery) {
    LW_TRY(found, opt_.discovery->DiscoverWith(ctx, timeout, extra));
  } else {
    driver::DiscoveryProviders own;
    if (opt_.discoverer) own.push_back(driver::NewONVIFProvider(opt_.discoverer));
    LW_TRY(found, driver::NewAggregateDiscoverer(std::move(own))->DiscoverWith(ctx, timeout, extra));
  }
  LW_CHECK(appendAudit(ctx, tenantID, actor, {"camera.discover", "", ""}));
  return found;
}

}  // namespace lw::camera
