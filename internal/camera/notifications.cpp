// Notification channels (with their sealed secret), notification rules,
// the channel test send and the read-only delivery list.
#include <cctype>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/notify/notify.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"
#include "internal/platform/uuid.h"
#include "internal/secret/secret.h"

namespace lw::camera {

namespace {

// Stores notification channels and rules per tenant, sends a test message through one channel and
// pages through past deliveries. Creates and updates validate their input, write inside runAudited
// and then read the row back through the matching Get method. A channel's secret is sealed before
// it is written, and the ordinary reads report only whether one exists; TestChannel decrypts it
// for the send. An update without a new secret keeps the stored one only while the channel still
// talks to the same endpoint.
constexpr std::string_view kChannelColumns =
    "SELECT id::text, name, kind, config::text, enabled, secret_enc IS NOT NULL AS has_secret "
    "FROM notification_channels WHERE tenant_id = $1";

// The targets follow the column order of kChannelColumns, so a column added or moved there must be
// added or moved here too.
Error scanChannel(const db::Row& row, NotificationChannel& c) {
  return row.Scan(c.ID, c.Name, c.Kind, c.Config, c.Enabled, c.HasSecret);
}

// Ends inside the WHERE clause so that a caller can append either another AND condition or an
// ORDER BY. The tenant takes $1, so appended parameters start at $2.
constexpr std::string_view kRuleRowColumns =
    "SELECT id::text, channel_id::text, alarm_rule_id::text, throttle_sec, enabled FROM notification_rules "
    "WHERE tenant_id = $1";

// Scans by position and must keep the column order of kRuleRowColumns.
Error scanRuleRow(const db::Row& row, NotificationRule& r) {
  return row.Scan(r.ID, r.ChannelID, r.AlarmRuleID, r.ThrottleSec, r.Enabled);
}

bool nonEmptyString(const notify::Channel& ch, std::string_view key) { return !notify::cfgString(ch, key).empty(); }

// The sealed columns of a secret; all NULL for none.
struct sealedColumns {
  // The three values belong together: seal sets all of them or none, and decryption needs the
  // nonce and key version that were stored with the ciphertext.
  std::optional<db::Bytes> ciphertext;
  std::optional<db::Bytes> nonce;
  std::optional<int64_t> version;
};

// An address a webhook may be sent to: an absolute http or https URL with a
// host, no login, and no control character anywhere (nothing another
// parser or a header could read differently).
bool validWebhookURL(std::string_view text) {
  // Bytes are read as unsigned, since a signed char of 0x80 or above would be negative and wrongly
  // fall under 0x20. Such bytes pass this loop.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  auto u = platform::ParseURL(text);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  return u->opaque.empty() && !u->has_user && !u->Hostname().empty();
}

// Where an e-mail channel's password goes: the server and how it is
// reached. The kept password belongs to this endpoint only.
struct mailEndpoint {
  std::string host, port;
  bool tls = false;
  // Host names differing only in letter case are the same server, so "Mail" and "mail" match. The
  // port is compared as text, and switching use_tls alone already makes a different endpoint,
  // because the password would then travel over another kind of connection.
  bool operator==(const mailEndpoint& o) const {
    return platform::EqualFold(host, o.host) && port == o.port && tls == o.tls;
  }
};

mailEndpoint mailEndpointOf(const notify::Channel& ch) {
  return mailEndpoint{notify::cfgString(ch, "host"), notify::cfgString(ch, "port"), notify::cfgBool(ch, "use_tls")};
}

// Where a webhook's signing key goes: the URL's scheme, host (letter case
// aside) and port (the scheme's default when none is written). Empty for a
// URL that does not parse.
std::string webhookEndpointOf(const notify::Channel& ch) {
  // Parses the URL again instead of relying on validWebhookURL, because the stored configuration
  // passes through here as well as the new one.
  auto u = platform::ParseURL(notify::cfgString(ch, "url"));
  if (!u) return {};
  std::string port = u->Port();
  // Filling in the default port makes an https URL without a port equal to the same URL with port
  // 443, so spelling the default out does not count as a move. A scheme other than http or https
  // keeps an empty port.
  if (port.empty()) port = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
  std::string host = u->Hostname();
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values other than EOF.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Path and query are left out, so a webhook may change them on the same server and keep its
  // signing key.
  return u->scheme + "://" + platform::JoinHostPort(host, port);
}

// Whether a channel's kept secret may stay with its new configuration: the
// secret is sent to the endpoint (a mail server's password, a webhook's
// signing key), so it stays only while the channel keeps its kind and talks
// to the same endpoint. A push channel sends no secret anywhere.
bool secretStaysWith(const notify::Channel& before, const notify::Channel& after) {
  // Any change of kind drops the claim to the secret, even a change to "push", so
  // UpdateNotificationChannel then asks for a new one.
  if (before.Kind != after.Kind) return false;
  if (after.Kind == "email") return mailEndpointOf(before) == mailEndpointOf(after);
  if (after.Kind == "webhook") {
    const std::string endpoint = webhookEndpointOf(after);
    // An empty endpoint means that the new URL did not parse. Without this test two unparsable
    // URLs would compare equal and the key would stay.
    return !endpoint.empty() && endpoint == webhookEndpointOf(before);
  }
  return true;
}

}  // namespace

// Runs before the audited write in both create and update, so refused input never opens one. Every
// refusal is the same ErrInvalidChannel and does not say which field was at fault.
Error validateChannel(const NotificationChannelInput& in) {
  if (in.Name.empty()) return ErrInvalidChannel;
  if (in.Config.empty()) return ErrInvalidChannel;
  notify::Channel ch;
  // Decoding comes before the kind checks, so a push channel's configuration must decode too,
  // although none of its fields is examined. The decoder's own error is replaced.
  if (notify::DecodeChannelConfig(in.Config, ch)) return ErrInvalidChannel;
  if (in.Kind == "push") return {};
  if (in.Kind == "webhook") return validWebhookURL(notify::cfgString(ch, "url")) ? Error() : ErrInvalidChannel;
  if (in.Kind != "email") return ErrInvalidChannel;
  // All four mail fields are required; use_tls is not checked here. The search set below is built
  // with an explicit length of 3 because a plain literal would end at its NUL and that character
  // would go unchecked.
  for (std::string_view key : {"host", "port", "from", "to"}) {
    if (!nonEmptyString(ch, key)) return ErrInvalidChannel;
    // A line break or NUL would let the field add SMTP commands or headers.
    if (notify::cfgString(ch, key).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return ErrInvalidChannel;
  }
  return {};
}

Result<std::vector<NotificationChannel>> Store::ListNotificationChannels(const Context& ctx,
                                                                         std::string_view tenantID, const Actor&) {
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx, std::string(kChannelColumns) + " ORDER BY name", tenantID));
  // Sized up front and filled by index, so the rows keep their name order. One row that fails to
  // scan fails the whole list.
  std::vector<NotificationChannel> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanChannel(rows[i], out[i]));
  return out;
}

Result<NotificationChannel> Store::GetNotificationChannel(const Context& ctx, std::string_view tenantID,
                                                          std::string_view id, const Actor&) {
  // The tenant condition is part of the query, so another tenant's channel id gives the same
  // ErrChannelNotFound as an id that does not exist.
  LW_TRY(auto row, opt_.pool->QueryRow(ctx, std::string(kChannelColumns) + " AND id = $2", tenantID, id));
  if (!row) return Fail(ErrChannelNotFound);
  NotificationChannel c;
  LW_CHECK(scanChannel(*row, c));
  return c;
}

namespace {

// Turns a plain secret into the three column values. Empty text needs no box and yields three
// NULLs; other text without a box is an error, so the secret is not stored in plain form.
Result<sealedColumns> seal(const secret::Box* box, std::string_view secretText) {
  sealedColumns s;
  if (secretText.empty()) return s;
  if (!box) return Fail(Error::New("camera: no secret box configured"));
  LW_TRY(secret::Sealed sealed, box->Encrypt(secretText));
  s.ciphertext = db::Bytes{std::move(sealed.ciphertext)};
  s.nonce = db::Bytes{std::move(sealed.nonce)};
  s.version = sealed.version;
  return s;
}

}  // namespace

Result<NotificationChannel> Store::CreateNotificationChannel(const Context& ctx, std::string_view tenantID,
                                                             const NotificationChannelInput& in, const Actor& actor) {
  LW_CHECK(validateChannel(in));
  LW_TRY(std::string id,
         runAudited<std::string>(
             ctx, tenantID, actor, {"notification_channel.create", "notification_channel", ""},
             [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
               // Sealing precedes the INSERT, so a missing box or a failed encryption ends the
               // call with no channel row written.
               LW_TRY(sealedColumns s, seal(opt_.box.get(), in.Secret));
               auto row = tx.QueryOne(ctx,
                                      "INSERT INTO notification_channels (tenant_id, name, kind, config, enabled, "
                                      "secret_enc, nonce, key_version) VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7, $8) "
                                      "RETURNING id::text",
                                      tenantID, in.Name, in.Kind, in.Config, in.Enabled, s.ciphertext, s.nonce,
                                      s.version);
               // A unique violation is reported as a duplicate name that the caller can correct;
               // other database errors pass through unchanged.
               if (!row) return Fail(isUniqueViolation(row.error()) ? ErrDuplicateChannelName : row.error());
               // The id is known only once the INSERT has returned it. The audit record starts
               // with an empty target and is completed here, while the audited function is still
               // running.
               LW_TRY(rec.target_id, row->Get<std::string>(0));
               return rec.target_id;
             }));
  // Reads the row back instead of echoing the input: the configuration has been through jsonb,
  // which may change spacing and key order, and HasSecret comes from the stored column.
  return GetNotificationChannel(ctx, tenantID, id, actor);
}

Result<NotificationChannel> Store::UpdateNotificationChannel(const Context& ctx, std::string_view tenantID,
                                                             std::string_view id, const NotificationChannelInput& in,
                                                             const Actor& actor) {
  LW_CHECK(validateChannel(in));
  LW_CHECK(runAudited(
      ctx, tenantID, actor, {"notification_channel.update", "notification_channel", std::string(id)},
      std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
        // FOR UPDATE locks the row until the transaction ends, so the kind, configuration and
        // secret judged below are still the stored ones when the UPDATE runs. Without the lock, a
        // concurrent update could change the endpoint or the secret between the check and the
        // write.
        LW_TRY(auto cur, tx.QueryRow(ctx,
                                     "SELECT kind, config::text, secret_enc IS NOT NULL FROM notification_channels "
                                     "WHERE id = $1 AND tenant_id = $2 FOR UPDATE",
                                     id, tenantID));
        if (!cur) return ErrChannelNotFound;
        notify::Channel before;
        std::string beforeConfig;
        bool hasSecret = false;
        LW_CHECK(cur->Scan(before.Kind, beforeConfig, hasSecret));
        // The endpoint matters only when a stored secret would be carried over. A new secret
        // replaces the old one whatever the endpoint, and a channel without a secret has nothing
        // to protect.
        if (in.Secret.empty() && hasSecret) {
          notify::Channel after;
          // The kind is a column and an input field of its own, so it is set apart from the
          // decoded configuration; secretStaysWith needs both.
          after.Kind = in.Kind;
          (void)notify::DecodeChannelConfig(beforeConfig, before);
          (void)notify::DecodeChannelConfig(in.Config, after);
          // Changing an e-mail channel's host from "a" to "b" with no new password ends here,
          // before the UPDATE. Changing only its "to" field passes, as that is not part of the
          // endpoint.
          if (!secretStaysWith(before, after)) return ErrChannelSecretRequired;
        }
        Result<int64_t> n = 0;
        // The two statements differ only in the secret columns. Without a new secret they are not
        // mentioned, so the stored values survive; an empty Secret therefore means keep, not
        // clear.
        if (!in.Secret.empty()) {
          LW_TRY(sealedColumns s, seal(opt_.box.get(), in.Secret));
          n = tx.Exec(ctx,
                      "UPDATE notification_channels SET name = $3, kind = $4, config = $5::jsonb, enabled = $6, "
                      "secret_enc = $7, nonce = $8, key_version = $9 WHERE id = $1 AND tenant_id = $2",
                      id, tenantID, in.Name, in.Kind, in.Config, in.Enabled, s.ciphertext, s.nonce, s.version);
        } else {
          n = tx.Exec(ctx,
                      "UPDATE notification_channels SET name = $3, kind = $4, config = $5::jsonb, enabled = $6 "
                      "WHERE id = $1 AND tenant_id = $2",
                      id, tenantID, in.Name, in.Kind, in.Config, in.Enabled);
        }
        // Renaming a channel can hit the same unique constraint as creating one, so the error is
        // translated in the same way.
        if (!n) return isUniqueViolation(n.error()) ? ErrDuplicateChannelName : n.error();
        return *n == 0 ? ErrChannelNotFound : Error();
      })));
  return GetNotificationChannel(ctx, tenantID, id, actor);
}

Error Store::DeleteNotificationChannel(const Context& ctx, std::string_view tenantID, std::string_view id,
                                       const Actor& actor) {
  return runAudited(ctx, tenantID, actor, {"notification_channel.delete", "notification_channel", std::string(id)},
                    std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
                      // The row count tells a real deletion from a miss, so deleting the same id a
                      // second time returns ErrChannelNotFound.
                      LW_TRY(int64_t n, tx.Exec(ctx, "DELETE FROM notification_channels WHERE id = $1 AND tenant_id = $2",
                                                id, tenantID));
                      return n == 0 ? ErrChannelNotFound : Error();
                    }));
}

// ---- Rules -------------------------------------------------------------------------

namespace {

// The column holds a 32-bit count of seconds (about 68 years).
constexpr int64_t kMaxThrottleSec = 2147483647;

// Checks a rule's range and references before create or update writes it. Both lookups include the
// tenant, so a rule cannot name another tenant's channel or alarm rule. A reference that is not
// found makes the rule invalid, while a failed query returns its own error.
Error validateRuleRefs(const Context& ctx, db::Pool& pool, std::string_view tenantID, const NotificationRuleInput& in) {
  // Both ends are allowed: 0 and 2147483647 pass, and 2147483648 is refused here before it could
  // overflow the column.
  if (in.ThrottleSec < 0 || in.ThrottleSec > kMaxThrottleSec || in.ChannelID.empty()) return ErrInvalidNotificationRule;
  LW_TRY(auto ch, pool.QueryRow(ctx, "SELECT 1 FROM notification_channels WHERE id = $1 AND tenant_id = $2",
                                in.ChannelID, tenantID));
  if (!ch) return ErrInvalidNotificationRule;
  // The alarm rule is optional; an absent one is valid and skips the second lookup.
  if (!in.AlarmRuleID) return {};
  LW_TRY(auto rule, pool.QueryRow(ctx, "SELECT 1 FROM alarm_rules WHERE id = $1 AND tenant_id = $2", *in.AlarmRuleID,
                                  tenantID));
  return rule ? Error() : ErrInvalidNotificationRule;
}

}  // namespace

Result<std::vector<NotificationRule>> Store::ListNotificationRules(const Context& ctx, std::string_view tenantID,
                                                                   const Actor&) {
  // Rules have no name to sort by, so the id gives the list a stable order.
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx, std::string(kRuleRowColumns) + " ORDER BY id", tenantID));
  std::vector<NotificationRule> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanRuleRow(rows[i], out[i]));
  return out;
}

Result<NotificationRule> Store::GetNotificationRule(const Context& ctx, std::string_view tenantID,
                                                    std::string_view id, const Actor&) {
  LW_TRY(auto row, opt_.pool->QueryRow(ctx, std::string(kRuleRowColumns) + " AND id = $2", tenantID, id));
  // An id that belongs to another tenant ends here too, since kRuleRowColumns already filters by
  // tenant.
  if (!row) return Fail(ErrNotificationRuleNotFound);
  NotificationRule r;
  LW_CHECK(scanRuleRow(*row, r));
  return r;
}

Result<NotificationRule> Store::CreateNotificationRule(const Context& ctx, std::string_view tenantID,
                                                       const NotificationRuleInput& in, const Actor& actor) {
  // Runs on the pool before the audited call starts, so a bad reference is refused without an
  // audited write.
  LW_CHECK(validateRuleRefs(ctx, *opt_.pool, tenantID, in));
  LW_TRY(std::string id,
         runAudited<std::string>(ctx, tenantID, actor, {"notification_rule.create", "notification_rule", ""},
                                 [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
                                   LW_TRY(db::Row row, tx.QueryOne(ctx,
                                                                   "INSERT INTO notification_rules (tenant_id, "
                                                                   "channel_id, alarm_rule_id, throttle_sec, enabled) "
                                                                   "VALUES ($1, $2, $3, $4, $5) RETURNING id::text",
                                                                   tenantID, in.ChannelID, in.AlarmRuleID,
                                                                   in.ThrottleSec, in.Enabled));
                                   // Sets the audit target from the generated id, as
                                   // CreateNotificationChannel does; the same value is returned
                                   // for the read-back.
                                   LW_TRY(rec.target_id, row.Get<std::string>(0));
                                   return rec.target_id;
                                 }));
  return GetNotificationRule(ctx, tenantID, id, actor);
}

Result<NotificationRule> Store::UpdateNotificationRule(const Context& ctx, std::string_view tenantID,
                                                       std::string_view id, const NotificationRuleInput& in,
                                                       const Actor& actor) {
  // The input is checked before the rule is looked for, so a bad channel together with an unknown
  // rule id gives ErrInvalidNotificationRule, not ErrNotificationRuleNotFound.
  LW_CHECK(validateRuleRefs(ctx, *opt_.pool, tenantID, in));
  LW_CHECK(runAudited(ctx, tenantID, actor, {"notification_rule.update", "notification_rule", std::string(id)},
                      std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
                        // Replaces every setting of the rule: leaving out AlarmRuleID removes an
                        // earlier link instead of keeping it.
                        LW_TRY(int64_t n, tx.Exec(ctx,
                                                  "UPDATE notification_rules SET channel_id = $3, alarm_rule_id = $4, "
                                                  "throttle_sec = $5, enabled = $6 WHERE id = $1 AND tenant_id = $2",
                                                  id, tenantID, in.ChannelID, in.AlarmRuleID, in.ThrottleSec,
                                                  in.Enabled));
                        return n == 0 ? ErrNotificationRuleNotFound : Error();
                      })));
  return GetNotificationRule(ctx, tenantID, id, actor);
}

Error Store::DeleteNotificationRule(const Context& ctx, std::string_view tenantID, std::string_view id,
                                    const Actor& actor) {
  return runAudited(ctx, tenantID, actor, {"notification_rule.delete", "notification_rule", std::string(id)},
                    std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
                      LW_TRY(int64_t n, tx.Exec(ctx, "DELETE FROM notification_rules WHERE id = $1 AND tenant_id = $2",
                                                id, tenantID));
                      // No matching row, whether the id is unknown or another tenant's, is
                      // reported as an error and not as a successful deletion.
                      return n == 0 ? ErrNotificationRuleNotFound : Error();
                    }));
}

// ---- Test send -----------------------------------------------------------------------

Result<TestResult> Store::TestChannel(const Context& ctx, std::string_view tenantID, std::string_view channelID,
                                      const Actor& actor) {
  // Selects its own columns because kChannelColumns gives only the presence of a secret, while the
  // send needs the sealed values. Enabled is read but not tested here, so a channel can be tried
  // out before it is switched on.
  LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                       "SELECT id::text, tenant_id::text, name, kind, config::text, enabled, "
                                       "secret_enc, nonce, key_version FROM notification_channels "
                                       "WHERE id = $1 AND tenant_id = $2",
                                       channelID, tenantID));
  if (!row) return Fail(ErrChannelNotFound);
  notify::Channel ch;
  std::string config;
  std::optional<db::Bytes> secretEnc, nonce;
  std::optional<int64_t> version;
  LW_CHECK(row->Scan(ch.ID, ch.TenantID, ch.Name, ch.Kind, config, ch.Enabled, secretEnc, nonce, version));
  LW_CHECK(notify::DecodeChannelConfig(config, ch));
  // The secret columns are optional because a channel may have none; decryption needs ciphertext,
  // a key version and a box. A decryption error returns from here, before the first audit record
  // and before the send.
  if (secretEnc && !secretEnc->data.empty() && version && opt_.box) {
    LW_TRY(ch.Secret, opt_.box->Decrypt(secretEnc->data, nonce ? nonce->data : std::string(), static_cast<int>(*version)));
  }
  // A record is written for every test that gets this far, before the send
  // (so that even a send that never returns is on the trail), and a second
  // one with the send's outcome.
  const auditRecord rec{"notification.test", "notification_channel", std::string(channelID), ""};
  // If this record cannot be written, the call ends and nothing is sent.
  LW_CHECK(appendOutcome(ctx, tenantID, actor, rec, kOutcomeAttempted));
  Result<TestResult> res = sendTest(ctx, tenantID, ch, actor);
  if (!res) {
    // A destination refused by policy is recorded as refused, any other error as failed. The trail
    // gets a fixed text, while the caller receives the error itself.
    const bool blocked = platform::Is(res.error(), egress::ErrBlocked);
    LW_CHECK(appendOutcome(ctx, tenantID, actor, rec, blocked ? kOutcomeRefused : kOutcomeFailed,
                           blocked ? "channel target blocked by egress policy" : "test could not be sent"));
  } else {
    // A result without an error can still have OK false, for example when the mail server could
    // not be reached. That is recorded as failed with the result's own message, yet returned to
    // the caller as a normal answer.
    LW_CHECK(appendOutcome(ctx, tenantID, actor, rec, res->OK ? kOutcomeSucceeded : kOutcomeFailed, res->Error));
  }
  return res;
}

// Builds one made-up alarm and sends it by the channel's kind. The two ways to fail matter to
// TestChannel: a TestResult with OK false is an answer to show, while a returned error ends the
// call.
Result<TestResult> Store::sendTest(const Context& ctx, std::string_view tenantID, const notify::Channel& ch,
                                   const Actor& actor) {
  notify::PayloadInput sample;
  sample.AlarmID = "test";
  sample.TenantID = std::string(tenantID);
  sample.State = "active";
  sample.Trigger = "raised";
  sample.Priority = 50;
  sample.RaisedAt = platform::Now();
  // Passed to the HTTP client used for webhook and push; the e-mail branch does not use it.
  constexpr auto kTestTimeout = std::chrono::seconds(5);

  // A send that fails is the test's answer, not an error of the call; only
  // a destination the egress policy refuses is also returned as the error.
  auto failed = [](const Error& err) -> Result<TestResult> {
    if (platform::Is(err, egress::ErrBlocked)) return Fail(err);
    return TestResult{.Error = err.message()};
  };
  if (ch.Kind == "email") {
    if (Error err = notify::SendEmail(ctx, opt_.notify_policy, ch, notify::BuildEmail(sample))) return failed(err);
    return TestResult{.OK = true};
  }
  if (ch.Kind == "webhook") {
    auto client = notify::NewHTTPClient(opt_.notify_policy, kTestTimeout);
    if (Error err = notify::SendWebhook(ctx, *client, ch, notify::BuildPayload(sample))) return failed(err);
    // SendWebhook hands back only an error or none, so 200 marks success here and does not repeat
    // the receiver's exact status.
    return TestResult{.OK = true, .HTTPStatus = 200};
  }
  if (ch.Kind == "push") {
    if (!opt_.push.enabled) return TestResult{.Error = "push is not configured on this server"};
    // Counts only the acting user's own subscriptions, matching the audience given to Send below,
    // so a test does not reach other users of the tenant.
    LW_TRY(db::Row n, opt_.pool->QueryOne(ctx,
                                          "SELECT count(*) FROM push_subscriptions WHERE tenant_id = $1 AND "
                                          "user_id = $2::uuid",
                                          tenantID, nullableText(actor.user_id)));
    LW_TRY(int64_t subs, n.Get<int64_t>(0));
    // Answering before the sender is built gives the user a message they can act on instead of a
    // bare send error.
    if (subs == 0)
      return TestResult{.Error = "no push subscriptions for your browser; enable notifications on this device first"};
    auto sender = notify::NewPushSender(opt_.pool, notify::NewHTTPClient(opt_.notify_policy, kTestTimeout),
                                        notify::PushOptions{opt_.push.vapid_public_key, opt_.push.vapid_private_key,
                                                            opt_.push.subject, opt_.push.ttl_seconds});
    if (Error err = sender->Send(ctx, tenantID, notify::PushAudience{.UserID = actor.user_id},
                                 notify::BuildPayload(sample))) {
      // Subscriptions that could not be read are the server's failure.
      if (!platform::Is(err, notify::ErrPushNoSubscription)) return Fail(err);
      // The subscriptions counted above can be gone by the time Send reads them; that is reported
      // as the test's answer.
      return failed(err);
    }
    return TestResult{.OK = true};
  }
  // Reached only by a stored kind other than the three above, which validateChannel does not let
  // through.
  return Fail(ErrInvalidChannel);
}

// ---- Deliveries ------------------------------------------------------------------------

Result<std::pair<std::vector<NotificationDelivery>, std::string>> Store::ListDeliveries(const Context& ctx,
                                                                                       std::string_view tenantID,
                                                                                       const DeliveryFilter& f,
                                                                                       const Actor&) {
  // A limit outside 1 to 200 falls back to 50 and is not clamped: 201 gives 50, not 200.
  const int64_t limit = f.Limit >= 1 && f.Limit <= 200 ? f.Limit : 50;
  std::optional<std::pair<platform::Time, std::string>> after;
  if (!f.Cursor.empty()) {
    after = decodeCursor(f.Cursor);
    if (!after) return Fail(ErrInvalidCursor);
  }
  std::optional<platform::Time> afterTS;
  std::optional<std::string> afterID;
  // A cursor with a zero time leaves both values unset, so the list starts from the newest
  // delivery.
  if (after && after->first != platform::Time{}) {
    afterTS = after->first;
    afterID = after->second;
  }
  // Each filter is off when its parameter is NULL. The cursor compares created_at and id as a
  // pair, in the same order as the sort, so deliveries sharing one timestamp are neither skipped
  // nor repeated between pages. One row more than the limit is fetched to learn whether another
  // page exists.
  LW_TRY(db::Rows rows,
         opt_.pool->Query(ctx,
                          "SELECT id::text, alarm_id::text, channel_id::text, trigger, status, attempts, last_error, "
                          "created_at, sent_at FROM notification_deliveries WHERE tenant_id = $1 "
                          "AND ($2::uuid IS NULL OR channel_id = $2::uuid) AND ($3::uuid IS NULL OR alarm_id = $3::uuid) "
                          "AND ($4::text IS NULL OR status = $4) "
                          "AND ($5::timestamptz IS NULL OR (created_at, id) < ($5::timestamptz, $6::uuid)) "
                          "ORDER BY created_at DESC, id DESC LIMIT $7",
                          tenantID, nullableText(f.ChannelID), nullableText(f.AlarmID), nullableText(f.Status),
                          afterTS, afterID, limit + 1));
  // Drops the extra row: with a limit of 50, 51 fetched rows give 50 results and a cursor, while
  // exactly 50 rows give no cursor.
  std::vector<NotificationDelivery> out(std::min<size_t>(rows.size(), static_cast<size_t>(limit)));
  for (size_t i = 0; i < out.size(); ++i) {
    NotificationDelivery& d = out[i];
    LW_CHECK(rows[i].Scan(d.ID, d.AlarmID, d.ChannelID, d.Trigger, d.Status, d.Attempts, d.LastError, d.CreatedAt,
                          d.SentAt));
  }
  std::string next;
  // The limit is at least 1, so when there are more rows than results, out is not empty and back()
  // is valid. The cursor must be built before out is moved below.
  if (rows.size() > out.size()) next = encodeCursor(out.back().CreatedAt, out.back().ID);
  return std::pair{std::move(out), std::move(next)};
}

}  // namespace lw::camera
