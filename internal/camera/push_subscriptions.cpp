// Web Push subscriptions of users' browsers, and the public key browsers
// need to subscribe. No audit records: every user manages only their own
// subscriptions.
#include "internal/camera/store.h"

namespace lw::camera {

std::string Store::PushPublicKey() const { return opt_.push.enabled ? opt_.push.vapid_public_key : std::string(); }

Error Store::SubscribePush(const Context& ctx, std::string_view tenantID, std::string_view userID,
                           const PushSubscriptionInput& in) {
  auto r = opt_.pool->Exec(ctx,
                           "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth, user_agent) "
                           "VALUES ($1, $2, $3, $4, $5, $6) "
                           "ON CONFLICT (endpoint) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, "
                           "user_id = EXCLUDED.user_id, p256dh = EXCLUDED.p256dh, auth = EXCLUDED.auth, "
                           "user_agent = EXCLUDED.user_agent, last_used_at = now()",
                           tenantID, userID, in.endpoint, in.p256dh, in.auth, nullableText(in.user_agent));
  return r ? Error() : r.error();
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
