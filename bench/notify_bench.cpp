// Notification delivery by the dispatcher's loop, beside a bare sender.
//
//  1. Webhook deliveries per second: DELIVERIES queued deliveries, spread
//     over 1 and 16 channels, sent by Dispatcher::Run to a local receiver
//     answering 204; beside a bare baseline: the same number of POSTs of
//     the body with the same HTTP client from kMaxInFlight threads, without
//     the queue.
//  2. Alarm to delivery sent: RATE alarm changes per second for SECONDS
//     seconds, each queued with Enqueue in its own committed transaction
//     while the loop runs (with its default 15 s interval); the latency is
//     the row's sent_at minus its created_at (p50, p99); beside the bare
//     POST latency at the same rate.
//
//   notify_bench [DELIVERIES=10000] [RATE=100] [SECONDS=10]
//
// Needs a PostgreSQL server: a fresh migrated database is made on the
// server named by LW_TEST_PG_URL (scripts/test-services starts one).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "internal/notify/notify.h"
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

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct percentiles {
  double p50, p99;
};
percentiles pct(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.99)};
}

// The dispatcher's loop on a thread of its own until stopped.
struct running {
  explicit running(std::shared_ptr<notify::Dispatcher> d) {
    auto [c, cancel] = platform::WithCancel(bg);
    stop = cancel;
    thread = std::thread([d, c = c] { d->Run(c); });
  }
  ~running() {
    stop();
    thread.join();
  }
  platform::CancelFunc stop;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  const int deliveries = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 100;
  const int secs = argc > 3 ? std::atoi(argv[3]) : 10;
  auto database = lw::testing::NewMigratedDatabase();
  auto pool = database->shared_pool();

  platform::http::testclient::Running receiver(
      [](platform::http::Request&, platform::http::Response& w) { w.WriteHeader(204); });
  const std::string url = "http://" + receiver.Addr() + "/hook";
  const egress::Policy policy{.AllowLoopback = true, .DialTimeout = std::chrono::seconds(2)};

  const std::string tenant = scalar(*pool, "INSERT INTO tenants (name, slug) VALUES ('B', 'b') RETURNING id::text");
  const std::string alarmID =
      scalar(*pool, "INSERT INTO alarms (tenant_id, state) VALUES ('" + tenant + "', 'active') RETURNING id::text");
  const std::string body = notify::BuildPayload(notify::PayloadInput{.AlarmID = alarmID, .TenantID = tenant,
                                                                     .State = "active", .Trigger = "raised",
                                                                     .Priority = 50, .RaisedAt = platform::Now()});
  auto newChannel = [&](bool withRule) {
    const std::string ch = scalar(*pool, "INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" +
                                             tenant + "', '" + platform::NewUUIDString() + "', 'webhook', '{\"url\":\"" +
                                             url + "\"}') RETURNING id::text");
    if (withRule)
      scalar(*pool, "INSERT INTO notification_rules (tenant_id, channel_id) VALUES ('" + tenant + "', '" + ch +
                        "') RETURNING 1");
    return ch;
  };
  auto sentCount = [&] { return std::atoi(scalar(*pool, "SELECT count(*) FROM notification_deliveries WHERE status = 'sent'").c_str()); };

  // The bare sender: POSTs of the body with the dispatcher's kind of client.
  auto client = notify::NewHTTPClient(policy, std::chrono::seconds(5));
  platform::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.Add("Content-Type", "application/json");
  auto bare = [&](int n) {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    auto t0 = Clock::now();
    for (int t = 0; t < notify::Dispatcher::kMaxInFlight; ++t)
      ts.emplace_back([&] {
        while (next++ < n)
          if (auto r = client->client.Do(bg, req); !r || r->status != 204) die("bare POST failed");
      });
    for (auto& t : ts) t.join();
    return n / seconds(Clock::now() - t0);
  };

  // ---- 1. Deliveries per second ----
  for (int channels : {1, 16}) {
    if (!pool->Exec(bg, "DELETE FROM notification_deliveries")) die("clear");
    std::vector<std::string> chs;
    for (int i = 0; i < channels; ++i) chs.push_back(newChannel(false));
    if (!pool->Exec(bg,
                    "INSERT INTO notification_deliveries (tenant_id, alarm_id, channel_id, trigger, payload) "
                    "SELECT $1, $2, ($3::uuid[])[1 + i % $4], 'raised', $5::jsonb FROM generate_series(1, $6) AS i",
                    tenant, alarmID, chs, int64_t{channels}, body, deliveries))
      die("queue");
    auto d = notify::NewDispatcher(pool, nullptr, policy, notify::Config{}, notify::PushOptions{});
    auto t0 = Clock::now();
    {
      running r(d);
      while (sentCount() < deliveries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (Clock::now() - t0 > std::chrono::minutes(5)) die("deliveries were not all sent");
      }
    }
    const double ours = deliveries / seconds(Clock::now() - t0);
    const double plain = bare(deliveries);
    std::printf("webhook, %2d channel(s), %d deliveries: ours %8.0f /s | bare POST %8.0f /s | ratio %5.2fx\n",
                channels, deliveries, ours, plain, plain / ours);
  }

  // ---- 2. Alarm to delivery sent ----
  if (!pool->Exec(bg, "DELETE FROM notification_deliveries")) die("clear");
  if (!pool->Exec(bg, "DELETE FROM notification_channels")) die("clear");
  newChannel(true);
  const int total = rate * secs;
  const auto step = std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1));
  {
    auto d = notify::NewDispatcher(pool, nullptr, policy, notify::Config{}, notify::PushOptions{});
    running r(d);
    auto due = Clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(due);
      due += step;
      auto tx = pool->Begin(bg);
      if (!tx) die(tx.error().message());
      if (platform::Error e = notify::Enqueue(bg, *tx, notify::AlarmEvent{tenant, alarmID, "", "raised", body})) die(e.message());
      if (platform::Error e = tx->Commit(bg)) die(e.message());
    }
    auto t0 = Clock::now();
    while (sentCount() < total) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (Clock::now() - t0 > std::chrono::minutes(2)) break;
    }
  }
  auto rows = pool->Query(bg,
                          "SELECT extract(epoch FROM coalesce(sent_at, now()) - created_at)::float8 * 1000 "
                          "FROM notification_deliveries");
  if (!rows) die(rows.error().message());
  std::vector<double> lat;
  for (const db::Row& row : *rows) lat.push_back(*row.Get<double>(0));
  const int sent = sentCount();
  // The bare baseline: one POST at the same rate, timed from start to answer.
  std::vector<double> bareLat;
  auto due = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(due);
    due += step;
    auto t0 = Clock::now();
    if (auto r = client->client.Do(bg, req); !r) die("bare POST failed");
    bareLat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const percentiles ours = pct(lat), plain = pct(bareLat);
  std::printf("alarm -> sent at %d/s, %d alarms (%d sent): ours p50 %7.1f ms p99 %7.1f ms | bare POST p50 %5.1f ms "
              "p99 %5.1f ms | ratio p99 %5.1fx\n",
              rate, total, sent, ours.p50, ours.p99, plain.p50, plain.p99, ours.p99 / std::max(plain.p99, 0.001));
  return 0;
}
