/*
 * Decides whether a signed-in caller may use a route and which cameras they may reach.
 * requirePermission resolves the Principal and stores the result in the request context; the
 * camera checks read it from there, so they must run after it. Without that result
 * requireCameraScope answers 500, while the other camera checks apply no limit.
 * requireOperatorTenant stands apart: it needs only the Principal and compares its tenant.
 */
#include "internal/api/authz.h"

#include <mutex>

#include "internal/api/errors.h"
#include "internal/platform/uuid.h"

namespace lw::api {

// The `me` handler pastes this text into its body unparsed, so it must be a complete JSON array;
// an empty set gives [].
std::string permsJSON(const StringSet& perms) {
  Json codes = Json::array();
  for (const std::string& code : perms) codes.push_back(code);
  return escapeHTML(platform::DumpJson(codes));
}

std::shared_ptr<authz> newAuthz(std::shared_ptr<authzResolver> r) { return std::make_shared<authz>(std::move(r)); }

const auth::Principal* PrincipalFrom(const platform::Context& ctx) {
  return ctx.ValueAs<auth::Principal>(ctxPrincipal);
}

// Null when no resolution was stored. The object belongs to the shared pointer in the context, so
// the result is not to be kept beyond it.
const resolved* scopeFrom(const platform::Context& ctx) {
  const resolvedPtr* p = ctx.ValueAs<resolvedPtr>(ctxAuthzResolved);
  return p ? p->get() : nullptr;
}

http::Middleware authz::requirePermission(std::string code) const {
  // Resolver and code are captured by value, so the middleware does not depend on this authz
  // object staying alive.
  return [resolver = resolver, code = std::move(code)](http::Handler next) -> http::Handler {
    return [resolver, code, next = std::move(next)](http::Request& r, http::Response& w) {
      const auth::Principal* p = PrincipalFrom(r.Ctx());
      if (!p) {
        WriteError(w, 401, "unauthenticated", "no principal");
        return;
      }
      auto res = resolver->resolve(r.Ctx(), *p);
      if (!res) {
        WriteError(w, 500, "internal", "authorization failed");
        return;
      }
      const resolvedPtr& rs = *res;
      if (rs->denied) {
        WriteError(w, 403, "forbidden", "account not permitted");
        return;
      }
      if (!rs->perms.contains(code)) {
        WriteError(w, 403, "forbidden", "insufficient permission");
        return;
      }
      // Stored only once the permission is confirmed, so the handlers behind it find the same
      // resolution that let the request in.
      r.SetCtx(r.Ctx().WithValue(ctxAuthzResolved, rs));
      next(r, w);
    };
  };
}

http::Handler authz::requireCameraScope(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    const resolved* rs = scopeFrom(r.Ctx());
    if (!rs) {
      WriteError(w, 500, "internal", "scope check without resolution");
      return;
    }
    if (!rs->scope.unscoped && !rs->scope.cameras.contains(r.PathValue("id"))) {
      WriteError(w, 403, "forbidden", "camera out of scope");
      return;
    }
    next(r, w);
  };
}

std::optional<std::vector<std::string>> scopeRestriction(const platform::Context& ctx) {
  const resolved* rs = scopeFrom(ctx);
  if (!rs || rs->scope.unscoped) return std::nullopt;
  // An empty scope must not become an empty list, which could be read as no filter; the nilUUID
  // entry keeps the list restrictive.
  if (rs->scope.cameras.empty()) return std::vector<std::string>{std::string(nilUUID)};
  return std::vector<std::string>(rs->scope.cameras.begin(), rs->scope.cameras.end());
}

bool cameraInScope(const platform::Context& ctx, std::string_view cameraID) {
  const resolved* rs = scopeFrom(ctx);
  if (!rs || rs->scope.unscoped) return true;
  return rs->scope.cameras.contains(cameraID);
}

cameraReach& cameraReach::add(const cameraReach& other) {
  every_camera = every_camera || other.every_camera;
  cameras.insert(cameras.end(), other.cameras.begin(), other.cameras.end());
  return *this;
}

// False means that the error is already written and the caller must just return. `reach` is called
// only for a scoped caller, so others are spared the lookup.
bool requireReachInScope(http::Request& r, http::Response& w,
                         const std::function<platform::Result<cameraReach>()>& reach) {
  const resolved* rs = scopeFrom(r.Ctx());
  if (!rs || rs->scope.unscoped) return true;
  auto got = reach();
  if (!got) {
    WriteError(w, 500, "internal_error", "internal server error");
    return false;
  }
  // Reaching every camera is refused to a scoped caller, however many cameras the scope lists.
  // With the flag unset and no cameras named, the request is covered.
  bool covered = !got->every_camera;
  for (const std::string& id : got->cameras) {
    if (!covered) break;
    // The scope holds canonical ids; a body may spell one otherwise.
    auto u = platform::ParseUUIDAnyForm(id);
    // An id that does not parse counts as out of scope, and one such id refuses the whole request.
    covered = u && rs->scope.cameras.contains(u->String());
  }
  if (!covered) WriteError(w, 403, "forbidden", "camera out of scope");
  return covered;
}

// The '/' and ':' forms are tested separately so that "/system/update:x" matches but
// "/system/updates" does not.
bool hostWideRoute(std::string_view path) {
  return path == "/system/update" || path.starts_with("/system/update/") || path.starts_with("/system/update:") ||
         path == "/storage/pools" || path.starts_with("/storage/pools/") || path.starts_with("/storage/pools:");
}

http::Middleware requireOperatorTenant(std::shared_ptr<platform::db::Pool> pool) {
  struct operatorTenant {
    std::shared_ptr<platform::db::Pool> pool;
    std::mutex mu;
    std::string id;  // empty until found

    // The operator tenant's id; empty when there is none yet.
    platform::Result<std::string> get(const platform::Context& ctx) {
      {
        // The lock is not held during the query, so requests do not queue behind the database. Two
        // may look the id up at once, and each then stores what it found.
        std::lock_guard lock(mu);
        if (!id.empty()) return id;
      }
      if (!pool) return std::string();
      LW_TRY(auto row, pool->QueryRow(ctx, "SELECT id::text FROM tenants WHERE slug = 'default'"));
      if (!row) return std::string();
      LW_TRY(std::string found, row->Get<std::string>(0));
      std::lock_guard lock(mu);
      // Only a found id is kept. While the tenant does not exist each request asks again, so it is
      // noticed without a restart.
      id = found;
      return found;
    }
  };
  auto op = std::make_shared<operatorTenant>();
  op->pool = std::move(pool);
  return [op](http::Handler next) -> http::Handler {
    return [op, next = std::move(next)](http::Request& r, http::Response& w) {
      const auth::Principal* p = PrincipalFrom(r.Ctx());
      if (!p) {
        WriteError(w, 401, "unauthenticated", "no principal");
        return;
      }
      auto id = op->get(r.Ctx());
      if (!id) {
        WriteError(w, 500, "internal", "authorization failed");
        return;
      }
      // The empty test comes first because a Principal with an empty tenant_id would otherwise
      // equal the "not found" id.
      if (id->empty() || *id != p->tenant_id) {
        WriteError(w, 403, "forbidden", "insufficient permission");
        return;
      }
      next(r, w);
    };
  };
}

}  // namespace lw::api
