// POST /cameras/discover over the API as the daemon serves it: the
// listening time, the subnet check, the answer's shape and the audit
// record, with fake discovery paths and a subnet scan in a namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/api/discover_handlers.h"
#include "internal/api/testserver.h"
#include "internal/driver/aggregate.h"
#include "internal/driver/scanfake_testing.h"

namespace lw::api {
namespace {

using namespace std::chrono_literals;
using testclient::answer;

// A discovery path that notes the listening time it was given and
// answers what the test set.
class notingProvider : public driver::DiscoveryProvider {
 public:
  // Runs on the server's side while the test reads the same members, hence the lock. It returns a
  // copy of the list at once, without waiting for the given time.
  platform::Result<std::vector<driver::Candidate>> Discover(const platform::Context&, platform::Nanos timeout) override {
    std::lock_guard lk(mu);
    calls++;
    seen = timeout;
    return list;
  }
  std::mutex mu;
  int calls = 0;
  // No listening time is negative, so -1 means that the path was not called.
  platform::Nanos seen{-1};
  std::vector<driver::Candidate> list;
};

// The server and its one discovery path are shared by the suite, so each test has to set the
// path's list and counters before it relies on them.
class DiscoverAPI : public testserver::LiveAPI {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    path = std::make_shared<notingProvider>();
    camera::Options opts;
    opts.discovery = driver::NewAggregateDiscoverer({path});
    startServer(std::move(opts));
  }
  static void TearDownTestSuite() {
    // The server is taken down before the test lets go of the path it was given.
    LiveAPI::TearDownTestSuite();
    path.reset();
  }

 protected:
  static answer discover(std::string_view body) { return call("POST", "/cameras/discover", a.admin_token, body); }
  // Discovery concerns no single camera, so records are found by tenant, action and acting user.
  // The count grows over the suite, and tests compare it with an earlier reading.
  static int64_t audits() {
    return std::stoll(Scalar("SELECT count(*) FROM audit_log WHERE tenant_id='" + a.id +
                             "' AND action='camera.discover' AND actor_user_id='" + a.admin + "'"));
  }
  static void answerWith(std::vector<driver::Candidate> list) {
    std::lock_guard lk(path->mu);
    path->list = std::move(list);
    path->calls = 0;
  }
  static inline std::shared_ptr<notingProvider> path;
};

// Missing and 0 both mean the default of 4 s; other values are held between 1 s and 10 s, so -5
// gives 1 s and 60 gives 10 s. INT64_MAX seconds would overflow if turned into nanoseconds before
// being limited.
TEST(DiscoveryListenTime, FromTimeoutSeconds) {
  EXPECT_EQ(discoveryListenTime(std::nullopt), 4s);
  EXPECT_EQ(discoveryListenTime(0), 4s);
  EXPECT_EQ(discoveryListenTime(-5), 1s);
  EXPECT_EQ(discoveryListenTime(1), 1s);
  EXPECT_EQ(discoveryListenTime(10), 10s);
  EXPECT_EQ(discoveryListenTime(60), 10s);
  EXPECT_EQ(discoveryListenTime(INT64_MAX), 10s);
}

TEST_F(DiscoverAPI, ListeningTimeAndBodyErrors) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    platform::Nanos listen;  // what the path was given; -1: not called
    std::string code;
  };
  // A cidr of blanks counts as none. Wrong types and unknown keys get 400, while a well-formed
  // body with an unusable subnet gets 422.
  const Case cases[] = {
      {"no body", "", 200, 4s, ""},
      {"empty object", "{}", 200, 4s, ""},
      {"negative", R"({"timeout_seconds": -5})", 200, 1s, ""},
      {"too long", R"({"timeout_seconds": 60})", 200, 10s, ""},
      {"as given", R"({"timeout_seconds": 2, "cidr": "   "})", 200, 2s, ""},
      {"fraction", R"({"timeout_seconds": 2.5})", 400, -1ns, "invalid_request"},
      {"unknown key", R"({"timeout": 2})", 400, -1ns, "invalid_request"},
      {"a /8", R"({"cidr": "10.0.0.0/8"})", 422, -1ns, "invalid_scan_cidr"},
      {"IPv6", R"({"cidr": "2001:db8::/64"})", 422, -1ns, "invalid_scan_cidr"},
  };
  answerWith({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block ends before the request is sent. Holding the lock any longer would leave
      // Discover waiting for it while the test waits for the answer.
      std::lock_guard lk(path->mu);
      path->calls = 0;
      path->seen = -1ns;
    }
    const int64_t before = audits();
    answer got = discover(c.body);
    ASSERT_EQ(got.status, c.status) << got.body;
    std::lock_guard lk(path->mu);
    EXPECT_EQ(path->seen, c.listen);
    // A refused request must be stopped before any listening starts, so the path sees one call on
    // success and none otherwise.
    EXPECT_EQ(path->calls, c.status == 200 ? 1 : 0);
    EXPECT_EQ(audits(), before + (c.status == 200 ? 1 : 0));
    if (c.status == 200) {
      EXPECT_EQ(got.body, R"({"data":[]})");  // nothing found, still audited
    } else {
      EXPECT_EQ(got.json()["error"]["code"], c.code);
    }
    if (c.status == 422) {
      EXPECT_EQ(got.json()["error"]["message"], "cidr must be a valid IPv4 subnet within the scan size limit");
    }
  }
}

TEST_F(DiscoverAPI, CandidatesWithScanHitsAndJoinedSources) {
  auto net = driver::scanfake::Net::Create();
  ASSERT_TRUE(net) << net.error().message();
  driver::scanfake::Net& n = **net;
  // Host 10 is known to the scan alone, while host 11 is found by the scan and is also in the
  // path's list below, so its two findings have to be joined.
  n.Serve(10, 554, driver::scanfake::Speaks::rtsp401);
  n.Serve(11, 80, driver::scanfake::Speaks::onvifClock);
  answerWith({{.IP = n.addr(11), .Name = "Yard", .Vendor = "Acme", .XAddrs = {"http://" + n.addr(11) + "/onvif"},
               .Source = "onvif"},
              {.Name = "no address", .Source = "onvif"}});

  answer got = discover(R"({"timeout_seconds": 3, "cidr": ")" + n.cidr() + R"("})");
  ASSERT_EQ(got.status, 200) << got.body;
  // Comparing the whole text fixes the order as well. Host 11 comes first as one entry, with its
  // name and vendor kept and the source "onvif+scan"; then host 10 from the scan, and last the
  // candidate without an address, which is kept and not joined.
  EXPECT_EQ(got.body, R"({"data":[{"ip":")" + n.addr(11) +
                          R"(","model":"","name":"Yard","source":"onvif+scan","vendor":"Acme","xaddrs":["http://)" +
                          n.addr(11) + R"(/onvif"]},{"ip":")" + n.addr(10) +
                          R"(","model":"","name":"","source":"scan","vendor":"","xaddrs":[]},)"
                          R"({"ip":"","model":"","name":"no address","source":"onvif","vendor":"","xaddrs":[]}]})");
}

TEST_F(DiscoverAPI, NeedsCameraManage) {
  // The viewer is a real user of the tenant with a token of its own, so the 403 comes from the
  // role and not from a failed login.
  std::string viewer = addUser(a.id, "viewer-disc@acme.test", "viewer");
  answer got = call("POST", "/cameras/discover", token(a, viewer, {"viewer"}), "{}");
  EXPECT_EQ(got.status, 403) << got.body;
}

}  // namespace
}  // namespace lw::api
