// Export jobs: ordering clips and bundles, reading a job, and handing out
// its finished file. The export manager does the work; the Store only
// writes the queued rows, with their audit records, and wakes it.
#include <map>
#include <set>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/camera/video.h"
#include "internal/exports/exports.h"
#include "internal/platform/json.h"

namespace lw::camera {

// Checks a clip's window before the database is touched. The exporter has to be tested first,
// since the limit is read from it further down.
Error Store::validateExportWindow(platform::Time from, platform::Time to) const {
  if (!opt_.exporter) return ErrExportUnavailable;
  // A default-constructed time counts as missing. Equal bounds are refused as well, so an accepted
  // window has a length above zero.
  if (from == platform::Time{} || to == platform::Time{} || !(from < to)) return ErrWindowInvalid;
  platform::Nanos max = opt_.exporter->MaxWindow();
  // A limit of zero or less switches the check off. The comparison is strict: with a limit of one
  // hour, a window of exactly one hour passes and one of an hour and a second is refused.
  if (max > platform::Nanos::zero() && to - from > max) return windowTooLarge(max);
  return {};
}

// Admits one more export of the requester into the queue, inside the
// transaction that inserts it. The tenant's requests take one lock in turn,
// so concurrent requests cannot all see room that only one of them has.
Error Store::admitExport(const Context& ctx, db::Tx& tx, std::string_view tenantID, std::string_view userID) const {
  // The lock lasts until the transaction ends, so it covers the count below and the caller's
  // insert. It must come before the count, or two requests could count the same rows and both be
  // admitted. Should two tenants hash to the same key, they merely wait for each other.
  LW_CHECK(tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended('lumenward.exports.' || $1::text, 0))",
                   tenantID));
  // One scan yields both numbers. NULLIF turns an empty user ID into NULL, which equals no row, so
  // the first count is then 0; casting the empty string to uuid would fail instead.
  LW_TRY(db::Row row, tx.QueryOne(ctx,
                                  "SELECT count(*) FILTER (WHERE requested_by = NULLIF($2, '')::uuid), count(*) "
                                  "FROM exports WHERE tenant_id = $1 AND state IN ('queued', 'running')",
                                  tenantID, userID));
  int64_t mine = 0, all = 0;
  LW_CHECK(row.Scan(mine, all));
  // The new row is not inserted yet, hence `>=`. With a user cap of 3, the third order counts 2
  // and goes in, and the fourth counts 3 and is refused.
  if (mine >= opt_.export_queue_per_user || all >= opt_.export_queue_per_tenant) return ErrExportQueueFull;
  return {};
}

// Refusals that need no lock come first; the transaction opens only for a valid window on a known
// camera. An error returned from the lambda leaves neither an export row nor an audit record.
Result<std::string> Store::RequestExport(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                         platform::Time from, platform::Time to, const Actor& actor) {
  LW_CHECK(validateExportWindow(from, to));
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, cameraID));
  LW_TRY(std::string id,
         runAudited<std::string>(
             ctx, tenantID, actor,
             auditRecord{.action = "export.request", .target_type = "camera", .target_id = std::string(cameraID)},
             [&](db::Tx& tx, auditRecord&) -> Result<std::string> {
               LW_CHECK(admitExport(ctx, tx, tenantID, actor.user_id));
               // Kind and state are left to the table, which makes the row a queued clip.
               LW_TRY(db::Row row, tx.QueryOne(ctx,
                                               "INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts, to_ts)"
                                               " VALUES ($1, $2, $3, $4, $5) RETURNING id::text",
                                               tenantID, cameraID, actor.user_id, from, to));
               return row.Get<std::string>(0);
             }));
  // Reached only after runAudited has succeeded, so the manager is not woken for a refused order
  // or for a row it cannot see yet.
  opt_.exporter->Notify();
  return id;
}

// Turns a list of moments into one export row whose items are stored as JSON. The clip check is
// not used here: the row's overall span may exceed MaxWindow, as just the lead-in and run-out of
// the items are limited.
Result<std::string> Store::RequestBundle(const Context& ctx, std::string_view tenantID,
                                         const std::vector<BundleItemInput>& items, std::chrono::nanoseconds pre,
                                         std::chrono::nanoseconds post, const Actor& actor) {
  if (!opt_.exporter) return Fail(ErrExportUnavailable);
  if (items.empty()) return Fail(ErrInvalidBundleItem);
  if (static_cast<int64_t>(items.size()) > opt_.bundle_max_items) return Fail(ErrTooManyBundleItems);
  // Zero or negative means that the client gave no value. The defaults are filled in before the
  // maximum check, so they have to respect the maxima too.
  if (pre <= std::chrono::nanoseconds::zero()) pre = opt_.bundle_default_pre;
  if (post <= std::chrono::nanoseconds::zero()) post = opt_.bundle_default_post;
  if (pre > opt_.bundle_max_pre || post > opt_.bundle_max_post) return Fail(ErrBundleWindowInvalid);

  // Remembers the cameras already looked up, so an order with many moments of one camera costs one
  // query for it.
  std::set<std::string, std::less<>> checked;
  for (const BundleItemInput& it : items) {
    if (it.camera_id.empty() || it.ts == platform::Time{}) return Fail(ErrInvalidBundleItem);
    if (checked.insert(it.camera_id).second) LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, it.camera_id));
  }

  platform::Json records = platform::Json::array();
  // The row's window is the envelope of the item windows. It starts from the first item and is
  // widened in the loop, because items may come in any order of time.
  platform::Time from = items.front().ts - pre, to = items.front().ts + post;
  for (const BundleItemInput& it : items) {
    // Writes a moment in the offset the client used: 10:00:00Z with an offset of 7200 becomes
    // 12:00:00+02:00. The instant stays the same.
    auto zoned = [&](platform::Time t) {
      return exports::formatZoned(exports::zonedTime{t, it.ts_offset_seconds}, true);
    };
    platform::Json j = platform::Json::object();
    j["camera_id"] = it.camera_id;
    j["ts"] = zoned(it.ts);
    // An item without a label has no such key, rather than an empty string.
    if (!it.label.empty()) j["label"] = it.label;
    j["from"] = zoned(it.ts - pre);
    j["to"] = zoned(it.ts + post);
    records.push_back(std::move(j));
    from = std::min(from, it.ts - pre);
    to = std::max(to, it.ts + post);
  }
  const std::string itemsJSON = platform::DumpJson(records);
  LW_TRY(std::string id,
         runAudited<std::string>(ctx, tenantID, actor,
                                 auditRecord{.action = "export.bundle.request", .target_type = "export", .target_id = {}},
                                 [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
                                   // A bundle takes one place in the queue, however many items it
                                   // has.
                                   LW_CHECK(admitExport(ctx, tx, tenantID, actor.user_id));
                                   LW_TRY(db::Row row,
                                          tx.QueryOne(ctx,
                                                      "INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts,"
                                                      " to_ts, kind, items) VALUES ($1, NULL, $2, $3, $4, 'bundle',"
                                                      " $5::jsonb) RETURNING id::text",
                                                      tenantID, actor.user_id, from, to, itemsJSON));
                                   LW_TRY(std::string newID, row.Get<std::string>(0));
                                   // The ID exists only after the insert, so the audit record
                                   // starts with an empty target and is completed here through the
                                   // reference.
                                   rec.target_id = newID;
                                   return newID;
                                 }));
  opt_.exporter->Notify();
  return id;
}

// The tenant is part of the lookup, so an export of another tenant gives the same answer as an ID
// that does not exist.
Result<ExportStatusRow> Store::ExportStatus(const Context& ctx, std::string_view tenantID, std::string_view exportID,
                                            const Actor& actor) {
  (void)actor;
  if (!opt_.exporter) return Fail(ErrExportUnavailable);
  // COALESCE is needed because a bundle has no camera and the row's camera_id is a plain string.
  // The columns must stay in the order in which Scan takes them below.
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(ctx,
                             "SELECT id::text, kind, COALESCE(camera_id::text, ''), requested_by::text, state, from_ts,"
                             " to_ts, covered_start_ts, covered_end_ts, size_bytes, codec, error, created_at,"
                             " started_at, completed_at, expires_at FROM exports WHERE id = $1 AND tenant_id = $2",
                             exportID, tenantID));
  if (!row) return Fail(ErrExportNotFound);
  ExportStatusRow r;
  LW_CHECK(row->Scan(r.id, r.kind, r.camera_id, r.requested_by, r.state, r.from, r.to, r.covered_start, r.covered_end,
                     r.size_bytes, r.codec, r.error, r.created_at, r.started_at, r.completed_at, r.expires_at));
  return r;
}

Result<std::pair<std::string, std::string>> Store::ExportArtifact(const Context& ctx, std::string_view tenantID,
                                                                  std::string_view exportID, const Actor& actor) {
  if (!opt_.exporter) return Fail(ErrExportUnavailable);
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(ctx, "SELECT state, kind, path FROM exports WHERE id = $1 AND tenant_id = $2", exportID,
                             tenantID));
  if (!row) return Fail(ErrExportNotFound);
  std::string state, kind;
  std::optional<std::string> path;
  LW_CHECK(row->Scan(state, kind, path));
  // States such as failed, expired and running all end here, even when the row still has a path.
  if (state != "completed" || !path || path->empty()) return Fail(ErrExportNotReady);
  // Resolving comes before the audit record, so a download that fails because the file is gone is
  // not recorded as one.
  LW_TRY(std::string resolved, opt_.exporter->ResolveArtifact(*path));
  // The body is empty because there is nothing to change but the audit log. If the record cannot
  // be written, the path is not handed out.
  LW_CHECK(runAudited(ctx, tenantID, actor,
                      auditRecord{.action = "export.download", .target_type = "export",
                                  .target_id = std::string(exportID)},
                      [](db::Tx&, auditRecord&) -> Error { return {}; }));
  return std::make_pair(std::move(resolved), std::move(kind));
}

}  // namespace lw::camera
