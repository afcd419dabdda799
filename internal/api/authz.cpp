#include "internal/api/authz.h"

#include "internal/api/errors.h"

namespace lw::api {

std::string permsJSON(const StringSet& perms) {
  Json codes = Json::array();
  for (const std::string& code : perms) codes.push_back(code);
  return escapeHTML(platform::DumpJson(codes));
}

std::shared_ptr<authz> newAuthz(std::shared_ptr<authzResolver> r) { return std::make_shared<authz>(std::move(r)); }

const auth::Principal* PrincipalFrom(const platform::Context& ctx) {
  return ctx.ValueAs<auth::Principal>(ctxPrincipal);
}

const resolved* scopeFrom(const platform::Context& ctx) {
  const resolvedPtr* p = ctx.ValueAs<resolvedPtr>(ctxAuthzResolved);
  return p ? p->get() : nullptr;
}

http::Middleware authz::requirePermission(std::string code) const {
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
  if (rs->scope.cameras.empty()) return std::vector<std::string>{std::string(nilUUID)};
  return std::vector<std::string>(rs->scope.cameras.begin(), rs->scope.cameras.end());
}

bool cameraInScope(const platform::Context& ctx, std::string_view cameraID) {
  const resolved* rs = scopeFrom(ctx);
  if (!rs || rs->scope.unscoped) return true;
  return rs->scope.cameras.contains(cameraID);
}

}  // namespace lw::api
