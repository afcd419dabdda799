/*
 * Answers the sign-in, session, identity and push subscription requests. A handler with a JSON
 * body decodes it through the record's field table, checks the required fields, calls the
 * authenticator or the store, and turns an error into a status and code. Login and refresh end
 * alike: the new refresh token goes into the cookie and signedInAnswer builds the body. The other
 * handlers, publicKey aside, take the caller from the Principal in the request context, so they
 * belong behind the Authn middleware.
 */
#include "internal/api/auth_handlers.h"

#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/auth/password.h"
#include "internal/camera/errors.h"
#include "internal/platform/log.h"
#include "internal/version/version.h"

namespace lw::api {

// ---- Records ---------------------------------------------------------------------

const FieldTable<loginReq>& loginReq::jsonFields() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and later decodes share one table.
  static const FieldTable<loginReq> t{Field("email", &loginReq::email), Field("password", &loginReq::password)};
  return t;
}

const FieldTable<pushSubscriptionKeys>& pushSubscriptionKeys::jsonFields() {
  static const FieldTable<pushSubscriptionKeys> t{Field("p256dh", &pushSubscriptionKeys::p256dh),
                                                  Field("auth", &pushSubscriptionKeys::auth)};
  return t;
}

const FieldTable<pushSubscribeRequest>& pushSubscribeRequest::jsonFields() {
  // `keys` is a record of its own with its own field table, so the body nests:
  // {"endpoint":...,"keys":{"p256dh":...,"auth":...}}.
  static const FieldTable<pushSubscribeRequest> t{Field("endpoint", &pushSubscribeRequest::endpoint),
                                                  Field("keys", &pushSubscribeRequest::keys),
                                                  Field("user_agent", &pushSubscribeRequest::user_agent)};
  return t;
}

const FieldTable<pushUnsubscribeRequest>& pushUnsubscribeRequest::jsonFields() {
  static const FieldTable<pushUnsubscribeRequest> t{Field("endpoint", &pushUnsubscribeRequest::endpoint)};
  return t;
}

// ---- The refresh cookie ----------------------------------------------------------------

void setRefreshCookie(http::Response& w, std::string_view token) {
  std::string c;
  // 48 covers what is added besides name and token: one byte for '=' and 43 for the attributes.
  c.reserve(refreshCookieName.size() + token.size() + 48);
  c += refreshCookieName;
  c += '=';
  c += token;
  // Browsers take a cookie with the __Host- prefix only when it has Secure, Path=/ and no Domain;
  // changing one of these makes them drop it. HttpOnly keeps the token from page scripts.
  c += "; Path=/; HttpOnly; Secure; SameSite=Strict";
  w.Headers().Add("Set-Cookie", c);
}

void clearRefreshCookie(http::Response& w) {
  std::string c(refreshCookieName);
  // The attributes are repeated because the prefix rules hold for a deletion too: without Secure
  // and Path=/ the browser would ignore this header and keep the old cookie.
  c += "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict";
  w.Headers().Add("Set-Cookie", c);
}

namespace {

// The result is a view into the same text, empty when the input is all blanks.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// The value of a cookie pair: one pair of surrounding double quotes is
// dropped; a value with a byte no cookie value may hold is refused.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  // The length test keeps a lone quote from counting as both the opening and the closing one; it
  // stays and then fails the byte check. A value of just two quotes becomes an empty value.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char b : raw)
    if (!validCookieValueByte(b)) return std::nullopt;
  return raw;
}

// An empty list is answered as null, not as [], so clients must expect both null and an array.
Json listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return Json(nullptr);
  return Json(v);
}

// The answer of a sign-in: the access token and whom it names. A refresh
// answers the same keys beside "refreshed".
Json signedInAnswer(const auth::LoginResult& res, bool refreshed) {
  // The refresh token in `res` is left out of the body on purpose of the cookie being its only
  // carrier; callers pass it to setRefreshCookie.
  const auth::Principal& p = res.principal;
  Json principal = Json::object();
  principal["roles"] = listOrNull(p.roles);
  principal["sites"] = listOrNull(p.sites);
  principal["tenant_id"] = p.tenant_id;
  principal["user_id"] = p.user_id;
  Json out = Json::object();
  out["access_token"] = res.access_token;
  out["principal"] = std::move(principal);
  if (refreshed) out["refreshed"] = true;
  out["token_type"] = "Bearer";
  return out;
}

}  // namespace

// Splits each Cookie header at the semicolons and compares trimmed names exactly, case included.
// The value is returned as a copy, so it does not depend on the request's headers.
std::optional<std::string> requestCookie(const http::Request& r, std::string_view name) {
  for (std::string_view line : r.Headers().Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimBlanks(line.substr(0, semi));
      // The last pair needs its own case: npos + 1 wraps to 0, so substr would give the whole line
      // again and the loop would not end.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = trimBlanks(part.substr(0, eq));
      if (n != name) continue;
      // A pair without '=' counts as a name with an empty value. A value that cookieValue refuses
      // does not end the search: a later pair of the same name can still be used.
      auto v = cookieValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (v) return std::string(*v);
    }
  }
  return std::nullopt;
}

// ---- authHandlers ---------------------------------------------------------------------

void authHandlers::login(http::Request& r, http::Response& w) const {
  loginReq req;
  // On false the handler just returns, leaving the answer to readJSONBody, which was given `w` for
  // it.
  if (!readJSONBody(w, r, req)) return;
  if (req.email.empty() || req.password.empty()) {
    WriteError(w, 400, "invalid_request", "email and password required");
    return;
  }
  // Login takes only the email and password as arguments, so the client's address travels in the
  // context.
  platform::Context ctx = auth::WithClientIP(r.Ctx(), clientIP(r));
  auto res = a->Login(ctx, req.email, req.password);
  // This test has to stand before the general one, which would report a busy server as wrong
  // credentials.
  if (!res && platform::Is(res.error(), auth::ErrDerivationBusy)) {
    // Too many logins at once: the client tries again shortly rather than
    // wait behind them.
    w.Headers().Set("Retry-After", "1");
    WriteError(w, 503, "login_capacity", "too many logins at once, try again shortly");
    return;
  }
  if (!res) {
    // Every failure looks the same to the client: whether the account
    // exists, is locked or the server failed is not told.
    WriteError(w, 401, "invalid_credentials", "invalid email or password");
    return;
  }
  // The cookie is a header, so it is added before WriteJSON writes the answer.
  setRefreshCookie(w, res->refresh_token);
  WriteJSON(w, 200, signedInAnswer(*res, false));
}

void authHandlers::refresh(http::Request& r, http::Response& w) const {
  std::optional<std::string> cookie = requestCookie(r, refreshCookieName);
  if (!cookie) {
    WriteError(w, 401, "unauthenticated", "no refresh cookie");
    return;
  }
  // The session goes on with a new access token, so a client that keeps
  // its cookie never needs the password again while the session lasts.
  auto res = a->Refresh(r.Ctx(), *cookie);
  // Whatever the error, the cookie is dropped with the 401, so the browser stops presenting it and
  // the user signs in again.
  if (!res) {
    clearRefreshCookie(w);
    WriteError(w, 401, "unauthenticated", "refresh invalid");
    return;
  }
  // The presented token has just been replaced. The browser must get the successor, since
  // presenting the old one again revokes the whole family.
  setRefreshCookie(w, res->refresh_token);
  WriteJSON(w, 200, signedInAnswer(*res, true));
}

void authHandlers::logout(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The family comes from the access token's session id, not from the cookie. An error is logged
  // only: the cookie is still cleared and the answer is still 204.
  if (Error err = a->sessions()->RevokeFamily(r.Ctx(), p.session_id)) {
    platform::log::Error("logout: revoke refresh family failed", "request_id", RequestIDFrom(r.Ctx()), "err", err);
  }
  clearRefreshCookie(w);
  w.WriteHeader(204);
}

void authHandlers::me(http::Request& r, http::Response& w) const {
  const auth::Principal* p = PrincipalFrom(r.Ctx());
  if (!p) {
    WriteError(w, 401, "unauthenticated", "no principal");
    return;
  }
  // The permission list is built once per resolution (and so once per
  // authorization version); only the caller's own fields are encoded here.
  std::string perms = "[]";
  // Without a resolver, on a failed resolution or for a denied account the list stays "[]" and the
  // rest is answered with 200 as usual.
  if (resolver) {
    auto res = resolver->resolve(r.Ctx(), *p);
    // The ready-made text is used when the resolution carries one; otherwise the same list is
    // encoded here.
    if (res && !(*res)->denied) perms = (*res)->perms_json.empty() ? permsJSON((*res)->perms) : (*res)->perms_json;
  }
  Json rest = Json::object();
  rest["roles"] = listOrNull(p->roles);
  rest["sites"] = listOrNull(p->sites);
  rest["tenant_id"] = p->tenant_id;
  rest["user_id"] = p->user_id;
  rest["version"] = version::Version;
  // {"data":{"roles":...}} becomes {"data":{"permissions":[...],"roles":...}}.
  std::optional<std::string> tail = encodeSuccess(rest);
  // The splice cuts this many bytes off the encoded text, so it must match exactly how
  // encodeSuccess begins an object answer. It also relies on `rest` having keys, because a comma
  // follows the permissions.
  constexpr std::string_view kHead = R"({"data":{)";
  if (tail) {
    std::string body;
    // The tail already counts the head, so only `"permissions":` and the comma are extra: 15
    // bytes, within the 16.
    body.reserve(tail->size() + perms.size() + 16);
    body.append(kHead);
    body.append(R"("permissions":)");
    body.append(perms);
    body.push_back(',');
    body.append(std::string_view(*tail).substr(kHead.size()));
    tail = std::move(body);
  }
  WriteEncoded(w, 200, tail);
}

// ---- pushHandlers ---------------------------------------------------------------------

void pushHandlers::publicKey(http::Request&, http::Response& w) const {
  // An empty key is how the store says that push is not set up; no caller identity is needed to
  // ask.
  std::string key = store->PushPublicKey();
  if (key.empty()) {
    WriteError(w, 404, "push_not_configured", "push notifications are not configured");
    return;
  }
  Json out = Json::object();
  out["public_key"] = std::move(key);
  WriteJSON(w, 200, out);
}

void pushHandlers::subscribe(http::Request& r, http::Response& w) const {
  const auth::Principal* p = PrincipalFrom(r.Ctx());
  if (!p) {
    WriteError(w, 401, "unauthenticated", "authentication required");
    return;
  }
  pushSubscribeRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (req.endpoint.empty() || req.keys.p256dh.empty() || req.keys.auth.empty()) {
    WriteError(w, 422, "invalid_subscription", "endpoint and keys are required");
    return;
  }
  // The body's value wins; the request header only fills in when it is empty or left out.
  if (req.user_agent.empty()) req.user_agent = std::string(r.Headers().Get("User-Agent"));
  // The strings are moved out of `req`, so the checks on them must stay above and `req` is not to
  // be read below.
  camera::PushSubscriptionInput in{.endpoint = std::move(req.endpoint),
                                   .p256dh = std::move(req.keys.p256dh),
                                   .auth = std::move(req.keys.auth),
                                   .user_agent = std::move(req.user_agent)};
  // Tenant and user come from the token, not from the body, so a caller can subscribe only as
  // themselves. The two known errors get their own codes; others become a plain 500.
  if (Error err = store->SubscribePush(r.Ctx(), p->tenant_id, p->user_id, in)) {
    if (platform::Is(err, camera::ErrInvalidPushEndpoint))
      return WriteError(w, 422, "invalid_subscription",
                        "endpoint must be an https URL of a push service the server may reach");
    if (platform::Is(err, camera::ErrPushEndpointTaken))
      return WriteError(w, 409, "subscription_conflict", "endpoint is subscribed by another user");
    WriteError(w, 500, "subscribe_failed", "could not store subscription");
    return;
  }
  Json out = Json::object();
  out["subscribed"] = true;
  WriteJSON(w, 201, out);
}

void pushHandlers::unsubscribe(http::Request& r, http::Response& w) const {
  const auth::Principal* p = PrincipalFrom(r.Ctx());
  if (!p) {
    WriteError(w, 401, "unauthenticated", "authentication required");
    return;
  }
  pushUnsubscribeRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (req.endpoint.empty()) {
    WriteError(w, 422, "invalid_subscription", "endpoint is required");
    return;
  }
  // The caller's tenant and user go along with the endpoint, so the store can tell whose
  // subscription is meant.
  if (Error err = store->UnsubscribePush(r.Ctx(), p->tenant_id, p->user_id, req.endpoint)) {
    WriteError(w, 500, "unsubscribe_failed", "could not remove subscription");
    return;
  }
  w.WriteHeader(204);
}

}  // namespace lw::api
