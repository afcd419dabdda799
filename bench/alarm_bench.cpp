// Alarm generation and notification delivery.
//
//  1. Event-to-alarm-row latency of Generator::OnEvent (p50, p99), raising a
//     new alarm and merging into the open one, with 1, 10 and 100 enabled
//     rules of which one matches; beside a bare baseline: one INSERT of an
//     alarm row.
//  2. Deliveries per second for 10,000 queued deliveries sent by the
//     dispatcher's loop to a webhook receiver answering 204 at once and to a Web
//     Push endpoint answering 201 at once (each push encrypted and signed);
//     beside a bare baseline: the same number of plain POSTs of the body with
//     the same HTTP client, without the queue.
//
//   alarm_bench [EVENTS=300] [DELIVERIES=10000]
//
// Needs a PostgreSQL server: a fresh migrated database is made on the
// server named by LW_TEST_PG_URL (scripts/test-services starts one).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "internal/alarm/alarm.h"
#include "internal/notify/notify.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"

namespace {

using lw::bench::die;
using lw::bench::scalar;

using namespace lw;
using Clock = std::chrono::steady_clock;
namespace db = platform::db;
const platform::Context bg = platform::Context::Background();

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct percentiles {
  double p50, p99;
};
percentiles pct(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.99)};
}

void report(const char* what, percentiles ours, percentiles bare) {
  std::printf("%-34s ours p50 %8.0f us p99 %8.0f us | bare insert p50 %6.0f us p99 %6.0f us | ratio p50 %5.1fx\n", what,
              ours.p50, ours.p99, bare.p50, bare.p99, ours.p50 / bare.p50);
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 300;
  const int deliveries = argc > 2 ? std::atoi(argv[2]) : 10000;
  auto database = lw::testing::NewMigratedDatabase();
  auto pool = database->shared_pool();

  const std::string tenant = scalar(*pool, "INSERT INTO tenants (name, slug) VALUES ('B', 'b') RETURNING id::text");
  const std::string site =
      scalar(*pool, "INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'S') RETURNING id::text");
  auto newCamera = [&] {
    return scalar(*pool, "INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site + "', '" +
                             platform::NewUUIDString() + "') RETURNING id::text");
  };

  // ---- 1. Event to alarm row ----
  std::vector<double> bare;
  const std::string bareCam = newCamera();
  for (int i = 0; i < events; ++i) {
    auto t0 = Clock::now();
    if (!pool->Exec(bg, "INSERT INTO alarms (tenant_id, camera_id, state, metadata) VALUES ($1, $2, 'cleared', '{}')",
                    tenant, bareCam))
      die("bare insert");
    bare.push_back(us(Clock::now() - t0));
  }
  const percentiles bareP = pct(bare);

  alarm::Generator gen(alarm::Options{.Pool = pool, .Enqueue = notify::Enqueue});
  int made = 0;
  for (int rules : {1, 10, 100}) {
    // Grow the rule set to `rules`: one matches "motion", the others not.
    while (made < rules) {
      const bool matching = made == 0;
      scalar(*pool, "INSERT INTO alarm_rules (tenant_id, name, conditions) VALUES ('" + tenant + "', 'r" +
                        std::to_string(made) + "', '{\"event_types\":[\"" + (matching ? "motion" : "detection.car") +
                        "\"]}') RETURNING 1");
      ++made;
    }
    std::vector<double> raise, merge;
    for (int i = 0; i < events; ++i) {
      // A camera of its own raises; the same camera again merges.
      const std::string cam = newCamera();
      alarm::EventInfo ev{tenant, cam, platform::NewUUIDString(), "motion", "info", platform::Now()};
      auto t0 = Clock::now();
      gen.OnEvent(ev);
      raise.push_back(us(Clock::now() - t0));
      ev.EventID = platform::NewUUIDString();
      t0 = Clock::now();
      gen.OnEvent(ev);
      merge.push_back(us(Clock::now() - t0));
    }
    char label[64];
    std::snprintf(label, sizeof label, "raise, %d rules", rules);
    report(label, pct(raise), bareP);
    std::snprintf(label, sizeof label, "merge, %d rules", rules);
    report(label, pct(merge), bareP);
  }
  if (scalar(*pool, "SELECT count(*) FROM alarms WHERE metadata->>'event_count' = '2'") !=
      std::to_string(events * 3))
    die("merges were not counted");

  // ---- 2. Deliveries per second ----
  platform::http::testclient::Running receiver([](platform::http::Request& r, platform::http::Response& w) {
    w.WriteHeader(r.Path().find("/push/") != std::string::npos ? 201 : 204);
  });
  const std::string base = "http://" + receiver.Addr();
  const egress::Policy policy{.AllowLoopback = true, .DialTimeout = std::chrono::seconds(2)};
  auto vapid = platform::P256GenerateKey();
  notify::PushOptions push{platform::Base64RawURLEncode(vapid->public_point),
                           platform::Base64RawURLEncode(vapid->private_scalar), "bench@example.com", 60};
  auto dispatcher = notify::NewDispatcher(pool, nullptr, policy, notify::Config{.BatchSize = 500}, push);
  const std::string user = scalar(*pool, "INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                                             "', 'u@b', 'U') RETURNING id::text");
  scalar(*pool, "INSERT INTO user_roles (user_id, role_id) SELECT '" + user +
                    "', id FROM roles WHERE tenant_id IS NULL AND name = 'viewer' RETURNING 1");
  auto browser = platform::P256GenerateKey();
  if (!pool->Exec(bg,
                  "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth) VALUES ($1, $2, $3, $4, $5)",
                  tenant, user, base + "/push/1", platform::Base64RawURLEncode(browser->public_point),
                  platform::Base64RawURLEncode(std::string(16, 'a'))))
    die("subscription");
  const std::string alarmID = scalar(*pool, "SELECT id::text FROM alarms LIMIT 1");
  const std::string body = notify::BuildPayload(notify::PayloadInput{.AlarmID = alarmID, .TenantID = tenant,
                                                                     .State = "active", .Trigger = "raised",
                                                                     .Priority = 50, .RaisedAt = platform::Now()});
  auto client = notify::NewHTTPClient(policy, std::chrono::seconds(5));

  for (const char* kind : {"webhook", "push"}) {
    const std::string config = std::string(kind) == "webhook" ? "{\"url\":\"" + base + "/hook\"}" : "{}";
    const std::string ch = scalar(*pool, "INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" +
                                             tenant + "', '" + kind + "', '" + kind + "', '" + config +
                                             "') RETURNING id::text");
    if (!pool->Exec(bg,
                    "INSERT INTO notification_deliveries (tenant_id, alarm_id, channel_id, trigger, payload) "
                    "SELECT $1, $2, $3, 'raised', $4::jsonb FROM generate_series(1, $5)",
                    tenant, alarmID, ch, body, deliveries))
      die("queue");
    auto t0 = Clock::now();
    {
      // The dispatcher's own loop, until every delivery is sent.
      auto [ctx, stop] = platform::WithCancel(bg);
      std::thread loop([&, ctx = ctx] { dispatcher->Run(ctx); });
      while (scalar(*pool, "SELECT count(*) FROM notification_deliveries WHERE channel_id = '" + ch +
                               "' AND status = 'pending'") != "0")
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop();
      loop.join();
    }
    const double ours = deliveries / std::chrono::duration<double>(Clock::now() - t0).count();
    if (scalar(*pool, "SELECT count(*) FROM notification_deliveries WHERE channel_id = '" + ch +
                          "' AND status = 'sent'") != std::to_string(deliveries))
      die(std::string(kind) + ": not every delivery was sent");

    // The bare baseline: the same number of POSTs with the same client.
    platform::HTTPRequest req;
    req.method = "POST";
    req.url = std::string(kind) == "webhook" ? base + "/hook" : base + "/push/1";
    req.body = body;
    t0 = Clock::now();
    for (int i = 0; i < deliveries; ++i) {
      auto r = client->client.Do(bg, req);
      if (!r) die(r.error().message());
    }
    const double plain = deliveries / std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-8s %d deliveries: ours %8.0f /s | bare POST %8.0f /s | ratio %5.2fx\n", kind, deliveries, ours,
                plain, plain / ours);
  }
  return 0;
}
