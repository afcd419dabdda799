// The store's discovery: the subnet check before anything is sent, the
// paths it runs, and the audit record, against a real database.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/driver/aggregate.h"
#include "internal/driver/scanfake_testing.h"
#include "internal/onvif/discovery.h"
#include "internal/testing/pgtest.h"

namespace lw::camera {
namespace {

using namespace std::chrono_literals;
using platform::Nanos;

// A WS-Discovery client answering one device; it notes every call.
class fakeWSDiscovery : public onvif::Discoverer {
 public:
  Result<std::vector<onvif::Candidate>> Discover(const Context&, Nanos timeout) override {
    calls++;
    seen = timeout;
    return std::vector<onvif::Candidate>{
        {.XAddrs = {"http://10.9.0.5/onvif/device_service"}, .Scopes = {"onvif://www.onvif.org/mfr/Acme"},
         .Name = "Lobby", .Hardware = "X1"}};
  }
  std::atomic<int> calls{0};
  Nanos seen{-1};
};

// A provider answering a fixed list.
class fixedProvider : public driver::DiscoveryProvider {
 public:
  explicit fixedProvider(std::vector<driver::Candidate> l) : list(std::move(l)) {}
  Result<std::vector<driver::Candidate>> Discover(const Context&, Nanos) override {
    calls++;
    return list;
  }
  std::vector<driver::Candidate> list;
  std::atomic<int> calls{0};
};

class DiscoverStore : public lw::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('Disc', 'disc') RETURNING id::text");
    user = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                  "', 'disc@d.test', 'D') RETURNING id::text");
  }
  static Options opts() { return Options{.pool = SharedPool(), .audit = std::make_shared<audit::Writer>(SharedPool())}; }
  static int64_t discoverAudits() {
    return std::stoll(Scalar("SELECT count(*) FROM audit_log WHERE tenant_id='" + tenant +
                             "' AND action='camera.discover' AND actor_type='user' AND actor_user_id='" + user +
                             "' AND target_type IS NULL AND target_id IS NULL"));
  }
  static Actor actor() { return Actor{.user_id = user, .ip = "198.51.100.7"}; }
  static inline std::string tenant, user;
};

TEST_F(DiscoverStore, InvalidNetworksAreRefusedBeforeAnyPath) {
  auto ws = std::make_shared<fakeWSDiscovery>();
  auto path = std::make_shared<fixedProvider>(std::vector<driver::Candidate>{});
  Options o = opts();
  o.discoverer = ws;
  o.discovery = driver::NewAggregateDiscoverer({path});
  auto store = NewStore(std::move(o));
  const int64_t before = discoverAudits();
  struct Case {
    std::string cidr, message;
  };
  const Case cases[] = {
      {"10.0.0.0/8",
       R"(invalid subnet-scan cidr: subnetscan: cidr "10.0.0.0/8" spans 16777214 hosts, exceeds cap 65536)"},
      {" fd00::/120 ", R"(invalid subnet-scan cidr: subnetscan: only IPv4 CIDRs are supported, got "fd00::/120")"},
      {"10.1.2.3", R"(invalid subnet-scan cidr: subnetscan: invalid cidr "10.1.2.3": invalid CIDR address: 10.1.2.3)"},
  };
  for (const Case& c : cases) {
    auto got = store->Discover(Ctx(), tenant, actor(), 1s, c.cidr);
    ASSERT_FALSE(got) << c.cidr;
    EXPECT_TRUE(platform::Is(got.error(), ErrInvalidScanCIDR)) << c.cidr;
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_EQ(path->calls, 0);
  EXPECT_EQ(ws->calls, 0);
  EXPECT_EQ(discoverAudits(), before);
}

TEST_F(DiscoverStore, WithoutAnAggregateTheWSDiscoveryClientAnswers) {
  auto ws = std::make_shared<fakeWSDiscovery>();
  Options o = opts();
  o.discoverer = ws;
  auto store = NewStore(std::move(o));
  const int64_t before = discoverAudits();
  // White space only: no scan path.
  auto got = store->Discover(Ctx(), tenant, actor(), 3s, "  \t ");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].IP, "10.9.0.5");
  EXPECT_EQ((*got)[0].Vendor, "Acme");
  EXPECT_EQ((*got)[0].Model, "X1");
  EXPECT_EQ((*got)[0].Source, "onvif");
  EXPECT_EQ(ws->seen, 3s);
  EXPECT_EQ(discoverAudits(), before + 1);

  // Neither a client nor an aggregate: nothing found, still audited.
  auto bare = NewStore(opts());
  got = bare->Discover(Ctx(), tenant, actor(), 1s, "");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(discoverAudits(), before + 2);

  // An audit record that cannot be written fails the request.
  Options noAudit = opts();
  noAudit.discoverer = ws;
  noAudit.audit.reset();
  EXPECT_FALSE(NewStore(std::move(noAudit))->Discover(Ctx(), tenant, actor(), 1s, ""));
}

TEST_F(DiscoverStore, ANamedNetworkIsScannedBesideTheAggregate) {
  auto net = driver::scanfake::Net::Create();
  ASSERT_TRUE(net) << net.error().message();
  (*net)->Serve(10, 554, driver::scanfake::Speaks::rtsp401);
  (*net)->Serve(11, 80, driver::scanfake::Speaks::isapi);

  // The aggregate knows .10 from WS-Discovery; the scan adds itself to it.
  auto known = std::make_shared<fixedProvider>(std::vector<driver::Candidate>{
      {.IP = (*net)->addr(10), .Name = "Gate", .XAddrs = {"http://" + (*net)->addr(10) + "/onvif/device_service"},
       .Source = "onvif"}});
  Options o = opts();
  o.discovery = driver::NewAggregateDiscoverer({known});
  auto store = NewStore(std::move(o));
  auto got = store->Discover(Ctx(), tenant, actor(), 4s, " " + (*net)->cidr() + " ");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].IP, (*net)->addr(10));
  EXPECT_EQ((*got)[0].Source, "onvif+scan");
  EXPECT_EQ((*got)[0].Name, "Gate");
  EXPECT_EQ((*got)[1].IP, (*net)->addr(11));
  EXPECT_EQ((*got)[1].Source, "scan");
  EXPECT_EQ((*got)[1].Vendor, "Hikvision");
}

}  // namespace
}  // namespace lw::camera
