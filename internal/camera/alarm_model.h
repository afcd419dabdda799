// Records of the event list, the alarm queue, alarm rules and the
// notification resources, as the Store returns and takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/time.h"

namespace lw::camera {

// ---- Events ------------------------------------------------------------------

struct EventFilter {
  std::string CameraID;   // empty for any
  std::string EventType;  // empty for any
  std::string Severity;   // empty for any
  platform::Time From{};  // zero: no bound
  platform::Time To{};    // zero: no bound
  int64_t Limit = 0;
  std::string Cursor;
  std::vector<std::string> RestrictCameras;  // empty: no restriction
};

struct Event {
  std::string ID;
  std::optional<std::string> CameraID;
  std::string EventType;
  std::string Severity;
  platform::Time EventTS{};
  std::string Payload;  // raw JSON
};

// ---- Alarms ------------------------------------------------------------------

struct Alarm {
  std::string ID;
  std::optional<std::string> CameraID;
  std::optional<std::string> RuleID;
  std::optional<std::string> TriggeringEventID;
  std::string State;
  int64_t Priority = 0;
  std::optional<std::string> AssignedTo;
  platform::Time RaisedAt{};
  std::optional<platform::Time> AcknowledgedAt;
  std::optional<platform::Time> ClearedAt;
  std::string Metadata;  // raw JSON
};

struct AlarmHistoryEntry {
  std::optional<std::string> FromState;
  std::string ToState;
  std::optional<std::string> ActorUserID;
  std::optional<std::string> Note;
  platform::Time OccurredAt{};
};

struct AlarmFilter {
  std::string State;  // empty: all; "open": the three open states; else that state
  std::string CameraID;
  std::string AssignedTo;
  platform::Time From{};
  platform::Time To{};
  int64_t Limit = 0;
  std::string Cursor;
  std::vector<std::string> RestrictCameras;
};

struct AlarmSummary {
  int64_t Active = 0;
  int64_t Acknowledged = 0;
  int64_t Escalated = 0;
};

// ---- Alarm rules ------------------------------------------------------------------

struct AlarmRule {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Conditions;  // raw JSON
  int64_t Priority = 0;
  int64_t CooldownSec = 0;
  std::optional<int64_t> EscalateAfterSeconds;
  platform::Time CreatedAt{};
};

struct AlarmRuleInput {
  std::string Name;
  bool Enabled = false;
  std::string Conditions;  // raw JSON
  int64_t Priority = 0;
  int64_t CooldownSec = 0;
  std::optional<int64_t> EscalateAfterSeconds;
};

// ---- Notification channels, rules and deliveries ------------------------------------

struct NotificationChannel {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Config;  // raw JSON as the database renders it
  bool Enabled = false;
  bool HasSecret = false;
};

struct NotificationChannelInput {
  std::string Name;
  std::string Kind;
  std::string Config;  // raw JSON
  bool Enabled = false;
  std::string Secret;  // write-only; empty: none on create, keep on update
};

struct NotificationRule {
  std::string ID;
  std::string ChannelID;
  std::optional<std::string> AlarmRuleID;
  int64_t ThrottleSec = 0;
  bool Enabled = false;
};

struct NotificationRuleInput {
  std::string ChannelID;
  std::optional<std::string> AlarmRuleID;
  int64_t ThrottleSec = 0;
  bool Enabled = false;
};

struct NotificationDelivery {
  std::string ID;
  std::string AlarmID;
  std::string ChannelID;
  std::string Trigger;
  std::string Status;
  int64_t Attempts = 0;
  std::optional<std::string> LastError;
  platform::Time CreatedAt{};
  std::optional<platform::Time> SentAt;
};

struct DeliveryFilter {
  std::string ChannelID;
  std::string AlarmID;
  std::string Status;
  int64_t Limit = 0;
  std::string Cursor;
};

// The outcome of a channel test.
struct TestResult {
  bool OK = false;
  int HTTPStatus = 0;
  std::string Error;
};

}  // namespace lw::camera
