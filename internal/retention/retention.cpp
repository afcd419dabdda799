/*
 * Deletes old video recordings in periodic sweeps, removing both the database row of a copy and
 * its file. A sweep first retries files that earlier sweeps failed to unlink, then applies age
 * limits, then byte caps per camera, then frees space in pools that report themselves full. The
 * three deleting passes select unlocked copies that no legal hold covers, oldest first, and hand
 * them to deleteCopies, which repeats those conditions as it deletes the rows and touches files
 * afterwards. The table recording_unlinks carries unfinished file removals from one sweep to the
 * next, and the counters collected on the way are published when the sweep ends.
 */
#include "internal/retention/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "internal/audit/writer.h"
#include "internal/platform/log.h"
#include "internal/playback/fsutil.h"

namespace lw::retention {

namespace log = platform::log;
namespace db = platform::db;
using platform::Fail;

namespace {

// Stands for "no limit" when policies are compared, so a policy without a limit sorts behind one
// that has it. deleteCopies also gets it as a need that is never reached.
constexpr int64_t kInf = std::numeric_limits<int64_t>::max();

// A higher rank is a narrower scope. An unknown scope ranks 0, below tenant, and Policy::matches
// never accepts one anyway.
int scopeRank(std::string_view scope) {
  if (scope == "camera") return 4;
  if (scope == "group") return 3;
  if (scope == "site") return 2;
  if (scope == "tenant") return 1;
  return 0;
}

int64_t ageOrInf(const Policy& p) { return p.max_age_days.value_or(kInf); }
int64_t bytesOrInf(const Policy& p) { return p.max_bytes.value_or(kInf); }

// a is more specific than b, deciding at the first difference.
bool moreSpecific(const Policy& a, const Policy& b) {
  // Scope decides before any limit does: a camera policy of 90 days beats a site policy of 7 days.
  // Within one scope the shorter age wins, then the smaller byte cap. The name comes last, so that
  // the result does not depend on the order in which the rows were loaded.
  if (int ra = scopeRank(a.scope), rb = scopeRank(b.scope); ra != rb) return ra > rb;
  if (ageOrInf(a) != ageOrInf(b)) return ageOrInf(a) < ageOrInf(b);
  if (bytesOrInf(a) != bytesOrInf(b)) return bytesOrInf(a) < bytesOrInf(b);
  return a.name < b.name;
}

// The path, cleaned, lies inside one of the roots (a root itself counts).
bool withinRoots(const std::string& path, const std::vector<std::string>& roots) {
  // A relative path would depend on the working directory of the process, so it never counts as
  // inside a root.
  if (path.empty() || path.front() != '/') return false;
  const std::string clean = playback::CleanPath(path);
  for (const std::string& r : roots) {
    if (r.empty()) continue;
    const std::string root = playback::CleanPath(r);
    if (root.front() != '/') continue;
    if (clean == root) return true;
    // The added slash keeps the match on whole path components: with root /data/a, the path
    // /data/ab/x must not pass. The root "/" already ends in a slash, and a second one would match
    // nothing.
    const std::string prefix = root == "/" ? root : root + "/";
    if (clean.starts_with(prefix)) return true;
  }
  return false;
}

// A missing file is kept apart from a refused one: its row can still be deleted, while a refused
// copy keeps both row and file.
enum class Deletable { kYes, kMissing, kRefused };

// The checks of a guarded deletion, without removing anything.
Deletable checkDeletable(const std::string& path, const std::vector<std::string>& roots) {
  if (!withinRoots(path, roots)) {
    log::Warn("retention: path outside pool roots, refusing to delete", "path", path);
    return Deletable::kRefused;
  }
  struct stat st {};
  // lstat looks at the last path component itself and does not follow it, which is what lets the
  // symlink test below see a link. Errors other than ENOENT leave the state of the file unknown,
  // so the copy is refused.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Deletable::kMissing;
    log::Warn("retention: lstat failed, skipping", "path", path, "err", platform::ErrnoText(errno));
    return Deletable::kRefused;
  }
  if (S_ISLNK(st.st_mode)) {
    log::Warn("retention: refusing to delete a symlink", "path", path);
    return Deletable::kRefused;
  }
  return Deletable::kYes;
}

// Returns the errno value instead of leaving it in the global, so later calls cannot overwrite it
// before the caller looks.
int systemUnlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// A file that vanished between the check and the unlink counts as removed, since the wanted state
// is reached.
bool removeFile(const std::string& path) {
  const int err = systemUnlink(path);
  if (err == 0 || err == ENOENT) return true;
  log::Warn("retention: unlink failed", "path", path, "err", platform::ErrnoText(err));
  return false;
}

// NULL scope ids and mode filters become empty values here, while NULL limits stay NULL and arrive
// as empty optionals, meaning no limit.
constexpr std::string_view kLoadPolicies =
    "SELECT id::text, tenant_id::text, name, scope, COALESCE(scope_id::text, ''), max_age_days::int8, max_bytes,"
    "       COALESCE(mode_filter, '{}'::text[])"
    "  FROM retention_policies";

// Cameras marked as deleted or without recordings are left out, so the age and byte-cap passes do
// not visit them. The capacity pass reads recordings directly and does not use this list.
constexpr std::string_view kLoadCameras =
    "SELECT c.id::text, c.tenant_id::text, COALESCE(c.site_id::text, ''),"
    "       COALESCE((SELECT array_agg(m.group_id::text) FROM camera_group_members m WHERE m.camera_id = c.id),"
    "                '{}'::text[])"
    "  FROM cameras c"
    " WHERE c.deleted_at IS NULL AND EXISTS (SELECT 1 FROM recordings r WHERE r.camera_id = c.id)";

// No hold of the copy's camera overlaps its span (a copy of no duration
// still occupies its start instant). The holds are the authority: a copy
// whose `locked` flag missed a hold (indexed while the hold was being set)
// is still refused. Served by the holds' (camera_id, from_ts) index.
#define LW_NOT_HELD(r)                                                                              \
  " NOT EXISTS (SELECT 1 FROM legal_holds h WHERE h.camera_id = " r ".camera_id"                   \
  " AND h.from_ts < GREATEST(" r ".end_ts, " r ".start_ts + interval '1 microsecond')"              \
  " AND h.to_ts > " r ".start_ts)"

using PolicyMap = std::map<std::string, std::vector<Policy>, std::less<>>;

// Groups the policies by tenant, so a camera is only ever resolved against the policies of its own
// tenant.
Result<PolicyMap> loadPolicies(const Context& ctx, db::Pool& pool) {
  LW_TRY(db::Rows rows, pool.Query(ctx, kLoadPolicies));
  PolicyMap out;
  for (const db::Row& r : rows) {
    Policy p;
    LW_CHECK(r.Scan(p.id, p.tenant_id, p.name, p.scope, p.scope_id, p.max_age_days, p.max_bytes, p.mode_filter));
    // The map key is taken from p before push_back moves its contents away, so both uses can share
    // the statement.
    out[p.tenant_id].push_back(std::move(p));
  }
  return out;
}

// Each lineage holds the ids that Policy::matches compares with a policy's scope. A camera without
// a site gets an empty site id, and one without groups an empty list.
Result<std::vector<Lineage>> loadCameraLineages(const Context& ctx, db::Pool& pool) {
  LW_TRY(db::Rows rows, pool.Query(ctx, kLoadCameras));
  std::vector<Lineage> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    Lineage l;
    LW_CHECK(r.Scan(l.camera_id, l.tenant_id, l.site_id, l.group_ids));
    out.push_back(std::move(l));
  }
  return out;
}

// The first column of every row, as times.
Result<std::vector<Time>> scanTimes(const db::Rows& rows) {
  std::vector<Time> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    LW_TRY(Time t, r.Get<Time>(0));
    out.push_back(t);
  }
  return out;
}

}  // namespace

// An empty mode filter accepts every mode; otherwise the mode must be listed. The scope is tested
// after that, and a tenant policy compares tenant ids and ignores scope_id.
bool Policy::matches(const Lineage& l, std::string_view mode) const {
  if (!mode_filter.empty() && std::find(mode_filter.begin(), mode_filter.end(), mode) == mode_filter.end())
    return false;
  if (scope == "camera") return scope_id == l.camera_id;
  if (scope == "group") return std::find(l.group_ids.begin(), l.group_ids.end(), scope_id) != l.group_ids.end();
  if (scope == "site") return scope_id == l.site_id;
  if (scope == "tenant") return tenant_id == l.tenant_id;
  return false;
}

// One policy wins as a whole and limits are not merged. If a camera policy sets only max_bytes and
// a site policy sets only max_age_days, the camera policy wins and no age limit applies. With no
// match both limits are absent, so the callers delete nothing.
Effective Resolve(const Lineage& l, std::string_view mode, const std::vector<Policy>& policies) {
  const Policy* winner = nullptr;
  for (const Policy& p : policies) {
    if (!p.matches(l, mode)) continue;
    if (!winner || moreSpecific(p, *winner)) winner = &p;
  }
  if (!winner) return {};
  return Effective{winner->max_age_days, winner->max_bytes, winner->id, winner->name};
}

// Gives the instant before which a recording is too old, or nothing when no such instant can be
// expressed. Zero days gives now itself.
std::optional<Time> AgeCutoff(Time now, int64_t days) {
  using std::chrono::nanoseconds;
  constexpr int64_t kDayNs = int64_t{86400} * 1000000000;
  // A negative age would put the cutoff in the future and make every recording due.
  if (days < 0) return std::nullopt;
  // A span beyond what nanoseconds in 64 bits hold: nothing can be that old.
  if (days > std::numeric_limits<int64_t>::max() / kDayNs) return std::nullopt;
  // The check above keeps this product in range: a day is 86,400,000,000,000 ns, so up to 106751
  // days (about 292 years) fit in 64 bits.
  const int64_t span = days * kDayNs;
  const int64_t t = now.time_since_epoch().count();
  // Tests for underflow before subtracting, because signed overflow is undefined behaviour.
  if (t < std::numeric_limits<int64_t>::min() + span) return std::nullopt;
  return Time(nanoseconds(t - span));
}

// True means the file is gone, whether removed now or missing before. False means it was refused
// or the unlink failed, and the reason has been logged.
bool safeUnlink(const std::string& path, const std::vector<std::string>& roots) {
  switch (checkDeletable(path, roots)) {
    case Deletable::kMissing:
      return true;
    case Deletable::kRefused:
      return false;
    case Deletable::kYes:
      break;
  }
  return removeFile(path);
}

Service::Service(std::shared_ptr<db::Pool> pool, std::shared_ptr<CapacityReader> cap, std::vector<std::string> roots,
                 int batch_size, platform::Nanos interval, std::function<Time()> now, RootsSource roots_source)
    : pool_(std::move(pool)),
      cap_(std::move(cap)),
      roots_(std::move(roots)),
      roots_source_(std::move(roots_source)),
      batch_size_(batch_size),
      interval_(interval),
      now_(std::move(now)),
      unlink_(systemUnlink) {}

std::shared_ptr<Service> NewService(std::shared_ptr<db::Pool> pool, std::shared_ptr<CapacityReader> cap,
                                    std::vector<std::string> roots, int batch_size, platform::Nanos interval,
                                    std::function<Time()> now, RootsSource roots_source) {
  return std::make_shared<Service>(std::move(pool), std::move(cap), std::move(roots), batch_size, interval,
                                   std::move(now), std::move(roots_source));
}

// Asks the roots source again on each call, so roots that appear or go away while the service runs
// take effect with the next pass. The fixed roots are always included.
std::vector<std::string> Service::currentRoots() const {
  std::vector<std::string> out = roots_;
  if (roots_source_)
    for (std::string& r : roots_source_()) out.push_back(std::move(r));
  return out;
}

void Service::Run(const Context& ctx) {
  // A zero or negative interval would make the loop sweep without pause, so ten minutes are used
  // instead.
  const platform::Nanos period = interval_ > platform::Nanos::zero() ? interval_ : std::chrono::minutes(10);
  SweepOnce(ctx);
  auto next = platform::Clock::now() + period;
  while (!ctx.WaitUntil(next)) {
    SweepOnce(ctx);
    next += period;
    // Missed turns are dropped, not made up one by one. With a period of 10 minutes, a sweep that
    // starts at minute 10 and ends at minute 35 leaves next at 20; it is moved to 35, so one sweep
    // follows at once and the schedule continues from there.
    if (auto now = platform::Clock::now(); next < now) next = now;
  }
}

// A failure in one pass is logged and the following passes still run. Cancellation is not reported
// as a failure.
void Service::SweepOnce(const Context& ctx) {
  totals_ = {};
  int64_t pending = 0;
  if (auto left = RetryUnlinks(ctx)) {
    // Covers just the notes that the retry batch kept. It is the fallback if the full count
    // further down cannot be read.
    pending = *left;
  } else if (!platform::Is(left.error(), platform::ErrCanceled)) {
    log::Warn("retention: retrying unlinks failed", "err", left.error());
  }
  if (Error err = SweepAge(ctx); err && !platform::Is(err, platform::ErrCanceled))
    log::Warn("retention: age sweep failed", "err", err);
  if (Error err = SweepByteCaps(ctx); err && !platform::Is(err, platform::ErrCanceled))
    log::Warn("retention: byte-cap sweep failed", "err", err);
  CapacityOutcome c = SweepCapacity(ctx);
  // The files this sweep could not unlink wait with those left before.
  if (auto waiting = pool_->QueryOne(ctx, "SELECT count(*)::int8 FROM recording_unlinks WHERE failed_at IS NOT NULL"))
    (void)waiting->Scan(pending);
  totals_.unlink_pending = pending;
  // Published once at the end, so last_ holds the totals of a finished sweep while totals_ is
  // being refilled.
  last_ = totals_;
  const SweepTotals& t = totals_;
  if (c.err && !platform::Is(c.err, platform::ErrCanceled)) {
    log::Warn("retention: sweep completed with capacity error", "capacity_deleted", c.deleted, "blocked_by_hold",
              c.blocked_by_hold, "err", c.err, "age_deleted", t.age.copies, "age_bytes", t.age.bytes,
              "byte_cap_deleted", t.byte_cap.copies, "byte_cap_bytes", t.byte_cap.bytes, "capacity_bytes",
              t.capacity.bytes, "unlink_pending", t.unlink_pending);
  } else {
    log::Info("retention: sweep complete", "capacity_deleted", c.deleted, "blocked_by_hold", c.blocked_by_hold,
              "age_deleted", t.age.copies, "age_bytes", t.age.bytes, "byte_cap_deleted", t.byte_cap.copies,
              "byte_cap_bytes", t.byte_cap.bytes, "capacity_bytes", t.capacity.bytes, "unlink_pending",
              t.unlink_pending);
  }
}

// Expects freed to be parallel to copies, as deleteCopies returns it. Adds the result to the
// sweep's tally and writes one audit entry per call rather than one per copy.
void Service::accountPolicyDeletion(const Context& ctx, const Lineage& cam, std::string_view rule,
                                    const Effective& eff, const std::vector<CopyRef>& copies,
                                    const std::vector<int64_t>& freed, RuleTally& tally, platform::Json detail) {
  RuleTally here;
  for (size_t i = 0; i < copies.size() && i < freed.size(); ++i) {
    // A negative value means the row stayed. Zero still counts as a deleted copy: freed values of
    // 500, -1 and 0 give 2 copies and 500 bytes.
    if (freed[i] < 0) continue;
    ++here.copies;
    here.bytes += freed[i];
  }
  if (here.copies == 0) return;
  tally.copies += here.copies;
  tally.bytes += here.bytes;
  platform::Json meta;
  meta["rule"] = std::string(rule);
  meta["policy_id"] = eff.policy_id;
  meta["policy_name"] = eff.policy_name;
  for (auto it = detail.begin(); it != detail.end(); ++it) meta[it.key()] = it.value();
  // Written after the caller's details, so a detail of the same name cannot replace the counted
  // values.
  meta["copies"] = here.copies;
  meta["bytes"] = here.bytes;
  audit::Entry e;
  e.tenant_id = cam.tenant_id;
  e.actor_type = "system";
  e.action = "recording.retention.delete";
  e.target_type = "camera";
  e.target_id = cam.camera_id;
  e.metadata = platform::DumpJson(meta);
  // The rows are already gone at this point, so a failed audit write can only be logged, not
  // undone.
  if (Error err = audit::Writer(pool_).Append(ctx, e))
    log::Warn("retention: audit of deletion failed", "camera_id", cam.camera_id, "rule", rule, "err", err);
}

// Works per camera and per mode, because a mode filter can make different policies win for
// different modes of one camera. A failed query ends the pass with its error, and the next sweep
// starts again from the first camera.
Error Service::SweepAge(const Context& ctx) {
  LW_TRY(PolicyMap policies, loadPolicies(ctx, *pool_));
  LW_TRY(std::vector<Lineage> cameras, loadCameraLineages(ctx, *pool_));
  // Read once, so all cameras are measured against the same moment.
  const Time now = now_();
  const std::vector<std::string> roots = currentRoots();
  for (const Lineage& cam : cameras) {
    auto tp = policies.find(cam.tenant_id);
    if (tp == policies.end() || tp->second.empty()) continue;
    LW_TRY(db::Rows modes, pool_->Query(ctx, "SELECT DISTINCT mode FROM recordings WHERE camera_id = $1",
                                        cam.camera_id));
    for (const db::Row& mr : modes) {
      LW_TRY(std::string mode, mr.Get<std::string>(0));
      Effective eff = Resolve(cam, mode, tp->second);
      if (!eff.max_age_days) continue;
      std::optional<Time> cutoff = AgeCutoff(now, *eff.max_age_days);
      if (!cutoff) continue;
      // The limit bounds the work for one camera and mode in one sweep. With a batch of 100 and
      // 250 due segments, the backlog takes three sweeps. Age is measured from the start of a
      // segment, not from its end.
      LW_TRY(db::Rows starts,
             pool_->Query(ctx,
                          "SELECT DISTINCT start_ts FROM recordings r"
                          " WHERE camera_id = $1 AND mode = $2 AND NOT locked AND start_ts < $3"
                          " AND" LW_NOT_HELD("r") " ORDER BY start_ts LIMIT $4",
                          cam.camera_id, mode, *cutoff, int64_t{batch_size_}));
      LW_TRY(std::vector<Time> due, scanTimes(starts));
      const std::vector<CopyRef> copies = segmentCopies(ctx, cam.camera_id, due);
      // The unlimited need means that no copy is left out for having freed enough: all that are
      // due go.
      const std::vector<int64_t> freed = deleteCopies(ctx, copies, roots, kInf);
      accountPolicyDeletion(ctx, cam, "age", eff, copies, freed, totals_.age,
                            platform::Json{{"mode", mode},
                                           {"max_age_days", *eff.max_age_days},
                                           {"cutoff", platform::FormatRFC3339Nano(*cutoff)}});
    }
  }
  return {};
}

// The policy is resolved for the mode "continuous", while the total and the deletions cover the
// camera's recordings of all modes.
Error Service::SweepByteCaps(const Context& ctx) {
  LW_TRY(PolicyMap policies, loadPolicies(ctx, *pool_));
  LW_TRY(std::vector<Lineage> cameras, loadCameraLineages(ctx, *pool_));
  const std::vector<std::string> roots = currentRoots();
  for (const Lineage& cam : cameras) {
    auto tp = policies.find(cam.tenant_id);
    if (tp == policies.end() || tp->second.empty()) continue;
    Effective eff = Resolve(cam, "continuous", tp->second);
    if (!eff.max_bytes) continue;
    // The total is read once; each deletion takes off the bytes its copies
    // gave back, so the loop costs no query per segment beyond the deletion.
    LW_TRY(db::Row sum, pool_->QueryOne(ctx,
                                        "SELECT COALESCE(sum(size_bytes), 0)::int8 FROM recordings"
                                        " WHERE camera_id = $1",
                                        cam.camera_id));
    // Locked and held copies count towards the total although they cannot be deleted, so a camera
    // may stay above its cap after the loop has taken all it may.
    LW_TRY(int64_t total, sum.Get<int64_t>(0));
    if (*eff.max_bytes >= total) continue;
    LW_TRY(db::Rows oldest, pool_->Query(ctx,
                                         "SELECT DISTINCT start_ts FROM recordings r WHERE camera_id = $1 AND NOT locked"
                                         " AND" LW_NOT_HELD("r") " ORDER BY start_ts LIMIT $2",
                                         cam.camera_id, int64_t{batch_size_}));
    LW_TRY(std::vector<Time> starts, scanTimes(oldest));
    // Whole segments, oldest first, until what they give back brings the
    // total down to the cap.
    const std::vector<CopyRef> copies = segmentCopies(ctx, cam.camera_id, starts);
    // The need is the excess over the cap: a total of 1200 bytes with a cap of 1000 asks for 200.
    // The last segment goes whole, so the total may end below the cap.
    const std::vector<int64_t> freed = deleteCopies(ctx, copies, roots, total - *eff.max_bytes);
    accountPolicyDeletion(ctx, cam, "byte_cap", eff, copies, freed, totals_.byte_cap,
                          platform::Json{{"max_bytes", *eff.max_bytes}, {"total_bytes", total}});
  }
  return {};
}

// Ignores policies altogether: a full pool loses its oldest copies until enough is free. Only the
// copy in that pool goes; copies of the same segment in other pools stay, since removing them
// would free nothing here.
CapacityOutcome Service::SweepCapacity(const Context& ctx) {
  CapacityOutcome out;
  if (!cap_) return out;
  const std::vector<std::string> roots = currentRoots();
  for (const PoolCapacity& p : cap_->Pools()) {
    // The pool is to reach high_watermark bytes of free space: with a mark of 100 and 80 free, the
    // target is 20. Free space is not measured again during the loop; the bytes reported by
    // deleteCopies are summed instead.
    const int64_t target = p.high_watermark - p.free_bytes;
    if (!p.full || target <= 0) continue;
    int64_t freed = 0;
    while (freed < target) {
      // The query is repeated for every batch. Deleted rows no longer appear in it, so the next
      // oldest ones move up.
      auto rows = pool_->Query(ctx,
                               "SELECT camera_id::text, start_ts, path, size_bytes FROM recordings r"
                               " WHERE pool_id = $1 AND NOT locked AND" LW_NOT_HELD("r")
                               " ORDER BY start_ts LIMIT $2",
                               p.pool_id, int64_t{batch_size_});
      if (!rows) {
        out.err = rows.error();
        return out;
      }
      std::vector<CopyRef> batch;
      batch.reserve(rows->size());
      for (const db::Row& r : *rows) {
        CopyRef c;
        c.pool_id = p.pool_id;
        if (Error err = r.Scan(c.camera_id, c.start_ts, c.path, c.size_bytes)) {
          out.err = err;
          return out;
        }
        batch.push_back(std::move(c));
      }
      if (batch.empty()) {
        log::Warn("retention: capacity reclaim blocked by legal hold", "pool_id", p.pool_id);
        out.blocked_by_hold = true;
        break;
      }
      int64_t progress = 0;
      for (int64_t got : deleteCopies(ctx, batch, roots, target - freed)) {
        // A row whose file could not be unlinked counts as a deleted copy but brings the pool no
        // closer to its target, and out.deleted leaves it out.
        if (got >= 0) ++totals_.capacity.copies;
        if (got <= 0) continue;
        totals_.capacity.bytes += got;
        freed += got;
        progress += got;
        ++out.deleted;
      }
      // Without this stop, a batch of refused copies would be selected again forever. It also ends
      // the loop when all unlinks fail, which would otherwise strip the pool of its rows without
      // freeing space. The other pools still get their turn.
      if (progress == 0) {
        log::Warn("retention: capacity reclaim stalled, no progress on batch", "pool_id", p.pool_id);
        break;
      }
    }
  }
  return out;
}

// Finds all unlocked, unheld copies of the given segments across pools. The order by start keeps
// the copies of one segment next to each other, which deleteCopies relies on. On failure the list
// is empty, so the caller deletes nothing this time.
std::vector<CopyRef> Service::segmentCopies(const Context& ctx, const std::string& cameraID,
                                            const std::vector<Time>& starts) {
  if (starts.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(starts.size());
  for (Time t : starts) texts.push_back(platform::FormatRFC3339Nano(t));
  auto rows = pool_->Query(ctx,
                           "SELECT start_ts, pool_id::text, path, size_bytes FROM recordings r"
                           " WHERE camera_id = $1 AND start_ts = ANY($2::timestamptz[]) AND NOT locked"
                           " AND" LW_NOT_HELD("r") " ORDER BY start_ts, pool_id",
                           cameraID, texts);
  if (!rows) {
    log::Warn("retention: load segment copies failed", "err", rows.error());
    return {};
  }
  std::vector<CopyRef> copies;
  copies.reserve(rows->size());
  for (const db::Row& r : *rows) {
    CopyRef c{.camera_id = cameraID, .start_ts = {}, .pool_id = {}, .path = {}, .size_bytes = 0};
    if (Error err = r.Scan(c.start_ts, c.pool_id, c.path, c.size_bytes)) {
      log::Warn("retention: scan segment copies failed", "camera_id", cameraID, "err", err);
      return {};
    }
    copies.push_back(std::move(c));
  }
  return copies;
}

// The guards first, then the rows that are still unlocked (one statement
// for the whole batch), then the files, and a file only when its row went:
// a hold set after a copy was selected keeps its row, and with it its file.
// The statement that deletes the rows also notes their files in
// recording_unlinks; a note is removed once its file is gone, so a file
// whose unlink fails (or is cut short by the end of the process) is tried
// again by later sweeps instead of staying on disk with no row naming it.
// The result holds, per copy, -1 when its row stays, else the bytes its
// file gave back (0 when the unlink failed).
std::vector<int64_t> Service::deleteCopies(const Context& ctx, const std::vector<CopyRef>& copies,
                                           const std::vector<std::string>& roots, int64_t need) {
  std::vector<int64_t> freed(copies.size(), -1);
  std::vector<size_t> chosen;
  std::vector<Deletable> state(copies.size(), Deletable::kRefused);
  int64_t planned = 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    const CopyRef& c = copies[i];
    // Enough is planned; the rest of a segment's copies still go with it.
    if (planned >= need && (chosen.empty() || copies[chosen.back()].start_ts != c.start_ts ||
                            copies[chosen.back()].camera_id != c.camera_id))
      break;
    // Runs after the copy was selected and before its checks and the delete statement, so a hold
    // set by the hook is still respected.
    if (before_delete_) before_delete_(c);
    state[i] = checkDeletable(c.path, roots);
    // A refused copy adds nothing to the plan, so later copies are taken in its place.
    if (state[i] == Deletable::kRefused) continue;
    chosen.push_back(i);
    planned += c.size_bytes;
  }
  if (chosen.empty()) return freed;
  std::vector<std::string> cams, starts, pools;
  for (size_t i : chosen) {
    // The three arrays are joined again by position in unnest, so they must grow together.
    cams.push_back(copies[i].camera_id);
    starts.push_back(platform::FormatRFC3339Nano(copies[i].start_ts));
    pools.push_back(copies[i].pool_id);
  }
  // Deleting the rows and noting the files is a single statement, so both take effect or neither
  // does. A note left over from an earlier copy with the same key takes the new path.
  auto gone = pool_->Query(ctx,
                           "WITH gone AS ("
                           "  DELETE FROM recordings r"
                           "   USING unnest($1::uuid[], $2::timestamptz[], $3::uuid[]) AS d(camera_id, start_ts, pool_id)"
                           "   WHERE r.camera_id = d.camera_id AND r.start_ts = d.start_ts AND r.pool_id = d.pool_id"
                           "     AND NOT r.locked AND" LW_NOT_HELD("r")
                           "  RETURNING r.camera_id, r.start_ts, r.pool_id, r.path),"
                           " noted AS ("
                           "  INSERT INTO recording_unlinks (camera_id, start_ts, pool_id, path)"
                           "  SELECT camera_id, start_ts, pool_id, path FROM gone"
                           "  ON CONFLICT (camera_id, start_ts, pool_id) DO UPDATE SET path = EXCLUDED.path)"
                           " SELECT camera_id::text, start_ts, pool_id::text FROM gone",
                           cams, starts, pools);
  if (!gone) {
    log::Warn("retention: delete row failed", "camera_id", copies[chosen.front()].camera_id, "err", gone.error());
    // All entries are still -1 and no file has been touched.
    return freed;
  }
  std::set<std::tuple<std::string, Time, std::string>> went;
  for (const db::Row& r : *gone) {
    std::string cam, pool;
    Time t{};
    // A row that cannot be read is treated as not deleted here. Its file stays, but its note does
    // too, and RetryUnlinks will find the file without an owner.
    if (r.Scan(cam, t, pool)) continue;
    went.emplace(std::move(cam), t, std::move(pool));
  }
  std::vector<std::string> doneCams, doneStarts, donePools;
  std::vector<std::string> failCams, failStarts, failPools, failErrs;
  for (size_t i : chosen) {
    const CopyRef& c = copies[i];
    if (!went.contains({c.camera_id, c.start_ts, c.pool_id})) continue;  // locked meanwhile, or already gone
    int err = 0;
    // A file that was already missing needs no unlink; its copy is credited with the recorded size
    // like the others.
    if (state[i] == Deletable::kYes) err = unlink_(c.path);
    if (err != 0 && err != ENOENT) {
      log::Warn("retention: unlink failed", "path", c.path, "err", platform::ErrnoText(err));
      freed[i] = 0;
      failCams.push_back(c.camera_id);
      failStarts.push_back(platform::FormatRFC3339Nano(c.start_ts));
      failPools.push_back(c.pool_id);
      failErrs.push_back(platform::ErrnoText(err));
      continue;
    }
    freed[i] = c.size_bytes;
    doneCams.push_back(c.camera_id);
    doneStarts.push_back(platform::FormatRFC3339Nano(c.start_ts));
    donePools.push_back(c.pool_id);
  }
  // If this fails, the notes merely outlive their files: a later retry gets ENOENT and drops them.
  if (!doneCams.empty()) {
    if (auto r = pool_->Exec(ctx,
                             "DELETE FROM recording_unlinks u"
                             " USING unnest($1::uuid[], $2::timestamptz[], $3::uuid[]) AS d(camera_id, start_ts, pool_id)"
                             " WHERE u.camera_id = d.camera_id AND u.start_ts = d.start_ts AND u.pool_id = d.pool_id",
                             doneCams, doneStarts, donePools);
        !r)
      log::Warn("retention: forgetting unlinked files failed", "err", r.error());
  }
  // The stamp makes SweepOnce count the note as pending and puts it behind notes that were never
  // tried.
  if (!failCams.empty()) {
    if (auto r = pool_->Exec(ctx,
                             "UPDATE recording_unlinks u SET failed_at = now(), last_error = d.err"
                             " FROM unnest($1::uuid[], $2::timestamptz[], $3::uuid[], $4::text[])"
                             "   AS d(camera_id, start_ts, pool_id, err)"
                             " WHERE u.camera_id = d.camera_id AND u.start_ts = d.start_ts AND u.pool_id = d.pool_id",
                             failCams, failStarts, failPools, failErrs);
        !r)
      log::Warn("retention: noting failed unlinks failed", "err", r.error());
  }
  return freed;
}

// A noted file is removed only while no row names its copy: a row of the
// same camera, start and pool (a copy written again, or one a hold keeps)
// owns the file, and the note is dropped without touching it. Retries are
// silent; the failure was logged when it first happened. Notes are taken
// least recently tried first, and a note whose file stays is stamped as
// tried now: notes that keep failing go to the back of the line instead of
// filling every batch, so each note gets its turn.
Result<int64_t> Service::RetryUnlinks(const Context& ctx) {
  // Notes without a stamp come first; these are left when the process ended between deleting a row
  // and settling its file. Ownership is read in the same query as the note.
  LW_TRY(db::Rows rows,
         pool_->Query(ctx,
                      "SELECT u.camera_id::text, u.start_ts, u.pool_id::text, u.path,"
                      "       EXISTS (SELECT 1 FROM recordings r WHERE r.camera_id = u.camera_id"
                      "                  AND r.start_ts = u.start_ts AND r.pool_id = u.pool_id)"
                      "  FROM recording_unlinks u ORDER BY u.failed_at NULLS FIRST, u.start_ts LIMIT $1",
                      int64_t{batch_size_}));
  if (rows.empty()) return int64_t{0};
  const std::vector<std::string> roots = currentRoots();
  // The first three arrays collect notes to drop, the kept ones those to stamp and try again.
  std::vector<std::string> cams, starts, pools;
  std::vector<std::string> keptCams, keptStarts, keptPools, keptErrs;
  auto keep = [&](const CopyRef& c, std::string why) {
    keptCams.push_back(c.camera_id);
    keptStarts.push_back(platform::FormatRFC3339Nano(c.start_ts));
    keptPools.push_back(c.pool_id);
    keptErrs.push_back(std::move(why));
  };
  for (const db::Row& r : rows) {
    CopyRef c;
    bool owned = false;
    LW_CHECK(r.Scan(c.camera_id, c.start_ts, c.pool_id, c.path, owned));
    // An owned note skips the file handling and goes straight to the list of notes to drop.
    if (!owned) {
      // Outside the roots of this sweep (its pool may be away for now):
      // kept for a later one. A symbolic link is never removed: forgotten.
      if (!withinRoots(c.path, roots)) {
        keep(c, "outside the deletion roots");
        continue;
      }
      struct stat st {};
      if (::lstat(c.path.c_str(), &st) != 0) {
        // A file that is already gone has nothing left to retry, so its note is dropped.
        if (errno != ENOENT) {
          keep(c, platform::ErrnoText(errno));
          continue;
        }
      } else if (S_ISLNK(st.st_mode)) {
        log::Warn("retention: refusing to delete a symlink", "path", c.path);
      } else if (const int err = unlink_(c.path); err != 0 && err != ENOENT) {
        keep(c, platform::ErrnoText(err));
        continue;
      }
    }
    cams.push_back(c.camera_id);
    starts.push_back(platform::FormatRFC3339Nano(c.start_ts));
    pools.push_back(c.pool_id);
  }
  // Notes are settled after the whole batch. If an error returns earlier, files already removed
  // keep their notes, and the next retry finds them missing and drops those notes.
  if (!cams.empty())
    LW_CHECK(pool_->Exec(ctx,
                         "DELETE FROM recording_unlinks u"
                         " USING unnest($1::uuid[], $2::timestamptz[], $3::uuid[]) AS d(camera_id, start_ts, pool_id)"
                         " WHERE u.camera_id = d.camera_id AND u.start_ts = d.start_ts AND u.pool_id = d.pool_id",
                         cams, starts, pools));
  if (!keptCams.empty())
    LW_CHECK(pool_->Exec(ctx,
                         "UPDATE recording_unlinks u SET failed_at = clock_timestamp(), last_error = d.err"
                         " FROM unnest($1::uuid[], $2::timestamptz[], $3::uuid[], $4::text[])"
                         "   AS d(camera_id, start_ts, pool_id, err)"
                         " WHERE u.camera_id = d.camera_id AND u.start_ts = d.start_ts AND u.pool_id = d.pool_id",
                         keptCams, keptStarts, keptPools, keptErrs));
  // Counts the kept notes of this batch, so it never exceeds the batch size even when more are
  // waiting.
  return static_cast<int64_t>(keptCams.size());
}

#undef LW_NOT_HELD

}  // namespace lw::retention
