// The outbox: queueing deliveries inside the alarm change's transaction,
// and the dispatcher that sends them with retries.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/notify/notify.h"
#include "internal/platform/log.h"
#include "internal/secret/secret.h"

namespace lw::notify {

namespace log = platform::log;

namespace {

// Outcome updates run under a scope of their own, so a shutdown in the
// middle of a pass still records what happened.
constexpr auto kOutcomeTimeout = std::chrono::seconds(5);

// The channel that Enqueue's commit signals and the dispatcher listens on.
constexpr std::string_view kWakeChannel = "lw_notification_deliveries";

bool scopeEnded(const Error& err) {
  return platform::Is(err, platform::ErrCanceled) || platform::Is(err, platform::ErrDeadlineExceeded);
}

}  // namespace

Error Enqueue(const Context& ctx, db::Tx& tx, const AlarmEvent& ev) {
  std::optional<std::string> rule;
  if (!ev.RuleID.empty()) rule = ev.RuleID;
  LW_TRY(db::Rows targets,
         tx.Query(ctx,
                  "SELECT DISTINCT r.channel_id::text, r.throttle_sec FROM notification_rules r "
                  "JOIN notification_channels c ON c.id = r.channel_id "
                  "WHERE r.tenant_id = $1 AND r.enabled AND c.enabled "
                  "AND (r.alarm_rule_id = $2::uuid OR r.alarm_rule_id IS NULL)",
                  ev.TenantID, rule));
  struct target {
    std::string channelID;
    int64_t throttleSec = 0;
  };
  std::vector<target> list;
  list.reserve(targets.size());
  for (const db::Row& row : targets) {
    target t;
    LW_CHECK(row.Scan(t.channelID, t.throttleSec));
    list.push_back(std::move(t));
  }
  const std::string payload = ev.Payload.empty() ? std::string("{}") : ev.Payload;
  bool queued = false;
  for (const target& t : list) {
    if (t.throttleSec > 0) {
      LW_TRY(auto recent, tx.QueryRow(ctx,
                                      "SELECT 1 FROM notification_deliveries WHERE channel_id = $1 "
                                      "AND tenant_id = $2 AND status = 'sent' "
                                      "AND sent_at > now() - make_interval(secs => $3) LIMIT 1",
                                      t.channelID, ev.TenantID, t.throttleSec));
      if (recent) continue;
    }
    LW_CHECK(tx.Exec(ctx,
                     "INSERT INTO notification_deliveries (tenant_id, alarm_id, channel_id, trigger, payload) "
                     "VALUES ($1, $2, $3, $4, $5::jsonb)",
                     ev.TenantID, ev.AlarmID, t.channelID, ev.Trigger, payload));
    queued = true;
  }
  // Wakes the dispatcher when the transaction commits (and never when it
  // rolls back); several in one transaction arrive as one.
  if (queued) LW_CHECK(tx.Exec(ctx, "SELECT pg_notify($1, '')", std::string(kWakeChannel)));
  return {};
}

Config Config::withDefaults() const {
  Config c = *this;
  if (c.Interval <= std::chrono::nanoseconds::zero()) c.Interval = std::chrono::seconds(15);
  if (c.BatchSize <= 0) c.BatchSize = 100;
  if (c.BackoffBase <= std::chrono::nanoseconds::zero()) c.BackoffBase = std::chrono::seconds(30);
  if (c.BackoffMax <= std::chrono::nanoseconds::zero()) c.BackoffMax = std::chrono::hours(1);
  if (c.RequestTimeout <= std::chrono::nanoseconds::zero()) c.RequestTimeout = std::chrono::seconds(5);
  return c;
}

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<db::Pool> pool, std::shared_ptr<const secret::Box> box,
                                          egress::Policy policy, Config cfg, PushOptions push, EmailOptions email) {
  std::shared_ptr<Dispatcher> d(new Dispatcher());
  d->pool_ = std::move(pool);
  d->box_ = std::move(box);
  d->cfg_ = cfg.withDefaults();
  policy.RequestTimeout = d->cfg_.RequestTimeout;
  d->policy_ = policy;
  d->client_ = NewHTTPClient(policy, d->cfg_.RequestTimeout, email.ca_file);

  auto client = d->client_;
  d->sendWebhook = [client](const Context& ctx, const Channel& ch, std::string_view payload) {
    return SendWebhook(ctx, *client, ch, payload);
  };
  d->sendEmail = [policy, email](const Context& ctx, const Channel& ch, std::string_view payload) {
    return SendEmail(ctx, policy, ch, BuildEmailFromPayload(payload), email);
  };
  if (push.VAPIDPrivateKey.empty()) {
    d->sendPush = [](const Context&, std::string_view, const claimed&, std::string_view) {
      return ErrPushNotConfigured;
    };
  } else {
    auto sender = NewPushSender(d->pool_, client, std::move(push));
    d->sendPush = [sender](const Context& ctx, std::string_view tenantID, const claimed& c,
                           std::string_view payload) {
      return sender->Send(ctx, tenantID, PushAudience{.AlarmID = c.alarmID}, payload);
    };
  }
  return d;
}

// The shared state of a running loop: the coordinator (Run's own thread),
// the senders and the listener meet here.
struct Dispatcher::runState {
  std::mutex mu;
  std::condition_variable cv;  // the coordinator waits here
  std::condition_variable jobs_cv;  // the senders wait here
  bool stop = false;
  bool wake = true;  // claim at once
  std::deque<std::pair<claimed, std::shared_ptr<const Result<Channel>>>> jobs;
  std::set<std::string> inflight;  // ids of the rows held until their outcomes are written
  inFlight busy;                   // sends in flight per tenant and per channel
  std::vector<outcome> done;
};

void Dispatcher::Run(const Context& ctx) {
  runState st;
  platform::Registration onStop = ctx.OnDone([&st] {
    std::lock_guard lk(st.mu);
    st.stop = true;
    st.cv.notify_all();
    st.jobs_cv.notify_all();
  });
  std::thread listener([&] { listen(ctx, st); });
  std::vector<std::thread> senders;
  senders.reserve(kMaxInFlight);
  for (int i = 0; i < kMaxInFlight; ++i) {
    senders.emplace_back([&] {
      std::unique_lock lk(st.mu);
      for (;;) {
        st.jobs_cv.wait(lk, [&] { return st.stop || !st.jobs.empty(); });
        if (st.jobs.empty()) return;
        auto [row, ch] = std::move(st.jobs.front());
        st.jobs.pop_front();
        outcome o{.row = std::move(row)};
        if (st.stop) {
          o.cut = true;  // never tried
        } else {
          lk.unlock();
          o.err = deliver(ctx, o.row, *ch);
          lk.lock();
          // A send that failed because the shutdown cut it short is no
          // failure of the target.
          o.cut = o.err && ctx.Done();
        }
        // The slot is free at once; the row stays held until its outcome
        // is written, so no claim takes it again meanwhile.
        if (--st.busy.channels[o.row.channelID] <= 0) st.busy.channels.erase(o.row.channelID);
        if (--st.busy.tenants[o.row.tenantID] <= 0) st.busy.tenants.erase(o.row.tenantID);
        st.done.push_back(std::move(o));
        st.cv.notify_all();
      }
    });
  }

  auto nextTick = std::chrono::steady_clock::now() + cfg_.Interval;
  bool more = true;
  for (;;) {
    std::vector<outcome> done;
    std::vector<std::string> held;
    inFlight busy;
    int free = 0;
    bool woken = false;
    {
      std::unique_lock lk(st.mu);
      st.cv.wait_until(lk, nextTick, [&] { return st.stop || st.wake || !st.done.empty(); });
      if (st.stop) break;
      if (std::chrono::steady_clock::now() >= nextTick) {
        st.wake = true;
        nextTick = std::chrono::steady_clock::now() + cfg_.Interval;
      }
      woken = std::exchange(st.wake, false);
      done.swap(st.done);
      free = kMaxInFlight - (static_cast<int>(st.inflight.size()) - static_cast<int>(done.size()));
      held.assign(st.inflight.begin(), st.inflight.end());
      busy = st.busy;
    }
    // The freed slots are filled first, then the finished rows' outcomes
    // are written while the new sends run.
    auto finish = [&] {
      if (done.empty()) return;
      record(done);
      std::lock_guard lk(st.mu);
      for (const outcome& o : done) st.inflight.erase(o.row.id);
    };
    // A freed slot may let through a row of a tenant or channel that was at
    // its share.
    if (woken || !done.empty()) more = true;
    if (!more || free <= 0) {
      finish();
      continue;
    }
    const int want = std::min(free, cfg_.BatchSize);
    auto rows = claim(ctx, want, held, busy);
    if (!rows) {
      if (!scopeEnded(rows.error())) log::Warn("notify: dispatch pass failed", "err", rows.error());
      more = false;
      finish();
      continue;
    }
    // A round that claimed rows may have stopped at a tenant's or channel's
    // share with other tenants' rows behind them: the next round passes
    // over the full shares and reaches those.
    more = !rows->empty();
    if (rows->empty()) {
      finish();
      continue;
    }
    log::Debug("notify: dispatch pass", "claimed", rows->size());
    std::map<std::string, std::shared_ptr<const Result<Channel>>> channels;
    for (auto& [id, ch] : loadChannels(ctx, *rows))
      channels.emplace(id, std::make_shared<const Result<Channel>>(std::move(ch)));
    {
      std::lock_guard lk(st.mu);
      for (claimed& c : *rows) {
        st.inflight.insert(c.id);
        ++st.busy.channels[c.channelID];
        ++st.busy.tenants[c.tenantID];
        auto ch = channels.at(c.channelID);
        st.jobs.emplace_back(std::move(c), std::move(ch));
      }
      st.jobs_cv.notify_all();
    }
    finish();
  }
  // The shutdown: the senders give back what they did not try and finish
  // the sends in flight, which the ended scope cuts short.
  for (std::thread& t : senders) t.join();
  listener.join();
  onStop.Release();
  std::vector<outcome> rest;
  rest.swap(st.done);
  record(rest);
}

void Dispatcher::listen(const Context& ctx, runState& st) {
  while (!ctx.Done()) {
    Error err;
    if (auto conn = pool_->OpenDedicated(ctx); !conn) {
      err = conn.error();
    } else if (auto r = conn->Exec(ctx, "LISTEN " + std::string(kWakeChannel)); !r) {
      err = r.error();
    } else {
      // Rows queued before the listener was up are claimed now.
      {
        std::lock_guard lk(st.mu);
        st.wake = true;
        st.cv.notify_all();
      }
      for (;;) {
        auto n = conn->WaitNotification(ctx);
        if (!n) {
          err = n.error();
          break;
        }
        std::lock_guard lk(st.mu);
        st.wake = true;
        st.cv.notify_all();
      }
    }
    if (ctx.Done()) return;
    // Passes still run each Interval; the listener tries again shortly.
    log::Warn("notify: wake-up listener failed", "err", err);
    std::unique_lock lk(st.mu);
    st.cv.wait_for(lk, std::min<std::chrono::nanoseconds>(cfg_.Interval, std::chrono::seconds(5)),
                   [&] { return st.stop; });
  }
}

std::chrono::nanoseconds Dispatcher::backoff(int attempts) const {
  auto d = cfg_.BackoffBase;
  for (int i = 1; i < attempts; ++i) {
    if (d >= cfg_.BackoffMax) return cfg_.BackoffMax;
    d *= 2;
  }
  return std::min(d, cfg_.BackoffMax);
}

Result<std::vector<claimed>> Dispatcher::claim(const Context& ctx, int limit, const std::vector<std::string>& held,
                                               const inFlight& busy) {
  std::vector<std::string> channelIDs, tenantIDs;
  std::vector<int64_t> channelCounts, tenantCounts;
  for (const auto& [id, n] : busy.channels) {
    channelIDs.push_back(id);
    channelCounts.push_back(n);
  }
  for (const auto& [id, n] : busy.tenants) {
    tenantIDs.push_back(id);
    tenantCounts.push_back(n);
  }
  // Due rows in the order they fell due, passing over tenants and channels
  // whose share is full, locked and skipped when another claim holds them.
  // Of those, each channel gets what is left of its share, and each tenant
  // what is left of its share; the picks fill the emptiest tenant first,
  // and within a tenant its emptiest channel first.
  LW_TRY(db::Rows rows,
         pool_->Query(ctx,
                      "WITH cbusy AS (SELECT * FROM unnest($3::uuid[], $4::int8[]) AS b(channel_id, n)), "
                      "tbusy AS (SELECT * FROM unnest($7::uuid[], $8::int8[]) AS t(tenant_id, n)), "
                      "due AS (SELECT id, tenant_id, channel_id, next_attempt_at FROM notification_deliveries "
                      "WHERE status = 'pending' AND next_attempt_at <= now() AND id <> ALL($2::uuid[]) "
                      "AND channel_id NOT IN (SELECT channel_id FROM cbusy WHERE n >= $5) "
                      "AND tenant_id NOT IN (SELECT tenant_id FROM tbusy WHERE n >= $9) "
                      "ORDER BY next_attempt_at LIMIT $6 FOR UPDATE SKIP LOCKED), "
                      "cfill AS (SELECT d.id, d.tenant_id, d.next_attempt_at, row_number() OVER "
                      "(PARTITION BY d.channel_id ORDER BY d.next_attempt_at, d.id) + coalesce(b.n, 0) AS cn "
                      "FROM due d LEFT JOIN cbusy b ON b.channel_id = d.channel_id), "
                      "tfill AS (SELECT c.id, c.cn, c.next_attempt_at, row_number() OVER "
                      "(PARTITION BY c.tenant_id ORDER BY c.cn, c.next_attempt_at, c.id) + coalesce(t.n, 0) AS tn "
                      "FROM cfill c LEFT JOIN tbusy t ON t.tenant_id = c.tenant_id WHERE c.cn <= $5), "
                      "picked AS (SELECT id FROM tfill WHERE tn <= $9 ORDER BY tn, cn, next_attempt_at LIMIT $1) "
                      "UPDATE notification_deliveries d SET attempts = d.attempts + 1 FROM picked "
                      "WHERE d.id = picked.id "
                      "RETURNING d.id::text, d.tenant_id::text, d.alarm_id::text, d.channel_id::text, "
                      "d.trigger, d.attempts, d.max_attempts, d.payload::text",
                      limit, held, channelIDs, channelCounts, int64_t{kPerChannel}, int64_t{cfg_.BatchSize},
                      tenantIDs, tenantCounts, int64_t{kPerTenant}));
  std::vector<claimed> batch(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    claimed& c = batch[i];
    LW_CHECK(rows[i].Scan(c.id, c.tenantID, c.alarmID, c.channelID, c.trigger, c.attempts, c.maxAttempts,
                          c.payload));
  }
  return batch;
}

Result<int> Dispatcher::dispatchOnce(const Context& ctx) {
  LW_TRY(std::vector<claimed> batch, claim(ctx, cfg_.BatchSize, {}, {}));
  // Each channel is read (and its secret opened) once per round.
  std::map<std::string, Result<Channel>> channels = loadChannels(ctx, batch);
  std::vector<outcome> done(batch.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> senders;
  const size_t n = std::min<size_t>(batch.size(), kMaxInFlight);
  for (size_t t = 0; t < n; ++t) {
    senders.emplace_back([&] {
      for (size_t i = next++; i < batch.size(); i = next++) {
        outcome& o = done[i];
        o.row = batch[i];
        if (ctx.Done()) {
          o.cut = true;
          continue;
        }
        o.err = deliver(ctx, o.row, channels.at(o.row.channelID));
        o.cut = o.err && ctx.Done();
      }
    });
  }
  for (std::thread& t : senders) t.join();
  record(done);
  return static_cast<int>(batch.size());
}

void Dispatcher::record(std::vector<outcome>& done) {
  if (done.empty()) return;
  // One statement for the whole batch: "s" sent, "r" retried after its
  // back-off, "d" dead, "b" given back (kept from its send by the shutdown:
  // pending and due, the claimed attempt undone).
  std::vector<std::string> ids, kinds, errs;
  std::vector<double> secs;
  size_t sent = 0, retried = 0, dead = 0, back = 0;
  for (const outcome& o : done) {
    const claimed& c = o.row;
    ids.push_back(c.id);
    double wait = 0;
    std::string err;
    if (o.cut) {
      kinds.push_back("b");
      ++back;
    } else if (!o.err) {
      kinds.push_back("s");
      ++sent;
    } else if (c.attempts >= c.maxAttempts) {
      kinds.push_back("d");
      err = o.err.message();
      ++dead;
      log::Warn("notify: delivery dead", "id", c.id, "channel", c.channelID, "err", o.err);
    } else {
      kinds.push_back("r");
      err = o.err.message();
      wait = std::chrono::duration<double>(backoff(c.attempts)).count();
      ++retried;
    }
    errs.push_back(std::move(err));
    secs.push_back(wait);
  }
  // Outcome updates run under a scope of their own, so a shutdown in the
  // middle of a round still records what happened.
  auto [octx, cancel] = platform::WithTimeout(Context::Background(), kOutcomeTimeout);
  auto r = pool_->Exec(
      octx,
      "UPDATE notification_deliveries d SET "
      "status = CASE u.kind WHEN 's' THEN 'sent' WHEN 'd' THEN 'dead' ELSE d.status END, "
      "sent_at = CASE u.kind WHEN 's' THEN now() ELSE d.sent_at END, "
      "last_error = CASE u.kind WHEN 's' THEN NULL WHEN 'b' THEN d.last_error ELSE u.err END, "
      "next_attempt_at = CASE u.kind WHEN 'r' THEN now() + make_interval(secs => u.secs) ELSE d.next_attempt_at END, "
      "attempts = CASE u.kind WHEN 'b' THEN greatest(d.attempts - 1, 0) ELSE d.attempts END "
      "FROM unnest($1::uuid[], $2::text[], $3::float8[], $4::text[]) AS u(id, kind, secs, err) "
      "WHERE d.id = u.id AND (u.kind <> 'b' OR d.status = 'pending')",
      ids, kinds, secs, errs);
  cancel();
  if (!r) {
    // The rows stay as the claim left them: pending and due, sent again.
    if (sent) log::Warn("notify: mark sent failed", "rows", sent, "err", r.error());
    if (retried) log::Warn("notify: schedule retry failed", "rows", retried, "err", r.error());
    if (dead) log::Warn("notify: mark dead failed", "rows", dead, "err", r.error());
    if (back) log::Warn("notify: give back claimed rows failed", "rows", back, "err", r.error());
  }
}

Error Dispatcher::deliver(const Context& ctx, const claimed& c, const Result<Channel>& loaded) {
  if (!loaded) return loaded.error();
  const Channel& ch = *loaded;
  if (!ch.Enabled) return Error::New("notify: channel disabled");
  if (ch.Kind == "email") return sendEmail(ctx, ch, c.payload);
  if (ch.Kind == "webhook") return sendWebhook(ctx, ch, c.payload);
  if (ch.Kind == "push") return sendPush(ctx, c.tenantID, c, c.payload);
  return Error::New("notify: unsupported channel kind " + ch.Kind);
}

namespace {
constexpr std::string_view kChannelColumns =
    "SELECT id::text, tenant_id::text, name, kind, config::text, enabled, secret_enc, nonce, key_version "
    "FROM notification_channels ";
}  // namespace

std::map<std::string, Result<Channel>> Dispatcher::loadChannels(const Context& ctx,
                                                                const std::vector<claimed>& rows) {
  std::map<std::string, Result<Channel>> out;
  std::vector<std::string> ids;
  for (const claimed& c : rows)
    if (std::find(ids.begin(), ids.end(), c.channelID) == ids.end()) ids.push_back(c.channelID);
  if (ids.empty()) return out;
  // Every channel of the round in one statement.
  auto read = pool_->Query(ctx, std::string(kChannelColumns) + "WHERE id = ANY($1::uuid[])", ids);
  if (read) {
    for (const db::Row& row : *read) {
      auto ch = openChannel(row);
      std::string id;
      if (ch) id = ch->ID;
      else if (auto v = row.Get<std::string>(0)) id = *v;
      out.emplace(std::move(id), std::move(ch));
    }
  }
  // A channel the statement did not give (gone, or the read failed) is read
  // on its own, so that its failure is its own.
  for (const std::string& id : ids)
    if (!out.contains(id)) out.emplace(id, loadChannel(ctx, id));
  return out;
}

Result<Channel> Dispatcher::loadChannel(const Context& ctx, std::string_view channelID) {
  LW_TRY(db::Row row, pool_->QueryOne(ctx, std::string(kChannelColumns) + "WHERE id = $1", channelID));
  return openChannel(row);
}

Result<Channel> Dispatcher::openChannel(const db::Row& row) const {
  Channel ch;
  std::string config;
  std::optional<db::Bytes> secret, nonce;
  std::optional<int64_t> version;
  LW_CHECK(row.Scan(ch.ID, ch.TenantID, ch.Name, ch.Kind, config, ch.Enabled, secret, nonce, version));
  if (Error e = DecodeChannelConfig(config, ch)) return Fail(platform::Errorf("notify: channel %s config: %w", ch.ID, e));
  if (secret && !secret->data.empty() && version && box_) {
    LW_TRY(ch.Secret, box_->Decrypt(secret->data, nonce ? nonce->data : std::string(), static_cast<int>(*version)));
  }
  return ch;
}

}  // namespace lw::notify
