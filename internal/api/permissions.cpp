/*
 * Holds the permission catalogue as a table and cuts the viewer, operator and admin tiers out of
 * it by position. The tiers are views into one list of codes, so moving a row across a tier's edge
 * changes what the system roles grant. Sets of owned strings are made from these views: one for
 * each system role and one for the whole catalogue, both kept after their first use.
 */
#include "internal/api/permissions.h"

namespace lw::api {

// Declared extern in the header, so this constant keeps external linkage.
constexpr std::array<Permission, 40> permCatalog = {{
    // viewer tier
    {"auth.logout", "Log out the current session"},
    {"camera.view", "View cameras and their health"},
    {"camera.snapshot", "Fetch a camera snapshot"},
    {"liveview.view", "Watch live view (HLS and WebRTC/WHEP)"},
    {"playback.view", "Scrub timeline and play recorded video"},
    {"recording.view", "Read recording status and config"},
    {"event.read", "Read and export the motion/event feed"},
    {"motion.config.read", "Read per-camera motion config"},
    {"detection.read", "Read detections and counts"},
    {"analytics.config.read", "Read per-camera analytics config"},
    {"ai.model.read", "List available AI models"},
    {"alarm.read", "Read and export alarms"},
    {"access.read", "Read access controllers and rules"},
    {"group.view", "List camera groups"},
    {"tag.view", "List tags"},
    {"map.view", "View floorplans and camera pins"},
    // operator tier
    {"camera.device.read", "Read camera device profiles and capabilities"},
    {"camera.tag.assign", "Assign tags to a camera"},
    {"ptz.control", "Control PTZ (move/stop/preset) and read presets"},
    {"recording.control", "Arm/disarm recording and set recording mode"},
    {"alarm.handle", "Acknowledge, assign, clear, and escalate alarms"},
    {"export.create", "Create and download clip/bundle exports"},
    {"storage.read", "View storage pool capacity and health"},
    // admin tier
    {"camera.manage", "Create, edit, delete, discover, and refresh cameras"},
    {"camera.credentials", "Set camera credentials"},
    {"recording.config.manage", "Edit per-camera recording config"},
    {"motion.config.manage", "Edit per-camera motion config"},
    {"analytics.config.manage", "Edit per-camera analytics config"},
    {"alarm.rule.manage", "Manage alarm rules"},
    {"notify.manage", "Manage notification channels, rules, and deliveries"},
    {"access.manage", "Manage access controllers and rules"},
    {"audit.read", "Read and verify the audit trail"},
    {"retention.manage", "Manage retention policies and legal holds"},
    {"group.manage", "Create and edit camera groups"},
    {"tag.manage", "Create tags"},
    {"role.manage", "Manage custom roles and their permission/camera scope"},
    {"user.manage", "Manage users and their role assignments"},
    {"map.manage", "Create and edit floorplans and camera pins"},
    {"storage.manage", "Add, test, format, and remove storage pools"},
    {"system.update", "Check for and apply LumenWard software updates"},
}};

namespace {

// A new code needs its row inside the right tier, a higher count here and a larger array size. The
// assertion checks the sum only: 17, 6 and 17 also make 40, but would hand "camera.device.read",
// the row at index 16, to viewers.
constexpr size_t kViewerCount = 16;
constexpr size_t kOperatorCount = 7;
constexpr size_t kAdminCount = 17;
static_assert(kViewerCount + kOperatorCount + kAdminCount == 40);

// The catalogue's codes in order; the tiers are consecutive slices of it.
constexpr std::array<std::string_view, 40> kCodes = [] {
  // A span needs its elements side by side, so the codes are copied out of the rows, where
  // descriptions lie between them. The views point at string literals and stay valid for the whole
  // run.
  std::array<std::string_view, 40> codes{};
  for (size_t i = 0; i < permCatalog.size(); ++i) codes[i] = permCatalog[i].Code;
  return codes;
}();

}  // namespace

const std::span<const std::string_view> viewerTierPerms{kCodes.data(), kViewerCount};
// Starts at index 16, "camera.device.read", and ends at 22, "storage.read"; the admin slice then
// runs from 23 to 39.
const std::span<const std::string_view> operatorTierPerms{kCodes.data() + kViewerCount, kOperatorCount};
const std::span<const std::string_view> adminTierPerms{kCodes.data() + kViewerCount + kOperatorCount,
                                                       kAdminCount};

// Copies each code into a string of its own; a code found in several lists is kept once.
StringSet toSet(std::initializer_list<std::span<const std::string_view>> lists) {
  StringSet out;
  for (auto list : lists)
    for (auto code : list) out.emplace(code);
  return out;
}

// Higher roles include the lower tiers, which gives sets of 16, 23 and 40 codes.
std::map<std::string, StringSet, std::less<>> buildSystemRolePermissions() {
  std::map<std::string, StringSet, std::less<>> m;
  m.emplace("viewer", toSet({viewerTierPerms}));
  m.emplace("operator", toSet({viewerTierPerms, operatorTierPerms}));
  m.emplace("admin", toSet({viewerTierPerms, operatorTierPerms, adminTierPerms}));
  return m;
}

const std::map<std::string, StringSet, std::less<>>& systemRolePermissions() {
  // A local static is initialised once even when several threads make the first call together.
  static const auto roles = buildSystemRolePermissions();
  return roles;
}

const StringSet& permCodeSet() {
  // The set is sorted by text, so it does not keep the catalogue's order.
  static const StringSet all = toSet({std::span<const std::string_view>(kCodes)});
  return all;
}

}  // namespace lw::api
