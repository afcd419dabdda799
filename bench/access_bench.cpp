// What a recognition costs its pipeline at a door: decisions per second
// through the decision writer (audit record, event row, then the door), for
// a mock door and for an HTTP door on 127.0.0.1, each beside a bare
// baseline of the same database and network work without the writer (one
// event insert, with and without the audit append; one event insert and
// one plain POST).
// Needs the PostgreSQL server named by LW_TEST_PG_URL.
//   access_bench [decisions per case, default 500]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/access/access.h"
#include "internal/audit/writer.h"
#include "internal/platform/db.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/httpclient.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"

namespace {

using lw::platform::Context;
using Clock = std::chrono::steady_clock;

// Calls f(0) to f(n-1) one after another on this thread and returns calls per second, so a rate
// here is the inverse of the mean latency: 500 calls in 2 s give 250. The steady clock keeps
// wall-clock adjustments out of the figure.
template <class F>
double perSecond(int n, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return n / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const char* url = std::getenv("LW_TEST_PG_URL");
  // An empty variable counts as unset; both end with status 2 before any database is made.
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "LW_TEST_PG_URL is not set\n");
    return 2;
  }
  auto db = lw::testing::NewMigratedDatabase();
  auto& pool = db->pool();
  const Context ctx = Context::Background();
  // Reads column 0 of the one returned row as a string, which is why the statements passed to it
  // cast their result to text.
  auto one = [&](const std::string& sql) { return pool.QueryOne(ctx, sql).value().Get<std::string>(0).value(); };
  const std::string tenant = one("INSERT INTO tenants (name, slug) VALUES ('B', 'b') RETURNING id::text");
  const std::string site = one("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
  const std::string cam =
      one("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site + "', 'g') RETURNING id::text");

  lw::platform::http::testclient::Running door(
      [](lw::platform::http::Request&, lw::platform::http::Response& w) { (void)w.Write("ok"); });
  // The key is 32 bytes long. The same box seals the HTTP door's config below and goes to the
  // writer, so the two must not be given different keys.
  auto box = std::make_shared<const lw::secret::Box>(*lw::secret::New(std::string(32, 'b'), 1));
  // The door listens on loopback, so the policy has to allow it. The writer and the bare client
  // share this policy.
  const lw::egress::Policy policy{.AllowLoopback = true, .DialTimeout = std::chrono::seconds(2)};
  // The onEvent callback does nothing, so no work by event consumers enters the writer's figures.
  lw::access::DecisionWriter w{.pool = db->shared_pool(),
                               .box = box,
                               .policy = policy,
                               .audit = std::make_shared<lw::audit::Writer>(db->shared_pool()),
                               .onEvent = [](const lw::access::EventInfo&) {}};

  lw::access::ControllerConfig mock{.ID = one("SELECT gen_random_uuid()::text"), .CameraID = cam, .Name = "m",
                                    .Kind = "mock", .Config = "{}", .DefaultDecision = "deny", .Enabled = true};
  // A copy of the mock door with its own ID, kind and config; camera and default decision stay
  // equal, so the two cases differ in the door alone.
  lw::access::ControllerConfig http = mock;
  http.ID = one("SELECT gen_random_uuid()::text");
  http.Kind = "http";
  http.Config = *lw::access::SealHTTPConfig(
      *box, lw::platform::Json{{"url", "http://" + door.Addr() + "/open"}, {"headers", {{"X-Key", "k"}}}}.dump());
  const lw::access::Subject subject{"plate", "AB123"};
  // The decision is fixed in advance: the timed calls write and carry out a grant but do not work
  // one out.
  const lw::access::Decision grant{true, "", "default_allow"};
  const lw::access::Target target{tenant, cam};

  // The int parameter is unused; it is there to fit the call in perSecond.
  auto bareInsert = [&](int) {
    (void)pool.QueryOne(ctx,
                        "INSERT INTO events (tenant_id, camera_id, event_type, severity, event_ts, payload) "
                        "VALUES ($1, $2, 'access.granted', 'info', now(), '{}'::jsonb) RETURNING id::text",
                        tenant, cam);
  };
  lw::platform::HTTPClientOptions co;
  // The lambda holds its own copy of the policy and dials through it, so the bare POST gets its
  // connections under the same rules as the writer.
  co.dial = [policy](const Context& c, std::string_view net, std::string_view addr) { return policy.DialContext(c, net, addr); };
  co.timeout = std::chrono::seconds(5);
  lw::platform::HTTPClient client(co);
  auto barePost = [&](int) {
    lw::platform::HTTPRequest req{.method = "POST", .url = "http://" + door.Addr() + "/open"};
    req.body = "";
    (void)client.Do(ctx, req);
  };

  // The runs go one after another and nothing is deleted between them, so later runs insert into
  // tables that already hold the earlier runs' rows.
  double base1 = perSecond(n, bareInsert);
  double ours1 = perSecond(n, [&](int) { w.Write(ctx, target, lw::platform::Now(), mock, subject, grant); });
  lw::audit::Writer bareAudit(db->shared_pool());
  // Appends the audit record before the event row, the order the writer follows.
  double base1a = perSecond(n, [&](int i) {
    (void)bareAudit.Append(ctx, lw::audit::Entry{.tenant_id = tenant, .actor_type = "system", .action = "access.granted",
                                                 .target_type = "access_controller", .target_id = mock.ID});
    bareInsert(i);
  });
  // No audit append here, so the HTTP ratio also contains the cost of the writer's audit record.
  double base2 = perSecond(n, [&](int i) {
    bareInsert(i);
    barePost(i);
  });
  double ours2 = perSecond(n, [&](int) { w.Write(ctx, target, lw::platform::Now(), http, subject, grant); });
  std::printf("decisions per second (%d each)\n", n);
  // Ratios are writer over baseline, so below 1 the writer is slower: 400/s against 500/s prints
  // 0.80. The single mock run, ours1, is set against both baselines.
  std::printf("  mock door: writer %8.0f/s   bare event insert        %8.0f/s   ratio %.2f\n", ours1, base1, ours1 / base1);
  std::printf("  mock door: writer %8.0f/s   bare audit append + insert %6.0f/s   ratio %.2f\n", ours1, base1a,
              ours1 / base1a);
  std::printf("  http door: writer %8.0f/s   bare event insert + POST %8.0f/s   ratio %.2f\n", ours2, base2, ours2 / base2);
  return 0;
}
