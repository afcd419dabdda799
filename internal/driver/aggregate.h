// Discovery aggregation: every discovery provider runs at once and what
// they find is merged into one candidate per IP address.
//
// ONVIFProvider turns the WS-Discovery client into a provider.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/onvif/discovery.h"

namespace lw::driver {

using DiscoveryProviders = std::vector<std::shared_ptr<DiscoveryProvider>>;

class AggregateDiscoverer : public DiscoveryProvider {
 public:
  explicit AggregateDiscoverer(DiscoveryProviders providers) : providers_(std::move(providers)) {}

  // Runs the registered providers and then the extra ones, each on a
  // thread of its own with the caller's context and time-out unchanged,
  // waits for all of them, bounds every candidate (boundCandidate) and
  // merges their lists by IP address. A provider that fails contributes
  // nothing. The one error: a thread that cannot be
  // started, which fails the request once the providers already started
  // have ended (they are asked to stop at once).
  Result<std::vector<Candidate>> DiscoverWith(const Context& ctx, lw::platform::Nanos timeout,
                                              const DiscoveryProviders& extra) const;
  // DiscoverWith without extra providers.
  Result<std::vector<Candidate>> Discover(const Context& ctx, lw::platform::Nanos timeout) override {
    return DiscoverWith(ctx, timeout, {});
  }

  // Starts one provider's thread; throws std::system_error when none can
  // be had (EAGAIN under a process or memory limit). Null: std::thread.
  std::function<std::thread(std::function<void()>)> startThread;

 private:
  DiscoveryProviders providers_;
};

std::shared_ptr<AggregateDiscoverer> NewAggregateDiscoverer(DiscoveryProviders providers);

// The WS-Discovery answers as candidates of Source "onvif"; none is
// dropped, not even one without a usable address.
class ONVIFProvider : public DiscoveryProvider {
 public:
  explicit ONVIFProvider(std::shared_ptr<lw::onvif::Discoverer> d) : d_(std::move(d)) {}
  Result<std::vector<Candidate>> Discover(const Context& ctx, lw::platform::Nanos timeout) override;

 private:
  std::shared_ptr<lw::onvif::Discoverer> d_;
};

std::shared_ptr<ONVIFProvider> NewONVIFProvider(std::shared_ptr<lw::onvif::Discoverer> d);

// What one answer may put into a candidate: name, vendor and model texts of
// at most kMaxCandidateText bytes (cut at a character boundary), service
// addresses of at most kMaxCandidateXAddr bytes, kMaxCandidateXAddrs of them.
inline constexpr size_t kMaxCandidateText = 128;
inline constexpr size_t kMaxCandidateXAddr = 512;
inline constexpr size_t kMaxCandidateXAddrs = 8;
// The longest IP text kept (a host name, at most).
inline constexpr size_t kMaxCandidateHost = 253;
// Bounds c's fields as above; false when c is to be dropped: its IP text is
// longer than kMaxCandidateHost or an address no camera can have
// (loopback, link-local, unspecified, multicast, broadcast).
bool boundCandidate(Candidate& c);

// One candidate per IP address (exact text) in the order of first sight:
// later findings add their XAddrs, fill empty names, vendors and models
// and join their Source. Candidates without an IP follow unmerged.
std::vector<Candidate> mergeByIP(const std::vector<Candidate>& all);
// base with src appended after "+", unless src is empty or already one of
// base's items.
std::string mergeSource(std::string_view base, std::string_view src);
// The host of the first service address that parses as a URL and names
// one (without port and IPv6 brackets); empty when none does.
std::string ipFromXAddrs(const std::vector<std::string>& xaddrs);
// The rest of the first scope item holding "/manufacturer/", "/mfr/" or
// "/name/" (tried in that order within an item), undecoded; empty when no
// item holds one.
std::string vendorFromScopes(const std::vector<std::string>& scopes);

}  // namespace lw::driver
