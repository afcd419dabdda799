// The access snapshot over the database and the decision writer: what the
// analytics manager holds to decide for each recognised subject.
#include "internal/access/access.h"
#include "internal/audit/writer.h"
#include "internal/platform/db.h"
#include "internal/secret/secret.h"

namespace lw::access {

using platform::Json;

// Loads the enabled access controllers with their enabled rules into a per-camera snapshot, hands
// copies of it to lookups, and carries out the decisions taken. dbLoadAccess builds a new Snapshot
// from one ordered query; Refresh swaps it in whole under the exclusive lock while Lookup reads
// under the shared one, so a reader sees either the old set or the new one. Write takes a decision
// through the audit log, the event row and the door in that order, and a failure in one step is
// logged without stopping the next.
Result<Snapshot> dbLoadAccess(const Context& ctx, platform::db::Pool& pool) {
  LW_TRY(platform::db::Rows rows,
         pool.Query(ctx,
                    "SELECT c.id::text, c.camera_id::text, c.name, c.kind, c.config::text, c.default_decision, "
                    "r.id::text, r.subject_type, r.subject_value "
                    "FROM access_controllers c "
                    "LEFT JOIN access_rules r ON r.controller_id = c.id AND r.enabled "
                    "WHERE c.enabled ORDER BY c.camera_id, c.id, r.created_at, r.id"));
  Snapshot out;
  ControllerConfig* cur = nullptr;
  for (const platform::db::Row& row : rows) {
    std::string id, cam, name, kind, config, def;
    std::optional<std::string> rid, rtype, rvalue;
    LW_CHECK(row.Scan(id, cam, name, kind, config, def, rid, rtype, rvalue));
    // The ORDER BY keeps the rows of one controller together, so a changed id starts a new one:
    // rows (c1, r1), (c1, r2), (c2, null) give two controllers, the first with two rules.
    if (!cur || cur->ID != id) {
      auto& list = out[cam];
      list.push_back(ControllerConfig{.ID = id,
                                      .CameraID = cam,
                                      .Name = name,
                                      .Kind = kind,
                                      .Config = config,
                                      .DefaultDecision = def,
                                      .Enabled = true});
      // The pointer into the vector stays good because it is set again after each push_back, the
      // one step here that can move the elements.
      cur = &list.back();
    }
    // The LEFT JOIN gives nulls for a controller without enabled rules; it stays in the snapshot
    // with an empty rule list and its default decision.
    if (rid && rtype && rvalue) cur->Rules.push_back(Rule{*rid, *rtype, *rvalue, true});
  }
  return out;
}

AccessSnapshot::AccessSnapshot(Loader load, std::optional<platform::Logger> log)
    : load_(std::move(load)),
      log_(log ? *log : platform::log::Default()),
      snap_(std::make_shared<const Snapshot>()) {}

// The loader runs before the lock is taken, so lookups are not held up by the query. Without a
// loader the snapshot stays as it is, empty from the constructor.
void AccessSnapshot::Refresh(const Context& ctx) {
  if (!load_) return;
  auto s = load_(ctx);
  if (!s) {
    log_.Warn("analytics: access refresh failed, keeping previous snapshot", "err", s.error());
    return;
  }
  auto next = std::make_shared<const Snapshot>(std::move(*s));
  std::unique_lock lk(mu_);
  snap_ = std::move(next);
}

// Returns a copy, so the caller's list outlives a later Refresh; a camera without controllers
// gives an empty list.
std::vector<ControllerConfig> AccessSnapshot::Lookup(std::string_view cameraID) const {
  std::shared_lock lk(mu_);
  auto it = snap_->find(cameraID);
  return it == snap_->end() ? std::vector<ControllerConfig>() : it->second;
}

void DecisionWriter::Write(const Context& /*pipeline*/, const Target& p, platform::Time at,
                           const ControllerConfig& c, const Subject& s, const Decision& d) const {
  const platform::Logger lg = log ? *log : platform::log::Default();
  // A decision taken on a pipeline's last frame is still audited, stored and
  // carried out: it runs under the writer's lifetime, within its own bound.
  auto [ctx, cancel] = platform::WithTimeout(lifetime, decisionTimeout);
  const std::string action = d.Granted ? "access.granted" : "access.denied";
  const std::string severity = d.Granted ? "info" : "warning";

  if (audit) {
    audit::Entry e{.tenant_id = p.TenantID,
                   .actor_type = "system",
                   .action = action,
                   .target_type = "access_controller",
                   .target_id = c.ID};
    if (Error err = audit->Append(ctx, e))
      lg.Error("analytics: access audit append failed", "camera_id", p.CameraID, "err", err);
  }

  Json payload = Json::object();
  payload["controller_id"] = c.ID;
  payload["controller_name"] = c.Name;
  payload["subject_type"] = s.Type;
  payload["subject_value"] = s.Value;
  payload["granted"] = d.Granted;
  if (!d.RuleID.empty()) payload["rule_id"] = d.RuleID;
  payload["reason"] = d.Reason;
  auto row = pool->QueryOne(ctx,
                            "INSERT INTO events (tenant_id, camera_id, event_type, severity, event_ts, payload) "
                            "VALUES ($1, $2, $3, $4, $5, $6::jsonb) RETURNING id::text",
                            p.TenantID, p.CameraID, action, severity, at, payload.dump());
  if (!row) {
    lg.Error("analytics: insert access event failed", "camera_id", p.CameraID, "err", row.error());
  } else if (onEvent) {
    // The callback runs only once the row is stored and its id has been read, so a listener is
    // never told of an event that failed to insert.
    auto id = row->Get<std::string>(0);
    if (id)
      onEvent(EventInfo{.TenantID = p.TenantID,
                        .CameraID = p.CameraID,
                        .EventID = *id,
                        .EventType = action,
                        .Severity = severity,
                        .At = at});
  }

  // The stored configuration holds the door's secrets sealed; they are
  // opened only for this one request.
  ControllerConfig opened = c;
  // A configuration that cannot be opened and a controller that cannot be built both leave door
  // null with err set, so the single check below reports either. Denials reach Actuate as well as
  // grants.
  auto clear = OpenConfig(box.get(), c.Config);
  std::unique_ptr<Controller> door;
  Error err;
  if (!clear) {
    err = clear.error();
  } else {
    opened.Config = std::move(*clear);
    auto made = NewController(opened, policy);
    if (made) door = std::move(*made);
    else err = made.error();
  }
  if (!door) {
    lg.Warn("analytics: access controller unavailable", "camera_id", p.CameraID, "controller_id", c.ID, "err", err);
  } else if (Error aerr = door->Actuate(ctx, d)) {
    lg.Warn("analytics: access actuation failed", "camera_id", p.CameraID, "controller_id", c.ID, "err", aerr);
  }
  cancel();
}

}  // namespace lw::access
