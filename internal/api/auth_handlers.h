// Sign-in, identity and Web Push subscription handlers.
//
// Sessions as a client sees them: login creates a refresh family and answers
// an access token naming it, and sets the refresh cookie; each refresh
// revokes the presented refresh token, sets its successor and answers a new
// access token for the session's user as the user stands now (a disabled or
// deleted user's refresh is refused and ends the family); presenting a
// replaced token revokes the whole family; logout revokes the family named
// in the access token and clears the cookie.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/authz.h"
#include "internal/api/decode.h"
#include "internal/auth/login.h"
#include "internal/camera/store.h"

namespace lw::api {

// The refresh cookie. Its value is the refresh token; it is the only
// carrier of that token.
inline constexpr std::string_view refreshCookieName = "__Host-lw_refresh";

// Adds the Set-Cookie header that stores the token for the browser session
// (Path "/", HttpOnly, Secure, SameSite Strict, no expiry).
void setRefreshCookie(http::Response& w, std::string_view token);
// Adds the Set-Cookie header that drops the cookie at once (Max-Age 0).
void clearRefreshCookie(http::Response& w);
// The value of the first cookie named `name` among the request's Cookie
// headers; nullopt when there is none.
std::optional<std::string> requestCookie(const http::Request& r, std::string_view name);

struct loginReq {
  std::string email;
  std::string password;
  static const FieldTable<loginReq>& jsonFields();
};

struct pushSubscriptionKeys {
  std::string p256dh;
  std::string auth;
  static const FieldTable<pushSubscriptionKeys>& jsonFields();
};

struct pushSubscribeRequest {
  std::string endpoint;
  pushSubscriptionKeys keys;
  std::string user_agent;
  static const FieldTable<pushSubscribeRequest>& jsonFields();
};

struct pushUnsubscribeRequest {
  std::string endpoint;
  static const FieldTable<pushUnsubscribeRequest>& jsonFields();
};

struct authHandlers {
  std::shared_ptr<auth::Authenticator> a;
  std::shared_ptr<authzResolver> resolver;  // may be null: `me` then lists no permission

  void login(http::Request& r, http::Response& w) const;
  void refresh(http::Request& r, http::Response& w) const;
  void logout(http::Request& r, http::Response& w) const;
  void me(http::Request& r, http::Response& w) const;
};

struct pushHandlers {
  std::shared_ptr<camera::Store> store;

  void publicKey(http::Request& r, http::Response& w) const;
  void subscribe(http::Request& r, http::Response& w) const;
  void unsubscribe(http::Request& r, http::Response& w) const;
};

}  // namespace lw::api
