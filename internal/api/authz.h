// Authorization: the outcome of resolving a caller, the route guards that
// demand a permission code and a camera in scope, and the functions through
// which handlers read the caller and its scope from the request context.
//
// Guards run in this order on a request: Authn puts the Principal into the
// context; requirePermission resolves the caller, checks the route's code and
// stores the resolution; on routes under /cameras/{id}, requireCameraScope
// checks that camera against the resolved scope. Handlers narrow lists with
// scopeRestriction and check single objects with cameraInScope.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/middleware.h"
#include "internal/api/permissions.h"
#include "internal/auth/token.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"

namespace lw::api {

struct cameraScope {
  // Every camera of the caller's tenant.
  bool unscoped = false;
  // The camera ids the caller may address (canonical lower-case text);
  // consulted only when not unscoped.
  StringSet cameras;
};

// A caller's resolution. A denied one carries no codes and no cameras. The
// sets are never changed once built: a cached resolution is shared by many
// requests at once.
struct resolved {
  bool denied = false;
  StringSet perms;
  cameraScope scope;
  // The codes as a JSON array in byte order, escaped as every answer is;
  // built once with the resolution (empty when the builder left it out).
  std::string perms_json;
};

// The JSON array text of the codes, as resolved::perms_json holds it.
std::string permsJSON(const StringSet& perms);
using resolvedPtr = std::shared_ptr<const resolved>;

// Turns a caller into its resolution.
class authzResolver {
 public:
  virtual ~authzResolver() = default;
  virtual platform::Result<resolvedPtr> resolve(const platform::Context& ctx, const auth::Principal& p) = 0;
};

// The permission and camera-scope guards over one resolver.
class authz {
 public:
  explicit authz(std::shared_ptr<authzResolver> r) : resolver(std::move(r)) {}

  // A middleware that lets a request through only when the caller's
  // resolution grants `code`; it then stores the resolution in the context.
  http::Middleware requirePermission(std::string code) const;
  // Refuses a camera (path parameter `id`) outside the resolved scope.
  static http::Handler requireCameraScope(http::Handler next);

  std::shared_ptr<authzResolver> resolver;
};

std::shared_ptr<authz> newAuthz(std::shared_ptr<authzResolver> r);

// The guard of the host-wide routes (the installation's software update and
// the host's storage pools): it lets through only callers of the
// installation's operator tenant, the tenant that the first-administrator
// bootstrap makes (slug "default"); others are answered 403 "forbidden"
// "insufficient permission". That tenant's id, once found, is kept: it never
// changes while the database lives.
http::Middleware requireOperatorTenant(std::shared_ptr<platform::db::Pool> pool);

// True when the path is one of the host-wide routes.
bool hostWideRoute(std::string_view path);

// The Principal stored by Authn, or nullptr when there is none.
const auth::Principal* PrincipalFrom(const platform::Context& ctx);

// The resolution stored by requirePermission, or nullptr when there is none.
const resolved* scopeFrom(const platform::Context& ctx);

// The nil UUID: a restriction list holding only it matches no camera.
inline constexpr std::string_view nilUUID = "00000000-0000-0000-0000-000000000000";

// The camera ids a list must keep to; nullopt for no restriction (unscoped,
// or no resolution in the context). An empty scope gives {nilUUID}.
std::optional<std::vector<std::string>> scopeRestriction(const platform::Context& ctx);

// True when the caller may see the camera: no resolution, unscoped, or the
// id (compared as exact text) is in the scope.
bool cameraInScope(const platform::Context& ctx, std::string_view cameraID);

// What a write acts on beyond its path: the cameras that its body, or the
// stored record it changes or deletes, names; or every camera of the tenant,
// for a setting that is tenant-, site- or group-wide or has no camera list.
struct cameraReach {
  bool every_camera = false;
  // In any spelling of a UUID; compared in the canonical form.
  std::vector<std::string> cameras;

  static cameraReach everyCamera() { return cameraReach{.every_camera = true}; }
  static cameraReach of(std::vector<std::string> ids) { return cameraReach{.cameras = std::move(ids)}; }
  cameraReach& add(const cameraReach& other);
};

// Lets a write through only when the caller's camera scope covers all that
// it reaches. For a caller without a camera limit it gives true at once and
// `reach` is not called (it may read stored records). Otherwise it calls
// `reach` and answers 403 forbidden "camera out of scope" when the write
// reaches every camera or a camera outside the scope, 500 internal_error
// when `reach` fails, and gives false after answering.
bool requireReachInScope(http::Request& r, http::Response& w,
                         const std::function<platform::Result<cameraReach>()>& reach);

}  // namespace lw::api
