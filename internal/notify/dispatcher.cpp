// The outbox: queueing deliveries inside the alarm change's transaction,
// and the dispatcher that sends them with retries.
#include <algorithm>

#include "internal/notify/notify.h"
#include "internal/platform/log.h"
#include "internal/secret/secret.h"

namespace lw::notify {

namespace log = platform::log;

namespace {

// Outcome updates run under a scope of their own, so a shutdown in the
// middle of a pass still records what happened.
constexpr auto kOutcomeTimeout = std::chrono::seconds(5);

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
  }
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

void Dispatcher::Run(const Context& ctx) {
  platform::RunEvery(ctx, cfg_.Interval, [&] { dispatchPass(ctx); });
}

void Dispatcher::dispatchPass(const Context& ctx) {
  auto n = dispatchOnce(ctx);
  if (!n) {
    if (!scopeEnded(n.error())) log::Warn("notify: dispatch pass failed", "err", n.error());
    return;
  }
  if (*n > 0) log::Info("notify: dispatch pass", "claimed", *n);
}

std::chrono::nanoseconds Dispatcher::backoff(int attempts) const {
  auto d = cfg_.BackoffBase;
  for (int i = 1; i < attempts; ++i) {
    if (d >= cfg_.BackoffMax) return cfg_.BackoffMax;
    d *= 2;
  }
  return std::min(d, cfg_.BackoffMax);
}

Result<int> Dispatcher::dispatchOnce(const Context& ctx) {
  LW_TRY(db::Rows rows, pool_->Query(ctx,
                                     "UPDATE notification_deliveries SET attempts = attempts + 1 "
                                     "WHERE id IN (SELECT id FROM notification_deliveries "
                                     "WHERE status = 'pending' AND next_attempt_at <= now() "
                                     "ORDER BY next_attempt_at LIMIT $1 FOR UPDATE SKIP LOCKED) "
                                     "RETURNING id::text, tenant_id::text, alarm_id::text, channel_id::text, "
                                     "trigger, attempts, max_attempts, payload::text",
                                     cfg_.BatchSize));
  std::vector<claimed> batch(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    claimed& c = batch[i];
    LW_CHECK(rows[i].Scan(c.id, c.tenantID, c.alarmID, c.channelID, c.trigger, c.attempts, c.maxAttempts,
                          c.payload));
  }
  // Each channel is read (and its secret opened) once per pass.
  std::map<std::string, Result<Channel>> channels;
  for (size_t i = 0; i < batch.size(); ++i) {
    const claimed& c = batch[i];
    if (ctx.Done()) {
      // Shutdown: this row and the rest were not tried; they stay pending
      // and due, their claimed attempt given back.
      giveBack(batch, i);
      break;
    }
    auto ch = channels.find(c.channelID);
    if (ch == channels.end()) ch = channels.emplace(c.channelID, loadChannel(ctx, c.channelID)).first;
    Error err = deliver(ctx, c, ch->second);
    if (err && ctx.Done()) {
      // The send was cut short by the shutdown, not failed by the target.
      giveBack(batch, i);
      break;
    }
    if (err) {
      recordFailure(c, err);
      continue;
    }
    auto [octx, cancel] = platform::WithTimeout(Context::Background(), kOutcomeTimeout);
    auto r = pool_->Exec(octx,
                         "UPDATE notification_deliveries SET status = 'sent', sent_at = now(), last_error = NULL "
                         "WHERE id = $1",
                         c.id);
    cancel();
    if (!r) log::Warn("notify: mark sent failed", "id", c.id, "err", r.error());
  }
  return static_cast<int>(batch.size());
}

void Dispatcher::giveBack(const std::vector<claimed>& rows, size_t from) {
  std::vector<std::string> ids;
  for (size_t i = from; i < rows.size(); ++i) ids.push_back(rows[i].id);
  if (ids.empty()) return;
  auto [octx, cancel] = platform::WithTimeout(Context::Background(), kOutcomeTimeout);
  auto r = pool_->Exec(octx,
                       "UPDATE notification_deliveries SET attempts = greatest(attempts - 1, 0) "
                       "WHERE id = ANY($1::uuid[]) AND status = 'pending'",
                       ids);
  cancel();
  if (!r) log::Warn("notify: give back claimed rows failed", "err", r.error());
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

void Dispatcher::recordFailure(const claimed& c, const Error& err) {
  auto [octx, cancel] = platform::WithTimeout(Context::Background(), kOutcomeTimeout);
  const std::string text = err.message();
  if (c.attempts >= c.maxAttempts) {
    auto r = pool_->Exec(octx, "UPDATE notification_deliveries SET status = 'dead', last_error = $2 WHERE id = $1",
                         c.id, text);
    if (!r) log::Warn("notify: mark dead failed", "id", c.id, "err", r.error());
    log::Warn("notify: delivery dead", "id", c.id, "channel", c.channelID, "err", err);
  } else {
    const double secs = std::chrono::duration<double>(backoff(c.attempts)).count();
    auto r = pool_->Exec(octx,
                         "UPDATE notification_deliveries SET next_attempt_at = now() + make_interval(secs => $2), "
                         "last_error = $3 WHERE id = $1",
                         c.id, secs, text);
    if (!r) log::Warn("notify: schedule retry failed", "id", c.id, "err", r.error());
  }
  cancel();
}

Result<Channel> Dispatcher::loadChannel(const Context& ctx, std::string_view channelID) {
  LW_TRY(db::Row row, pool_->QueryOne(ctx,
                                      "SELECT id::text, tenant_id::text, name, kind, config::text, enabled, "
                                      "secret_enc, nonce, key_version FROM notification_channels WHERE id = $1",
                                      channelID));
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
