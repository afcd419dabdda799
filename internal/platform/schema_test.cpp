// The schema as the migrations leave it: the catalogue of tables, partitions,
// constraint and index names, the seeded vocabularies that the API and the
// background loops rely on, the append-only audit log, the constraints that
// writers lean on, and the down files, which must undo their up files exactly.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/platform/db.h"
#include "internal/testing/pgtest.h"
#include "migrations/migrations.h"

namespace lw::platform {
namespace {

using lw::testing::DatabaseTest;

// Runs a query and gives every row's columns as text (NULL as "<null>").
std::vector<std::vector<std::string>> TextRows(db::Querier& q, const std::string& sql) {
  // A failed query is recorded as a test failure without stopping the caller, which then gets an
  // empty list. Callers compare that list with what they expect, so a query error usually shows up
  // twice: once here with the SQL and the server's message, and once as a mismatch.
  auto rows = q.Query(Context::Background(), sql);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message());
  std::vector<std::vector<std::string>> out;
  if (!rows) return out;
  for (const db::Row& r : *rows) {
    std::vector<std::string> cols;
    // Raw gives no value for NULL, and the placeholder keeps it distinct from an empty string.
    for (int i = 0; i < r.size(); ++i) cols.emplace_back(r.Raw(i).value_or("<null>"));
    out.push_back(std::move(cols));
  }
  return out;
}

// The first column of every row.
std::vector<std::string> Column(db::Querier& q, const std::string& sql) {
  // The query must select at least one column: at(0) throws on an empty row instead of reading
  // past its end.
  std::vector<std::string> out;
  for (auto& row : TextRows(q, sql)) out.push_back(row.at(0));
  return out;
}

// ---- The seeded catalogues -------------------------------------------------

struct Perm {
  const char* code;
  const char* description;
};

// The permission catalogue in the API's order: 16 viewer codes, then 7
// operator codes, then 17 admin codes.
const std::vector<Perm> kPermissions = {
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
    {"camera.device.read", "Read camera device profiles and capabilities"},
    {"camera.tag.assign", "Assign tags to a camera"},
    {"ptz.control", "Control PTZ (move/stop/preset) and read presets"},
    {"recording.control", "Arm/disarm recording and set recording mode"},
    {"alarm.handle", "Acknowledge, assign, clear, and escalate alarms"},
    {"export.create", "Create and download clip/bundle exports"},
    {"storage.read", "View storage pool capacity and health"},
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
};

// How many leading catalogue codes each system role holds.
const std::vector<std::pair<std::string, size_t>> kRoleTiers = {
    {"viewer", 16}, {"operator", 23}, {"admin", 40}};

// Each row holds code, category, severity and description, in the column order of the query it is
// compared with. The rows must stay in byte order of their code, because the whole list is
// compared at once; a new type put at the end instead of its sorted place would fail the test even
// if the database were right.
const std::vector<std::vector<std::string>> kEventTypes = {
    {"access.denied", "access", "warning", "Access denied (no matching allow rule)"},
    {"access.granted", "access", "info", "Access granted by a controller rule"},
    {"count.line_crossing", "analytics", "info", "Tracked object crossed a configured counting line"},
    {"count.zone_enter", "analytics", "info", "Tracked object entered a configured counting zone"},
    {"count.zone_exit", "analytics", "info", "Tracked object left a configured counting zone"},
    {"detection.animal", "analytics", "info", "Animal detected by AI object-detection pipeline"},
    {"detection.bicycle", "analytics", "info", "Bicycle detected by AI object-detection pipeline"},
    {"detection.face", "analytics", "info", "Face detected/recognized by the AI face model"},
    {"detection.fire", "analytics", "critical", "Fire detected by the AI fire/smoke safety model"},
    {"detection.motorcycle", "analytics", "info", "Motorcycle detected by AI object-detection pipeline"},
    {"detection.package", "analytics", "info", "Package detected by AI object-detection pipeline"},
    {"detection.person", "analytics", "info", "Person detected by AI object-detection pipeline"},
    {"detection.plate", "analytics", "info", "License plate read by the ALPR model"},
    {"detection.smoke", "analytics", "critical", "Smoke detected by the AI fire/smoke safety model"},
    {"detection.vehicle", "analytics", "info", "Vehicle detected by AI object-detection pipeline"},
    {"motion", "motion", "info", "Software or ONVIF motion detection"},
};

// name, version, detector, artifact_path, provider, input_shape, labels (as
// the server prints jsonb).
const std::vector<std::vector<std::string>> kGlobalModels = {
    {"face-yolov8", "1", "face", "/opt/vms/models/face.onnx", "cpu",
     R"({"width": 640, "height": 640, "layout": "NCHW"})", R"(["face"])"},
    {"fire-smoke-yolov8", "1", "fire_smoke", "/opt/vms/models/fire-smoke.onnx", "cpu",
     R"({"width": 640, "height": 640, "layout": "NCHW"})", R"(["fire", "smoke"])"},
    {"lpr-yolov8", "1", "lpr", "/opt/vms/models/lpr.onnx", "cpu",
     R"({"width": 640, "height": 640, "layout": "NCHW"})", R"(["plate"])"},
    {"yolov8n-coco", "1", "person", "/opt/vms/models/yolov8n.onnx", "cpu",
     R"({"width": 640, "height": 640, "layout": "NCHW"})",
     R"(["person", "vehicle", "animal", "bicycle", "motorcycle", "package"])"},
};

// Rows without a tenant are the global ones. The "C" collation sorts by bytes, so the order does
// not depend on the database's locale. The jsonb columns are read as the server prints them: jsonb
// stores shorter keys first and equally long ones in byte order, which is why "width" comes before
// "height" and "layout" in the expected text.
const char* kGlobalModelsQuery =
    "SELECT name, version, detector, artifact_path, provider, input_shape::text, labels::text "
    "FROM ai_models WHERE tenant_id IS NULL ORDER BY name COLLATE \"C\"";

// Gives the first n catalogue codes in byte order, the order in which GrantedCodes returns them.
// The tiers are nested, so one prefix length describes a role: 16 covers the viewer, 23 adds the 7
// operator codes and 40 adds the 17 admin codes. Moving an entry of kPermissions across one of
// these limits changes what a role is expected to hold. n must not exceed the size of the
// catalogue.
std::vector<std::string> SortedCatalogueCodes(size_t n) {
  std::vector<std::string> codes;
  for (size_t i = 0; i < n; ++i) codes.emplace_back(kPermissions[i].code);
  std::sort(codes.begin(), codes.end());
  return codes;
}

// Lists what a system role is granted, by following the link table from role to permission.
// Requiring an empty tenant keeps out a tenant's own role. The role name is placed in the SQL text
// as it stands, so it must be a simple word such as those in kRoleTiers.
std::vector<std::string> GrantedCodes(db::Querier& q, const std::string& role) {
  return Column(q,
                "SELECT p.code FROM role_permissions rp "
                "JOIN roles r ON r.id = rp.role_id JOIN permissions p ON p.id = rp.permission_id "
                "WHERE r.tenant_id IS NULL AND r.name = '" + role + "' ORDER BY p.code COLLATE \"C\"");
}

// Checks the three system roles and the whole permission catalogue.
void ExpectPermissionCatalogue(db::Querier& q) {
  // Takes any Querier, so the same check runs on the pool, inside an open transaction and on a
  // single connection. That matters for uncommitted rows, which other connections do not see.
  std::map<std::string, std::string> stored;
  for (auto& row : TextRows(q, "SELECT code, description FROM permissions")) stored[row[0]] = row[1];
  // The size check finds surplus codes and the loop below finds missing or reworded ones; neither
  // would be enough alone.
  EXPECT_EQ(stored.size(), kPermissions.size());
  for (const Perm& p : kPermissions) {
    auto it = stored.find(p.code);
    // A missing code is reported and skipped, so one run lists every missing code and the iterator
    // is not read at the end of the map.
    if (it == stored.end()) {
      ADD_FAILURE() << "permission " << p.code << " is missing";
      continue;
    }
    EXPECT_EQ(it->second, p.description) << p.code;
  }
  // Comparing the complete list also catches a system role that was added without being listed
  // here.
  EXPECT_EQ(Column(q, "SELECT name FROM roles WHERE tenant_id IS NULL AND is_system "
                      "ORDER BY name COLLATE \"C\""),
            (std::vector<std::string>{"admin", "operator", "viewer"}));
  // Full lists are compared for each role, so a grant too many fails just as one too few does.
  for (const auto& [role, n] : kRoleTiers) EXPECT_EQ(GrantedCodes(q, role), SortedCatalogueCodes(n)) << role;
}

// Zero padding gives the form used in partition names, for example "2026_06" for June 2026.
std::string MonthName(int year, int month) {
  return fmt::format("{:04}_{:02}", year, month);
}

// Builds the bound as the server prints it: the first of the month up to, but not including, the
// first of the next. December rolls over into the next year, so month 12 of 2026 runs from
// '2026-12-01 00:00:00+00' to '2027-01-01 00:00:00+00'. The server prints these timestamps in the
// session's time zone, so the "+00" matches only in a session running in UTC.
std::string MonthBound(int year, int month) {
  auto first = [](int y, int m) { return fmt::format("{:04}-{:02}-01 00:00:00+00", y, m); };
  int ny = month == 12 ? year + 1 : year;
  int nm = month == 12 ? 1 : month + 1;
  return "FOR VALUES FROM ('" + first(year, month) + "') TO ('" + first(ny, nm) + "')";
}

// partition name -> bound text, for the months from..to (inclusive) and the
// default partition.
std::map<std::string, std::string> ExpectedPartitions(const std::string& parent, int fy, int fm, int ty, int tm) {
  // Steps month by month and goes from 12 to month 1 of the next year. From June 2026 to June 2027
  // this gives 7 months of 2026 and 6 of 2027, so 13 month partitions and, with the default one,
  // 14 entries. When both ends are the same month, the result is that month and the default.
  std::map<std::string, std::string> out;
  for (int y = fy, m = fm; y < ty || (y == ty && m <= tm); m == 12 ? (++y, m = 1) : ++m)
    out[parent + "_" + MonthName(y, m)] = MonthBound(y, m);
  out[parent + "_default"] = "DEFAULT";
  return out;
}

// ---- The migrated schema -----------------------------------------------------

class SchemaTest : public DatabaseTest {};

// Compares the full list of ordinary and partitioned tables, so a table added by a migration must
// be added here too. The partitions themselves are left out because they have a test of their own,
// and so is the table that records the schema version.
TEST_F(SchemaTest, HasExactlyTheTablesOfTheSystem) {
  const std::vector<std::string> want = {
      "access_controllers", "access_rules", "ai_models", "ai_pipelines", "alarm_actions",
      "alarm_history", "alarm_rules", "alarms", "api_keys", "audit_log", "branding",
      "camera_credentials", "camera_group_members", "camera_groups", "camera_motion_config",
      "camera_profiles", "camera_recording_config", "camera_tags", "cameras", "detections",
      "disks", "enrolled_identities", "event_types", "events", "exports", "face_embeddings",
      "health_metrics", "legal_holds", "map_objects", "maps", "notification_channels", "notification_deliveries",
      "notification_rules", "permissions", "push_subscriptions", "recording_schedules", "recording_unlinks",
      "recordings", "retention_policies", "role_cameras", "role_permissions", "roles",
      "sessions", "settings", "sites", "storage_pools", "tags", "tenants", "user_roles", "users",
  };
  // Guards the list itself: adding or dropping a name by accident is noticed before the database
  // is asked.
  ASSERT_EQ(want.size(), 50u);
  EXPECT_EQ(Column(Pool(),
                   "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                   "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') AND NOT c.relispartition "
                   "AND c.relname <> 'schema_migrations' ORDER BY c.relname COLLATE \"C\""),
            want);
}

// Expects exactly one row: version 39 with the dirty flag off, which the server prints as "f". A
// new migration raises the number here, together with the counts in the migration cycle tests.
TEST_F(SchemaTest, VersionRecordIsAtTheNewestVersionAndClean) {
  EXPECT_EQ(TextRows(Pool(), "SELECT version, dirty FROM schema_migrations"),
            (std::vector<std::vector<std::string>>{{"39", "f"}}));
}

TEST_F(SchemaTest, PermissionCatalogueAndSystemRoleGrants) { ExpectPermissionCatalogue(Pool()); }

// Both comparisons cover order, number and every column, so a changed severity or model path fails
// just like a missing row.
TEST_F(SchemaTest, EventTypesAndGlobalModels) {
  EXPECT_EQ(TextRows(Pool(), "SELECT code, category, severity, description FROM event_types "
                             "ORDER BY code COLLATE \"C\""),
            kEventTypes);
  EXPECT_EQ(TextRows(Pool(), kGlobalModelsQuery), kGlobalModels);
}

// Running the seeding files of an already migrated database again adds and
// changes nothing: codes, grants, event types and global models are each
// inserted only when absent.
TEST_F(SchemaTest, SeedingAgainChangesNothing) {
  // The seeding files run inside one transaction that is rolled back at the end, so whatever they
  // might add does not stay in the database.
  auto tx = Pool().Begin(Ctx());
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  // The files run in version order, as in a real upgrade.
  for (const char* name : {"0022_object_detection_seed.up.sql", "0030_seed_permission_matrix.up.sql",
                           "0036_system_update_permission.up.sql"}) {
    auto script = migrations::FS().ReadFile(name);
    ASSERT_TRUE(script.has_value()) << script.error().message();
    // ExecScript runs the whole file, which may hold several statements. An error here would mean
    // that a file cannot cope with rows that are already present.
    Error err = tx->ExecScript(Ctx(), *script);
    ASSERT_FALSE(err) << name << ": " << err.message();
  }
  // The checks go through the transaction, because a different connection would not see what the
  // scripts have just done.
  ExpectPermissionCatalogue(*tx);
  // 16 is the length of kEventTypes. The codes were compared one by one in the test above, so here
  // the count is enough to reveal rows that were added twice.
  EXPECT_EQ(TextRows(*tx, "SELECT count(*) FROM event_types"), (std::vector<std::vector<std::string>>{{"16"}}));
  EXPECT_EQ(TextRows(*tx, kGlobalModelsQuery), kGlobalModels);
  EXPECT_FALSE(tx->Rollback(Ctx()));
}

// Each parent is checked for its partition key and for the exact set of its partitions with their
// bounds. Recordings and health metrics start with one month, June 2026, while events and
// detections start with the 13 months up to June 2027; each also has a default partition.
TEST_F(SchemaTest, MonthAndDefaultPartitions) {
  struct Parent {
    std::string name, key;
    std::map<std::string, std::string> partitions;
  };
  const std::vector<Parent> parents = {
      {"recordings", "RANGE (start_ts)", ExpectedPartitions("recordings", 2026, 6, 2026, 6)},
      {"events", "RANGE (event_ts)", ExpectedPartitions("events", 2026, 6, 2027, 6)},
      {"detections", "RANGE (detected_ts)", ExpectedPartitions("detections", 2026, 6, 2027, 6)},
      {"health_metrics", "RANGE (ts)", ExpectedPartitions("health_metrics", 2026, 6, 2026, 6)},
  };
  // Checked first, so a newly partitioned table cannot go unnoticed merely because it is absent
  // from the list above.
  EXPECT_EQ(Column(Pool(), "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                           "WHERE n.nspname = 'public' AND c.relkind = 'p' ORDER BY 1"),
            (std::vector<std::string>{"detections", "events", "health_metrics", "recordings"}));
  for (const Parent& p : parents) {
    // The server's own description of the key is compared, which covers both the method (RANGE)
    // and the column.
    EXPECT_EQ(Column(Pool(), "SELECT pg_get_partkeydef('" + p.name + "'::regclass)"),
              std::vector<std::string>{p.key});
    // pg_inherits gives the direct children of the parent. They are gathered in a map, so the
    // order in which the server returns them does not matter.
    std::map<std::string, std::string> got;
    for (auto& row : TextRows(Pool(), "SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) "
                                      "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                                      "WHERE i.inhparent = '" + p.name + "'::regclass"))
      got[row[0]] = row[1];
    EXPECT_EQ(got, p.partitions) << p.name;
  }
}

// Rows outside every month land in the default partition, and the unique
// index of the segment index holds there as well.
TEST_F(SchemaTest, RowsOutsideTheMonthsLandInTheDefaultPartition) {
  // Everything happens in one transaction that is rolled back, which leaves the partitions empty
  // for other tests.
  auto tx = Pool().Begin(Ctx());
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  // The start time in 2031 lies outside the only month partition of recordings. The test creates
  // no tenant, camera or pool for these ids, so it also depends on the table accepting ids without
  // matching rows. The conflict target must correspond to a unique index on exactly these three
  // columns, or the server rejects the statement.
  const char* insert =
      "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, "
      "size_bytes, codec, mode) VALUES ('00000000-0000-0000-0000-000000000001', "
      "'00000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-000000000003', '/a', "
      "'2031-03-04 05:06:07+00', '2031-03-04 05:06:09+00', 2000, 10, 'h264', 'continuous') "
      "ON CONFLICT (camera_id, start_ts, pool_id) DO NOTHING";
  auto first = tx->Exec(Ctx(), insert);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Exec gives the number of rows written: 1 for the first insert.
  EXPECT_EQ(*first, 1);
  // The same statement again meets its own row in the default partition. DO NOTHING turns the
  // conflict into a count of 0 instead of an error, which shows that the unique index covers that
  // partition too.
  auto again = tx->Exec(Ctx(), insert);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, 0);
  // tableoid names the partition that physically holds a row, even when the query reads the
  // parent.
  EXPECT_EQ(Column(*tx, "SELECT tableoid::regclass::text FROM recordings"),
            std::vector<std::string>{"recordings_default"});
  // One row falls into September 2026, the other lies before the first month. The second also
  // carries a type that the event type table does not list, so the insert shows that events accept
  // unknown types.
  auto ev = tx->Exec(Ctx(), "INSERT INTO events (tenant_id, event_type, event_ts) VALUES "
                            "('00000000-0000-0000-0000-000000000001', 'motion', '2026-09-15 12:00:00+00'), "
                            "('00000000-0000-0000-0000-000000000001', 'unlisted.kind', '2020-01-01 00:00:00+00')");
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  // Sorted by time, the row of 2020 comes first, hence the default partition before
  // events_2026_09.
  EXPECT_EQ(Column(*tx, "SELECT tableoid::regclass::text FROM events ORDER BY event_ts"),
            (std::vector<std::string>{"events_default", "events_2026_09"}));
  EXPECT_FALSE(tx->Rollback(Ctx()));
}

// Pins the table, name and kind of each constraint, where "c" stands for a check and "u" for a
// unique constraint. A constraint that a migration creates without naming it gets a name from the
// server, so a small change to its definition could rename it and break a later statement that
// drops it by name.
TEST_F(SchemaTest, ConstraintNamesThatLaterChangesUse) {
  const std::vector<std::vector<std::string>> want = {
      {"access_controllers", "access_controllers_kind_check", "c"},
      {"ai_models", "ai_models_detector_check", "c"},
      {"camera_profiles", "camera_profiles_codec_check", "c"},
      {"exports", "exports_kind_shape", "c"},
      {"roles", "roles_name_check", "c"},
      {"storage_pools", "storage_pools_tenant_name_uniq", "u"},
  };
  EXPECT_EQ(TextRows(Pool(), "SELECT conrelid::regclass::text, conname, contype::text FROM pg_constraint "
                             "WHERE conname IN ('access_controllers_kind_check', 'ai_models_detector_check', "
                             "'camera_profiles_codec_check', 'exports_kind_shape', 'roles_name_check', "
                             "'storage_pools_tenant_name_uniq') ORDER BY 1, 2"),
            want);
}

// Recordings are keyed once per camera, start time and pool (the inserts'
// ON CONFLICT names those columns), and the key carries what a timeline
// reads, so that a timeline is read from the index alone.
TEST_F(SchemaTest, RecordingsKeyCoversTheTimeline) {
  // The complete definition is compared, so the order of the key columns counts as well. The
  // columns under INCLUDE are stored in the index but take no part in uniqueness: two rows that
  // differ only in end_ts still conflict. "ON ONLY" is how the server prints an index that belongs
  // to the partitioned parent.
  EXPECT_EQ(Column(Pool(), "SELECT pg_get_indexdef('ix_recordings_cam_start_pool_uniq'::regclass)"),
            std::vector<std::string>{"CREATE UNIQUE INDEX ix_recordings_cam_start_pool_uniq ON ONLY public.recordings "
                                     "USING btree (camera_id, start_ts, pool_id) "
                                     "INCLUDE (tenant_id, end_ts, mode, size_bytes)"});
}

// Compares the names of the indexes that begin with "ix_" on tables that are not partitions.
// Primary keys and unique constraints under other names are not looked at, and each partition's
// copy of a parent index is left out, since those would repeat the same index for every month.
TEST_F(SchemaTest, IndexNames) {
  std::vector<std::string> want = {
      "ix_access_controllers_camera", "ix_access_rules_controller", "ix_ai_pipelines_one_enabled_per_camera",
      "ix_alarm_history_alarm", "ix_alarms_open_unique", "ix_alarms_tenant_state", "ix_api_keys_prefix",
      "ix_audit_target", "ix_audit_tenant_time", "ix_camera_motion_config_tenant", "ix_cameras_status",
      "ix_cameras_tenant_site", "ix_detections_cam_ts", "ix_detections_plate", "ix_detections_tenant_label_ts",
      "ix_events_cam_ts", "ix_events_cam_type_ts", "ix_events_tenant_ts", "ix_events_type_ts",
      "ix_exports_state", "ix_exports_tenant_created", "ix_face_embeddings_identity",
      "ix_health_subject_metric_ts", "ix_legal_holds_camera", "ix_map_objects_map", "ix_notif_deliveries_alarm",
      "ix_notif_deliveries_claim", "ix_notif_deliveries_throttle", "ix_push_subscriptions_tenant_user",
      "ix_recordings_cam_start_pool_uniq", "ix_recordings_pool_start", "ix_recordings_tenant_start",
      "ix_role_cameras_role", "ix_sessions_family", "ix_sessions_user", "ix_sites_tenant",
      "ix_user_roles_user", "ix_users_tenant",
  };
  // The vector index exists only where the server offers the extension.
  const bool vector = Column(Pool(), "SELECT count(*) FROM pg_available_extensions WHERE name = 'vector'") ==
                      std::vector<std::string>{"1"};
  // Appended at the end, so the list has to be sorted again before it can match the byte order of
  // the query.
  if (vector) want.push_back("ix_face_embeddings_vec");
  std::sort(want.begin(), want.end());
  // The join with pg_class is there to tell partitions from other tables, which pg_indexes does
  // not show. The underscore in the pattern is escaped because LIKE would otherwise let it stand
  // for any character.
  EXPECT_EQ(Column(Pool(), "SELECT i.indexname FROM pg_indexes i JOIN pg_class c ON c.relname = i.tablename "
                           "AND c.relnamespace = 'public'::regnamespace WHERE i.schemaname = 'public' "
                           "AND NOT c.relispartition AND i.indexname LIKE 'ix\\_%' "
                           "ORDER BY i.indexname COLLATE \"C\""),
            want);
  // With the extension the table has a sixth column beside the index, so both depend on the same
  // condition and must agree.
  EXPECT_EQ(Column(Pool(), "SELECT count(*) FROM information_schema.columns "
                           "WHERE table_schema = 'public' AND table_name = 'face_embeddings'"),
            std::vector<std::string>{vector ? "6" : "5"});
}

// ---- The append-only audit log ----------------------------------------------

TEST_F(SchemaTest, AuditLogRefusesChangesEvenToItsOwner) {
  // Runs before anything else because a refusal could also come from missing privileges. Only when
  // the test connects as the owner, who holds all privileges on the table, do the refusals below
  // show that the triggers are at work.
  ASSERT_EQ(Column(Pool(), "SELECT tableowner = current_user FROM pg_tables WHERE tablename = 'audit_log'"),
            std::vector<std::string>{"t"});
  // One statement creates the tenant and the log entry that refers to it, passing the id on
  // through RETURNING. It runs on the pool and not in a transaction: PostgreSQL aborts a
  // transaction at its first error, and three errors are expected below.
  auto seeded = Pool().Exec(Ctx(),
                            "WITH t AS (INSERT INTO tenants (id, name, slug) VALUES "
                            "('a0000000-0000-0000-0000-00000000000a', 'Audit', 'audit-test') RETURNING id) "
                            "INSERT INTO audit_log (tenant_id, seq, action, record_hash) "
                            "SELECT id, 1, 'login.success', '\\x00' FROM t");
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message();

  // None of the statements has a WHERE clause, so UPDATE and DELETE both reach the one row that
  // was just inserted. TRUNCATE visits no rows and needs a statement trigger of its own, which is
  // why it is tried separately.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"UPDATE", "UPDATE audit_log SET action = 'changed'"},
      {"DELETE", "DELETE FROM audit_log"},
      {"TRUNCATE", "TRUNCATE audit_log"},
  };
  for (const auto& [op, sql] : refused) {
    auto r = Pool().Exec(Ctx(), sql);
    ASSERT_FALSE(r.has_value()) << sql;
    // P0001 is the state of an exception raised by PL/pgSQL code. A missing privilege would give
    // another state, so this separates the trigger's refusal from a permission error.
    EXPECT_EQ(db::SQLState(r.error()), "P0001") << sql << ": " << r.error().message();
    // The operation is part of the expected text, so the message has to name what was attempted,
    // for example "UPDATE denied".
    EXPECT_NE(r.error().message().find("audit_log is append-only (control H1): " + op + " denied"),
              std::string::npos)
        << r.error().message();
  }
  // Row triggers fire only for rows reached: a change that reaches none passes.
  auto none = Pool().Exec(Ctx(), "DELETE FROM audit_log WHERE seq = -1");
  // Here success with 0 rows is right: the condition matches no entry, so there is nothing for a
  // row trigger to refuse.
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 0);
  // After all the attempts the entry is still there with its first action, so none of the refused
  // statements had a partial effect.
  EXPECT_EQ(TextRows(Pool(), "SELECT seq, action FROM audit_log"),
            (std::vector<std::vector<std::string>>{{"1", "login.success"}}));
}

// ---- Constraints that writers rely on ---------------------------------------

// Rows every case can refer to: tenant ...01, site ...02, camera ...c1,
// user ...b1, alarm rule ...e1 with an active alarm ...a1 on camera c1,
// notification channel ...f1, access controller ...d1, floor plan ...9.
const char* kBaseRows = R"sql(
INSERT INTO tenants (id, name, slug) VALUES ('00000000-0000-0000-0000-000000000001', 'T', 't');
INSERT INTO sites (id, tenant_id, name) VALUES
    ('00000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-000000000001', 'HQ');
INSERT INTO cameras (id, tenant_id, site_id, name) VALUES
    ('00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-000000000002', 'gate');
INSERT INTO users (id, tenant_id, email, display_name) VALUES
    ('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-000000000001', 'a@example.com', 'A');
INSERT INTO alarm_rules (id, tenant_id, name) VALUES
    ('00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-000000000001', 'rule');
INSERT INTO alarms (id, tenant_id, rule_id, camera_id) VALUES
    ('00000000-0000-0000-0000-0000000000a1', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000c1');
INSERT INTO notification_channels (id, tenant_id, name, kind) VALUES
    ('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-000000000001', 'hook', 'webhook');
INSERT INTO access_controllers (id, tenant_id, camera_id, name) VALUES
    ('00000000-0000-0000-0000-0000000000d1', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-0000000000c1', 'door');
INSERT INTO maps (id, tenant_id, name) VALUES
    ('00000000-0000-0000-0000-000000000009', '00000000-0000-0000-0000-000000000001', 'floor');
)sql";

// One rule of the schema, tried on top of kBaseRows in a transaction of its own. An empty setup
// means no preparation and an empty sqlstate means that the statement must succeed; both are read
// through their first character, so neither may be null. check, in contrast, uses null for "none".
struct ConstraintCase {
  const char* name;
  // May hold several statements separated by semicolons, since it runs as a script.
  const char* setup;     // runs first and must succeed (may be empty)
  // A single statement, because it goes through Exec, whose one result decides the case.
  const char* stmt;      // the statement under test
  const char* sqlstate;  // its expected SQLSTATE; empty when it must succeed
  // Looked at only when the statement is expected to succeed; after an error the transaction would
  // accept no further query.
  const char* check;     // optional: a query giving one row with true
};

// The expected states are PostgreSQL's: 23505 for a duplicate key, 23514 for a failed check and
// 23503 for a row that is still referred to. Neighbouring cases often probe both sides of a limit,
// such as role names of 64 and 65 characters or pins at 1 and 1.01. NULL is treated in two ways:
// alarms without a camera do not conflict with each other, while two storage pools without a
// tenant do conflict when they share a name. Cases may reuse the same ids because each one is
// rolled back.
const ConstraintCase kConstraintCases[] = {
    // One open alarm per tenant, camera and rule.
    {"second open alarm of a camera and rule", "",
     "INSERT INTO alarms (tenant_id, rule_id, camera_id, state) VALUES ('00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000c1', 'escalated')",
     "23505", nullptr},
    {"the generator's conflict target absorbs a second open alarm", "",
     "INSERT INTO alarms (tenant_id, rule_id, camera_id) VALUES ('00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000c1') "
     "ON CONFLICT (tenant_id, camera_id, rule_id) WHERE state IN ('active', 'acknowledged', 'escalated') "
     "DO NOTHING",
     "", "SELECT count(*) = 1 FROM alarms"},
    {"a new alarm once the open one is cleared",
     "UPDATE alarms SET state = 'cleared' WHERE id = '00000000-0000-0000-0000-0000000000a1'",
     "INSERT INTO alarms (tenant_id, rule_id, camera_id) VALUES ('00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000c1')",
     "", "SELECT count(*) = 2 FROM alarms"},
    {"alarms without a camera never conflict",
     "INSERT INTO alarms (tenant_id, rule_id) VALUES ('00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000e1')",
     "INSERT INTO alarms (tenant_id, rule_id) VALUES ('00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000e1')",
     "", nullptr},
    // Escalation and the notification outbox.
    {"negative escalation delay", "",
     "UPDATE alarm_rules SET escalate_after_seconds = -1", "23514", nullptr},
    {"delivery that may never be attempted", "",
     "INSERT INTO notification_deliveries (tenant_id, alarm_id, channel_id, trigger, max_attempts) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a1', "
     "'00000000-0000-0000-0000-0000000000f1', 'raised', 0)",
     "23514", nullptr},
    {"delivery with an unknown trigger", "",
     "INSERT INTO notification_deliveries (tenant_id, alarm_id, channel_id, trigger) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a1', "
     "'00000000-0000-0000-0000-0000000000f1', 'cleared')",
     "23514", nullptr},
    {"removing an alarm removes its deliveries",
     "INSERT INTO notification_deliveries (tenant_id, alarm_id, channel_id, trigger) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a1', "
     "'00000000-0000-0000-0000-0000000000f1', 'raised')",
     "DELETE FROM alarms", "", "SELECT count(*) = 0 FROM notification_deliveries"},
    // Clip and bundle exports.
    {"bundle bound to a camera", "",
     "INSERT INTO exports (tenant_id, kind, camera_id, requested_by, from_ts, to_ts, items) VALUES "
     "('00000000-0000-0000-0000-000000000001', 'bundle', '00000000-0000-0000-0000-0000000000c1', "
     "'00000000-0000-0000-0000-0000000000b1', now(), now(), '[]')",
     "23514", nullptr},
    {"bundle without items", "",
     "INSERT INTO exports (tenant_id, kind, requested_by, from_ts, to_ts) VALUES "
     "('00000000-0000-0000-0000-000000000001', 'bundle', '00000000-0000-0000-0000-0000000000b1', now(), now())",
     "23514", nullptr},
    {"clip without a camera", "",
     "INSERT INTO exports (tenant_id, requested_by, from_ts, to_ts) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000b1', now(), now())",
     "23514", nullptr},
    {"bundle of items", "",
     "INSERT INTO exports (tenant_id, kind, requested_by, from_ts, to_ts, items) VALUES "
     "('00000000-0000-0000-0000-000000000001', 'bundle', '00000000-0000-0000-0000-0000000000b1', now(), now(), "
     "'[{\"camera_id\": \"00000000-0000-0000-0000-0000000000c1\"}]')",
     "", nullptr},
    // Tenant role names.
    {"tenant role named like a system role", "",
     "INSERT INTO roles (tenant_id, name) VALUES ('00000000-0000-0000-0000-000000000001', 'operator')", "23514",
     nullptr},
    {"empty role name", "", "INSERT INTO roles (tenant_id, name) VALUES ('00000000-0000-0000-0000-000000000001', '')",
     "23514", nullptr},
    {"role name of 65 characters", "",
     "INSERT INTO roles (tenant_id, name) VALUES ('00000000-0000-0000-0000-000000000001', repeat('r', 65))",
     "23514", nullptr},
    {"tenant role of 64 characters with a camera scope",
     "INSERT INTO roles (id, tenant_id, name) VALUES ('00000000-0000-0000-0000-0000000000aa', "
     "'00000000-0000-0000-0000-000000000001', repeat('r', 64))",
     "INSERT INTO role_cameras (role_id, camera_id) VALUES ('00000000-0000-0000-0000-0000000000aa', "
     "'00000000-0000-0000-0000-0000000000c1')",
     "", nullptr},
    {"removing a camera removes role scopes, controllers, rules and pins",
     "INSERT INTO roles (id, tenant_id, name) VALUES ('00000000-0000-0000-0000-0000000000aa', "
     "'00000000-0000-0000-0000-000000000001', 'guards');"
     "INSERT INTO role_cameras (role_id, camera_id) VALUES ('00000000-0000-0000-0000-0000000000aa', "
     "'00000000-0000-0000-0000-0000000000c1');"
     "INSERT INTO access_rules (tenant_id, controller_id, subject_type, subject_value) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000d1', 'plate', 'AB123');"
     "INSERT INTO map_objects (map_id, tenant_id, camera_id, x, y) VALUES ('00000000-0000-0000-0000-000000000009', "
     "'00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', 0.5, 0.5)",
     "DELETE FROM cameras", "",
     "SELECT (SELECT count(*) FROM role_cameras) + (SELECT count(*) FROM access_controllers) + "
     "(SELECT count(*) FROM access_rules) + (SELECT count(*) FROM map_objects) = 0 "
     "AND (SELECT camera_id IS NULL FROM alarms)"},
    // Analytics pipelines.
    {"second enabled pipeline of a camera",
     "INSERT INTO ai_pipelines (tenant_id, camera_id, model_id) SELECT '00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000c1', id FROM ai_models WHERE name = 'yolov8n-coco'",
     "INSERT INTO ai_pipelines (tenant_id, camera_id, model_id) SELECT '00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000c1', id FROM ai_models WHERE name = 'face-yolov8'",
     "23505", nullptr},
    {"a disabled pipeline beside the enabled one",
     "INSERT INTO ai_pipelines (tenant_id, camera_id, model_id) SELECT '00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000c1', id FROM ai_models WHERE name = 'yolov8n-coco'",
     "INSERT INTO ai_pipelines (tenant_id, camera_id, model_id, enabled) SELECT "
     "'00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', id, false "
     "FROM ai_models WHERE name = 'face-yolov8'",
     "", nullptr},
    {"model of the fire and smoke detector", "",
     "INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider) VALUES "
     "('00000000-0000-0000-0000-000000000001', 'mine', '2', 'fire_smoke', '/m.onnx', 'cpu')",
     "", nullptr},
    {"model of an unknown detector", "",
     "INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider) VALUES "
     "('00000000-0000-0000-0000-000000000001', 'mine', '2', 'weather', '/m.onnx', 'cpu')",
     "23514", nullptr},
    {"a model in use cannot be removed",
     "INSERT INTO ai_pipelines (tenant_id, camera_id, model_id) SELECT '00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000c1', id FROM ai_models WHERE name = 'lpr-yolov8'",
     "DELETE FROM ai_models WHERE name = 'lpr-yolov8'", "23503", nullptr},
    // Access control.
    {"controller actuated over HTTP", "",
     "UPDATE access_controllers SET kind = 'http'", "", nullptr},
    {"controller of an unknown kind", "",
     "UPDATE access_controllers SET kind = 'wiegand'", "23514", nullptr},
    {"deny rule", "",
     "INSERT INTO access_rules (tenant_id, controller_id, subject_type, subject_value, effect) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000d1', 'plate', 'AB123', 'deny')",
     "23514", nullptr},
    {"rule for an unknown subject type", "",
     "INSERT INTO access_rules (tenant_id, controller_id, subject_type, subject_value) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000d1', 'badge', '42')",
     "23514", nullptr},
    {"the same subject twice on one controller",
     "INSERT INTO access_rules (tenant_id, controller_id, subject_type, subject_value) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000d1', 'identity', 'bob')",
     "INSERT INTO access_rules (tenant_id, controller_id, subject_type, subject_value) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000d1', 'identity', 'bob')",
     "23505", nullptr},
    // Floor plans.
    {"pin beyond the plan", "",
     "INSERT INTO map_objects (map_id, tenant_id, camera_id, x, y) VALUES ('00000000-0000-0000-0000-000000000009', "
     "'00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', 1.01, 0)",
     "23514", nullptr},
    {"pin above the plan", "",
     "INSERT INTO map_objects (map_id, tenant_id, camera_id, x, y) VALUES ('00000000-0000-0000-0000-000000000009', "
     "'00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', 0, -0.01)",
     "23514", nullptr},
    {"pins on the plan's corners", "",
     "INSERT INTO map_objects (map_id, tenant_id, camera_id, x, y) VALUES ('00000000-0000-0000-0000-000000000009', "
     "'00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', 0, 1), "
     "('00000000-0000-0000-0000-000000000009', '00000000-0000-0000-0000-000000000001', "
     "'00000000-0000-0000-0000-0000000000c1', 1, 0)",
     "", nullptr},
    {"map of another kind", "",
     "INSERT INTO maps (tenant_id, name, kind) VALUES ('00000000-0000-0000-0000-000000000001', 'world', 'geo')",
     "23514", nullptr},
    // Storage pools.
    {"two global pools of one name",
     "INSERT INTO storage_pools (name, base_path) VALUES ('local', '/srv/a')",
     "INSERT INTO storage_pools (name, base_path, origin) VALUES ('local', '/srv/b', 'api')", "23505", nullptr},
    {"global pool upserted on tenant and name",
     "INSERT INTO storage_pools (name, base_path) VALUES ('local', '/srv/a')",
     "INSERT INTO storage_pools (tenant_id, name, base_path) VALUES (NULL, 'local', '/srv/b') "
     "ON CONFLICT (tenant_id, name) DO UPDATE SET base_path = EXCLUDED.base_path",
     "",
     "SELECT count(*) = 1 AND min(base_path) = '/srv/b' AND min(kind) = 'local' AND min(origin) = 'config' "
     "FROM storage_pools"},
    {"pool of an unknown kind", "",
     "INSERT INTO storage_pools (name, base_path, kind) VALUES ('n', '/srv/n', 'ftp')", "23514", nullptr},
    {"pool of an unknown origin", "",
     "INSERT INTO storage_pools (name, base_path, origin) VALUES ('n', '/srv/n', 'file')", "23514", nullptr},
    // Web Push subscriptions.
    {"an endpoint subscribed again moves to the new user",
     "INSERT INTO users (id, tenant_id, email, display_name) VALUES ('00000000-0000-0000-0000-0000000000b2', "
     "'00000000-0000-0000-0000-000000000001', 'b@example.com', 'B');"
     "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000b1', 'https://push/x', 'k', 'a')",
     "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000b2', 'https://push/x', 'k2', 'a2') "
     "ON CONFLICT (endpoint) DO UPDATE SET user_id = EXCLUDED.user_id, tenant_id = EXCLUDED.tenant_id",
     "",
     "SELECT count(*) = 1 AND min(user_id::text) = '00000000-0000-0000-0000-0000000000b2' FROM push_subscriptions"},
    {"removing a user removes the user's subscriptions",
     "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth) VALUES "
     "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000b1', 'https://push/x', 'k', 'a')",
     "DELETE FROM users", "", "SELECT count(*) = 0 FROM push_subscriptions"},
};

// Each case goes through the same steps: base rows, optional setup, the statement under test, the
// expected result and a rollback. The order of the cases has no influence on the outcome.
TEST_F(SchemaTest, ConstraintsThatWritersRelyOn) {
  for (const ConstraintCase& c : kConstraintCases) {
    // Adds the case's name to any failure below, as the line number alone is the same for all
    // cases.
    SCOPED_TRACE(c.name);
    // A new transaction per case is required, because a statement that fails, as many here should,
    // leaves its transaction unusable for anything but a rollback.
    auto tx = Pool().Begin(Ctx());
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    // The base rows are inserted again for each case, since the rollback of the previous one has
    // removed them.
    Error err = tx->ExecScript(Ctx(), kBaseRows);
    ASSERT_FALSE(err) << err.message();
    // Setup must succeed. If it failed quietly, the statement under test could be rejected for the
    // wrong reason and the case would still appear to pass.
    if (*c.setup != '\0') {
      err = tx->ExecScript(Ctx(), c.setup);
      ASSERT_FALSE(err) << err.message();
    }
    auto r = tx->Exec(Ctx(), c.stmt);
    if (*c.sqlstate != '\0') {
      // An accepted statement is recorded without leaving the test, so the rollback still happens
      // and the remaining cases still run.
      if (r.has_value()) {
        ADD_FAILURE() << "accepted";
      } else {
        // The state is compared and not just the failure, so a statement that trips over a
        // different constraint type, such as a foreign key instead of a check, is noticed.
        EXPECT_EQ(db::SQLState(r.error()), c.sqlstate) << r.error().message();
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The query runs in the same transaction, where the uncommitted effect is visible. It must
      // give one row holding true, which the server prints as "t".
      if (c.check != nullptr) { EXPECT_EQ(Column(*tx, c.check), std::vector<std::string>{"t"}) << c.check; }
    }
    EXPECT_FALSE(tx->Rollback(Ctx()));
  }
}

// ---- Down files ------------------------------------------------------------

// Everything the schema consists of, one line per object, in a fixed order:
// relations with their partition bounds, storage parameters and privileges,
// columns, constraints, indexes, triggers and functions; objects of
// extensions left out (the extensions stay installed when the first down
// file runs). Column positions are left out on purpose: a column removed and
// added back lands last.
const char* kSchemaFingerprint = R"sql(
SELECT line FROM (
  SELECT format('rel %s kind=%s bound=%s key=%s options=%s acl=%s', c.relname, c.relkind,
                coalesce(pg_get_expr(c.relpartbound, c.oid), ''),
                CASE WHEN c.relkind = 'p' THEN pg_get_partkeydef(c.oid) ELSE '' END,
                coalesce(c.reloptions::text, ''), coalesce(c.relacl::text, '')) AS line
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'public'
    AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass
                    AND d.objid = c.oid AND d.deptype = 'e')
  UNION ALL
  SELECT format('col %s.%s %s notnull=%s default=%s', c.relname, a.attname,
                format_type(a.atttypid, a.atttypmod), a.attnotnull,
                coalesce(pg_get_expr(ad.adbin, ad.adrelid), ''))
  FROM pg_attribute a
  JOIN pg_class c ON c.oid = a.attrelid
  JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum
  WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') AND a.attnum > 0 AND NOT a.attisdropped
  UNION ALL
  SELECT format('con %s %s %s', c.relname, co.conname, pg_get_constraintdef(co.oid))
  FROM pg_constraint co JOIN pg_class c ON c.oid = co.conrelid
  JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'public'
  UNION ALL
  SELECT format('idx %s', indexdef) FROM pg_indexes WHERE schemaname = 'public'
  UNION ALL
  SELECT format('trg %s', pg_get_triggerdef(t.oid))
  FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
  JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'public' AND NOT t.tgisinternal
  UNION ALL
  SELECT format('fn %s(%s) %s', p.proname, pg_get_function_identity_arguments(p.oid), md5(p.prosrc))
  FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
  WHERE n.nspname = 'public'
    AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass
                    AND d.objid = p.oid AND d.deptype = 'e')
) f ORDER BY line COLLATE "C"
)sql";

// The seeded rows, each query run only when its tables exist.
const std::vector<std::pair<std::vector<std::string>, std::string>> kSeedFingerprints = {
    {{"roles"},
     "SELECT format('role %s %s %s', name, description, is_system) FROM roles WHERE tenant_id IS NULL"},
    {{"permissions"}, "SELECT format('perm %s %s', code, description) FROM permissions"},
    {{"roles", "permissions", "role_permissions"},
     "SELECT format('grant %s %s', r.name, p.code) FROM role_permissions rp "
     "JOIN roles r ON r.id = rp.role_id JOIN permissions p ON p.id = rp.permission_id"},
    {{"event_types"},
     "SELECT format('event type %s %s %s %s', code, category, severity, description) FROM event_types"},
    {{"ai_models"},
     "SELECT format('model %s %s %s %s %s %s %s', name, version, detector, artifact_path, provider, "
     "input_shape, labels) FROM ai_models WHERE tenant_id IS NULL"},
};

// Describes the database as a list of text lines: first the schema, sorted by the query itself,
// then the seeded rows of the tables that exist. Two databases in the same state give equal lists,
// so the cycle test can compare states with a plain ==.
std::vector<std::string> Fingerprint(db::Querier& q) {
  std::vector<std::string> lines = Column(q, kSchemaFingerprint);
  for (const auto& [tables, sql] : kSeedFingerprints) {
    // A seed query is skipped unless all its tables exist. In an early version, or in the empty
    // database, it would otherwise fail and count as a test failure. to_regclass helps here
    // because it gives NULL for an unknown name instead of an error. Once one table is missing,
    // the && saves the remaining lookups.
    bool present = true;
    for (const std::string& t : tables)
      present = present && Column(q, "SELECT to_regclass('public." + t + "') IS NOT NULL") ==
                               std::vector<std::string>{"t"};
    if (!present) continue;
    std::vector<std::string> rows = Column(q, sql);
    // The seed queries have no ORDER BY, so their rows may arrive in any order and are sorted
    // before they are compared.
    std::sort(rows.begin(), rows.end());
    // Added group by group after the schema lines, so the list as a whole is not sorted, but its
    // order is the same on every call.
    lines.insert(lines.end(), rows.begin(), rows.end());
  }
  return lines;
}

// The lines of `a` missing from `b` and those of `b` missing from `a`, for a
// readable failure.
std::string Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Multisets keep repeated lines, so a line that occurs twice before and once after still counts
  // as a difference. It is then printed once for each copy on the side that has more. The result
  // is empty when both lists hold the same lines, even in a different order.
  std::multiset<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  std::string out;
  for (const auto& l : sa)
    if (sb.count(l) < sa.count(l)) out += "\n  only before: " + l;
  for (const auto& l : sb)
    if (sa.count(l) < sb.count(l)) out += "\n  only after:  " + l;
  return out;
}

// Runs one file of the embedded migrations on `conn`.
Error RunMigrationFile(db::Conn& conn, const std::string& name) {
  // Runs the file's SQL directly and adds no version record of its own, so the tests can stop at
  // any version and go down one file at a time. A file that cannot be read comes back as an error,
  // just like a failing statement, so callers have one result to check.
  auto script = migrations::FS().ReadFile(name);
  if (!script) return script.error();
  return conn.ExecScript(Context::Background(), *script);
}

// Runs the up files numbered below `before` ("0023"), in order.
void RunUpFilesBefore(db::Conn& conn, std::string_view before) {
  // This helper returns void because the ASSERT macros need that. They leave only the helper and
  // not the test that called it, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  auto names = migrations::FS().ReadDir(".");
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // Version numbers have four digits with leading zeros, so sorting by text is the same as sorting
  // by number.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    // The limit is a bare number while the names go on after it, so
    // "0022_object_detection_seed.up.sql" sorts below "0023" and is run, whereas any name starting
    // with "0023_" sorts above it and is left out.
    if (name >= before || !name.ends_with(".up.sql")) continue;
    Error err = RunMigrationFile(conn, name);
    ASSERT_FALSE(err) << name << ": " << err.message();
  }
}

// Every down file takes an empty database back exactly to the state before
// its up file, all the way down; the up files then build the same schema
// again.
TEST(SchemaMigrationCycleTest, DownFilesUndoTheirUpFilesExactly) {
  const FileTree& fs = migrations::FS();
  // Keyed by version number, so walking the maps gives the order of execution in either direction.
  std::map<int, std::string> up, down;
  auto names = fs.ReadDir(".");
  ASSERT_TRUE(names.has_value()) << names.error().message();
  for (const std::string& name : *names) {
    // Requires something in front of the suffix, so a name that consists of the suffix alone does
    // not count.
    auto ends = [&](const std::string& suffix) {
      return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // Skips entries without an underscore after the fourth character. The first four characters of
    // the others must be digits, or stoi would throw.
    if (name.size() < 5 || name[4] != '_') continue;
    int version = std::stoi(name.substr(0, 4));
    // "0037_legal_holds_and_unlinks.up.sql" is stored under 37. Two files of the same kind with
    // one number would overwrite each other and show up in the counts below.
    if (ends(".up.sql")) up[version] = name;
    if (ends(".down.sql")) down[version] = name;
  }
  // 39 different numbers of which the smallest is 1 and the largest 39 leave no room for a gap
  // among the up files. The comparison with the state of version - 1 further down depends on that,
  // because looking up a version that was never stored would give an empty state.
  ASSERT_EQ(up.size(), 39u);
  ASSERT_EQ(down.size(), 39u);
  ASSERT_EQ(up.begin()->first, 1);
  ASSERT_EQ(up.rbegin()->first, 39);

  auto database = lw::testing::NewEmptyDatabase();
  // The whole cycle runs on one connection, so every file and every fingerprint sees the effects
  // of the steps before it.
  auto conn = database->pool().Acquire(Context::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto run = [&](const std::string& name) { return RunMigrationFile(*conn, name); };

  // The state after each version, 0 being the empty database.
  std::map<int, std::vector<std::string>> after;
  // Stored under 0, so the first up file has a state before it like all the others.
  after[0] = Fingerprint(*conn);
  // A map iterates by ascending key, so the files run from 1 to 39.
  for (const auto& [version, name] : up) {
    Error err = run(name);
    // Fatal, because each later file builds on this one and would only add misleading errors.
    ASSERT_FALSE(err) << name << ": " << err.message();
    after[version] = Fingerprint(*conn);
  }
  // Confirms that the up files alone, without the usual migration run, produce the full catalogue.
  ExpectPermissionCatalogue(*conn);

  // Goes from version 39 down to 1. Each down file finds the state that the previous one has left,
  // so these steps undo the whole history and not just the newest change.
  for (auto it = down.rbegin(); it != down.rend(); ++it) {
    const auto& [version, name] = *it;
    Error err = run(name);
    ASSERT_FALSE(err) << name << ": " << err.message();
    std::vector<std::string> now = Fingerprint(*conn);
    // After the down file of version 39 the state must equal the one stored for 38, and after that
    // of version 1 the one stored for 0. The vectors are compared inside EXPECT_TRUE so that a
    // failure prints only the differing lines. It is not fatal, so the run goes on to check the
    // files below.
    EXPECT_TRUE(now == after[version - 1])
        << name << " leaves another state than before its up file:" << Difference(after[version - 1], now);
  }

  // The second climb fails if a down file left behind something that its up file creates, such as
  // a table or an index.
  for (const auto& [version, name] : up) {
    Error err = run(name);
    ASSERT_FALSE(err) << name << " (second time): " << err.message();
  }
  // Matching the first climb shows that going down and up again loses no seeded row and changes no
  // definition, apart from column positions, which the fingerprint ignores.
  std::vector<std::string> again = Fingerprint(*conn);
  EXPECT_TRUE(again == after[39]) << Difference(after[39], again);
  ExpectPermissionCatalogue(*conn);
}

// Going down over rows: seeded models stay while a pipeline uses them, the
// event types of counting, fire and smoke, plates, faces and access stay
// while events of theirs exist (the detection types go regardless), tenant
// roles go with their grants, scopes and assignments, and bundle exports go
// while clips stay.
TEST(SchemaMigrationCycleTest, DownFilesKeepWhatIsStillInUse) {
  // Starts from the newest version, because the down files have to meet rows that only the newer
  // tables can hold.
  auto database = lw::testing::NewMigratedDatabase();
  auto conn = database->pool().Acquire(Context::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // The added rows use the ids from kBaseRows. A pipeline uses one seeded model. Four events have
  // types that the seeding added, one of them dated 2031 and so in the default partition. A tenant
  // role has two grants, a camera scope and the user b1, who also holds the global viewer role.
  // There is one bundle and one clip export, so for each rule there is something to keep and
  // something to remove.
  Error err = conn->ExecScript(Context::Background(), std::string(kBaseRows) + R"sql(
INSERT INTO ai_pipelines (tenant_id, camera_id, model_id)
SELECT '00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', id
FROM ai_models WHERE name = 'yolov8n-coco';
INSERT INTO events (tenant_id, event_type, event_ts) VALUES
    ('00000000-0000-0000-0000-000000000001', 'count.zone_enter', '2026-12-01 10:00:00+00'),
    ('00000000-0000-0000-0000-000000000001', 'detection.smoke', '2031-01-01 10:00:00+00'),
    ('00000000-0000-0000-0000-000000000001', 'access.denied', '2026-08-05 10:00:00+00'),
    ('00000000-0000-0000-0000-000000000001', 'detection.person', '2026-08-05 10:00:00+00');
INSERT INTO roles (id, tenant_id, name) VALUES
    ('00000000-0000-0000-0000-0000000000aa', '00000000-0000-0000-0000-000000000001', 'guards');
INSERT INTO role_permissions (role_id, permission_id)
SELECT '00000000-0000-0000-0000-0000000000aa', id FROM permissions WHERE code IN ('camera.view', 'alarm.read');
INSERT INTO role_cameras (role_id, camera_id) VALUES
    ('00000000-0000-0000-0000-0000000000aa', '00000000-0000-0000-0000-0000000000c1');
INSERT INTO user_roles (user_id, role_id) VALUES
    ('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-0000000000aa');
INSERT INTO user_roles (user_id, role_id)
SELECT '00000000-0000-0000-0000-0000000000b1', id FROM roles WHERE tenant_id IS NULL AND name = 'viewer';
INSERT INTO exports (tenant_id, kind, requested_by, from_ts, to_ts, items) VALUES
    ('00000000-0000-0000-0000-000000000001', 'bundle', '00000000-0000-0000-0000-0000000000b1', now(), now(), '[]');
INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts, to_ts) VALUES
    ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1',
     '00000000-0000-0000-0000-0000000000b1', now(), now());
)sql");
  ASSERT_FALSE(err) << err.message();

  const FileTree& fs = migrations::FS();
  auto names = fs.ReadDir(".");
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // Collects the down files from version 21 upwards; the older ones are not run, so the base
  // tables and their rows are still there to be examined.
  std::vector<std::string> downs;
  for (const std::string& name : *names)
    if (name >= "0021" && name.ends_with(".down.sql")) downs.push_back(name);
  // Sorting through reverse iterators puts the names in descending order, so "0039" comes first
  // and "0021" last.
  std::sort(downs.rbegin(), downs.rend());
  // Versions 21 to 39, both included, are 19 files.
  ASSERT_EQ(downs.size(), 19u);
  for (const std::string& name : downs) {
    auto script = fs.ReadFile(name);
    ASSERT_TRUE(script.has_value()) << script.error().message();
    err = conn->ExecScript(Context::Background(), *script);
    // Success matters in itself here: a down file that removed a row still referred to by another
    // table would stop with a foreign key error.
    ASSERT_FALSE(err) << name << ": " << err.message();
  }

  // Of the four seeded models only the one used by the pipeline is left.
  EXPECT_EQ(Column(*conn, "SELECT name FROM ai_models WHERE tenant_id IS NULL"),
            std::vector<std::string>{"yolov8n-coco"});
  // Three types survive because an event carries them, and "motion" survives although no event
  // here uses it. "detection.person" is gone despite its event, and the types without events are
  // gone as well.
  EXPECT_EQ(Column(*conn, "SELECT code FROM event_types ORDER BY code COLLATE \"C\""),
            (std::vector<std::string>{"access.denied", "count.zone_enter", "detection.smoke", "motion"}));
  // The user had two roles. The assignment to the tenant role has disappeared with that role,
  // while the one to the viewer role remains, so the grouping gives a single row with a count of
  // 1.
  EXPECT_EQ(TextRows(*conn, "SELECT r.name, count(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                            "GROUP BY r.name"),
            (std::vector<std::vector<std::string>>{{"viewer", "1"}}));
  // The column that tells tenant roles from system roles is still there at this point, so the
  // query can ask for it.
  EXPECT_EQ(Column(*conn, "SELECT count(*) FROM roles WHERE tenant_id IS NOT NULL"), std::vector<std::string>{"0"});
  // The catalogue is seeded by a file above version 20, so going below that file has to empty the
  // table.
  EXPECT_EQ(Column(*conn, "SELECT count(*) FROM permissions"), std::vector<std::string>{"0"});
  // The row with a camera is the clip. Had the bundle survived, the list would contain a second
  // entry, "<null>".
  EXPECT_EQ(Column(*conn, "SELECT camera_id::text FROM exports"),
            std::vector<std::string>{"00000000-0000-0000-0000-0000000000c1"});
  // All four events remain, including the one whose type was removed and the one in the default
  // partition: going down shortens the list of types but not the record of what happened.
  EXPECT_EQ(Column(*conn, "SELECT count(*) FROM events"), std::vector<std::string>{"4"});
}

// Copies locked before holds were kept become holds: each run of
// overlapping or touching locked segments of a camera is one hold, so a
// later clear of another window unlocks none of them; unlocked copies and
// other cameras get none.
TEST(SchemaMigrationCycleTest, LockedCopiesBecomeHolds) {
  // Starts empty so that the rows can be inserted while the schema is still at an older version,
  // which a fully migrated database would not allow.
  auto database = lw::testing::NewEmptyDatabase();
  auto conn = database->pool().Acquire(Context::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Stops at version 36, the last one before holds exist.
  ASSERT_NO_FATAL_FAILURE(RunUpFilesBefore(*conn, "0037"));
  Error err = conn->ExecScript(Context::Background(), R"sql(
INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, size_bytes, codec, mode,
                        locked) VALUES
 ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-0000000000f1',
  '/a', '2026-06-01 10:00:00+00', '2026-06-01 10:00:05+00', 5000, 1, 'h264', 'continuous', true),
 ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-0000000000f2',
  '/a', '2026-06-01 10:00:00+00', '2026-06-01 10:00:05+00', 5000, 1, 'h264', 'continuous', true),
 ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-0000000000f1',
  '/a', '2026-06-01 10:00:05+00', '2026-06-01 10:00:10+00', 5000, 1, 'h264', 'continuous', true),
 ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-0000000000f1',
  '/a', '2026-06-01 10:00:10+00', '2026-06-01 10:00:15+00', 5000, 1, 'h264', 'continuous', false),
 ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-0000000000f1',
  '/a', '2026-06-01 10:00:15+00', '2026-06-01 10:00:20+00', 5000, 1, 'h264', 'continuous', true),
 ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000c2', '00000000-0000-0000-0000-0000000000f1',
  '/a', '2026-06-01 10:00:00+00', '2026-06-01 10:00:05+00', 5000, 1, 'h264', 'continuous', false);
)sql");
  // Camera c1 now has locked copies for seconds 0 to 5 in two pools and for 5 to 10 in one, an
  // unlocked copy for 10 to 15 and a locked one for 15 to 20. Camera c2 has a single unlocked
  // copy.
  ASSERT_FALSE(err) << err.message();
  err = RunMigrationFile(*conn, "0037_legal_holds_and_unlinks.up.sql");
  ASSERT_FALSE(err) << err.message();
  // The doubled segment and the one that touches it at second 5 merge into a hold from 00:00 to
  // 00:10. The unlocked segment leaves a gap, so 00:15 to 00:20 becomes a second hold. Camera c2
  // gets none. No user is recorded as creator, because the locks carry no such information. The
  // times are converted to UTC first, so the session's time zone has no influence.
  EXPECT_EQ(TextRows(*conn, "SELECT camera_id::text, to_char(from_ts AT TIME ZONE 'UTC', 'MI:SS'),"
                            " to_char(to_ts AT TIME ZONE 'UTC', 'MI:SS'), created_by IS NULL FROM legal_holds"
                            " ORDER BY from_ts"),
            (std::vector<std::vector<std::string>>{
                {"00000000-0000-0000-0000-0000000000c1", "00:00", "00:10", "t"},
                {"00000000-0000-0000-0000-0000000000c1", "00:15", "00:20", "t"}}));
  // The locks themselves stay: two copies at second 0, one at 5 and one at 15 make 4.
  EXPECT_EQ(Column(*conn, "SELECT count(*) FROM recordings WHERE locked"), std::vector<std::string>{"4"});
}

// Before a camera may run only one enabled pipeline, the newest enabled one
// of each camera (by creation time, then id) stays enabled and the older
// ones are switched off; a newer disabled pipeline does not count.
TEST(SchemaMigrationCycleTest, OnlyTheNewestEnabledPipelineOfACameraStaysEnabled) {
  // The migration has to meet cameras with several enabled pipelines, so the test builds an older
  // schema that still permits them.
  auto database = lw::testing::NewEmptyDatabase();
  auto conn = database->pool().Acquire(Context::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Stops at version 22, which already contains the seeded models; the disabled pipeline below
  // refers to one of them.
  ASSERT_NO_FATAL_FAILURE(RunUpFilesBefore(*conn, "0023"));

  // Camera c1: p1 (January) and p2 (February) enabled. Camera c2: p3 and p4
  // enabled at the same instant, and a newer disabled p5.
  Error err = conn->ExecScript(Context::Background(), R"sql(
INSERT INTO tenants (id, name, slug) VALUES ('00000000-0000-0000-0000-000000000001', 'T', 't');
INSERT INTO sites (id, tenant_id, name) VALUES
    ('00000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-000000000001', 'HQ');
INSERT INTO cameras (id, tenant_id, site_id, name) VALUES
    ('00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-000000000002', 'gate'),
    ('00000000-0000-0000-0000-0000000000c2', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-000000000002', 'yard');
INSERT INTO ai_models (id, tenant_id, name, version, detector, artifact_path, provider) VALUES
    ('00000000-0000-0000-0000-000000000e01', '00000000-0000-0000-0000-000000000001', 'm1', '1', 'person', '/m1', 'cpu'),
    ('00000000-0000-0000-0000-000000000e02', '00000000-0000-0000-0000-000000000001', 'm2', '1', 'vehicle', '/m2', 'cpu');
INSERT INTO ai_pipelines (id, tenant_id, camera_id, model_id, enabled, created_at) VALUES
    ('10000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-000000000e01', true, '2026-01-01 00:00:00+00'),
    ('10000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-000000000e02', true, '2026-02-01 00:00:00+00'),
    ('10000000-0000-0000-0000-000000000004', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-0000000000c2', '00000000-0000-0000-0000-000000000e01', true, '2026-01-01 00:00:00+00'),
    ('10000000-0000-0000-0000-000000000003', '00000000-0000-0000-0000-000000000001',
     '00000000-0000-0000-0000-0000000000c2', '00000000-0000-0000-0000-000000000e02', true, '2026-01-01 00:00:00+00');
INSERT INTO ai_pipelines (id, tenant_id, camera_id, model_id, enabled, created_at)
SELECT '10000000-0000-0000-0000-000000000005', '00000000-0000-0000-0000-000000000001',
       '00000000-0000-0000-0000-0000000000c2', id, false, '2026-03-01 00:00:00+00'
FROM ai_models WHERE name = 'yolov8n-coco';
)sql");
  // The insert succeeds only while the rule of one enabled pipeline per camera is not yet
  // enforced, so this line also confirms that the test starts from the right version.
  ASSERT_FALSE(err) << err.message();

  // Must switch off the surplus pipelines before it creates the unique index, since building that
  // index over two enabled rows of one camera would fail.
  err = RunMigrationFile(*conn, "0023_tracking_counting.up.sql");
  ASSERT_FALSE(err) << err.message();
  // The last digit of each id becomes a short label. On camera c1 the February pipeline p2 wins
  // over p1. On c2, p3 and p4 have the same creation time, so the higher id decides for p4; p4 was
  // inserted before p3, so going by insertion order would give a different answer. p5 is newer
  // than both but disabled: it stays off and does not cost p4 its place.
  EXPECT_EQ(TextRows(*conn, "SELECT 'p' || right(id::text, 1), enabled FROM ai_pipelines ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"p1", "f"}, {"p2", "t"}, {"p3", "f"}, {"p4", "t"}, {"p5", "f"}}));
}

}  // namespace
}  // namespace lw::platform
