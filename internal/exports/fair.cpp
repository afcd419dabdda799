// Round-robin by tenant, then user: the claim of queued jobs and the slots
// of the ffmpeg budgets.
#include "internal/exports/fair.h"

#include <tuple>

#include "internal/exports/exports.h"

namespace lw::exports {

namespace db = platform::db;

uint64_t turns::tenantLast(const std::string& tenant) const {
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? 0 : it->second;
}

uint64_t turns::userLast(const std::string& tenant, const std::string& user) const {
  auto it = users_.find({tenant, user});
  return it == users_.end() ? 0 : it->second;
}

void turns::serve(const std::string& tenant, const std::string& user) {
  ++tick_;
  tenants_[tenant] = tick_;
  users_[{tenant, user}] = tick_;
  // Past twice the remembered turns, forget those older than them: at most
  // kRemembered entries stay, and the pruning costs O(1) per turn overall.
  if (users_.size() > 2 * kRemembered) {
    const uint64_t oldest = tick_ - kRemembered;
    std::erase_if(users_, [oldest](const auto& e) { return e.second <= oldest; });
    std::erase_if(tenants_, [oldest](const auto& e) { return e.second <= oldest; });
  }
}

// ---- Slots -------------------------------------------------------------------------------

platform::Error fairSlots::Acquire(const platform::Context& ctx, const std::string& tenant, const std::string& user) {
  // Registered before the lock is taken, and undone after it is let go: the
  // undoing waits for a callback that may be waiting for the lock.
  platform::Registration reg = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto me = waiting_.insert(waiting_.end(), waiter{tenant, user, ++seq_, false});
  grant();
  cv_.wait(lk, [&] { return me->granted || ctx.Done(); });
  const bool granted = me->granted;
  waiting_.erase(me);
  lk.unlock();
  if (!granted) return ctx.Err();
  return {};
}

void fairSlots::Release() {
  std::lock_guard lk(mu_);
  ++free_;
  grant();
}

size_t fairSlots::waiting() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const waiter& w : waiting_) n += !w.granted;
  return n;
}

void fairSlots::grant() {
  bool any = false;
  while (free_ > 0) {
    waiter* best = nullptr;
    std::tuple<uint64_t, uint64_t, uint64_t> best_key{};
    for (waiter& w : waiting_) {
      if (w.granted) continue;
      std::tuple<uint64_t, uint64_t, uint64_t> key{turns_.tenantLast(w.tenant), turns_.userLast(w.tenant, w.user),
                                                    w.seq};
      if (!best || key < best_key) {
        best = &w;
        best_key = key;
      }
    }
    if (!best) break;
    best->granted = true;
    turns_.serve(best->tenant, best->user);
    --free_;
    any = true;
  }
  if (any) cv_.notify_all();
}

// ---- Claiming ----------------------------------------------------------------------------

namespace {

// The oldest queued job of every user with one: the heads of the users'
// queues, from which the next turn is chosen. The queue is bounded per
// tenant and per user when jobs are admitted, so this stays small.
constexpr std::string_view kHeadsSQL =
    "SELECT DISTINCT ON (tenant_id, requested_by) id::text, tenant_id::text, requested_by::text, created_at"
    " FROM exports WHERE state = 'queued' ORDER BY tenant_id, requested_by, created_at, id";

constexpr std::string_view kClaimByIDSQL =
    "UPDATE exports SET state = 'running', started_at = now() WHERE id = $1 AND state = 'queued'"
    " RETURNING id::text, tenant_id::text, COALESCE(camera_id::text, ''), requested_by::text, from_ts, to_ts, kind,"
    "           COALESCE(items::text, '')";

}  // namespace

Result<std::optional<claimedJob>> claimNext(const Context& ctx, db::Pool& pool, turns& order) {
  // A head that another claim took first is passed over and the heads are
  // read again.
  for (;;) {
    LW_TRY(db::Rows rows, pool.Query(ctx, kHeadsSQL));
    if (rows.empty()) return std::optional<claimedJob>();
    // The tenant served longest ago, then its user served longest ago; the
    // oldest head settles ties (among those never served).
    std::string best;
    std::tuple<uint64_t, uint64_t, Time> best_key{};
    for (const db::Row& r : rows) {
      std::string id, tenant, user;
      Time created{};
      LW_CHECK(r.Scan(id, tenant, user, created));
      std::tuple<uint64_t, uint64_t, Time> key{order.tenantLast(tenant), order.userLast(tenant, user), created};
      if (best.empty() || key < best_key) {
        best = std::move(id);
        best_key = key;
      }
    }
    LW_TRY(std::optional<db::Row> row, pool.QueryRow(ctx, kClaimByIDSQL, best));
    if (!row) continue;
    claimedJob j;
    LW_CHECK(row->Scan(j.id, j.tenant_id, j.camera_id, j.requested_by, j.from, j.to, j.kind, j.items));
    order.serve(j.tenant_id, j.requested_by);
    return std::optional<claimedJob>(std::move(j));
  }
}

}  // namespace lw::exports
