/*
 * Issues refresh tokens, swaps them for new ones and ends their families, keeping the state
 * between calls in the sessions table. Create and Rotate both take a token from NewRefreshToken,
 * store its hash and hand out the plain text once the write has succeeded. Rotate finds the row
 * again by hashing what the client presents, and does its work in one transaction under a row
 * lock.
 */
#include "internal/auth/sessions.h"

#include "internal/platform/crypto.h"
#include "internal/platform/duration.h"
#include "internal/platform/encoding.h"
#include "internal/platform/time.h"
#include "internal/platform/uuid.h"

namespace lw::auth {

namespace db = platform::db;
using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Result;

const Error ErrRefreshInvalid = Error::New("refresh token invalid or reused");

namespace {

// A session row: tenant, user, refresh hash, family and the lifetime as an
// interval text.
constexpr const char* kInsertSession =
    "INSERT INTO sessions (tenant_id, user_id, refresh_hash, family_id, expires_at) "
    "VALUES ($1, $2, $3, $4, now() + $5::interval)";

// Ends every live session of a family.
constexpr const char* kRevokeFamily =
    "UPDATE sessions SET revoked_at = now() WHERE family_id = $1 AND revoked_at IS NULL";

struct NewToken {
  std::string token;
  std::string hash;
};

// The hash is taken over the Base64 text, not the raw bytes, because Rotate hashes the text a
// client sends. 32 bytes are 256 bits, which at 6 bits a character need 43 characters.
Result<NewToken> NewRefreshToken() {
  LW_TRY(std::string raw, platform::RandomBytes(32));
  NewToken t;
  t.token = platform::Base64RawURLEncode(raw);
  t.hash = SessionStore::HashToken(t.token);
  return t;
}

}  // namespace

// ttl_text_ is computed from refresh_ttl_, so refresh_ttl_ must stay declared before it in the
// class: members are initialised in declaration order.
SessionStore::SessionStore(std::shared_ptr<db::Pool> pool)
    : pool_(std::move(pool)),
      refresh_ttl_(std::chrono::hours(720)),
      ttl_text_(platform::FormatDuration(refresh_ttl_.count())) {}

// No salt goes in, so equal tokens give equal hashes and Rotate can find a row by equality.
std::string SessionStore::HashToken(std::string_view token) {
  return platform::HexEncode(platform::SHA256(token));
}

Result<RefreshGrant> SessionStore::Create(const platform::Context& ctx, std::string_view tenant_id,
                                          std::string_view user_id) const {
  LW_TRY(NewToken t, NewRefreshToken());
  std::string family = platform::NewUUIDString();
  LW_CHECK(pool_->Exec(ctx, kInsertSession, tenant_id, user_id, t.hash, family, ttl_text_));
  return RefreshGrant{.refresh_token = std::move(t.token),
                      .family_id = std::move(family),
                      .tenant_id = std::string(tenant_id),
                      .user_id = std::string(user_id)};
}

Result<RefreshGrant> SessionStore::Rotate(const platform::Context& ctx, std::string_view presented) const {
  std::string hash = HashToken(presented);
  LW_TRY(db::Tx tx, pool_->Begin(ctx));  // rolled back on every way out that does not commit
  // FOR UPDATE OF s makes a second rotation of the same token wait here until the first one ends.
  // It locks the session row, not the user's.
  LW_TRY(auto row, tx.QueryRow(ctx,
                               "SELECT s.id::text, s.tenant_id::text, s.user_id::text, s.family_id::text, "
                               "s.revoked_at, s.expires_at, EXISTS (SELECT 1 FROM users u WHERE u.id = s.user_id "
                               "AND u.status = 'active' AND u.deleted_at IS NULL) "
                               "FROM sessions s WHERE s.refresh_hash = $1 FOR UPDATE OF s",
                               hash));
  if (!row) return Fail(ErrRefreshInvalid);
  std::string id, tenant_id, user_id, family_id;
  std::optional<platform::Time> revoked_at;
  platform::Time expires_at;
  bool may_sign_in = false;
  LW_CHECK(row->Scan(id, tenant_id, user_id, family_id, revoked_at, expires_at, may_sign_in));

  // Tested before expiry, so a replaced token ends its family even when it has itself expired.
  if (revoked_at || !may_sign_in) {
    // A replaced token came back: whoever holds the family is not to be
    // trusted any more. A user who was disabled or deleted keeps no
    // session either.
    auto r = tx.Exec(ctx, kRevokeFamily, family_id);
    if (!r) return Fail(Errorf("revoke reused family: %w", r.error()));
    // The revocation must be committed before the refusal is returned, or the rollback would leave
    // the family alive.
    if (Error e = tx.Commit(ctx)) return Fail(Errorf("commit family revocation: %w", e));
    return Fail(ErrRefreshInvalid);
  }
  if (platform::Now() > expires_at) return Fail(ErrRefreshInvalid);

  LW_TRY(NewToken next, NewRefreshToken());
  // Revoking the old row and inserting its successor share the transaction, so a failure of either
  // statement leaves the presented token current.
  LW_CHECK(tx.Exec(ctx, "UPDATE sessions SET revoked_at = now() WHERE id = $1", id));
  LW_CHECK(tx.Exec(ctx, kInsertSession, tenant_id, user_id, next.hash, family_id, ttl_text_));
  LW_CHECK(tx.Commit(ctx));
  return RefreshGrant{.refresh_token = std::move(next.token),
                      .family_id = std::move(family_id),
                      .tenant_id = std::move(tenant_id),
                      .user_id = std::move(user_id)};
}

Error SessionStore::RevokeFamily(const platform::Context& ctx, std::string_view family_id) const {
  auto r = pool_->Exec(ctx, kRevokeFamily, family_id);
  return r ? Error() : r.error();
}

}  // namespace lw::auth
