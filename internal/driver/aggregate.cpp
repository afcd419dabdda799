/*
 * Runs several discovery providers at once and joins their findings into one list with a single
 * entry for each IP. DiscoverWith gives each provider a thread, waits for all of them, drops or
 * trims entries with boundCandidate and folds the rest with mergeByIP. The threads share one
 * result vector under a mutex. ONVIFProvider is such a provider and converts what its discoverer
 * finds into the common Candidate form. A provider that fails adds nothing, but a thread that
 * cannot be started fails the whole request.
 */
#include "internal/driver/aggregate.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "internal/platform/netaddr.h"
#include "internal/platform/url.h"

namespace lw::driver {

Result<std::vector<Candidate>> AggregateDiscoverer::DiscoverWith(const Context& ctx, lw::platform::Nanos timeout,
                                                                 const DiscoveryProviders& extra) const {
  // The providers run with the caller's context; the derived one only lets
  // a request that cannot start all of them stop those already running.
  auto [tctx, cancel] = lw::platform::WithCancel(ctx);
  std::mutex mu;
  std::vector<Candidate> all;  // the providers' lists in the order they finished
  std::vector<std::thread> tasks;
  Error startErr;
  auto run = [&, tctx = tctx](const std::shared_ptr<DiscoveryProvider>& p) {
    // Only the calling thread touches startErr, so it needs no lock. Once it is set, the remaining
    // providers are not started.
    if (startErr) return;
    auto task = [&, tctx, p] {
      // Runs outside the lock; holding it here would make the providers wait for each other.
      auto found = p->Discover(tctx, timeout);
      if (!found) return;  // a failing provider is simply missing
      std::lock_guard lk(mu);
      all.insert(all.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
    };
    try {
      tasks.push_back(startThread ? startThread(task) : std::thread(task));
    } catch (const std::system_error& e) {
      // No thread to be had: this request fails, the process goes on.
      startErr = lw::platform::Errorf("discovery: start a provider: %s", e.what());
      cancel();
    }
  };
  for (const auto& p : providers_)
    if (p) run(p);
  for (const auto& p : extra)
    if (p) run(p);
  // Joining must come before any return, since the tasks refer to `mu` and `all` on this stack. It
  // also makes reading `all` without the lock correct.
  for (auto& t : tasks) t.join();
  cancel();
  if (startErr) return lw::platform::Fail(startErr);
  std::erase_if(all, [](Candidate& c) { return !boundCandidate(c); });
  return mergeByIP(all);
}

namespace {

// s cut to at most max bytes, never inside a UTF-8 sequence.
void capText(std::string& s, size_t max) {
  // Cutting "aé" (61 C3 A9) to 2 bytes finds A9, a continuation byte, at index 2, so the cut moves
  // back to 1 and leaves "a".
  if (s.size() <= max) return;
  // placeholder
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
}

}  // namespace

bool boundCandidate(Candidate& c) {
  // An overlong host is dropped, not cut, because a cut one would name another host.
  if (c.IP.size() > kMaxCandidateHost) return false;
  if (lw::platform::IPAddr ip = lw::platform::ParseIP(c.IP); ip.IsValid()) {
    // Turns an IPv4-mapped IPv6 address into plain IPv4, so the tests below see its real kind. A
    // host that does not parse as an IP skips them.
    ip = ip.Unmap();
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsUnspecified() || ip.IsMulticast() ||
        ip.IsLimitedBroadcast())
      return false;
  }
  capText(c.Name, kMaxCandidateText);
  capText(c.Vendor, kMaxCandidateText);
  capText(c.Model, kMaxCandidateText);
  // Overlong entries go first, so they do not use up places in the count limit.
  std::erase_if(c.XAddrs, [](const std::string& x) { return x.size() > kMaxCandidateXAddr; });
  if (c.XAddrs.size() > kMaxCandidateXAddrs) c.XAddrs.resize(kMaxCandidateXAddrs);
  return true;
}

std::shared_ptr<AggregateDiscoverer> NewAggregateDiscoverer(DiscoveryProviders providers) {
  return std::make_shared<AggregateDiscoverer>(std::move(providers));
}

std::vector<Candidate> mergeByIP(const std::vector<Candidate>& all) {
  std::vector<Candidate> out;
  std::vector<Candidate> noIP;
  std::unordered_map<std::string, size_t> at;
  for (const Candidate& c : all) {
    if (c.IP.empty()) {
      noIP.push_back(c);
      continue;
    }
    // Stores an index, not a pointer, because `out` may reallocate as it grows. The first entry
    // for an IP is kept and later ones only fill its empty texts, so the order of `all` decides
    // which text wins.
    auto [it, fresh] = at.try_emplace(c.IP, out.size());
    if (fresh) {
      out.push_back(c);
      continue;
    }
    Candidate& kept = out[it->second];
    kept.XAddrs.insert(kept.XAddrs.end(), c.XAddrs.begin(), c.XAddrs.end());
    if (kept.Vendor.empty()) kept.Vendor = c.Vendor;
    if (kept.Model.empty()) kept.Model = c.Model;
    if (kept.Name.empty()) kept.Name = c.Name;
    kept.Source = mergeSource(kept.Source, c.Source);
  }
  // Entries without an IP cannot be matched to each other, so they stay separate and go last.
  out.insert(out.end(), std::make_move_iterator(noIP.begin()), std::make_move_iterator(noIP.end()));
  return out;
}

std::string mergeSource(std::string_view base, std::string_view src) {
  if (src.empty()) return std::string(base);
  if (base.empty()) return std::string(src);
  for (std::string_view rest = base;;) {
    size_t plus = rest.find('+');
    // Compares whole parts between plus signs: adding "a" to "a+b" changes nothing, while adding
    // "c" gives "a+b+c".
    if (rest.substr(0, plus) == src) return std::string(base);
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return std::string(base) + "+" + std::string(src);
}

std::string ipFromXAddrs(const std::vector<std::string>& xaddrs) {
  for (const std::string& x : xaddrs) {
    auto u = lw::platform::ParseURL(x);
    if (!u) continue;
    if (std::string host = u->Hostname(); !host.empty()) return host;
  }
  return {};
}

std::string vendorFromScopes(const std::vector<std::string>& scopes) {
  static constexpr std::string_view markers[] = {"/manufacturer/", "/mfr/", "/name/"};
  for (const std::string& s : scopes) {
    // Scopes are the outer loop, so the first scope with any marker wins, even "/name/" before a
    // later "/manufacturer/". The result is everything after the marker.
    for (std::string_view m : markers) {
      size_t at = s.find(m);
      if (at != std::string::npos) return s.substr(at + m.size());
    }
  }
  return {};
}

Result<std::vector<Candidate>> ONVIFProvider::Discover(const Context& ctx, lw::platform::Nanos timeout) {
  if (!d_) return lw::platform::Fail(Error::New("onvif: no discoverer"));
  auto found = d_->Discover(ctx, timeout);
  if (!found) return lw::platform::Fail(found.error());
  std::vector<Candidate> out;
  out.reserve(found->size());
  for (const lw::onvif::Candidate& c : *found) {
    // The address in From is preferred; only when it is empty does the host of the first usable
    // XAddr stand in.
    out.push_back(Candidate{.IP = c.From.empty() ? ipFromXAddrs(c.XAddrs) : c.From,
                            .Name = c.Name,
                            .Vendor = vendorFromScopes(c.Scopes),
                            .Model = c.Hardware,
                            .XAddrs = c.XAddrs,
                            .Source = "onvif"});
  }
  return out;
}

std::shared_ptr<ONVIFProvider> NewONVIFProvider(std::shared_ptr<lw::onvif::Discoverer> d) {
  return std::make_shared<ONVIFProvider>(std::move(d));
}

}  // namespace lw::driver
