// Records of the export jobs and of retention administration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::camera {

// One moment of a bundle order. `ts_offset_seconds` is the UTC offset the
// client wrote the moment with; the stored item keeps it.
struct BundleItemInput {
  std::string camera_id;
  platform::Time ts{};
  std::string label;
  int ts_offset_seconds = 0;
};

// An export job as read back.
struct ExportStatusRow {
  std::string id;
  std::string kind;
  std::string camera_id;  // empty for a bundle
  std::string requested_by;
  std::string state;
  platform::Time from{}, to{};
  std::optional<platform::Time> covered_start, covered_end;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> codec;
  std::optional<std::string> error;
  platform::Time created_at{};
  std::optional<platform::Time> started_at, completed_at, expires_at;
};

// A retention policy as stored.
struct RetentionPolicy {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string scope;
  std::optional<std::string> scope_id;
  std::optional<int64_t> max_age_days;
  std::optional<int64_t> max_bytes;
  std::vector<std::string> mode_filter;
  platform::Time created_at{};
};

// What create and update take.
struct RetentionPolicyInput {
  std::string name;
  std::string scope;
  std::optional<std::string> scope_id;
  std::optional<int64_t> max_age_days;
  std::optional<int64_t> max_bytes;
  std::optional<std::vector<std::string>> mode_filter;  // absent: stored as NULL

  // The value to store as scope_id (none for the tenant scope), or
  // ErrRetentionInvalid.
  platform::Result<std::optional<std::string>> validate() const;
};

}  // namespace lw::camera
