// Alarm generation and escalation.
//
// The Generator turns stored events into alarms: for every enabled rule of
// the event's tenant whose conditions match, one transaction merges the
// event into the open alarm of that camera and rule, or raises a new
// "active" alarm with its history record "generated" and queues its
// "raised" notifications. The Escalator is a background loop that moves
// alarms left "active" longer than their rule's escalate_after_seconds to
// "escalated", with history, an audit record by the system and "escalated"
// notifications.
//
// Alarm states: "active", "acknowledged", "escalated" (the open ones) and
// "cleared" (final). At most one open alarm exists per tenant, camera and
// rule; a unique index guarantees it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/alarm/event.h"
#include "internal/audit/writer.h"
#include "internal/notify/notify.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::alarm {

using platform::Context;
using platform::Error;
using platform::Result;
namespace db = platform::db;


using EnqueueFunc = std::function<Error(const Context&, db::Tx&, const notify::AlarmEvent&)>;

struct Options {
  std::shared_ptr<db::Pool> Pool;
  // Queues the notifications of a raised alarm; absent: none are queued.
  EnqueueFunc Enqueue;
};

// The conditions of an alarm rule (alarm_rules.conditions).
struct ruleConditions {
  std::vector<std::string> EventTypes;
  std::string MinSeverity;
  std::vector<std::string> CameraIDs;
};

// Decodes a rule's conditions: a JSON object whose known members have the
// right types (other members are ignored).
Result<ruleConditions> decodeConditions(std::string_view raw);

// The first member of a conditions object that is none of "event_types",
// "min_severity" and "camera_ids", in the document's order; nullopt when
// there is none or the text is not a JSON object. Generation ignores other
// members, so a rule that names one (a misspelt "camera_id") would silently
// mean something else: new rules are refused with it.
std::optional<std::string> unknownConditionMember(std::string_view raw);

// 1 for "warning", 2 for "critical", 0 for anything else.
int severityRank(std::string_view s);

// The event type is listed, its severity ranks at least the minimum, and
// the camera list is empty or names the event's camera (compared as UUID
// values, so letter case and braces do not matter).
bool ruleMatches(const ruleConditions& c, const EventInfo& ev);

class Generator {
 public:
  explicit Generator(Options opt);

  // Handles one stored event; failures are logged, never returned. Bounded
  // by its own 5 s deadline, not by any caller's scope.
  void OnEvent(const EventInfo& ev);

  struct matchedRule {
    std::string id;
    int64_t priority = 0;
    int64_t cooldown = 0;
  };
  Error applyRule(const Context& ctx, const EventInfo& ev, const matchedRule& rule);

 private:
  std::shared_ptr<db::Pool> pool_;
  Context base_;
  EnqueueFunc enqueue_;
};

std::shared_ptr<Generator> NewGenerator(Options opt);

// The threshold as duration text: 45 s "45s", 300 s "5m0s", 5400 s "1h30m0s".
std::string durationText(int64_t seconds);

// The integer part of a JSON number under key in a JSON object; 0 otherwise.
int64_t metadataInt(std::string_view raw, std::string_view key);

class Escalator {
 public:
  Escalator(std::shared_ptr<db::Pool> pool, std::shared_ptr<audit::Writer> aud, std::chrono::nanoseconds interval,
            int batchSize);

  void Run(const Context& ctx);
  // One pass; gives the number of alarms escalated.
  Result<int> escalateOnce(const Context& ctx);

  std::chrono::nanoseconds interval() const { return interval_; }
  int batchSize() const { return batch_; }

  // The queueing step; notify::Enqueue unless a test replaces it.
  EnqueueFunc enqueue = notify::Enqueue;

 private:
  struct dueAlarm {
    std::string id, tenantID, ruleID, cameraID;
    int64_t priority = 0;
    platform::Time raisedAt{};
    std::string metadata;
    int64_t afterSecs = 0;
  };
  void pass(const Context& ctx);
  Error escalate(const Context& ctx, const dueAlarm& a);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<audit::Writer> aud_;
  std::chrono::nanoseconds interval_;
  int batch_;
};

std::shared_ptr<Escalator> NewEscalator(std::shared_ptr<db::Pool> pool, std::shared_ptr<audit::Writer> aud,
                                        std::chrono::nanoseconds interval, int batchSize);

}  // namespace lw::alarm
