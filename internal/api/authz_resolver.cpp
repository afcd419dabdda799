#include "internal/api/authz_resolver.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "internal/platform/uuid.h"

namespace lw::api {

namespace db = platform::db;
using platform::Fail;

std::atomic<uint64_t> authzVersion{0};

void bumpAuthzVersion() { authzVersion.fetch_add(1, std::memory_order_acq_rel); }

std::string cacheKey(const auth::Principal& p) {
  // Sort views of the names (on the stack for the usual handful of roles),
  // never the Principal's own list.
  constexpr size_t kInline = 8;
  std::array<std::string_view, kInline> inline_roles;
  std::vector<std::string_view> many;
  std::span<std::string_view> roles;
  if (p.roles.size() <= kInline) {
    std::copy(p.roles.begin(), p.roles.end(), inline_roles.begin());
    roles = std::span(inline_roles.data(), p.roles.size());
  } else {
    many.assign(p.roles.begin(), p.roles.end());
    roles = many;
  }
  std::sort(roles.begin(), roles.end());
  size_t n = p.user_id.size() + p.tenant_id.size() + 2 + roles.size();
  for (auto r : roles) n += r.size();
  std::string key;
  key.reserve(n);
  key += p.user_id;
  key += '\0';
  key += p.tenant_id;
  key += '\0';
  for (size_t i = 0; i < roles.size(); ++i) {
    if (i) key += '\x1f';
    key += roles[i];
  }
  return key;
}

namespace {

const resolvedPtr& deniedResolution() {
  static const resolvedPtr denied = std::make_shared<const resolved>(resolved{.denied = true, .perms_json = "[]"});
  return denied;
}

// The union of the roles' scopes: unscoped as soon as one is, else the
// union of their camera sets.
cameraScope unionScope(std::vector<cameraScope>& scopes) {
  cameraScope out;
  for (auto& s : scopes) {
    if (s.unscoped) return cameraScope{.unscoped = true};
    out.cameras.merge(s.cameras);
  }
  return out;
}

}  // namespace

dbResolver::dbResolver(std::shared_ptr<db::Pool> pool, ClockFn clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::Clock::now(); };
}

std::shared_ptr<dbResolver> newDBResolver(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<dbResolver>(std::move(pool));
}

platform::Result<resolvedPtr> dbResolver::resolve(const platform::Context& ctx, const auth::Principal& p) {
  const uint64_t version = authzVersion.load(std::memory_order_acquire);
  std::string key = cacheKey(p);
  {
    std::shared_lock lock(mu_);
    auto it = byUser_.find(key);
    if (it != byUser_.end() && it->second.version == version && clock_() - it->second.at < ttl)
      return it->second.res;
  }
  LW_TRY(resolvedPtr res, load(ctx, p));
  std::lock_guard lock(mu_);
  byUser_.insert_or_assign(std::move(key), cacheEntry{version, clock_(), res});
  return res;
}

platform::Result<resolvedPtr> dbResolver::load(const platform::Context& ctx, const auth::Principal& p) {
  // A subject that is not a user id names no user; asking the database
  // would only fail on the type.
  if (!platform::IsUUID(p.user_id)) return deniedResolution();
  // A failed read is an error, never a denial: a denial would be cached and
  // lock the caller out for the whole time-to-live.
  LW_TRY(auto status_row, pool_->QueryRow(ctx, "SELECT status FROM users WHERE id=$1 AND deleted_at IS NULL",
                                          p.user_id));
  if (!status_row) return deniedResolution();
  LW_TRY(std::string status, status_row->Get<std::string>(0));
  if (status != "active" || p.roles.empty()) return deniedResolution();

  const auto& systemRoles = systemRolePermissions();
  StringSet perms;
  std::vector<cameraScope> scopes;
  for (const std::string& name : p.roles) {
    if (auto sys = systemRoles.find(name); sys != systemRoles.end()) {
      perms.insert(sys->second.begin(), sys->second.end());
      scopes.push_back(cameraScope{.unscoped = true});
      continue;
    }
    LW_TRY(auto role_row,
           pool_->QueryRow(ctx, "SELECT id FROM roles WHERE tenant_id=$1 AND name=$2", p.tenant_id, name));
    if (!role_row) continue;  // a role unknown in the tenant adds nothing
    LW_TRY(std::string role_id, role_row->Get<std::string>(0));

    LW_TRY(db::Rows codes, pool_->Query(ctx,
                                        "SELECT p.code FROM role_permissions rp JOIN permissions p "
                                        "ON p.id=rp.permission_id WHERE rp.role_id=$1",
                                        role_id));
    for (const db::Row& row : codes) {
      LW_TRY(std::string code, row.Get<std::string>(0));
      perms.insert(std::move(code));
    }
    LW_TRY(db::Rows cams, pool_->Query(ctx, "SELECT camera_id::text FROM role_cameras WHERE role_id=$1", role_id));
    cameraScope scope;
    for (const db::Row& row : cams) {
      LW_TRY(std::string id, row.Get<std::string>(0));
      scope.cameras.insert(std::move(id));
    }
    scope.unscoped = scope.cameras.empty();
    scopes.push_back(std::move(scope));
  }
  if (perms.empty()) return deniedResolution();
  std::string perms_json = permsJSON(perms);
  return std::make_shared<const resolved>(
      resolved{.perms = std::move(perms), .scope = unionScope(scopes), .perms_json = std::move(perms_json)});
}

}  // namespace lw::api
