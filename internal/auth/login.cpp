#include "internal/auth/login.h"

#include <algorithm>

#include "internal/auth/password.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"

namespace lw::auth {

namespace db = platform::db;
using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Result;

const Error ErrInvalidCredentials = Error::New("invalid credentials");
const Error ErrAccountLocked = Error::New("account locked");

namespace {

const platform::ContextKey kClientIPKey{"client_ip"};

// Verified in place of a stored hash when the address has no account, with
// the parameters of the system's own hashes, so that a miss costs as much
// time as a wrong password. No password derives its all-zero key.
constexpr std::string_view kDummyHash =
    "$argon2id$v=19$m=65536,t=3,p=4$bHVtZW53YXJkLWR1bW15IQ$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

struct Account {
  std::string tenant_id;
  std::string id;
  std::string password_hash;
  std::string status;
  std::string email_lower;
};

// A verification turned away because every derivation slot is taken.
bool Busy(const Result<bool>& r) { return !r && platform::Is(r.error(), ErrDerivationBusy); }

void AppendUnique(std::vector<std::string>& v, std::string s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

}  // namespace

platform::Context WithClientIP(const platform::Context& ctx, std::string ip) {
  return ctx.WithValue(kClientIPKey, std::move(ip));
}

std::string ClientIPFrom(const platform::Context& ctx) {
  const std::string* ip = ctx.ValueAs<std::string>(kClientIPKey);
  return ip != nullptr ? *ip : std::string();
}

Authenticator::Authenticator(std::shared_ptr<db::Pool> pool, std::shared_ptr<platform::RedisClient> rdb,
                             Options opt)
    : pool_(std::move(pool)), rdb_(std::move(rdb)), opt_(std::move(opt)) {}

void Authenticator::AuditLogin(const platform::Context& ctx, const std::string& tenant_id,
                               const std::string& user_id, const char* action) const {
  if (!opt_.audit) return;
  audit::Entry e{.tenant_id = tenant_id,
                 .actor_id = user_id,
                 .actor_type = "user",
                 .action = action,
                 .ip = ClientIPFrom(ctx)};
  // The login stands whether or not its record could be written.
  if (Error err = opt_.audit->Append(ctx, e))
    platform::log::Error("audit login event append failed", "action", action, "err", err);
}

Error Authenticator::CollectGrants(const platform::Context& ctx, Principal& p) const {
  LW_TRY(auto grants, pool_->Query(ctx,
                                   "SELECT r.name, coalesce(ur.site_id::text, '') FROM user_roles ur "
                                   "JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1 "
                                   "ORDER BY ur.granted_at, r.name, ur.site_id",
                                   p.user_id));
  for (const db::Row& g : grants) {
    std::string role, site;
    LW_CHECK(g.Scan(role, site));
    AppendUnique(p.roles, std::move(role));
    if (!site.empty()) AppendUnique(p.sites, std::move(site));
  }
  return {};
}

Result<LoginResult> Authenticator::Login(const platform::Context& ctx, std::string_view email,
                                         std::string_view password) const {
  // The verifications of one client, and of one account, take only a few
  // places in the queue between them: a flood waits behind itself, and a
  // client whose places are all taken is turned away before any work.
  DerivationShare share{.client = ClientShareKey(ClientIPFrom(ctx))};
  if (DerivationShareTaken(share.client)) return Fail(ErrDerivationBusy);

  // One address may have accounts in several tenants: the oldest wins, so
  // the choice never depends on the order the database happens to return.
  LW_TRY(auto row, pool_->QueryRow(ctx,
                                   "SELECT tenant_id::text, id::text, coalesce(password_hash, ''), status, "
                                   "lower(email::text) FROM users WHERE email = $1 AND deleted_at IS NULL "
                                   "ORDER BY created_at, id LIMIT 1",
                                   email));
  if (!row) {
    share.account = "?" + platform::ToLower(email);
    auto v = VerifyPassword(ctx, password, kDummyHash, share);
    if (Busy(v)) return Fail(ErrDerivationBusy);
    return Fail(ErrInvalidCredentials);
  }
  Account acc;
  LW_CHECK(row->Scan(acc.tenant_id, acc.id, acc.password_hash, acc.status, acc.email_lower));

  // Counted per account, not per spelling of the address.
  const std::string lock_id = acc.tenant_id + ":" + acc.email_lower;
  share.account = lock_id;

  bool locked = acc.status != "active";
  if (!locked) locked = opt_.lockout->IsLocked(ctx, lock_id).first;  // a Redis failure counts as locked
  if (locked) {
    // The same verification as any other failed login, so the answer's time
    // does not tell a locked or inactive account from a wrong password.
    auto v = VerifyPassword(ctx, password, acc.password_hash, share);
    if (!v && !Busy(v)) v = VerifyPassword(ctx, password, kDummyHash, share);
    if (Busy(v)) return Fail(ErrDerivationBusy);
    AuditLogin(ctx, acc.tenant_id, acc.id, "login.failure");
    return Fail(ErrAccountLocked);
  }

  auto match = VerifyPassword(ctx, password, acc.password_hash, share);
  if (Busy(match)) return Fail(ErrDerivationBusy);
  if (!match) return Fail(Errorf("verify password: %w", match.error()));
  if (!*match) {
    (void)opt_.lockout->RecordFailure(ctx, lock_id);
    AuditLogin(ctx, acc.tenant_id, acc.id, "login.failure");
    return Fail(ErrInvalidCredentials);
  }
  (void)opt_.lockout->Reset(ctx, lock_id);

  Principal p{.user_id = acc.id, .tenant_id = acc.tenant_id};
  LW_CHECK(CollectGrants(ctx, p));

  LW_TRY(RefreshGrant grant, opt_.sessions->Create(ctx, acc.tenant_id, acc.id));
  p.session_id = grant.family_id;
  LW_TRY(std::string access, opt_.tokenizer->Issue(p));

  (void)pool_->Exec(ctx, "UPDATE users SET last_login_at = now() WHERE id = $1", acc.id);
  AuditLogin(ctx, acc.tenant_id, acc.id, "login.success");

  return LoginResult{.access_token = std::move(access),
                     .refresh_token = std::move(grant.refresh_token),
                     .family_id = grant.family_id,
                     .principal = std::move(p)};
}

Result<LoginResult> Authenticator::Refresh(const platform::Context& ctx, std::string_view presented) const {
  LW_TRY(RefreshGrant grant, opt_.sessions->Rotate(ctx, presented));
  Principal p{.user_id = std::move(grant.user_id), .tenant_id = std::move(grant.tenant_id)};
  LW_CHECK(CollectGrants(ctx, p));
  p.session_id = grant.family_id;
  LW_TRY(std::string access, opt_.tokenizer->Issue(p));
  return LoginResult{.access_token = std::move(access),
                     .refresh_token = std::move(grant.refresh_token),
                     .family_id = std::move(grant.family_id),
                     .principal = std::move(p)};
}

Error Authenticator::Unlock(const platform::Context& ctx, std::string_view tenant_id, std::string_view user_id,
                            std::string_view actor_id, std::string_view ip) const {
  LW_TRY(db::Row row, pool_->QueryOne(ctx,
                                      "SELECT lower(email::text) FROM users "
                                      "WHERE id = $1 AND tenant_id = $2 AND deleted_at IS NULL",
                                      user_id, tenant_id));
  LW_TRY(std::string email_lower, row.Get<std::string>(0));
  // The same identity as Login counts under.
  LW_TRY(bool cleared, opt_.lockout->Clear(ctx, std::string(tenant_id) + ":" + email_lower));
  if (!cleared || !opt_.audit) return {};
  audit::Entry e{.tenant_id = std::string(tenant_id),
                 .actor_id = std::string(actor_id),
                 .actor_type = "user",
                 .action = "user.unlock",
                 .target_type = "user",
                 .target_id = std::string(user_id),
                 .ip = std::string(ip)};
  return opt_.audit->Append(ctx, e);
}

}  // namespace lw::auth
