// The events subsystem's routes: the event list and the CSV exports of
// events and alarms, the alarm queue and alarm rules, and the notification
// channels, rules, test send and delivery list.
//
//   GET  /events                     events.list            200 events page
//   GET  /events/export              events.exportCSV       200 events.csv
//   GET  /alarms/export              events.exportAlarmsCSV 200 alarms.csv
//   GET  /alarms, /alarms/summary, /alarms/{id}, POST /alarms/{id}:acknowledge|escalate|clear|assign
//   GET, POST /alarm-rules; GET, PATCH, DELETE /alarm-rules/{id}
//   GET, POST /notification-channels; GET, PATCH, DELETE /notification-channels/{id};
//   POST /notification-channels/{id}:test
//   GET, POST /notification-rules; GET, PATCH, DELETE /notification-rules/{id}
//   GET  /notification-deliveries
#pragma once

#include <memory>

#include "internal/api/server.h"
#include "internal/camera/store.h"

namespace lw::api {

struct eventHandlers {
  std::shared_ptr<camera::Store> store;

  void listEvents(http::Request& r, http::Response& w) const;
  void exportEventsCSV(http::Request& r, http::Response& w) const;
  void exportAlarmsCSV(http::Request& r, http::Response& w) const;
};

struct alarmHandlers {
  std::shared_ptr<camera::Store> store;

  void list(http::Request& r, http::Response& w) const;
  void summary(http::Request& r, http::Response& w) const;
  void get(http::Request& r, http::Response& w) const;
  void acknowledge(http::Request& r, http::Response& w) const;
  void escalate(http::Request& r, http::Response& w) const;
  void clear(http::Request& r, http::Response& w) const;
  void assign(http::Request& r, http::Response& w) const;
  void listRules(http::Request& r, http::Response& w) const;
  void createRule(http::Request& r, http::Response& w) const;
  void getRule(http::Request& r, http::Response& w) const;
  void updateRule(http::Request& r, http::Response& w) const;
  void deleteRule(http::Request& r, http::Response& w) const;
};

struct notificationHandlers {
  std::shared_ptr<camera::Store> store;

  void listChannels(http::Request& r, http::Response& w) const;
  void createChannel(http::Request& r, http::Response& w) const;
  void getChannel(http::Request& r, http::Response& w) const;
  void updateChannel(http::Request& r, http::Response& w) const;
  void delChannel(http::Request& r, http::Response& w) const;
  void test(http::Request& r, http::Response& w) const;
  void listRules(http::Request& r, http::Response& w) const;
  void createRule(http::Request& r, http::Response& w) const;
  void getRule(http::Request& r, http::Response& w) const;
  void updateRule(http::Request& r, http::Response& w) const;
  void delRule(http::Request& r, http::Response& w) const;
  void listDeliveries(http::Request& r, http::Response& w) const;
};

// Registers every handler above under its route's handler name.
void addAlarmHandlers(handlerSet& h, const std::shared_ptr<camera::Store>& store);

// One CSV field: quoted when it holds a comma, a double quote, CR or LF,
// begins with white space, or is exactly a backslash and a period.
void appendCSVField(std::string& out, std::string_view field);

}  // namespace lw::api
