// The export routes (clip and bundle orders, job status, download of the
// finished file) and the retention routes (policies and legal hold).
//
// JSON answers travel in the success envelope with their keys in the
// declared order. Export times are RFC 3339 at whole seconds in the host's
// local offset; policy times keep their fraction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/decode.h"
#include "internal/api/server.h"
#include "internal/camera/store.h"
#include "internal/platform/http.h"

namespace lw::api {

struct exportRequest {
  std::string camera_id;
  std::string from;
  std::string to;
  static const FieldTable<exportRequest>& jsonFields();
};

struct bundleItemRequest {
  std::string camera_id;
  std::string ts;
  std::string label;
  static const FieldTable<bundleItemRequest>& jsonFields();
};

struct bundleRequest {
  std::vector<bundleItemRequest> items;
  int64_t pre_seconds = 0;
  int64_t post_seconds = 0;
  static const FieldTable<bundleRequest>& jsonFields();
};

struct retentionPolicyReq {
  std::string name;
  std::string scope;
  std::optional<std::string> scope_id;
  std::optional<int64_t> max_age_days;
  std::optional<int64_t> max_bytes;
  std::optional<std::vector<std::string>> mode_filter;
  static const FieldTable<retentionPolicyReq>& jsonFields();
};

struct legalHoldReq {
  std::string from;
  std::string to;
  static const FieldTable<legalHoldReq>& jsonFields();
};

// The handlers, served under the route table's cameraHandlers names.
struct exportHandlers {
  std::shared_ptr<camera::Store> store;

  void requestExport(http::Request& r, http::Response& w) const;
  void requestBundle(http::Request& r, http::Response& w) const;
  void getExport(http::Request& r, http::Response& w) const;
  // Streams the file with byte ranges, Cache-Control "private, no-store".
  void downloadExport(http::Request& r, http::Response& w) const;

  void listRetentionPolicies(http::Request& r, http::Response& w) const;
  void createRetentionPolicy(http::Request& r, http::Response& w) const;
  void getRetentionPolicy(http::Request& r, http::Response& w) const;
  void updateRetentionPolicy(http::Request& r, http::Response& w) const;
  void deleteRetentionPolicy(http::Request& r, http::Response& w) const;
  void legalHoldSet(http::Request& r, http::Response& w) const;
  void legalHoldClear(http::Request& r, http::Response& w) const;
};

void writeExportError(http::Response& w, const Error& err);
void writeRetentionError(http::Response& w, const Error& err);

// The path id with every character but hexadecimal digits and hyphens
// removed.
std::string safeFilenameID(std::string_view id);

// Adds the export and retention handlers to `h`.
void addExportHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
