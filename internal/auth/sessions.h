// Refresh sessions: single-use refresh tokens grouped in families.
//
// A refresh token is 32 random bytes in unpadded URL-safe Base64 (43
// characters), shown to the client once; the table `sessions` keeps only its
// SHA-256 as 64 lower-case hex digits. Login starts a family with one current
// token; each rotation revokes the presented token and issues the next one of
// the family; presenting a token that was already replaced revokes the whole
// family (the token was copied, and either holder may be a thief). A family
// ends too when its user is disabled or deleted.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"

namespace lw::auth {

// "refresh token invalid or reused".
extern const platform::Error ErrRefreshInvalid;

// A refresh token handed to a client, its family, and whose it is.
struct RefreshGrant {
  std::string refresh_token;
  std::string family_id;
  std::string tenant_id;
  std::string user_id;
};

class SessionStore {
 public:
  // Refresh tokens live 720 hours (30 days) from their issue.
  explicit SessionStore(std::shared_ptr<platform::db::Pool> pool);

  // Starts a family for the user with its first token.
  platform::Result<RefreshGrant> Create(const platform::Context& ctx, std::string_view tenant_id,
                                        std::string_view user_id) const;
  // Exchanges the presented token for the next one of its family.
  // ErrRefreshInvalid for an unknown or expired token, and for a replaced
  // one or one of a user who is no longer active (disabled or deleted),
  // whose whole family is then revoked.
  platform::Result<RefreshGrant> Rotate(const platform::Context& ctx, std::string_view presented) const;
  // Revokes every current token of the family (logout). A family without a
  // current token is no error.
  platform::Error RevokeFamily(const platform::Context& ctx, std::string_view family_id) const;

  std::chrono::nanoseconds refresh_ttl() const { return refresh_ttl_; }

  // The stored form of a refresh token: lower-case hex SHA-256 of its text.
  static std::string HashToken(std::string_view token);

 private:
  std::shared_ptr<platform::db::Pool> pool_;
  std::chrono::nanoseconds refresh_ttl_;
  std::string ttl_text_;  // the lifetime as interval text, e.g. "720h0m0s"
};

}  // namespace lw::auth
