// The tenant's sites. Only read here: the first-administrator bootstrap is
// the one writer.
#include "internal/camera/store.h"

namespace lw::camera {

Result<std::vector<Site>> Store::ListSites(const Context& ctx, std::string_view tenantID) {
  LW_TRY(db::Rows rows,
         opt_.pool->Query(ctx, "SELECT id::text, name FROM sites WHERE tenant_id=$1 ORDER BY name", tenantID));
  std::vector<Site> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(rows[i].Scan(out[i].id, out[i].name));
  return out;
}

}  // namespace lw::camera
