// Access tokens: compact JSON Web Tokens signed with HMAC-SHA-256 (HS256).
//
// Header {"alg":"HS256","typ":"JWT"}; claims, in this order: tenant_id,
// roles and sites (arrays of strings, null when empty), sid, scope ("api"),
// iss (left out when the issuer is empty), sub, exp and iat (whole seconds
// since 1970). Validation accepts HS256 alone, checks the signature in
// constant time, then exp (must lie after now), nbf (when present, at or
// before now) and iss (when the tokenizer has an issuer). A token that passed
// is remembered (by its SHA-256 digest) with its principal and times, so that
// the same token presented again only has its times checked: what it says
// and its signature cannot have changed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::auth {

// The authenticated caller. Passed by value.
struct Principal {
  std::string user_id;
  std::string tenant_id;
  std::vector<std::string> roles;  // role names
  std::vector<std::string> sites;  // site ids of site-scoped grants; empty when all are tenant-wide
  std::string session_id;          // the refresh family id

  const std::string& Tenant() const { return tenant_id; }
  friend bool operator==(const Principal&, const Principal&) = default;
};

class Tokenizer {
 public:
  using Clock = std::function<platform::Time()>;

  // `key` is the HMAC key, `issuer` the iss claim (empty: none), `ttl` the
  // access-token lifetime (zero gives tokens that expire at issue). `now`
  // is the clock tokens are issued and checked by; empty: the system's.
  Tokenizer(std::string key, std::string issuer, std::chrono::nanoseconds ttl, Clock now = {});

  // The signed token for `p`. Fails when the signing key is empty.
  platform::Result<std::string> Issue(const Principal& p) const;
  // The principal of a valid token; any failure is an error.
  platform::Result<Principal> Validate(std::string_view token) const;

  const std::string& issuer() const { return issuer_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }

  // The most tokens remembered at once; when full, all are forgotten.
  static constexpr size_t kMaxRemembered = 4096;

 private:
  struct verified {
    Principal principal;
    std::optional<double> exp, nbf;  // seconds since 1970
  };
  struct memory;

  // The whole validation; on success also gives what is remembered.
  platform::Result<Principal> ValidateFully(std::string_view token, verified* out) const;

  std::string key_;
  std::string issuer_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::shared_ptr<memory> remembered_;
};

}  // namespace lw::auth
