// Storage pools: where recorded video goes.
//
// The pools come from two places: the configuration file (written into the
// database by Reconcile at start-up) and the API (network pools, read back by
// LoadAPIPools and registered at run time through AddPool). The Service holds
// the registered pools in memory, measures each pool's file system at a fixed
// interval (Run), gives each a status word, keeps the pool's `disks` rows
// current, chooses the pool (and for mirrored cameras a second one) for
// every finished segment (Place), takes reports of failing pools from the
// recorders (MarkDegraded) and reports capacity (Capacity).
//
// Placement works on an in-memory snapshot and does no input or output. A
// file system that stops answering stalls neither placement nor the poller:
// each measurement runs on a thread of its own under a time limit, with at
// most one outstanding measurement per pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"

namespace lw::storage {

// "storage: no eligible pool": no pool reads "healthy" with free space above
// its low watermark.
extern const platform::Error ErrNoEligiblePool;

// The defaults of a pool registered without watermarks: 5 GiB and 10 GiB.
inline constexpr int64_t kDefaultLowWatermarkBytes = int64_t{5} << 30;
inline constexpr int64_t kDefaultHighWatermarkBytes = int64_t{10} << 30;

// Policy words. "failover" marks a reserve pool, used only when no other pool
// is eligible; every other word ("fill", "round_robin") is placed alike.
inline constexpr std::string_view kPolicyFill = "fill";
inline constexpr std::string_view kPolicyFailover = "failover";

// One pool as configured. A quota of 0 or less means none.
struct PoolConfig {
  std::string name;
  std::string base_path;  // the directory under which segments are stored
  std::string policy;
  int64_t quota_bytes = 0;
  int64_t low_watermark_bytes = 0;
  int64_t high_watermark_bytes = 0;
  // A network pool (mounted by the storage helper): measured only while its
  // base path is a mount point, "offline" otherwise, so that no segment is
  // written to the bare directory under a dropped share.
  bool network = false;

  friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};

// A pool with the id of its storage_pools row (UUID text).
struct Pool {
  std::string id;
  PoolConfig config;

  friend bool operator==(const Pool&, const Pool&) = default;
};

// A pool's status word: "healthy", "full" and "offline" come from
// measurement, "degraded" from a recorder's report until the next healthy
// measurement.
enum class Status { kHealthy, kDegraded, kFull, kOffline };

// "healthy", "degraded", "full" or "offline".
std::string_view StatusWord(Status s);
inline std::string ToText(Status s) { return std::string(StatusWord(s)); }

// A registered pool with its last measurement (sizes 0 before the first).
struct PoolState : Pool {
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  Status status = Status::kHealthy;
};

// Where one copy of a segment goes.
struct Target {
  std::string pool_id;
  std::string base_path;

  friend bool operator==(const Target&, const Target&) = default;
};

// The outcome of placement: the primary pool and, for a redundant copy, a
// second distinct pool when there is one.
struct Placement {
  Target primary;
  std::optional<Target> secondary;
};

// One line of the capacity report.
struct PoolStatus {
  std::string id;
  std::string name;
  std::string base_path;
  std::string policy;
  int64_t quota_bytes = 0;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  Status status = Status::kHealthy;
};

// ---- Registry (database) -------------------------------------------------------

// Writes each configured pool, in order, as a global storage_pools row
// (matched by name: base path, policy and quota replaced; a quota of 0 or
// less stored as NULL), deletes that pool's disks rows at other mount points
// and writes its disks row at the base path (a row already at that mount
// point is handed over to this pool, keeping its sizes and status). Gives the
// pools with their row ids and unchanged configurations, in input order.
// The configurations must be complete (policy and watermarks filled in).
//
// Each pool takes three statements and no transaction: the first failure
// ends the call with "reconcile pool %q: %w", "reconcile prune stale disk
// for %q: %w" or "reconcile disk for %q: %w" (the pool name), and what the
// earlier pools wrote stays. Rows of pools no longer configured are left
// alone.
platform::Result<std::vector<Pool>> Reconcile(const platform::Context& ctx, platform::db::Querier& db,
                                              const std::vector<PoolConfig>& cfgs);

// The pools added through the API (origin 'api'), oldest first, with id,
// name, base path, policy and quota (0 for none); watermarks 0, so that
// AddPool applies the defaults. All of them are network pools.
platform::Result<std::vector<Pool>> LoadAPIPools(const platform::Context& ctx, platform::db::Querier& db);

// ---- Measurement ------------------------------------------------------------------

// A file system's size and the space left to unprivileged users, in bytes.
struct DiskUsage {
  uint64_t total = 0;
  uint64_t free = 0;
};

// Measures the file system holding a path. May block (a network file system
// that does not answer); the Service calls it on a thread of its own.
using DiskUsageFunc = std::function<platform::Result<DiskUsage>(const std::string& path)>;

// The real measurement, by statvfs: total = fragment size × blocks, free =
// fragment size × blocks available to unprivileged users. A block size of 0
// fails with "statfs <path>: non-positive block size 0"; a failing statvfs
// with "statfs <path>: " and the system's error text.
platform::Result<DiskUsage> MeasureDiskUsage(const std::string& path);

// How the Service measures pools: the function (MeasureDiskUsage unless
// replaced, as tests do) and how long a poll pass waits for one pool.
struct ProbeOptions {
  DiskUsageFunc disk_usage;  // empty: MeasureDiskUsage
  // Whether a network pool's base path is a mount point now (empty: the
  // process's mount table, mounthelper::IsMountPoint).
  std::function<bool(const std::string& path)> is_mounted;
  platform::Nanos timeout = std::chrono::seconds(5);
};

// ---- Selection --------------------------------------------------------------------

// Chooses the pools for one segment among `pools` (in their order):
//  - the candidates are the pools that read exactly "healthy" with free
//    bytes strictly above their low watermark; none fails with
//    ErrNoEligiblePool;
//  - the primary is the affinity pool when it is a candidate with free bytes
//    strictly above its high watermark (whatever its policy), else the best
//    candidate;
//  - with `redundant`, the secondary is the best candidate other than the
//    primary, or none.
// "Best": among the non-"failover" candidates when there is one, else among
// the "failover" ones; the largest free fraction (free / total, 0 without a
// total), then the most free bytes, then the smallest name (byte-wise), then
// the first in order.
platform::Result<Placement> Select(const std::vector<PoolState>& pools, std::string_view affinityPoolID,
                                   bool redundant);

// ---- Service ------------------------------------------------------------------------

// The registered pools and their health. Safe for concurrent use: every
// method may be called from any thread while Run runs.
class Service {
 public:
  // Holds `pools` in the given order, each "healthy" with zero sizes; a
  // repeated id is held once. `interval` is the health poll period (10 s
  // when not positive). `db` receives the disks updates.
  Service(std::shared_ptr<platform::db::Pool> db, std::vector<Pool> pools, platform::Nanos interval,
          ProbeOptions probe = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Registers one pool at the end of the order, "healthy" with zero sizes
  // (so not eligible until measured): an empty policy becomes "fill",
  // watermarks not above 0 become 5 GiB (low) and 10 GiB (high). An id that
  // is already registered changes nothing.
  void AddPool(const Pool& pool);

  // Forgets a pool: its state, its degraded mark, its in-flight mark, its
  // retiring mark and its place in the order (the other pools keep theirs). An unknown id changes
  // nothing.
  void RemovePool(std::string_view id);

  // The health poller: one pass at once, then one per interval until ctx
  // ends; passes never overlap and ticks missed during a long pass are
  // dropped.
  void Run(const platform::Context& ctx);

  // One health pass over the registered pools, one after another: each is
  // measured (waiting at most the probe time-out), given "offline" (not
  // measured, or a network pool whose base path is not a mount point), "full" (free below the low watermark, or used at or above the
  // quota) or "healthy" (which also clears a degraded mark), and its disks
  // rows are updated; a failed update is logged as a warning "storage:
  // persist disk usage failed". The pass ends early, storing nothing more,
  // when ctx ends.
  void PollOnce(const platform::Context& ctx);

  // Chooses the pools for one segment (see Select) from a snapshot, leaving
  // out pools being retired. `affinityPoolID` is the pool of the camera's
  // previous segment, or empty.
  platform::Result<Placement> Place(std::string_view affinityPoolID, bool redundant) const;

  // Place for a recorder that is about to write to the chosen pools: they
  // are held until Release, so that Retire waits for the segment to be
  // moved and indexed.
  platform::Result<Placement> Lease(std::string_view affinityPoolID, bool redundant);
  void Release(const Placement& placed);

  // Takes a pool out of placement ahead of its removal and waits until no
  // lease holds it; when ctx ends first, the pool is placed on again and
  // ctx's error returned. Unretire undoes it (a removal that was refused).
  platform::Error Retire(const platform::Context& ctx, std::string_view id);
  void Unretire(std::string_view id);

  // A recorder's report that a pool failed to take a segment: a "healthy"
  // pool reads "degraded" until the next healthy measurement ("full" and
  // "offline" stay), a warning "storage: pool marked degraded" is logged with
  // pool_id and reason, and the pool's 'healthy' disks rows become
  // 'degraded' (a failure other than cancellation is logged as a warning
  // "storage: persist degraded failed").
  void MarkDegraded(const platform::Context& ctx, std::string_view poolID, std::string_view reason);

  // The pools in registration order with their last measurement; a
  // "healthy" pool whose free bytes are below a positive high watermark is
  // reported "degraded" (its stored status stays).
  std::vector<PoolStatus> Capacity() const;

  // Copies of the registered pools' states in registration order; a pool
  // carrying a degraded mark that reads "healthy" reads "degraded".
  std::vector<PoolState> Snapshot() const;

 private:
  struct Tables;

  // Measures one pool; nullopt when not measured (failed, timed out, a
  // previous measurement still running, or ctx ended).
  std::optional<DiskUsage> Probe(const platform::Context& ctx, const std::string& id,
                                 const std::string& basePath);

  std::shared_ptr<platform::db::Pool> db_;
  platform::Nanos interval_;
  ProbeOptions probe_;
  // Shared with measurement threads, which may outlive the Service.
  std::shared_ptr<Tables> tables_;
};

// A Service over `pools` (see the constructor).
std::shared_ptr<Service> NewService(std::shared_ptr<platform::db::Pool> db, std::vector<Pool> pools,
                                    platform::Nanos interval, ProbeOptions probe = {});

}  // namespace lw::storage
