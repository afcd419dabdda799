// Retention: the sweeper that frees recorded video.
//
// A sweep deletes segment copies (the file on a storage pool and its row in
// the recording index) under three rules, in this order:
//   1. the age limit of the policy that governs a camera and a recording
//      mode;
//   2. the byte cap of the policy that governs a camera;
//   3. the capacity of every pool that reports itself full, reclaimed until
//      its free space reaches the pool's high watermark.
// Each sweep also retries the unlinks that failed before (see
// RetryUnlinks) and logs what each rule removed; deletions by a policy rule
// are audited per camera ("recording.retention.delete").
//
// A held copy is never deleted: rows are selected unlocked and outside every
// legal hold, and the rows of a batch of copies are deleted with the same
// test (the `locked` flag and the holds themselves, so a copy whose flag
// missed its hold is spared too) before their files are removed, and only
// the files of the rows that went, so a hold set between selection and
// deletion keeps both.
//
// Files are only removed inside the deletion roots (the base paths of the
// storage pools), never through a symbolic link.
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
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace lw::retention {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Time;

// What resolution knows of one camera; every id as text.
struct Lineage {
  std::string camera_id;
  std::vector<std::string> group_ids;
  std::string site_id;  // empty when the camera has no site
  std::string tenant_id;
};

// One row of retention_policies.
struct Policy {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string scope;     // "tenant", "site", "camera", "group"
  std::string scope_id;  // empty when NULL
  std::optional<int64_t> max_age_days;
  std::optional<int64_t> max_bytes;
  std::vector<std::string> mode_filter;  // empty: every mode

  // The mode filter admits `mode` and the scope covers the lineage.
  bool matches(const Lineage& l, std::string_view mode) const;
};

// The limits that govern a camera and mode; absent means no limit.
struct Effective {
  std::optional<int64_t> max_age_days;
  std::optional<int64_t> max_bytes;
  std::string policy_id;  // the governing policy; empty when none
  std::string policy_name;
};

// The most specific matching policy's limits (camera over group over site
// over tenant; then the smaller age, the smaller byte cap, the name that
// sorts first). Limits are never combined across policies.
Effective Resolve(const Lineage& l, std::string_view mode, const std::vector<Policy>& policies);

// The start of the age window: `now` minus `days` days, or nullopt when that
// instant cannot be represented (which means no age limit: nothing is that
// old).
std::optional<Time> AgeCutoff(Time now, int64_t days);

// One storage pool as the capacity rule sees it.
struct PoolCapacity {
  std::string pool_id;
  std::string base_path;
  int64_t free_bytes = 0;
  int64_t high_watermark = 0;  // bytes; 0 disables reclaiming
  bool full = false;
};

// The current capacity of every storage pool. Called from the sweeper's
// task while the storage poller updates its figures.
class CapacityReader {
 public:
  virtual ~CapacityReader() = default;
  virtual std::vector<PoolCapacity> Pools() = 0;
};

// Supplies further deletion roots on every sweep (the base paths of the
// pools the storage service holds now).
using RootsSource = std::function<std::vector<std::string>()>;

// True when the file at `path` is gone afterwards: the path is absolute and,
// cleaned, inside one of the roots; it is not a symbolic link; removing it
// succeeded or it did not exist. Each refusal is logged as a warning.
bool safeUnlink(const std::string& path, const std::vector<std::string>& roots);

// One copy about to be deleted (what the test seam sees).
struct CopyRef {
  std::string camera_id;
  Time start_ts{};
  std::string pool_id;
  std::string path;
  int64_t size_bytes = 0;
};

// What one rule removed: copies and the bytes their rows stood for.
struct RuleTally {
  int64_t copies = 0;
  int64_t bytes = 0;
};

// What one sweep removed, by rule, and the files still waiting to be
// unlinked at its end.
struct SweepTotals {
  RuleTally age, byte_cap, capacity;
  int64_t unlink_pending = 0;
};

// Removes a file: 0, or the errno of the failure.
using UnlinkFn = std::function<int(const std::string& path)>;

// The outcome of the capacity rule.
struct CapacityOutcome {
  int deleted = 0;
  bool blocked_by_hold = false;
  Error err;
};

class Service {
 public:
  // `cap` may be null (no capacity rule). `roots` are the fixed deletion
  // roots; `roots_source`, when set, adds the roots it gives at each sweep.
  Service(std::shared_ptr<platform::db::Pool> pool, std::shared_ptr<CapacityReader> cap,
          std::vector<std::string> roots, int batch_size, platform::Nanos interval, std::function<Time()> now,
          RootsSource roots_source = {});

  // One sweep at once, then one per interval until ctx ends.
  void Run(const Context& ctx);

  // One sweep: the age rule, the byte-cap rule, the capacity rule, each
  // logged at its end.
  void SweepOnce(const Context& ctx);

  // The rules on their own (each loads what it needs afresh).
  Error SweepAge(const Context& ctx);
  Error SweepByteCaps(const Context& ctx);
  CapacityOutcome SweepCapacity(const Context& ctx);

  // Files whose index row went but whose unlink failed (or was never
  // attempted, the process having ended in between) are kept in
  // recording_unlinks and tried again here, at most a batch per call, the
  // least recently tried first (a note that fails again goes to the back).
  // A file is left alone, and forgotten, once a row names it again (a hold
  // or a writer owns it). Gives the number of this batch still waiting.
  Result<int64_t> RetryUnlinks(const Context& ctx);

  // The totals of the last SweepOnce.
  const SweepTotals& LastSweep() const { return last_; }

  // Called with each copy after it was selected and before it is deleted;
  // for tests that change the row in between.
  void SetBeforeDelete(std::function<void(const CopyRef&)> hook) { before_delete_ = std::move(hook); }
  // Replaces the removal of files (tests inject failures).
  void SetUnlink(UnlinkFn fn) { unlink_ = std::move(fn); }

 private:
  std::vector<std::string> currentRoots() const;
  // The unlocked copies of the camera's segments at these start times, in
  // start order; none (logged) when they cannot be read.
  std::vector<CopyRef> segmentCopies(const Context& ctx, const std::string& cameraID, const std::vector<Time>& starts);
  // Deletes copies in their order until those planned give back at least
  // `need` bytes (finishing the segment under way); the bytes each copy gave
  // back, 0 for one refused, held meanwhile or not reached.
  std::vector<int64_t> deleteCopies(const Context& ctx, const std::vector<CopyRef>& copies,
                                    const std::vector<std::string>& roots, int64_t need);
  // Adds what a policy rule deleted for one camera to `tally` and writes
  // its audit record.
  void accountPolicyDeletion(const Context& ctx, const Lineage& cam, std::string_view rule, const Effective& eff,
                             const std::vector<CopyRef>& copies, const std::vector<int64_t>& freed,
                             RuleTally& tally, platform::Json detail);

  std::shared_ptr<platform::db::Pool> pool_;
  std::shared_ptr<CapacityReader> cap_;
  std::vector<std::string> roots_;
  RootsSource roots_source_;
  int batch_size_;
  platform::Nanos interval_;
  std::function<Time()> now_;
  std::function<void(const CopyRef&)> before_delete_;
  UnlinkFn unlink_;
  SweepTotals totals_;  // of the sweep under way
  SweepTotals last_;
};

// A Service with the six values kept as given (and the optional roots
// source).
std::shared_ptr<Service> NewService(std::shared_ptr<platform::db::Pool> pool, std::shared_ptr<CapacityReader> cap,
                                    std::vector<std::string> roots, int batch_size, platform::Nanos interval,
                                    std::function<Time()> now, RootsSource roots_source = {});

}  // namespace lw::retention
