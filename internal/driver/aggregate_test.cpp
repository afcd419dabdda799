// Discovery aggregation with fake providers: the order in which providers
// finish decides the joined sources and which values win.
#include "internal/driver/aggregate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <chrono>
#include <thread>

namespace lw::driver {
namespace {

using namespace std::chrono_literals;
using lw::platform::Context;
using lw::platform::Nanos;

// Answers its list (or fails) after a delay, and notes what it was given.
class fakeProvider : public DiscoveryProvider {
 public:
  fakeProvider(std::chrono::milliseconds delay, std::vector<Candidate> list, bool fail = false)
      : delay_(delay), list_(std::move(list)), fail_(fail) {}
  Result<std::vector<Candidate>> Discover(const Context&, Nanos timeout) override {
    // Written on the provider's thread without a lock. The test reads it only after DiscoverWith
    // has returned, and that call waits for every provider.
    seen_timeout = timeout;
    calls++;
    // The sleep ignores context and time-out, so the delay alone sets the finishing order.
    std::this_thread::sleep_for(delay_);
    if (fail_) return lw::platform::Fail(Error::New("provider failed"));
    return list_;
  }
  std::atomic<int> calls{0};
  // -1 is a time-out no test passes, so a provider that never ran cannot look like one that was
  // given 0s.
  Nanos seen_timeout{-1};

 private:
  std::chrono::milliseconds delay_;
  std::vector<Candidate> list_;
  bool fail_;
};

std::shared_ptr<fakeProvider> after(int ms, std::vector<Candidate> list, bool fail = false) {
  return std::make_shared<fakeProvider>(std::chrono::milliseconds(ms), std::move(list), fail);
}

Candidate onvifCam(std::string ip, std::string name = "Lobby") {
  return {.IP = ip, .Name = name, .Vendor = "Acme", .Model = "Cam-1",
          .XAddrs = {"http://" + ip + "/onvif/device_service"}, .Source = "onvif"};
}
// Everything but IP and source stays empty, so any other value in a merged candidate must come
// from another finding.
Candidate scanHit(std::string ip) { return {.IP = ip, .Source = "scan"}; }
// Has no service addresses, so the address count of a merge with onvifCam shows only what the
// latter brought.
Candidate sadp(std::string ip) {
  return {.IP = ip, .Name = "DS-2CD2143G2-I", .Vendor = "Hikvision", .Model = "DS-2CD2143G2-I", .Source = "sadp"};
}

std::string summary(const std::vector<Candidate>& list) {
  std::string out;
  for (const Candidate& c : list) {
    out += c.IP + "|" + c.Source + "|" + c.Vendor + "|" + c.Model + "|" + c.Name + "|" +
           std::to_string(c.XAddrs.size()) + ";";
  }
  return out;
}

TEST(Aggregate, FinishingOrderDecidesSourcesAndValues) {
  struct Case {
    const char* name;
    DiscoveryProviders providers;
    DiscoveryProviders extra;
    std::string want;
  };
  const Case cases[] = {
      {"onvif first, then scan",
       {after(0, {onvifCam("10.0.0.5")}), after(150, {scanHit("10.0.0.5")})},
       {},
       "10.0.0.5|onvif+scan|Acme|Cam-1|Lobby|1;"},
      {"scan first, then onvif: its addresses still come along",
       {after(150, {onvifCam("10.0.0.5")}), after(0, {scanHit("10.0.0.5")})},
       {},
       "10.0.0.5|scan+onvif|Acme|Cam-1|Lobby|1;"},
      {"sadp before onvif wins vendor, model and name",
       {after(150, {onvifCam("10.0.0.5")}), after(0, {sadp("10.0.0.5")})},
       {},
       "10.0.0.5|sadp+onvif|Hikvision|DS-2CD2143G2-I|DS-2CD2143G2-I|1;"},
      {"an empty value is filled by a later finding",
       {after(0, {onvifCam("10.0.0.5", "")}), after(150, {sadp("10.0.0.5")})},
       {},
       "10.0.0.5|onvif+sadp|Acme|Cam-1|DS-2CD2143G2-I|1;"},
      {"failing providers are dropped",
       {after(0, {}, true), after(50, {scanHit("10.0.0.7")}), after(100, {onvifCam("10.0.0.8")}, true)},
       {},
       "10.0.0.7|scan||||0;"},
      {"every provider failing gives an empty list", {after(0, {}, true), after(0, {}, true)}, {}, ""},
      {"order of first sight, addressless candidates last",
       {after(0, {onvifCam(""), scanHit("10.0.0.9"), onvifCam("10.0.0.3")}),
        after(150, {scanHit("10.0.0.3"), sadp(""), scanHit("10.0.0.1")})},
       {},
       "10.0.0.9|scan||||0;10.0.0.3|onvif+scan|Acme|Cam-1|Lobby|1;10.0.0.1|scan||||0;"
       "|onvif|Acme|Cam-1|Lobby|1;|sadp|Hikvision|DS-2CD2143G2-I|DS-2CD2143G2-I|0;"},
      {"a request's extra scan runs beside the four registered paths",
       {after(0, {onvifCam("10.0.0.5")}), after(100, {sadp("10.0.0.5")}), after(0, {}, true),
        after(200, {scanHit("10.0.0.5"), scanHit("10.0.0.6")})},
       {after(300, {scanHit("10.0.0.6"), scanHit("10.0.0.5")})},
       "10.0.0.5|onvif+sadp+scan|Acme|Cam-1|Lobby|1;10.0.0.6|scan||||0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agg = NewAggregateDiscoverer(c.providers);
    auto got = agg->DiscoverWith(Context::Background(), 3s, c.extra);
    // Holds even when every provider fails: that is an empty list, not an error.
    ASSERT_TRUE(got);
    EXPECT_EQ(summary(*got), c.want);
    for (const auto& p : c.providers) {
      // The cast holds because every provider in the table is built by after().
      auto* f = static_cast<fakeProvider*>(p.get());
      EXPECT_EQ(f->calls, 1);
      EXPECT_EQ(f->seen_timeout, 3s);  // passed on unchanged
    }
    for (const auto& p : c.extra) EXPECT_EQ(static_cast<fakeProvider*>(p.get())->calls, 1);
  }
}

TEST(Aggregate, ProvidersRunAtTheSameTime) {
  auto agg = NewAggregateDiscoverer({after(300, {scanHit("10.0.0.1")}), after(300, {scanHit("10.0.0.2")}),
                                     after(300, {scanHit("10.0.0.3")})});
  auto start = std::chrono::steady_clock::now();
  auto got = agg->DiscoverWith(Context::Background(), 0s, {after(300, {})});
  // One after another the four sleeps would take 1200 ms; side by side they take about 300, which
  // leaves 500 ms for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
}

// Waits for its context to end and reports whether it did.
class waitsForTheEnd : public DiscoveryProvider {
 public:
  Result<std::vector<Candidate>> Discover(const Context& ctx, Nanos) override {
    // The 30 s limit turns a missing stop signal into a failed expectation instead of a test that
    // hangs.
    ended = ctx.WaitUntil(std::chrono::steady_clock::now() + 30s);
    // Returned even after the context has ended, so the second run below can count a late finding.
    return std::vector<Candidate>{scanHit("10.0.0.9")};
  }
  std::atomic<bool> ended{false};
};

TEST(Aggregate, AThreadThatCannotStartFailsTheRequestAndTheNextOneRuns) {
  auto first = std::make_shared<waitsForTheEnd>();
  auto second = after(0, {scanHit("10.0.0.2")});
  auto agg = NewAggregateDiscoverer({first, second});
  int starts = 0;
  agg->startThread = [&](std::function<void()> fn) {
    // Only the second start throws. The first provider gets a real thread, which has to be stopped
    // and joined before the request can fail.
    if (++starts == 2) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(fn));
  };
  // No deadline is set on this context, so the first provider can only end because the aggregator
  // stops it.
  auto got = agg->DiscoverWith(Context::Background(), 0s, {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("start a provider"), std::string::npos) << got.error().message();
  EXPECT_TRUE(first->ended);  // the provider already running was told to stop
  EXPECT_EQ(second->calls, 0);

  agg->startThread = nullptr;
  // The waiting provider now needs a context that ends by itself; without the 50 ms it would hold
  // the request for its full 30 s.
  auto [ctx, cancel] = lw::platform::WithTimeout(Context::Background(), 50ms);
  got = agg->DiscoverWith(ctx, 0s, {});
  ASSERT_TRUE(got) << got.error().message();
  // Both lists count, also the one that came after the time-out, and the failed request has left
  // nothing behind in the aggregator.
  EXPECT_EQ(got->size(), 2u);
}

TEST(Aggregate, CandidatesAtAddressesNoCameraHasAreDroppedAndTextsBounded) {
  std::string euros;
  // 6000 bytes in all. The limit of 128 falls inside the 43rd character, so 42 whole ones remain,
  // which is 126 bytes.
  for (int i = 0; i < 2000; ++i) euros += "\u20ac";  // three bytes each
  Candidate big = scanHit("10.0.0.1");
  big.Name = euros;
  big.Model = "<script>" + std::string(5000, 'm') + "</script>";
  for (int i = 0; i < 20; ++i) big.XAddrs.push_back("http://10.0.0.1/onvif/" + std::to_string(i));
  // At 616 bytes this address is over the limit of 512. It stands first to show that it is left
  // out whole and takes none of the eight places: the first one kept is /onvif/0.
  big.XAddrs.insert(big.XAddrs.begin(), "http://10.0.0.1/" + std::string(600, 'x'));
  std::vector<Candidate> claims;
  // One or more addresses of each refused kind, in IPv4 and IPv6, with loopback also written as an
  // IPv4-mapped IPv6 address.
  for (std::string ip : {"127.0.0.1", "169.254.169.254", "0.0.0.0", "224.0.0.251", "255.255.255.255", "::1",
                         "fe80::1", "::ffff:127.0.0.1"})
    claims.push_back(scanHit(ip));
  // 300 bytes is over the 253 allowed for a host, while the short name after it is kept although
  // it is no IP address.
  claims.push_back(scanHit(std::string(300, 'h')));
  claims.push_back(scanHit("cam.local"));
  claims.push_back(big);
  auto got = NewAggregateDiscoverer({after(0, claims)})->DiscoverWith(Context::Background(), 0s, {});
  ASSERT_TRUE(got);
  // Eleven claims go in; the eight addresses and the overlong host are dropped.
  ASSERT_EQ(got->size(), 2u) << summary(*got);
  EXPECT_EQ((*got)[0].IP, "cam.local");
  const Candidate& c = (*got)[1];
  EXPECT_EQ(c.IP, "10.0.0.1");
  EXPECT_EQ(c.Name, euros.substr(0, 126));  // whole characters only
  EXPECT_EQ(c.Model, big.Model.substr(0, kMaxCandidateText));
  ASSERT_EQ(c.XAddrs.size(), kMaxCandidateXAddrs);
  EXPECT_EQ(c.XAddrs[0], "http://10.0.0.1/onvif/0");
}

TEST(Aggregate, MergeSource) {
  struct Case {
    std::string base, src, want;
  };
  // Items are compared whole: "scan" is appended to "scanx" although it is a part of it, but not
  // to "onvif+scan", which has it as an item.
  const Case cases[] = {
      {"", "scan", "scan"},           {"onvif", "", "onvif"},          {"onvif", "scan", "onvif+scan"},
      {"onvif+scan", "scan", "onvif+scan"}, {"onvif+scan", "onvif", "onvif+scan"},
      {"onvif+sadp", "dhip", "onvif+sadp+dhip"}, {"scanx", "scan", "scanx+scan"},
  };
  for (const Case& c : cases) EXPECT_EQ(mergeSource(c.base, c.src), c.want) << c.base << " + " << c.src;
}

TEST(Aggregate, AddressesAndVendorsOfWSDiscoveryAnswers) {
  struct IPCase {
    std::vector<std::string> xaddrs;
    std::string want;
  };
  // In the fourth case the first text does not parse and the URN names no host, so the third entry
  // decides. The link-local fe80::1 is returned as well, because refusing addresses is left to
  // boundCandidate.
  const IPCase ips[] = {
      {{"http://10.0.0.5/onvif/device_service"}, "10.0.0.5"},
      {{"http://10.0.0.5:8080/onvif/device_service"}, "10.0.0.5"},
      {{"http://[fe80::1]:80/onvif/device_service"}, "fe80::1"},
      {{"not a url %zz", "urn:uuid:1234", "http://10.0.0.6/x"}, "10.0.0.6"},
      {{"%%%"}, ""},
      {{}, ""},
  };
  for (const IPCase& c : ips) EXPECT_EQ(ipFromXAddrs(c.xaddrs), c.want) << ::testing::PrintToString(c.xaddrs);

  struct VendorCase {
    std::vector<std::string> scopes;
    std::string want;
  };
  // The order of items outranks the order of keys: in the first case "/mfr/" in the second item
  // wins over "/manufacturer/" in the third.
  const VendorCase vendors[] = {
      {{"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/mfr/Acme",
        "onvif://www.onvif.org/manufacturer/Other"},
       "Acme"},
      {{"onvif://www.onvif.org/name/Lobby/manufacturer/Acme%20Inc"}, "Acme%20Inc"},  // within an item, manufacturer first
      {{"onvif://www.onvif.org/name/Lobby%20Cam"}, "Lobby%20Cam"},                    // undecoded
      {{"onvif://www.onvif.org/hardware/X1"}, ""},
      {{}, ""},
  };
  for (const VendorCase& c : vendors)
    EXPECT_EQ(vendorFromScopes(c.scopes), c.want) << ::testing::PrintToString(c.scopes);
}

// A WS-Discovery client that answers a fixed list.
class fakeWSDiscovery : public lw::onvif::Discoverer {
 public:
  explicit fakeWSDiscovery(Result<std::vector<lw::onvif::Candidate>> r) : r_(std::move(r)) {}
  // Hands out a copy of the stored result, so the same client can serve the direct call and the
  // aggregated one below.
  Result<std::vector<lw::onvif::Candidate>> Discover(const Context&, Nanos) override { return r_; }

 private:
  Result<std::vector<lw::onvif::Candidate>> r_;
};

TEST(Aggregate, ONVIFProviderOverWSDiscovery) {
  // The first service address gives the candidate its IP. With no manufacturer scope the vendor
  // comes from the name scope, still encoded, while the name is taken decoded from Name and the
  // model from Hardware.
  lw::onvif::Candidate lobby{.XAddrs = {"http://10.0.0.5/onvif/device_service", "http://[fe80::5]/onvif"},
                             .Scopes = {"onvif://www.onvif.org/name/Lobby%20Cam", "onvif://www.onvif.org/hardware/X1"},
                             .Types = {"dn:NetworkVideoTransmitter"},
                             .Name = "Lobby Cam",
                             .Hardware = "X1"};
  lw::onvif::Candidate noAddress{.Scopes = {"onvif://www.onvif.org/mfr/Acme"}};
  // The device answers on two interfaces; the other answer has no address.
  auto d = std::make_shared<fakeWSDiscovery>(std::vector<lw::onvif::Candidate>{lobby, noAddress, lobby});
  auto provider = NewONVIFProvider(d);
  auto own = provider->Discover(Context::Background(), 0s);
  ASSERT_TRUE(own);
  // The provider itself does not merge: three answers stay three candidates, in order.
  EXPECT_EQ(summary(*own), "10.0.0.5|onvif|Lobby%20Cam|X1|Lobby Cam|2;|onvif|Acme|||0;10.0.0.5|onvif|Lobby%20Cam|X1|Lobby Cam|2;");

  auto merged = NewAggregateDiscoverer({provider})->DiscoverWith(Context::Background(), 0s, {});
  ASSERT_TRUE(merged);
  EXPECT_EQ(summary(*merged), "10.0.0.5|onvif|Lobby%20Cam|X1|Lobby Cam|4;|onvif|Acme|||0;");
  // Merging appends addresses without removing repeats, 2 + 2 = 4. The link-local service address
  // stays, since only the candidate's IP decides whether it is dropped.
  EXPECT_EQ((*merged)[0].XAddrs,
            (std::vector<std::string>{"http://10.0.0.5/onvif/device_service", "http://[fe80::5]/onvif",
                                      "http://10.0.0.5/onvif/device_service", "http://[fe80::5]/onvif"}));

  auto failing = NewONVIFProvider(
      std::make_shared<fakeWSDiscovery>(lw::platform::Fail(Error::New("onvif: multicast probe send: boom"))));
  // Asked directly, the provider passes the client's error on unchanged; it is the aggregator that
  // turns a failure into no findings.
  auto err = failing->Discover(Context::Background(), 0s);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "onvif: multicast probe send: boom");
}

}  // namespace
}  // namespace lw::driver
