// Alarm notifications: the alarm JSON body, the transactional outbox
// (notification_deliveries) and the dispatcher that drains it through the
// three senders: SMTP e-mail, signed webhook POST and Web Push.
//
// Enqueue writes one pending delivery row per target channel inside the
// transaction that changes the alarm, so a notification exists exactly when
// that change was committed. The Dispatcher claims due rows in batches,
// hands each to the sender of its channel's kind and records the outcome:
// sent, retried later with exponential back-off, or dead.
//
// The webhook body and the Web Push message that the dispatcher sends are
// the delivery row's stored JSON as the database returns it, so a webhook
// signature covers exactly those bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/httpclient.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace lw::secret {
class Box;
}

namespace lw::notify {

using platform::Context;
using platform::Error;
using platform::Json;
using platform::Result;
namespace db = platform::db;

// "notify: redirects are not followed".
extern const Error errStopRedirect;
// "notify: push reached no subscription": a push send that no subscription
// answered with a 2xx status (none to send to, or all failed).
extern const Error ErrPushNoSubscription;
// "notify: push not configured".
extern const Error ErrPushNotConfigured;

// ---- The alarm JSON body ---------------------------------------------------------

// The alarm as the builders take it.
struct PayloadInput {
  std::string AlarmID;
  std::string TenantID;
  std::string CameraID;  // may be empty
  std::string RuleID;    // may be empty
  std::string State;
  std::string Trigger;  // "raised" or "escalated"
  int64_t Priority = 0;
  platform::Time RaisedAt{};
  int64_t EventCount = 0;
  std::string Metadata;  // raw JSON; empty for none
};

// The alarm JSON body: compact, keys alarm_id, tenant_id, camera_id,
// rule_id, state, trigger, priority, raised_at (UTC, whole seconds, "Z"),
// event_count and, unless the metadata is empty or null, metadata. <, >, &,
// U+2028 and U+2029 are written as \u escapes. Metadata that is not JSON
// gives an empty result.
std::string BuildPayload(const PayloadInput& in);

struct EmailBody {
  std::string Subject;
  std::string Text;
};

EmailBody BuildEmail(const PayloadInput& in);
// The e-mail for a stored body; undecodable values stay empty or zero.
EmailBody BuildEmailFromPayload(std::string_view payload);

// ---- Channels ----------------------------------------------------------------------

// A notification channel as the senders need it.
struct Channel {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string Kind;  // "email", "webhook" or "push"
  std::map<std::string, Json> Config;
  std::string Secret;  // the opened secret, or empty
  bool Enabled = false;
};

// The value of a configuration key when it is a JSON string, else "".
std::string cfgString(const Channel& ch, std::string_view key);
// True only when the value is the JSON boolean true.
bool cfgBool(const Channel& ch, std::string_view key);

// Decodes a stored configuration object into ch.Config.
Error DecodeChannelConfig(std::string_view raw, Channel& ch);

// Settings of SendEmail that only tests change.
struct EmailOptions {
  // A PEM file of certificate authorities to trust instead of the system's.
  std::string ca_file;
};

// Sends one e-mail over SMTP, dialled through the policy. Implicit TLS when
// "use_tls" is true, else STARTTLS when the server offers it; PLAIN login
// only over TLS or to localhost, 127.0.0.1 or ::1. Host, port, from or to
// holding CR, LF or NUL are refused before anything is dialled.
Error SendEmail(const Context& ctx, const egress::Policy& policy, const Channel& ch, const EmailBody& mail,
                const EmailOptions& opts = {});

// An HTTP client dialling only through the policy, with an overall time
// limit, that refuses redirects.
struct HTTPClient {
  platform::HTTPClient client;
};
std::shared_ptr<HTTPClient> NewHTTPClient(const egress::Policy& policy, std::chrono::nanoseconds timeout,
                                          std::string ca_file = {});

// POSTs the body to the channel's "url", signed with its secret when it has
// one ("X-LumenWard-Signature: sha256=<hex>").
Error SendWebhook(const Context& ctx, const HTTPClient& client, const Channel& ch, std::string_view payload);

// ---- Web Push ------------------------------------------------------------------------

struct PushOptions {
  std::string VAPIDPublicKey;   // unpadded URL-safe Base64, 65-byte point
  std::string VAPIDPrivateKey;  // unpadded URL-safe Base64, 32-byte scalar
  std::string Subject;
  int TTLSeconds = 0;
};

struct Subscription {
  std::string ID;
  std::string Endpoint;
  std::string P256dh;
  std::string Auth;
};

// The aes128gcm content coding of one message (Web Push message
// encryption): the receiver's public point and auth secret (raw bytes), the
// sender's ephemeral private scalar and the 16-byte salt. Gives the whole
// request body (header and one record).
Result<std::string> EncryptPushMessage(std::string_view payload, std::string_view uaPublic,
                                       std::string_view authSecret, std::string_view asPrivate,
                                       std::string_view salt);

// A VAPID token ("t=<jwt>, k=<public key>") for the endpoint's origin,
// signed ES256 with the private scalar, expiring 12 h after `now`.
Result<std::string> VAPIDAuthorization(std::string_view endpoint, const PushOptions& opts, platform::Time now);

// Who receives a push.
struct PushAudience {
  // Only this user's subscriptions (the channel test), whatever their
  // permissions; empty: the eligible users of the tenant.
  std::string UserID;
  // The alarm notified: eligible users are not deleted, "active", hold
  // alarm.read through their current roles and have the alarm's camera in
  // scope (any camera for an alarm without one).
  std::string AlarmID;
};

class PushSender {
 public:
  using SendFunc = std::function<Result<int>(const Context&, const Subscription&, std::string_view payload)>;

  PushSender(std::shared_ptr<db::Pool> pool, SendFunc send) : pool_(std::move(pool)), send_(std::move(send)) {}

  // Sends the payload to each subscription of the audience; succeeds when at
  // least one answered 2xx, else ErrPushNoSubscription. 404 and 410 delete
  // the subscription, 2xx stamps its last use.
  Error Send(const Context& ctx, std::string_view tenantID, const PushAudience& who, std::string_view payload);

 private:
  std::shared_ptr<db::Pool> pool_;
  SendFunc send_;
};

std::shared_ptr<PushSender> NewPushSender(std::shared_ptr<db::Pool> pool, std::shared_ptr<HTTPClient> client,
                                          PushOptions opts);

// ---- The outbox ----------------------------------------------------------------------

struct AlarmEvent {
  std::string TenantID;
  std::string AlarmID;
  std::string RuleID;  // empty when the alarm has none
  std::string Trigger;
  std::string Payload;  // empty stores {}
};

// Queues the deliveries of one alarm change inside the caller's open
// transaction; any error means the caller must roll back.
Error Enqueue(const Context& ctx, db::Tx& tx, const AlarmEvent& ev);

struct Config {
  std::chrono::nanoseconds Interval{0};
  int BatchSize = 0;
  std::chrono::nanoseconds BackoffBase{0};
  std::chrono::nanoseconds BackoffMax{0};
  std::chrono::nanoseconds RequestTimeout{0};

  Config withDefaults() const;
};

// One row taken by a pass.
struct claimed {
  std::string id;
  std::string tenantID;
  std::string alarmID;
  std::string channelID;
  std::string trigger;
  int attempts = 0;
  int maxAttempts = 0;
  std::string payload;
};

class Dispatcher {
 public:
  using ChannelSend = std::function<Error(const Context&, const Channel&, std::string_view payload)>;
  using PushSend =
      std::function<Error(const Context&, std::string_view tenantID, const claimed&, std::string_view payload)>;

  // At most this many sends are in flight at once, shared by tenant and then
  // by channel: a tenant holds at most kPerTenant of them and one of its
  // channels at most kPerChannel, so a tenant whose targets are slow holds
  // only its own share and leaves the rest to the others. Free slots go to
  // the tenant with the fewest sends in flight, and within it to the
  // channel with the fewest.
  static constexpr int kMaxInFlight = 32;
  static constexpr int kPerTenant = kMaxInFlight / 2;
  static constexpr int kPerChannel = 8;

  // The loop, until ctx ends: due rows are claimed as soon as a send slot is
  // free, at once when a delivery is queued (Enqueue's commit wakes it), and
  // at the latest each Interval (retries, missed wake-ups). Outcomes are
  // written together, a batch at a time. On the way out the sends cut short
  // and the rows not yet tried are given back, pending and due.
  void Run(const Context& ctx);
  // One round: claims up to BatchSize due rows (kPerTenant at most per
  // tenant, kPerChannel per channel), sends them concurrently, writes their
  // outcomes; gives the number of rows claimed.
  Result<int> dispatchOnce(const Context& ctx);

  std::chrono::nanoseconds backoff(int attempts) const;
  const Config& config() const { return cfg_; }

  // Senders, replaceable by tests.
  ChannelSend sendWebhook;
  ChannelSend sendEmail;
  PushSend sendPush;

 private:
  friend std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<db::Pool>, std::shared_ptr<const secret::Box>,
                                                   egress::Policy, Config, PushOptions, EmailOptions);
  Dispatcher() = default;

  // What became of one claimed row.
  struct outcome {
    claimed row;
    Error err;         // nil: sent
    bool cut = false;  // not tried, or cut short by the shutdown: given back
  };
  struct runState;

  // Sends in flight, by tenant and by channel.
  struct inFlight {
    std::map<std::string, int> tenants;
    std::map<std::string, int> channels;
  };
  // Claims up to `limit` due rows, passing over the rows in `held` and
  // giving each tenant no more than kPerTenant, and each channel no more
  // than kPerChannel, minus their counts in `busy`.
  Result<std::vector<claimed>> claim(const Context& ctx, int limit, const std::vector<std::string>& held,
                                     const inFlight& busy);
  // Writes the outcomes in one transaction.
  void record(std::vector<outcome>& done);
  void listen(const Context& ctx, runState& st);
  Error deliver(const Context& ctx, const claimed& c, const Result<Channel>& ch);
  // The channels of a round's rows (each read, and its secret opened, once).
  std::map<std::string, Result<Channel>> loadChannels(const Context& ctx, const std::vector<claimed>& rows);
  Result<Channel> loadChannel(const Context& ctx, std::string_view channelID);
  Result<Channel> openChannel(const db::Row& row) const;

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<const secret::Box> box_;
  egress::Policy policy_;
  std::shared_ptr<HTTPClient> client_;
  Config cfg_;
};

// Builds the dispatcher and its senders; starts nothing. `email` carries
// test roots for SMTP over TLS.
std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<db::Pool> pool, std::shared_ptr<const secret::Box> box,
                                          egress::Policy policy, Config cfg, PushOptions push,
                                          EmailOptions email = {});

}  // namespace lw::notify
