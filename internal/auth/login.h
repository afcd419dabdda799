// Login: e-mail address and password in, a logged-in session out.
//
// The account is looked up across all tenants, without regard to letter
// case; when one address has accounts in several tenants the oldest account
// (then the lowest id) is taken. Failed attempts are counted per tenant and
// per account address in lower case, so every spelling of an address shares
// one counter. An address without account still costs one argon2id
// verification, so the answer time does not tell whether an account exists.
// Every attempt on an existing account appends "login.success" or
// "login.failure" to the tenant's audit chain (when a writer is configured).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/audit/writer.h"
#include "internal/auth/lockout.h"
#include "internal/auth/sessions.h"
#include "internal/auth/token.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/redis.h"

namespace lw::auth {

// "invalid credentials".
extern const platform::Error ErrInvalidCredentials;
// "account locked".
extern const platform::Error ErrAccountLocked;

// The client's IP address (text) carried in a request context.
platform::Context WithClientIP(const platform::Context& ctx, std::string ip);
// The address put there by WithClientIP; empty when there is none.
std::string ClientIPFrom(const platform::Context& ctx);

struct Options {
  std::shared_ptr<Tokenizer> tokenizer;
  std::shared_ptr<Lockout> lockout;
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<audit::Writer> audit;  // may be null: logins are then not audited
};

struct LoginResult {
  std::string access_token;
  std::string refresh_token;
  std::string family_id;
  Principal principal;  // principal.session_id == family_id
};

class Authenticator {
 public:
  Authenticator(std::shared_ptr<platform::db::Pool> pool, std::shared_ptr<platform::RedisClient> rdb, Options opt);

  // Errors: ErrInvalidCredentials (no such account, wrong password),
  // ErrAccountLocked (too many failures, lockout unreadable, account not
  // active), "verify password: ..." (unreadable stored hash, or the context
  // ended before the password was derived), or a database error, which
  // callers answer all alike; and ErrDerivationBusy (password.h) when the
  // client's or the account's share of the waiting verifications, or the
  // whole queue, is taken already, which callers answer as a passing
  // refusal. Nothing is recorded for a busy login.
  platform::Result<LoginResult> Login(const platform::Context& ctx, std::string_view email,
                                      std::string_view password) const;

  // Exchanges a refresh token for its successor and a new access token for
  // the session's user, with the roles and sites the user holds now, in
  // the session's family. ErrRefreshInvalid as SessionStore::Rotate gives
  // it (a disabled or deleted user's family ends there); a database or
  // signing error otherwise.
  platform::Result<LoginResult> Refresh(const platform::Context& ctx, std::string_view presented) const;

  // Forgets the failed logins counted against a user of the tenant (a
  // password reset by an administrator), so a locked account signs in
  // with its new password at once. When failures were counted, appends
  // "user.unlock" for the user, by `actor_id` from `ip`. Errors: the user's
  // address cannot be read (a deleted or unknown user has none), Redis or
  // the audit record fails.
  platform::Error Unlock(const platform::Context& ctx, std::string_view tenant_id, std::string_view user_id,
                         std::string_view actor_id, std::string_view ip) const;

  const std::shared_ptr<Tokenizer>& tokenizer() const { return opt_.tokenizer; }
  const std::shared_ptr<SessionStore>& sessions() const { return opt_.sessions; }

 private:
  void AuditLogin(const platform::Context& ctx, const std::string& tenant_id, const std::string& user_id,
                  const char* action) const;
  // Adds the user's role names and site ids to p.
  platform::Error CollectGrants(const platform::Context& ctx, Principal& p) const;

  std::shared_ptr<platform::db::Pool> pool_;
  std::shared_ptr<platform::RedisClient> rdb_;
  Options opt_;
};

}  // namespace lw::auth
