/*
 * Issues and checks signed tokens that carry a caller's identity, and keeps a memory of tokens
 * that already passed. Issuing encodes the claims behind a constant header and appends a MAC over
 * both. Checking first looks the token up by digest: a known one only has its times compared with
 * the clock, an unknown one goes through signature, times, issuer and claim types before it is
 * stored. The memory is shared, changing state behind a reader-writer lock, because the const
 * methods update it.
 */
#include "internal/auth/token.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace lw::auth {

using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Json;

namespace {

const std::string& EncodedHeader() {
  static const std::string h = platform::Base64RawURLEncode(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

// An empty list becomes null, not []; OptionalStringList turns null back into an empty list, so a
// principal survives the round trip.
Json StringList(const std::vector<std::string>& v) {
  if (v.empty()) return Json(nullptr);
  return Json(v);
}

Error Malformed(std::string_view why) { return Errorf("token is malformed: %s", why); }
Error InvalidClaims(std::string_view why) { return Errorf("token has invalid claims: %s", why); }

// `what` names the segment in the errors. The object check matters because valid JSON may also be
// a string, number or array, while callers look claims up by name.
Result<Json> DecodeSegment(std::string_view seg, std::string_view what) {
  auto raw = platform::Base64RawURLDecode(seg);
  if (!raw) return Fail(Errorf("token is malformed: could not base64 decode %s: %w", what, raw.error()));
  auto j = platform::ParseJson(*raw);
  if (!j) return Fail(Errorf("token is malformed: could not JSON decode %s: %w", what, j.error()));
  if (!j->is_object()) return Fail(Errorf("token is malformed: %s is not a JSON object", what));
  return std::move(*j);
}

// Absent and null both give an empty string, so callers cannot tell a missing claim from an empty
// one.
Result<std::string> OptionalString(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(InvalidClaims(platform::Sprintf("%s is not a string", name)));
  return it->get<std::string>();
}

Result<std::vector<std::string>> OptionalStringList(const Json& claims, const char* name) {
  std::vector<std::string> out;
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(InvalidClaims(platform::Sprintf("%s is not a list", name)));
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_string()) return Fail(InvalidClaims(platform::Sprintf("%s holds a non-string", name)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A time claim as seconds since 1970; nullopt when absent.
Result<std::optional<double>> TimeClaim(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return Fail(Malformed(platform::Sprintf("%s is not a number", name)));
  return std::optional<double>(it->get<double>());
}

}  // namespace

// Entries are shared pointers to const data: a reader copies the pointer under the lock and can go
// on using the entry after another thread has emptied the map.
struct Tokenizer::memory {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const verified>> byDigest;
};

Tokenizer::Tokenizer(std::string key, std::string issuer, std::chrono::nanoseconds ttl, Clock now)
    : key_(std::move(key)),
      issuer_(std::move(issuer)),
      ttl_(ttl),
      now_(now ? std::move(now) : Clock(platform::Now)),
      remembered_(std::make_shared<memory>()) {}

Result<std::string> Tokenizer::Issue(const Principal& p) const {
  if (key_.empty()) return Fail(Error::New("token signing key is empty"));
  auto now = now_();
  // Both times come from one clock reading and are rounded down. Issued at 100.7 with a lifetime
  // of 1.5 s, iat is 100 and exp is floor(102.2) = 102.
  auto iat = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  auto exp = std::chrono::floor<std::chrono::seconds>(now + ttl_).time_since_epoch().count();

  Json claims;
  claims["tenant_id"] = p.tenant_id;
  claims["roles"] = StringList(p.roles);
  claims["sites"] = StringList(p.sites);
  claims["sid"] = p.session_id;
  claims["scope"] = "api";
  if (!issuer_.empty()) claims["iss"] = issuer_;
  claims["sub"] = p.user_id;
  claims["exp"] = exp;
  claims["iat"] = iat;

  std::string token = EncodedHeader();
  token += '.';
  token += platform::Base64RawURLEncode(platform::DumpJson(claims));
  // The MAC covers "header.claims" only, so it is taken before the second dot is appended.
  std::string sig = platform::HMACSHA256(key_, token);
  token += '.';
  token += platform::Base64RawURLEncode(sig);
  return token;
}

Result<Principal> Tokenizer::Validate(std::string_view token) const {
  // The digest covers the signature as well as the claims, so altering a remembered token leads to
  // a lookup miss and the full check.
  const std::string digest = platform::SHA256(token);
  std::shared_ptr<const verified> known;
  {
    std::shared_lock lk(remembered_->mu);
    if (auto it = remembered_->byDigest.find(digest); it != remembered_->byDigest.end()) known = it->second;
  }
  if (known) {
    // The checks of ValidateFully that depend on the time, in its order.
    double now = std::chrono::duration<double>(now_().time_since_epoch()).count();
    if (known->exp && !(now < *known->exp)) return Fail(InvalidClaims("token is expired"));
    if (known->nbf && *known->nbf > now) return Fail(InvalidClaims("token is not valid yet"));
    return known->principal;
  }
  // No lock is held during the full check, so two threads may validate the same new token at once;
  // emplace then keeps the entry that came first.
  auto fresh = std::make_shared<verified>();
  LW_TRY(Principal p, ValidateFully(token, fresh.get()));
  std::lock_guard lk(remembered_->mu);
  // Dropping everything costs only a full validation for tokens seen again. At 4096 entries the
  // next new token empties the map and becomes its only entry.
  if (remembered_->byDigest.size() >= kMaxRemembered) remembered_->byDigest.clear();
  remembered_->byDigest.emplace(digest, std::move(fresh));
  return p;
}

Result<Principal> Tokenizer::ValidateFully(std::string_view token, verified* out) const {
  size_t d1 = token.find('.');
  // For "aa.bb.cc" d1 is 2 and d2 is 5: header [0, 2), claims [3, 5), signature from 6, signed
  // text [0, 5). Fewer than two dots leave d2 at npos.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail(Malformed("token contains an invalid number of segments"));

  // Only the HMAC family is accepted (tokens are issued with HS256; HS384
  // and HS512 under the same key verify too): "none", RSA, ECDSA and every
  // other method are refused before the key is used.
  LW_TRY(Json header, DecodeSegment(token.substr(0, d1), "header"));
  auto alg = header.find("alg");
  std::string (*mac)(std::string_view, std::string_view) = nullptr;
  if (alg != header.end() && alg->is_string()) {
    const std::string& name = alg->get_ref<const std::string&>();
    if (name == "HS256") mac = platform::HMACSHA256;
    else if (name == "HS384") mac = platform::HMACSHA384;
    else if (name == "HS512") mac = platform::HMACSHA512;
  }
  if (mac == nullptr) {
    std::string shown = alg == header.end() ? "<nil>" : (alg->is_string() ? alg->get<std::string>() : platform::DumpJson(*alg));
    return Fail(Errorf("token is unverifiable: unexpected signing method: %v", shown));
  }
  if (key_.empty()) return Fail(Error::New("token is unverifiable: signing key is empty"));

  auto sig = platform::Base64RawURLDecode(token.substr(d2 + 1));
  if (!sig) return Fail(Errorf("token is malformed: could not base64 decode signature: %w", sig.error()));
  if (!platform::ConstantTimeEqual(mac(key_, token.substr(0, d2)), *sig))
    return Fail(Error::New("token signature is invalid: signature is invalid"));

  // The claims are parsed only once the signature has matched, so a changed payload is reported as
  // a bad signature, whatever it contains.
  LW_TRY(Json claims, DecodeSegment(token.substr(d1 + 1, d2 - d1 - 1), "claims"));

  // `now` keeps its fraction. With exp 100 the token passes at 99.9 and is refused at exactly 100;
  // with nbf 100 it is refused at 99.9 and passes at 100.
  double now = std::chrono::duration<double>(now_().time_since_epoch()).count();
  LW_TRY(auto exp, TimeClaim(claims, "exp"));
  if (exp && !(now < *exp)) return Fail(InvalidClaims("token is expired"));
  LW_TRY(auto nbf, TimeClaim(claims, "nbf"));
  if (nbf && *nbf > now) return Fail(InvalidClaims("token is not valid yet"));
  if (!issuer_.empty()) {
    auto iss = claims.find("iss");
    if (iss == claims.end() || !iss->is_string() || iss->get<std::string>() != issuer_)
      return Fail(InvalidClaims("token has invalid issuer"));
  }

  Principal p;
  // `out` is filled only after the last claim has been read, so a refusal leaves no partial record
  // in it.
  LW_TRY(p.user_id, OptionalString(claims, "sub"));
  LW_TRY(p.tenant_id, OptionalString(claims, "tenant_id"));
  LW_TRY(p.roles, OptionalStringList(claims, "roles"));
  LW_TRY(p.sites, OptionalStringList(claims, "sites"));
  LW_TRY(p.session_id, OptionalString(claims, "sid"));
  *out = verified{.principal = p, .exp = exp, .nbf = nbf};
  return p;
}

}  // namespace lw::auth
