/*
 * Turns network probes of cameras into an in-memory live state and a stored, audited status. Run
 * calls tick at a fixed pace; tick loads the targets, leaves out those not yet due and shares the
 * rest among worker threads that call probeOnce. probeOnce reads the live state, probes, records a
 * sample, decides and stores the status, and writes the live state back last. That read and write
 * back are separate steps, so two probes of one camera must not overlap: tick hands each target to
 * one worker and joins them all before returning.
 */
#include "internal/camera/watchdog.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"
#include "internal/probe/probe.h"

namespace lw::camera {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kFlapWindow = 300s;
// The flip being judged is included: two earlier ones within the window and the present one make
// three.
constexpr int kFlapLimit = 3;

}  // namespace

// The result is empty for whatever cannot be probed, and listProbeTargets drops such a camera from
// the pass.
std::string hostPortFromRTSP(std::string_view raw) {
  auto u = platform::ParseURL(platform::TrimSpace(raw));
  if (!u) return "";
  std::string scheme = platform::ToLower(u->scheme);
  if (scheme != "rtsp" && scheme != "rtsps") return "";
  std::string host = u->Hostname();
  if (host.empty()) return "";
  std::string port = u->Port();
  if (port.empty()) port = scheme == "rtsps" ? "322" : "554";
  // Without the brackets the port could not be told from the address: fd00::5 with port 554
  // becomes [fd00::5]:554.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// The limit is inclusive: with a window of 300 s, a time 300 s old stays and one 301 s old goes. A
// time later than now stays as well, its age being negative.
std::vector<platform::Time> pruneWindow(const std::vector<platform::Time>& ts, platform::Time now,
                                        std::chrono::nanoseconds window) {
  std::vector<platform::Time> out;
  for (platform::Time t : ts)
    if (now - t <= window) out.push_back(t);
  return out;
}

// With a base of 10 s, a threshold of 2 and 4 failures the shift is 2, giving 40 s. A key whose
// bytes give 24 per cent makes that 49.6 s. A count below the threshold gives the ceiling, not the
// base.
std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, std::chrono::nanoseconds ceiling, int fails,
                                 int threshold, std::string_view key) {
  int shift = fails - threshold;
  std::chrono::nanoseconds d = ceiling;
  if (shift >= 0 && shift <= 30) {
    int64_t v = base.count() << shift;
    // 10 s in nanoseconds shifted by 30 no longer fits in 64 bits and turns negative; v > 0 sends
    // it to the ceiling.
    if (v > 0 && v <= ceiling.count()) d = std::chrono::nanoseconds(v);
  }
  int sum = 0;
  for (unsigned char c : key) sum += c;
  int64_t p = sum % 25;
  // The jitter comes on top of the ceiling, so a ceiling of 300 s can become 372 s. As it depends
  // on the key alone, cameras that fail together drift apart while each keeps a predictable delay.
  return d + std::chrono::nanoseconds(d.count() * p / 100);
}

bool isUpDown(std::string_view status) { return status == "online" || status == "offline"; }

Watchdog::Watchdog(std::shared_ptr<Store> store, std::shared_ptr<const probe::Prober> prober,
                   std::shared_ptr<healthRegistry> reg, WatchdogConfig cfg, std::function<platform::Time()> now)
    : store_(std::move(store)), prober_(std::move(prober)), reg_(std::move(reg)), cfg_(cfg), now_(std::move(now)) {
  if (cfg_.Interval < 1ns) cfg_.Interval = 10s;
  if (cfg_.ProbeTimeout < 1ns) cfg_.ProbeTimeout = 4s;
  if (cfg_.Concurrency < 1) cfg_.Concurrency = 8;
  if (cfg_.BackoffCeiling < 1ns) cfg_.BackoffCeiling = 300s;
  if (cfg_.FailThreshold < 1) cfg_.FailThreshold = 2;
  if (!now_) now_ = [] { return platform::Now(); };
}

void Watchdog::Run(const platform::Context& ctx) {
  // The pace follows the steady clock, so setting the system time does not shift it. Whether a
  // camera is due is decided by now_ instead.
  auto next = std::chrono::steady_clock::now() + cfg_.Interval;
  while (ctx.WaitUntil(next) == false && !ctx.Done()) {
    tick(ctx);
    // Ticks that fell due during a long pass count as one.
    auto now = std::chrono::steady_clock::now();
    next += cfg_.Interval;
    // With a 10 s interval, a pass due at 10 s that ends at 35 s would leave next at 20 s. It
    // moves to 35 s: one pass follows at once and the one after is due at 45 s.
    if (next < now) next = now;
  }
}

void Watchdog::tick(const platform::Context& ctx) {
  auto targets = store_->listProbeTargets(ctx);
  if (!targets) return;
  // One time for the whole list, so that being due does not depend on a camera's place in it.
  platform::Time passAt = now_();
  std::vector<const ProbeTarget*> due;
  for (const ProbeTarget& t : *targets) {
    auto st = reg_->get(t.CameraID);
    // A camera without live state or without a set time is probed, and so is one whose time is
    // exactly now.
    if (st && st->next_probe_at != platform::Time{} && st->next_probe_at > passAt) continue;
    // Points into targets, which therefore has to stay unchanged until the workers are joined.
    due.push_back(&t);
  }
  // At most Concurrency probes at once: that many workers take the due
  // targets in list order, and start none once the context has ended.
  auto [pctx, cancel] = platform::WithCancel(ctx);
  std::atomic<size_t> nextIdx{0};
  size_t workers = std::min<size_t>(static_cast<size_t>(cfg_.Concurrency), due.size());
  std::vector<std::thread> pool;
  // Reserved so that push_back need not allocate: if it threw after a thread had started,
  // destroying that joinable thread would end the process.
  pool.reserve(workers);
  auto work = [&, pctx = pctx] {
    // Each index is claimed once through the atomic counter. now_ is called here by several
    // workers at a time, so a supplied clock must allow that.
    for (size_t i = nextIdx++; i < due.size() && !pctx.Done(); i = nextIdx++) probeOnce(pctx, *due[i], now_());
  };
  for (size_t w = 0; w < workers; ++w) {
    try {
      pool.push_back(startThread ? startThread(work) : std::thread(work));
    } catch (const std::system_error& e) {
      // No thread to be had: this pass fails, the next one tries again.
      platform::log::Error("camera watchdog: start a probe worker failed", "err", e.what());
      cancel();
      break;
    }
  }
  // The join comes before the final cancel, which would otherwise cut short the probes still
  // running.
  for (std::thread& th : pool) th.join();
  cancel();
}

void Watchdog::probeOnce(const platform::Context& ctx, const ProbeTarget& t, platform::Time now) {
  probe::ProbeResult res = prober_->Probe(ctx, t.HostPort, cfg_.ProbeTimeout);
  // A probe cut short because the daemon is stopping says nothing about the
  // camera: it is neither counted nor recorded.
  if (ctx.Done()) return;
  liveState st = reg_->get(t.CameraID).value_or(liveState{});
  st.last_class = res.Class;
  st.last_rtt = res.RTT;
  double rttMs = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(res.RTT).count());
  // A lost sample is only logged; the status is still decided from the probe.
  if (Error err = store_->recordHealthSample(ctx, t.TenantID, t.CameraID, res.Reachable, rttMs))
    platform::log::Error("camera watchdog: record health sample failed", "camera_id", t.CameraID, "err", err);

  std::string newStatus = t.Status;
  bool answered = false;
  // Tested before Reachable because a refused login is an answer too and can have both set.
  if (res.Unauthorized) {
    st.substate = "unauthorized";
    st.consecutive_fails = 0;
    st.next_probe_at = now + cfg_.Interval;
    newStatus = "error";
    answered = true;
  } else if (res.Reachable) {
    st.substate = "ok";
    st.consecutive_fails = 0;
    st.next_probe_at = now + cfg_.Interval;
    newStatus = "online";
    // With a threshold of 2 the first failure only counts: status and substate stay, and the next
    // probe comes after the normal interval.
    answered = true;
  } else if (st.consecutive_fails + 1 < cfg_.FailThreshold) {
    st.consecutive_fails++;
    st.next_probe_at = now + cfg_.Interval;
  } else {
    st.consecutive_fails++;
    st.substate = "offline";
    st.next_probe_at =
        now + backoff(cfg_.Interval, cfg_.BackoffCeiling, st.consecutive_fails, cfg_.FailThreshold, t.CameraID);
    newStatus = "offline";
  }

  bool flap = newStatus != t.Status && isUpDown(t.Status) && isUpDown(newStatus);
  bool degraded = false;
  std::vector<platform::Time> candidates;
  if (flap) {
    // Built apart from st.transitions, so that a failed status write leaves the recorded flips as
    // they were.
    candidates = pruneWindow(st.transitions, now, kFlapWindow);
    candidates.push_back(now);
    if (static_cast<int>(candidates.size()) >= kFlapLimit) {
      // Replaces the new "online" or "offline". With "error" stored, the next answer is no longer
      // a change between up and down.
      newStatus = "error";
      degraded = true;
    }
  }

  bool persisted = true;
  if (newStatus == t.Status) {
    if (answered)
      if (Error err = store_->touchLastSeen(ctx, t.TenantID, t.CameraID, now))
        platform::log::Error("camera watchdog: touch last_seen failed", "camera_id", t.CameraID, "err", err);
  } else {
    std::optional<platform::Time> seen;
    // Without an answer seen stays empty, and the update then keeps the old last_seen_at.
    if (answered) seen = now;
    if (Error err = store_->applyStatusChange(ctx, t.TenantID, t.CameraID, newStatus, seen)) {
      platform::log::Error("camera watchdog: persist status change failed", "camera_id", t.CameraID, "from", t.Status,
                           "to", newStatus, "err", err);
      persisted = false;
    }
  }
  // After a failed write the stored status is still the old one, so the next probe can meet the
  // same flip again. Recording it now would count it twice.
  if (persisted) {
    if (flap) st.transitions = std::move(candidates);
    if (degraded) st.substate = "degraded";
  }
  // Stored even when the write failed, so failure count and back-off hold regardless of the
  // database.
  reg_->set(t.CameraID, std::move(st));
}

// ---- the store's side --------------------------------------------------------------------

Result<std::vector<ProbeTarget>> Store::listProbeTargets(const Context& ctx) {
  // The address comes from the sub profile, then main, then any other kind, and last from the
  // camera's own URL.
  auto rows = opt_.pool->Query(ctx,
                               "SELECT c.id::text, c.tenant_id::text, c.status, COALESCE(("
                               "SELECT p.rtsp_path FROM camera_profiles p WHERE p.camera_id=c.id AND p.rtsp_path<>'' "
                               "ORDER BY CASE p.kind WHEN 'sub' THEN 0 WHEN 'main' THEN 1 ELSE 2 END LIMIT 1), "
                               "c.rtsp_url, '') FROM cameras c WHERE c.deleted_at IS NULL AND c.enabled");
  if (!rows) return Fail(platform::Errorf("camera.listProbeTargets: %w", rows.error()));
  std::vector<ProbeTarget> out;
  for (const db::Row& row : *rows) {
    ProbeTarget t;
    std::string url;
    if (Error err = row.Scan(t.CameraID, t.TenantID, t.Status, url))
      return Fail(platform::Errorf("camera.listProbeTargets: %w", err));
    t.HostPort = hostPortFromRTSP(url);
    if (!t.HostPort.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A reachable camera gets two rows, an unreachable one a single row, as it has no round-trip time
// to record.
Error Store::recordHealthSample(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                bool reachable, double rttMs) {
  Result<int64_t> r = reachable
                          ? opt_.pool->Exec(ctx,
                                            "INSERT INTO health_metrics (tenant_id, subject_type, subject_id, metric, "
                                            "value, ts) VALUES ($1,'camera',$2,'reachable',1,now()), "
                                            "($1,'camera',$2,'probe_rtt_ms',$3,now())",
                                            tenantID, cameraID, rttMs)
                          : opt_.pool->Exec(ctx,
                                            "INSERT INTO health_metrics (tenant_id, subject_type, subject_id, metric, "
                                            "value, ts) VALUES ($1,'camera',$2,'reachable',0,now())",
                                            tenantID, cameraID);
  return r ? Error() : r.error();
}

Error Store::applyStatusChange(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                               std::string_view status, std::optional<platform::Time> lastSeen) {
  cameraListChange listChanged(tenantID);  // status and updated_at; last_seen_at alone is not listed
  // The update and its audit record share one transaction, and each early return comes before
  // Commit, so neither is committed without the other.
  auto run = [&]() -> Error {
    LW_TRY(db::Tx tx, opt_.pool->Begin(ctx));
    LW_TRY(int64_t changed, tx.Exec(ctx,
                                    "UPDATE cameras SET status=$3, last_seen_at=COALESCE($4, last_seen_at), "
                                    "updated_at=now() WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                    cameraID, tenantID, std::string(status), lastSeen));
    // A camera deleted since the pass began has no status to change, and
    // its audit chain gets no record of a change that did not happen.
    if (changed == 0) return ErrCameraNotFound;
    audit::Entry e;
    e.tenant_id = std::string(tenantID);
    e.actor_type = "system";
    e.action = "camera.status.change";
    e.target_type = "camera";
    e.target_id = std::string(cameraID);
    if (!opt_.audit) return Error::New("camera: no audit writer configured");
    LW_CHECK(opt_.audit->AppendTx(ctx, tx, e));
    return tx.Commit(ctx);
  };
  if (Error err = run()) return platform::Errorf("camera.applyStatusChange: %w", err);
  return {};
}

// Matching no row is no error here, unlike in applyStatusChange.
Error Store::touchLastSeen(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                           platform::Time ts) {
  auto r = opt_.pool->Exec(ctx, "UPDATE cameras SET last_seen_at=$3 WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                           cameraID, tenantID, ts);
  return r ? Error() : r.error();
}

}  // namespace lw::camera
