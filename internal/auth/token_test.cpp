/*
 * Exercises token issuing and checking through the public methods against the system clock. Tokens
 * come either from Issue or from the Sign helper, which can pair any header, claims, key and MAC,
 * so that refusals can be provoked one at a time. Many refusals are matched by a fragment of the
 * error text, which ties these tests to the validator's wording. One test sleeps until a token
 * that was accepted earlier has run out.
 */
#include "internal/auth/token.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/time.h"

namespace lw::auth {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(platform::Now()).time_since_epoch().count();
}

// A token with the given header and claims, signed under `key` with
// HMAC-SHA-256 (whatever the header claims) or with the given MAC.
std::string Sign(const Json& header, const Json& claims, const std::string& key,
                 std::string (*mac)(std::string_view, std::string_view) = platform::HMACSHA256) {
  std::string t = platform::Base64RawURLEncode(header.dump()) + "." + platform::Base64RawURLEncode(claims.dump());
  return t + "." + platform::Base64RawURLEncode(mac(key, t));
}

// Takes the text between the first and last dot: in "aa.bb.cc" a is 2 and b is 5, giving substr(3,
// 2). The signature is not looked at.
Json Payload(const std::string& token) {
  size_t a = token.find('.'), b = token.rfind('.');
  return Json::parse(platform::Base64RawURLDecode(token.substr(a + 1, b - a - 1)).value());
}

// Built anew at each call, so exp lies about 60 seconds ahead of that call. The issuer "alpha"
// suits tokenizers made with "alpha" or with no issuer.
Json GoodClaims() {
  return Json{{"tenant_id", "t1"}, {"roles", {"admin"}}, {"sites", nullptr}, {"sid", "fam"},
              {"scope", "api"},    {"iss", "alpha"},     {"sub", "u1"},      {"exp", NowSeconds() + 60},
              {"iat", NowSeconds()}};
}

const Json kHS256 = Json{{"alg", "HS256"}, {"typ", "JWT"}};

TEST(Tokenizer, IssueAndValidateRoundTrip) {
  Tokenizer tz(kKey, "alpha", 15min);
  Principal p{"u1", "t1", {"admin", "operator"}, {"s1"}, "fam-1"};
  auto token = tz.Issue(p);
  ASSERT_TRUE(token.has_value()) << token.error().message();

  auto got = tz.Validate(*token);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, p);
  EXPECT_EQ(got->Tenant(), "t1");

  // Claims in their fixed order; the lifetime is exact in whole seconds.
  Json c = Payload(*token);
  // ordered_json keeps keys in the order parsed; nlohmann's default json sorts them by name and
  // would hide the order in which they were issued.
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant_id", "roles", "sites", "sid", "scope", "iss", "sub", "exp", "iat"}));
  EXPECT_EQ(c["scope"], "api");
  // 15 minutes are 900 seconds, exact because both times come from one clock reading. The
  // comparison with the present allows 1, as a second may tick over in between.
  EXPECT_EQ(c["exp"].get<int64_t>() - c["iat"].get<int64_t>(), 900);
  EXPECT_LE(std::abs(c["iat"].get<int64_t>() - NowSeconds()), 1);

  // Header as written.
  EXPECT_EQ(platform::Base64RawURLDecode(token->substr(0, token->find('.'))).value(),
            R"({"alg":"HS256","typ":"JWT"})");
}

TEST(Tokenizer, EmptyListsAreNullAndIssuerMayBeLeftOut) {
  Tokenizer tz(kKey, "", 1min);
  Principal p{"u1", "t1", {}, {}, "fam"};
  auto token = tz.Issue(p).value();
  Json c = Payload(token);
  // exp and iat change from run to run, so they are copied from the token itself; the other values
  // and the order of all keys are still compared.
  EXPECT_EQ(c.dump(), Json({{"tenant_id", "t1"}, {"roles", nullptr}, {"sites", nullptr}, {"sid", "fam"},
                            {"scope", "api"}, {"sub", "u1"}, {"exp", c["exp"]}, {"iat", c["iat"]}})
                          .dump());
  auto got = tz.Validate(token);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->roles.empty());
  EXPECT_TRUE(got->sites.empty());
}

TEST(Tokenizer, RefusesForgedOrStaleTokens) {
  Tokenizer tz(kKey, "alpha", 15min);
  // Applies changes to fresh good claims, so a case departs from an accepted token only where it
  // says. A discarded value means "erase this key"; null could not, since it would be stored as a
  // claim.
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json c = GoodClaims();
    for (auto& [k, v] : changes) {
      if (v.is_discarded())
        c.erase(k);
      else
        c[k] = v;
    }
    return c;
  };
  const Json removed = Json(Json::value_t::discarded);
  std::string good = Sign(kHS256, GoodClaims(), kKey);
  std::string tampered = good;
  {
    // Same signature over a changed payload.
    Json c = GoodClaims();
    c["roles"] = {"admin", "superuser"};
    std::string head = platform::Base64RawURLEncode(kHS256.dump());
    tampered = head + "." + platform::Base64RawURLEncode(c.dump()) + good.substr(good.rfind('.'));
  }
  // The trailing dot gives three segments with an empty signature, so the segment count passes and
  // it is alg that gets refused.
  std::string none = platform::Base64RawURLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                     platform::Base64RawURLEncode(GoodClaims().dump()) + ".";

  // `want` is a fragment the error must contain, so a case also fails when its token is refused
  // for a different reason.
  struct Case {
    const char* name;
    std::string token;
    const char* want;
  };
  // The order of checks decides the text: an unaccepted alg is reported before the signature is
  // compared, bad claims only after it matched. "claims not JSON" carries a JSON string, refused
  // because it is not an object. "expires now" is refused because exp must lie after the present.
  const Case cases[] = {
      {"alg none", none, "unexpected signing method: none"},
      {"alg none signed anyway", Sign({{"alg", "none"}}, GoodClaims(), kKey), "unexpected signing method"},
      {"alg RS256", Sign({{"alg", "RS256"}}, GoodClaims(), kKey), "unexpected signing method: RS256"},
      {"alg HS512 with an HS256 signature", Sign({{"alg", "HS512"}}, GoodClaims(), kKey), "signature is invalid"},
      {"alg ES256", Sign({{"alg", "ES256"}}, GoodClaims(), kKey), "unexpected signing method: ES256"},
      {"alg missing", Sign({{"typ", "JWT"}}, GoodClaims(), kKey), "unexpected signing method"},
      {"other key", Sign(kHS256, GoodClaims(), kKey + "x"), "signature is invalid"},
      {"payload changed", tampered, "signature is invalid"},
      {"other issuer", Sign(kHS256, with({{"iss", "beta"}}), kKey), "invalid issuer"},
      {"issuer missing", Sign(kHS256, with({{"iss", removed}}), kKey), "invalid issuer"},
      {"expired", Sign(kHS256, with({{"exp", NowSeconds() - 1}}), kKey), "expired"},
      {"expires now", Sign(kHS256, with({{"exp", NowSeconds()}}), kKey), "expired"},
      {"not valid yet", Sign(kHS256, with({{"nbf", NowSeconds() + 60}}), kKey), "not valid yet"},
      {"exp not a number", Sign(kHS256, with({{"exp", "tomorrow"}}), kKey), "malformed"},
      {"roles not strings", Sign(kHS256, with({{"roles", {1, 2}}}), kKey), "invalid claims"},
      {"two segments", good.substr(0, good.rfind('.')), "malformed"},
      {"four segments", good + ".x", "malformed"},
      {"header not base64", "%%%" + good.substr(good.find('.')), "malformed"},
      {"claims not JSON", Sign(kHS256, Json("just a string"), kKey), "malformed"},
      {"empty", "", "malformed"},
  };
  for (const auto& c : cases) {
    auto r = tz.Validate(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  // Accepting the unaltered token shows that the refusals above come from the alterations.
  ASSERT_TRUE(tz.Validate(good).has_value()) << tz.Validate(good).error().message();
}

// A token that passed is remembered, but only for what cannot change: it
// still expires, a changed payload under its signature is still refused,
// another tokenizer (another key) knows nothing of it, and a full memory
// starts again without refusing anything.
TEST(Tokenizer, RememberedTokensStillExpireAndBindTheirPayload) {
  Tokenizer tz(kKey, "alpha", 15min);
  Json soon = GoodClaims();
  // As NowSeconds rounds down, this lies between 1 and 2 seconds ahead: time enough for the first
  // check, and well past after the sleep of 3.1 seconds.
  soon["exp"] = NowSeconds() + 2;
  std::string expiring = Sign(kHS256, soon, kKey);
  std::string good = Sign(kHS256, GoodClaims(), kKey);
  ASSERT_TRUE(tz.Validate(expiring).has_value());
  ASSERT_TRUE(tz.Validate(good).has_value());

  Json other = GoodClaims();
  other["roles"] = {"admin", "superuser"};
  std::string tampered = platform::Base64RawURLEncode(kHS256.dump()) + "." +
                         platform::Base64RawURLEncode(other.dump()) + good.substr(good.rfind('.'));
  // The changed payload gives another digest, so the memory misses and the full check compares the
  // old signature with the new text.
  auto r = tz.Validate(tampered);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("signature is invalid"), std::string::npos) << r.error().message();
  // A newly constructed tokenizer has an empty memory of its own; the first of these fails on the
  // signature, the second on the issuer.
  EXPECT_FALSE(Tokenizer(kKey + "x", "alpha", 15min).Validate(good).has_value());
  EXPECT_FALSE(Tokenizer(kKey, "beta", 15min).Validate(good).has_value());

  auto again = tz.Validate(good);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->roles, std::vector<std::string>{"admin"});

  // Past its exp (whole seconds), the remembered token is refused as expired.
  std::this_thread::sleep_for(3100ms);
  r = tz.Validate(expiring);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("token is expired"), std::string::npos) << r.error().message();

  // The memory holds 2 tokens at the start and the distinct sids add one per pass. It reaches 4096
  // after i = 4093, so the pass with i = 4094 empties it before storing its own token, and 3
  // remain at the end.
  for (size_t i = 0; i <= Tokenizer::kMaxRemembered; ++i) {
    Json c = GoodClaims();
    c["sid"] = "fam" + std::to_string(i);
    auto p = tz.Validate(Sign(kHS256, c, kKey));
    ASSERT_TRUE(p.has_value()) << i;
    ASSERT_EQ(p->session_id, "fam" + std::to_string(i));
  }
  // Both tokens were dropped with the rest, so both take the full path again. `good` must still be
  // within its 60 seconds, which limits how long the loop may run.
  EXPECT_TRUE(tz.Validate(good).has_value());
  EXPECT_FALSE(tz.Validate(expiring).has_value());
}

TEST(Tokenizer, AcceptedVariants) {
  // A tokenizer without issuer accepts any issuer, or none.
  Tokenizer open(kKey, "", 15min);
  Tokenizer beta(kKey, "beta", 15min);
  Principal p{"u1", "t1", {"viewer"}, {}, "fam"};
  auto from_beta = beta.Issue(p).value();
  EXPECT_TRUE(open.Validate(from_beta).has_value());
  EXPECT_FALSE(Tokenizer(kKey, "alpha", 15min).Validate(from_beta).has_value());
  EXPECT_TRUE(open.Validate(open.Issue(p).value()).has_value());

  // The other HMAC methods verify under the same key.
  using Mac = std::string (*)(std::string_view, std::string_view);
  const std::pair<const char*, Mac> others[] = {{"HS384", platform::HMACSHA384}, {"HS512", platform::HMACSHA512}};
  for (auto [alg, mac] : others) {
    // The MAC named in alg really signs here, unlike the HS512 case among the refusals, which was
    // signed with HMAC-SHA-256.
    auto r = open.Validate(Sign({{"alg", alg}, {"typ", "JWT"}}, GoodClaims(), kKey, mac));
    EXPECT_TRUE(r.has_value()) << alg << ": " << r.error().message();
  }

  // nbf in the past, no exp at all, unknown extra claims: accepted.
  Json c = GoodClaims();
  // Without exp the token has no end, and an nbf five seconds back is already met.
  c.erase("exp");
  c["nbf"] = NowSeconds() - 5;
  c["aud"] = "whatever";
  auto got = open.Validate(Sign(kHS256, c, kKey));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->roles, std::vector<std::string>{"admin"});
}

TEST(Tokenizer, ZeroLifetimeExpiresAtIssueAndEmptyKeyIsRefused) {
  Tokenizer zero(kKey, "", 0s);
  // Issued at 100.7, say, exp is 100, which a later clock reading has already passed, so no
  // waiting is needed.
  auto t = zero.Issue({"u", "t", {}, {}, "f"}).value();
  auto r = zero.Validate(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("expired"), std::string::npos);

  // HMAC can be computed with an empty key too, so Sign yields a well-formed token; the refusals
  // come from the explicit tests for an empty key.
  Tokenizer keyless("", "", 15min);
  EXPECT_FALSE(keyless.Issue({"u", "t", {}, {}, "f"}).has_value());
  // A token "signed" with the empty key is not accepted either.
  EXPECT_FALSE(keyless.Validate(Sign(kHS256, GoodClaims(), "")).has_value());
}

}  // namespace
}  // namespace lw::auth
