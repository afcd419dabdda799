// The storage service: registered pools, their health poller, placement,
// degraded reports and the capacity report.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/log.h"
#include "internal/storage/storage.h"

namespace lw::storage {

using platform::Context;
using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Result;
namespace log = platform::log;

const Error ErrNoEligiblePool = Error::New("storage: no eligible pool");

std::string_view StatusWord(Status s) {
  switch (s) {
    case Status::kHealthy:
      return "healthy";
    case Status::kDegraded:
      return "degraded";
    case Status::kFull:
      return "full";
    case Status::kOffline:
      return "offline";
  }
  return "offline";
}

// ---- Measurement ------------------------------------------------------------------

Result<DiskUsage> MeasureDiskUsage(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) {
    const int e = errno;
    return Fail(Errorf("statfs %s: %s", path, std::error_code(e, std::generic_category()).message()));
  }
  // f_frsize is the unit of f_blocks and f_bavail.
  const uint64_t unit = st.f_frsize;
  if (unit == 0) return Fail(Errorf("statfs %s: non-positive block size %d", path, unit));
  return DiskUsage{.total = unit * st.f_blocks, .free = unit * st.f_bavail};
}

// ---- Selection --------------------------------------------------------------------

namespace {

bool Eligible(const PoolState& p) {
  return p.status == Status::kHealthy && p.free_bytes > p.config.low_watermark_bytes;
}

double FreeFraction(const PoolState& p) {
  if (p.total_bytes <= 0) return 0;
  return static_cast<double>(p.free_bytes) / static_cast<double>(p.total_bytes);
}

// True when a ranks strictly before b: more free fraction, then more free
// bytes, then the smaller name.
bool Better(const PoolState& a, const PoolState& b) {
  const double fa = FreeFraction(a), fb = FreeFraction(b);
  if (fa != fb) return fa > fb;
  if (a.free_bytes != b.free_bytes) return a.free_bytes > b.free_bytes;
  return a.config.name < b.config.name;
}

// The best candidate, leaving out the pool `exclude` (when given): reserve
// ("failover") pools only when no other candidate remains. On a complete tie
// the earlier candidate wins.
const PoolState* Pick(const std::vector<const PoolState*>& candidates, const std::string* exclude) {
  const PoolState* other = nullptr;
  const PoolState* reserve = nullptr;
  for (const PoolState* c : candidates) {
    if (exclude != nullptr && c->id == *exclude) continue;
    const PoolState*& best = c->config.policy == kPolicyFailover ? reserve : other;
    if (best == nullptr || Better(*c, *best)) best = c;
  }
  return other != nullptr ? other : reserve;
}

Target TargetOf(const PoolState& p) { return Target{.pool_id = p.id, .base_path = p.config.base_path}; }

}  // namespace

Result<Placement> Select(const std::vector<PoolState>& pools, std::string_view affinityPoolID, bool redundant) {
  std::vector<const PoolState*> candidates;
  candidates.reserve(pools.size());
  for (const PoolState& p : pools)
    if (Eligible(p)) candidates.push_back(&p);
  if (candidates.empty()) return Fail(ErrNoEligiblePool);

  // A camera stays on its previous pool while that pool has room above its
  // high watermark.
  const PoolState* primary = nullptr;
  if (!affinityPoolID.empty()) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const PoolState* c) { return c->id == affinityPoolID; });
    if (it != candidates.end() && (*it)->free_bytes > (*it)->config.high_watermark_bytes) primary = *it;
  }
  if (primary == nullptr) primary = Pick(candidates, nullptr);

  Placement out{.primary = TargetOf(*primary), .secondary = std::nullopt};
  if (redundant) {
    if (const PoolState* second = Pick(candidates, &primary->id)) out.secondary = TargetOf(*second);
  }
  return out;
}

// ---- Service ------------------------------------------------------------------------

// The tables guarded by one reader-writer lock. Held only for table work,
// never across a measurement or a database statement.
struct Service::Tables {
  mutable std::shared_mutex mu;
  std::map<std::string, PoolState, std::less<>> state;
  std::vector<std::string> order;  // registration order
  std::set<std::string, std::less<>> degraded;
  // Pool id to the token of its running measurement: a measurement that ends
  // clears only its own mark, not that of a later registration's.
  std::map<std::string, uint64_t, std::less<>> inflight;
  uint64_t next_token = 0;
  // Placements handed out by Lease and not yet released, per pool id.
  std::map<std::string, int, std::less<>> leases;
  // Pools being removed: no longer placed on, waiting for their leases.
  std::set<std::string, std::less<>> retiring;
  std::condition_variable_any released;

  // The registered pools in order with their states, the retiring ones left
  // out. Call with mu held.
  std::vector<PoolState> Placeable() const {
    std::vector<PoolState> out;
    out.reserve(order.size());
    for (const std::string& id : order) {
      auto it = state.find(id);
      if (it == state.end() || retiring.contains(id)) continue;
      out.push_back(it->second);
      if (out.back().status == Status::kHealthy && degraded.contains(id)) out.back().status = Status::kDegraded;
    }
    return out;
  }
};

namespace {

// One measurement's answer: a slot that the measuring thread fills once.
struct ProbeSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool delivered = false;
  std::optional<DiskUsage> usage;
};

int64_t Capped(uint64_t v) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(v, kMax));
}

constexpr std::string_view kPersistUsage = R"sql(
UPDATE disks SET total_bytes = $2, free_bytes = $3, status = $4, updated_at = now()
 WHERE pool_id = $1)sql";

constexpr std::string_view kPersistDegraded = R"sql(
UPDATE disks SET status = 'degraded', updated_at = now()
 WHERE pool_id = $1 AND status = 'healthy')sql";

}  // namespace

Service::Service(std::shared_ptr<platform::db::Pool> db, std::vector<Pool> pools, platform::Nanos interval,
                 ProbeOptions probe)
    : db_(std::move(db)),
      interval_(interval > platform::Nanos::zero() ? interval : std::chrono::seconds(10)),
      probe_(std::move(probe)),
      tables_(std::make_shared<Tables>()) {
  if (!probe_.disk_usage) probe_.disk_usage = MeasureDiskUsage;
  if (!probe_.is_mounted) probe_.is_mounted = [](const std::string& path) { return mounthelper::IsMountPoint(path); };
  tables_->order.reserve(pools.size());
  for (Pool& p : pools) {
    if (tables_->state.contains(p.id)) continue;
    tables_->order.push_back(p.id);
    std::string id = p.id;
    PoolState st;
    static_cast<Pool&>(st) = std::move(p);
    tables_->state.emplace(std::move(id), std::move(st));
  }
}

Service::~Service() = default;

std::shared_ptr<Service> NewService(std::shared_ptr<platform::db::Pool> db, std::vector<Pool> pools,
                                    platform::Nanos interval, ProbeOptions probe) {
  return std::make_shared<Service>(std::move(db), std::move(pools), interval, std::move(probe));
}

void Service::AddPool(const Pool& pool) {
  PoolState st;
  static_cast<Pool&>(st) = pool;
  if (st.config.policy.empty()) st.config.policy = kPolicyFill;
  if (st.config.low_watermark_bytes <= 0) st.config.low_watermark_bytes = kDefaultLowWatermarkBytes;
  if (st.config.high_watermark_bytes <= 0) st.config.high_watermark_bytes = kDefaultHighWatermarkBytes;

  std::unique_lock lk(tables_->mu);
  // The first registration's settings stay.
  if (tables_->state.contains(pool.id)) return;
  tables_->state.emplace(pool.id, std::move(st));
  tables_->order.push_back(pool.id);
}

void Service::RemovePool(std::string_view id) {
  std::unique_lock lk(tables_->mu);
  if (auto it = tables_->state.find(id); it != tables_->state.end()) tables_->state.erase(it);
  if (auto it = tables_->degraded.find(id); it != tables_->degraded.end()) tables_->degraded.erase(it);
  if (auto it = tables_->inflight.find(id); it != tables_->inflight.end()) tables_->inflight.erase(it);
  if (auto it = tables_->retiring.find(id); it != tables_->retiring.end()) tables_->retiring.erase(it);
  if (auto it = std::find(tables_->order.begin(), tables_->order.end(), id); it != tables_->order.end())
    tables_->order.erase(it);
}

Error Service::Retire(const Context& ctx, std::string_view id) {
  std::unique_lock lk(tables_->mu);
  tables_->retiring.emplace(id);
  auto idle = [&] {
    auto it = tables_->leases.find(id);
    return it == tables_->leases.end() || it->second <= 0;
  };
  // Placements are quick (a rename and an index row): the wait is woken by
  // each release and looks at ctx between them.
  while (!idle()) {
    if (ctx.Done()) {
      tables_->retiring.erase(tables_->retiring.find(id));
      return ctx.Err();
    }
    tables_->released.wait_for(lk, std::chrono::milliseconds(100));
  }
  return {};
}

void Service::Unretire(std::string_view id) {
  std::unique_lock lk(tables_->mu);
  if (auto it = tables_->retiring.find(id); it != tables_->retiring.end()) tables_->retiring.erase(it);
}

Result<Placement> Service::Lease(std::string_view affinityPoolID, bool redundant) {
  std::unique_lock lk(tables_->mu);
  auto placed = Select(tables_->Placeable(), affinityPoolID, redundant);
  if (!placed) return placed;
  ++tables_->leases[placed->primary.pool_id];
  if (placed->secondary) ++tables_->leases[placed->secondary->pool_id];
  return placed;
}

void Service::Release(const Placement& placed) {
  {
    std::unique_lock lk(tables_->mu);
    auto drop = [&](const std::string& id) {
      auto it = tables_->leases.find(id);
      if (it != tables_->leases.end() && --it->second <= 0) tables_->leases.erase(it);
    };
    drop(placed.primary.pool_id);
    if (placed.secondary) drop(placed.secondary->pool_id);
  }
  tables_->released.notify_all();
}

std::optional<DiskUsage> Service::Probe(const Context& ctx, const std::string& id, const std::string& basePath) {
  uint64_t token;
  {
    std::unique_lock lk(tables_->mu);
    // A measurement of this pool that is still running (a hung file system)
    // makes this one fail at once: at most one per pool is outstanding.
    if (tables_->inflight.contains(id)) return std::nullopt;
    token = ++tables_->next_token;
    tables_->inflight.emplace(id, token);
  }

  auto slot = std::make_shared<ProbeSlot>();
  auto clear = [tables = tables_, id, token] {
    std::unique_lock lk(tables->mu);
    if (auto it = tables->inflight.find(id); it != tables->inflight.end() && it->second == token)
      tables->inflight.erase(it);
  };
  try {
    std::thread([slot, clear, measure = probe_.disk_usage, path = basePath] {
      std::optional<DiskUsage> usage;
      try {
        // The base path must be a directory; symbolic links are followed.
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          if (auto r = measure(path)) usage = *r;
        }
      } catch (...) {
        usage.reset();
      }
      // The pool is free for its next measurement before this one is
      // delivered: a pass that follows at once must not find it still
      // outstanding and call a healthy pool offline.
      clear();
      {
        std::lock_guard lk(slot->mu);
        slot->delivered = true;
        slot->usage = usage;
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    clear();
    return std::nullopt;
  }

  platform::Registration reg = ctx.OnDone([slot] {
    std::lock_guard lk(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait_for(lk, probe_.timeout, [&] { return slot->delivered || ctx.Done(); });
  if (!slot->delivered) return std::nullopt;
  return slot->usage;
}

void Service::PollOnce(const Context& ctx) {
  std::vector<std::string> ids;
  {
    std::shared_lock lk(tables_->mu);
    ids = tables_->order;
  }
  for (const std::string& id : ids) {
    if (ctx.Done()) return;
    std::string basePath;
    uint64_t low = 0, quota = 0;
    bool network = false;
    {
      std::shared_lock lk(tables_->mu);
      auto it = tables_->state.find(id);
      if (it == tables_->state.end()) continue;
      basePath = it->second.config.base_path;
      low = it->second.config.low_watermark_bytes > 0 ? it->second.config.low_watermark_bytes : 0;
      quota = it->second.config.quota_bytes > 0 ? it->second.config.quota_bytes : 0;
      network = it->second.config.network;
    }

    // A dropped share leaves its bare mount point on the root file system:
    // measuring that would call it healthy and let segments land where the
    // remount hides them.
    std::optional<DiskUsage> usage;
    if (!network || probe_.is_mounted(basePath)) usage = Probe(ctx, id, basePath);
    if (!usage && ctx.Done()) return;

    Status status = Status::kOffline;
    int64_t total = 0, free = 0;
    if (usage) {
      const uint64_t used = usage->total > usage->free ? usage->total - usage->free : 0;
      const bool full = (low > 0 && usage->free < low) || (quota > 0 && used >= quota);
      status = full ? Status::kFull : Status::kHealthy;
      total = Capped(usage->total);
      free = Capped(usage->free);
    }

    {
      std::unique_lock lk(tables_->mu);
      if (auto it = tables_->state.find(id); it != tables_->state.end()) {
        it->second.total_bytes = total;
        it->second.free_bytes = free;
        it->second.status = status;
        if (status == Status::kHealthy) {
          if (auto d = tables_->degraded.find(id); d != tables_->degraded.end()) tables_->degraded.erase(d);
        }
      }
    }

    if (auto r = db_->Exec(ctx, kPersistUsage, id, total, free, StatusWord(status));
        !r && !platform::Is(r.error(), platform::ErrCanceled)) {
      log::Warn("storage: persist disk usage failed", "pool_id", id, "err", r.error());
    }
  }
}

void Service::Run(const Context& ctx) {
  PollOnce(ctx);
  auto next = platform::Clock::now() + interval_;
  while (!ctx.WaitUntil(next)) {
    PollOnce(ctx);
    // Ticks that fell due during a long pass are dropped, not piled up.
    next += interval_;
    const auto now = platform::Clock::now();
    if (next < now) next = now;
  }
}

std::vector<PoolState> Service::Snapshot() const {
  std::shared_lock lk(tables_->mu);
  std::vector<PoolState> out;
  out.reserve(tables_->order.size());
  for (const std::string& id : tables_->order) {
    auto it = tables_->state.find(id);
    if (it == tables_->state.end()) continue;
    out.push_back(it->second);
    if (out.back().status == Status::kHealthy && tables_->degraded.contains(id))
      out.back().status = Status::kDegraded;
  }
  return out;
}

Result<Placement> Service::Place(std::string_view affinityPoolID, bool redundant) const {
  std::vector<PoolState> pools;
  {
    std::shared_lock lk(tables_->mu);
    pools = tables_->Placeable();
  }
  return Select(pools, affinityPoolID, redundant);
}

void Service::MarkDegraded(const Context& ctx, std::string_view poolID, std::string_view reason) {
  {
    std::unique_lock lk(tables_->mu);
    tables_->degraded.emplace(poolID);
    if (auto it = tables_->state.find(poolID); it != tables_->state.end() && it->second.status == Status::kHealthy)
      it->second.status = Status::kDegraded;
  }
  log::Warn("storage: pool marked degraded", "pool_id", poolID, "reason", reason);
  if (auto r = db_->Exec(ctx, kPersistDegraded, poolID); !r && !platform::Is(r.error(), platform::ErrCanceled))
    log::Warn("storage: persist degraded failed", "pool_id", poolID, "err", r.error());
}

std::vector<PoolStatus> Service::Capacity() const {
  std::vector<PoolState> snap = Snapshot();
  std::vector<PoolStatus> out;
  out.reserve(snap.size());
  for (PoolState& p : snap) {
    Status status = p.status;
    // A healthy pool that has fallen below its high watermark is reported as
    // needing attention.
    if (status == Status::kHealthy && p.config.high_watermark_bytes > 0 &&
        p.free_bytes < p.config.high_watermark_bytes)
      status = Status::kDegraded;
    out.push_back(PoolStatus{.id = std::move(p.id),
                             .name = std::move(p.config.name),
                             .base_path = std::move(p.config.base_path),
                             .policy = std::move(p.config.policy),
                             .quota_bytes = p.config.quota_bytes,
                             .total_bytes = p.total_bytes,
                             .free_bytes = p.free_bytes,
                             .status = status});
  }
  return out;
}

}  // namespace lw::storage
