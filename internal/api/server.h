// The HTTP API: the router under /api/v1 with its global middleware, the two
// public routes and the authenticated route group, each route behind its
// permission and camera-scope guards.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/authz.h"
#include "internal/auth/login.h"
#include "internal/camera/store.h"
#include "internal/platform/http_router.h"
#include "internal/platform/log.h"

namespace lw::api {

// One route of the API. `guard` is "public" (global middleware only),
// "authenticated" (bearer token only) or a permission code (bearer token,
// then requirePermission). `cameraScoped` adds requireCameraScope after the
// permission check. `handler` names the handler method as
// "<handler record>.<method>".
struct routeDef {
  std::string_view method;
  std::string_view path;  // relative to /api/v1
  std::string_view guard;
  bool cameraScoped;
  std::string_view handler;
};

inline constexpr std::string_view apiPrefix = "/api/v1";

// Every route of the API, in the order they are registered.
extern const std::array<routeDef, 139> routeTable;

// The served handlers by the name the route table gives them. Every route
// is bound: building the API fails when a route's handler is missing.
using handlerSet = std::map<std::string, http::Handler, std::less<>>;

// A handler method of a shared handler record as a route handler.
template <class H>
http::Handler bindMethod(const std::shared_ptr<H>& h, void (H::*method)(http::Request&, http::Response&) const) {
  return [h, method](http::Request& r, http::Response& w) { ((*h).*method)(r, w); };
}

// Builds the API over the authenticator and the store: the resolver over the
// store's pool with its 30 s cache, the guards, the handler records, the
// store's authorization hook (bumpAuthzVersion), the global middleware
// RequestID, SecurityHeaders and Recover (with the process-wide default
// logger as it is now) and every route of routeTable. Call once at start-up;
// the authenticator and the store must outlive the router.
std::shared_ptr<http::Router> NewServer(std::shared_ptr<auth::Authenticator> authenticator,
                                        std::shared_ptr<camera::Store> store);

// Whether an Authorization header value carries a bearer token that the
// authenticator's token issuer accepts: the HTTP server's test for the
// connections it keeps for signed-in clients and for the time it gives a
// request body. Checks the signature and expiry only (no database).
std::function<bool(std::string_view authorization)> ValidTokenCheck(
    std::shared_ptr<auth::Authenticator> authenticator);

// The same with the collaborators given one by one; NewServer builds the
// resolver itself. Throws std::logic_error when `extra` names a handler that
// no route uses.
std::shared_ptr<http::Router> newServerWith(std::shared_ptr<auth::Authenticator> authenticator,
                                            std::shared_ptr<camera::Store> store,
                                            std::shared_ptr<authzResolver> resolver, platform::Logger logger,
                                            handlerSet extra = {});

}  // namespace lw::api
