// Web Push subscriptions of users' browsers, and the public key browsers
// need to subscribe. No audit records: every user manages only their own
// subscriptions.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/net.h"
#include "internal/platform/url.h"

namespace lw::camera {

std::string Store::PushPublicKey() const { return opt_.push.enabled ? opt_.push.vapid_public_key : std::string(); }

namespace {

// A push endpoint is a push service's https URL: absolute, with a host, no
// login and no control character; its host must be one the notify egress
// policy lets the sender reach. A name that does not resolve now is kept
// (the send fails later); one whose every address is refused is not.
Error checkPushEndpoint(const Context& ctx, const egress::Policy& policy, std::string_view endpoint) {
  for (unsigned char c : endpoint)
    if (c < 0x20 || c == 0x7f) return ErrInvalidPushEndpoint;
  auto u = platform::ParseURL(endpoint);
  if (!u || u->scheme != "https" || !u->opaque.empty() || u->has_user) return ErrInvalidPushEndpoint;
  const std::string host = u->Hostname();
  if (host.empty()) return ErrInvalidPushEndpoint;
  if (platform::IPAddr ip = platform::ParseIP(host); ip.IsValid())
    return policy.CheckIP(ip) ? ErrInvalidPushEndpoint : Error();
  auto addrs = platform::LookupIP(ctx, host);
  if (!addrs) return ctx.Done() ? ctx.Err() : Error();
  return policy.FirstAllowed(*addrs) ? Error() : ErrInvalidPushEndpoint;
}

}  // namespace

Error Store::SubscribePush(const Context& ctx, std::string_view tenantID, std::string_view userID,
                           const PushSubscriptionInput& in) {
  LW_CHECK(checkPushEndpoint(ctx, opt_.notify_policy, in.endpoint));
  // The subscriber's own endpoint takes the new keys; another user's is
  // left as it is and refused.
  LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                       "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth, "
                                       "user_agent) VALUES ($1, $2, $3, $4, $5, $6) "
                                       "ON CONFLICT (endpoint) DO UPDATE SET p256dh = EXCLUDED.p256dh, "
                                       "auth = EXCLUDED.auth, user_agent = EXCLUDED.user_agent, last_used_at = now() "
                                       "WHERE push_subscriptions.tenant_id = EXCLUDED.tenant_id "
                                       "AND push_subscriptions.user_id = EXCLUDED.user_id RETURNING 1",
                                       tenantID, userID, in.endpoint, in.p256dh, in.auth, nullableText(in.user_agent)));
  return row ? Error() : ErrPushEndpointTaken;
}

Error Store::UnsubscribePush(const Context& ctx, std::string_view tenantID, std::string_view userID,
                             std::string_view endpoint) {
  auto r =
      opt_.pool->Exec(ctx, "DELETE FROM push_subscriptions WHERE tenant_id = $1 AND user_id = $2 AND endpoint = $3",
                      tenantID, userID, endpoint);
  return r ? Error() : r.error();
}

Error deletePushSubscriptionsTx(const Context& ctx, db::Tx& tx, std::string_view tenantID, std::string_view userID) {
  auto r = tx.Exec(ctx, "DELETE FROM push_subscriptions WHERE tenant_id = $1 AND user_id = $2", tenantID, userID);
  return r ? Error() : r.error();
}

}  // namespace lw::camera
