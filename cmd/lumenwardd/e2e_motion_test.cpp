// Motion-gated recording through the daemon: a camera in a network
// namespace whose picture moves only while the test asks, scene-score motion
// detection on, recording mode "motion", and a mirror pool.
//
// Like the other end-to-end tests it needs root (network namespaces).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::Context;
using platform::Json;

// Finished segment files (not ffmpeg's in-flight ones) under a directory.
std::vector<std::string> SegmentFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".mp4") out.push_back(it->path().string());
  return out;
}

// The number a query gives for a camera ($1); -1 when it fails.
int64_t CountFor(platform::db::Pool& pool, const std::string& sql, const std::string& cameraID) {
  auto row = pool.QueryOne(Context::Background(), sql, cameraID);
  EXPECT_TRUE(row.has_value()) << row.error().message();
  return row ? row->Get<int64_t>(0).value_or(-1) : -1;
}

TEST(DaemonMotion, MotionModeKeepsOnlyTheFootageAroundMotion) {
  auto db = testing::NewMigratedDatabase();
  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  testing::TempDir data;
  const std::string control = (data.path() / "move").string();
  auto cam = testing::StartRTSPCameraIn(**ns, {.keyint = 5, .motion_file = control});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  const std::string primary = (data.path() / "recordings" / "local").string();
  const std::string mirror = (data.path() / "recordings" / "mirror").string();
  // Segments of 2 s, a pre-roll of 2 s and a post-roll of 4 s; motion
  // settings are looked at every second.
  std::string yaml = "live:\n  cache_dir: " + (data.path() / "live").string() +
                     "\nrecording:\n  root: " + (data.path() / "recordings").string() +
                     "\n  segment_seconds: 2\n  motion_preroll_seconds: 2\n  motion_postroll_seconds: 4\n"
                     "  pools:\n"
                     "    - name: local\n      base_path: " +
                     primary +
                     "\n      low_watermark_bytes: 1\n      high_watermark_bytes: 2\n"
                     "    - name: mirror\n      base_path: " +
                     mirror +
                     "\n      low_watermark_bytes: 1\n      high_watermark_bytes: 2\n"
                     "motion:\n  reconcile_interval: 1s\n";
  Install inst(db->name(), yaml);
  Daemon d(inst.config());
  ASSERT_FALSE(d.WaitFor("listening").is_null()) << "the daemon did not start";
  d.DrainInBackground();
  auto admin = Client::SignIn(inst.addr(), "admin@example.com", "correct horse");
  const std::string id = admin.CreateCameraInFirstSite("Yard", (*cam)->URL("/ondemand"));
  ASSERT_FALSE(id.empty());
  auto count = [&](const std::string& sql) { return CountFor(db->pool(), sql, id); };

  Json motion = admin.Data(200, "PUT", "/cameras/" + id + "/motion/config",
                           R"({"enabled":true,"source":"ffmpeg","cooldown_seconds":1})");
  EXPECT_EQ(motion["enabled"], true);
  admin.Data(200, "PUT", "/cameras/" + id + "/recording/config", R"({"redundancy_enabled":true})");
  Json rec = admin.Data(200, "PUT", "/cameras/" + id + "/recording", R"({"mode":"motion"})");
  EXPECT_EQ(rec["mode"], "motion");

  // Still: segments are written and held, never indexed; at most two
  // closed ones stay on disk.
  ASSERT_TRUE(Eventually(60s, [&] { return !SegmentFiles(primary).empty(); })) << "no segment was written";
  // A segment is on disk a moment before the gate decides on the one it
  // pushes out, so a third file is read again after a short wait.
  auto held = [&] {
    size_t n = SegmentFiles(primary).size();
    if (n > 2) {
      std::this_thread::sleep_for(300ms);
      n = SegmentFiles(primary).size();
    }
    return n;
  };
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_LE(held(), 2u);
  }
  EXPECT_EQ(count("SELECT count(*) FROM recordings WHERE camera_id = $1::uuid"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE camera_id = $1::uuid"), 0);

  // Moving for a while, then still again.
  testing::WriteFile(control, "");
  ASSERT_TRUE(Eventually(30s, [&] { return count("SELECT count(*) FROM events WHERE camera_id = $1::uuid") >= 3; }))
      << "no motion events";
  fs::remove(control);
  const int64_t eventsAtStop = count("SELECT count(*) FROM events WHERE camera_id = $1::uuid");
  // The post-roll passes and the last kept segments close.
  std::this_thread::sleep_for(12s);
  // Frames decoded before the stop may still be scored (one cooldown apart).
  EXPECT_LE(count("SELECT count(*) FROM events WHERE camera_id = $1::uuid"), eventsAtStop + 2);

  auto rows =
      db->pool().Query(Context::Background(),
                       "SELECT (extract(epoch FROM start_ts) * 1000)::bigint, "
                       "(extract(epoch FROM end_ts) * 1000)::bigint, mode, count(*) OVER (PARTITION BY start_ts) "
                       "FROM recordings WHERE camera_id = $1::uuid ORDER BY start_ts",
                       id);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_FALSE(rows->empty()) << "nothing was kept";
  auto span = db->pool().QueryOne(Context::Background(),
                                  "SELECT (extract(epoch FROM min(event_ts)) * 1000)::bigint, "
                                  "(extract(epoch FROM max(event_ts)) * 1000)::bigint FROM events "
                                  "WHERE camera_id = $1::uuid",
                                  id);
  ASSERT_TRUE(span.has_value());
  const int64_t firstEvent = span->Get<int64_t>(0).value(), lastEvent = span->Get<int64_t>(1).value();
  const int64_t firstStart = (*rows)[0].Get<int64_t>(0).value();
  int64_t lastStart = 0;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.Get<std::string>(2).value(), "motion");
    EXPECT_EQ(r.Get<int64_t>(3).value(), 2) << "a kept segment has a row on each pool";
    lastStart = r.Get<int64_t>(0).value();
  }
  // From the pre-roll before the first motion to the post-roll after the
  // last (with a segment's slack at each end).
  EXPECT_LE(firstStart, firstEvent - 2000 + 100);
  EXPECT_GE(firstStart, firstEvent - 2000 - 2500);
  EXPECT_LT(lastStart, lastEvent + 4000);
  EXPECT_GE(lastStart, lastEvent + 4000 - 2500);

  // Stopping deletes the held segments: every file left has its row.
  ASSERT_EQ(admin.Do("POST", "/cameras/" + id + "/recording:stop").status, 204);
  // The recorder closes its files in the background.
  int64_t kept = 0;
  EXPECT_TRUE(Eventually(10s, [&] {
    kept = count("SELECT count(*) FROM recordings WHERE camera_id = $1::uuid");
    return static_cast<int64_t>(SegmentFiles(primary).size() + SegmentFiles(mirror).size()) == kept;
  }))
      << SegmentFiles(primary).size() << " + " << SegmentFiles(mirror).size() << " files, " << kept << " rows";
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// Motion events reach the alarm generator through the daemon's start-up
// wiring: an enabled rule for "motion" raises one "active" alarm for the
// camera, every further motion event merges into it, and rules that do not
// match (another event type, or disabled) raise nothing.
TEST(DaemonMotion, MotionEventsRaiseAndMergeIntoOneAlarm) {
  auto db = testing::NewMigratedDatabase();
  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  testing::TempDir data;
  auto cam = testing::StartRTSPCameraIn(**ns, {});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  Install inst(db->name(), "live:\n  cache_dir: " + (data.path() / "live").string() +
                               "\nmotion:\n  reconcile_interval: 1s\n");
  Daemon d(inst.config());
  ASSERT_FALSE(d.WaitFor("listening").is_null()) << "the daemon did not start";
  d.DrainInBackground();
  auto admin = Client::SignIn(inst.addr(), "admin@example.com", "correct horse");

  Json rule = admin.Data(201, "POST", "/alarm-rules",
                         R"({"name":"Motion anywhere","enabled":true,"conditions":{"event_types":["motion"]},)"
                         R"("priority":40,"cooldown_sec":0})");
  const std::string ruleID = rule.value("id", "");
  ASSERT_FALSE(ruleID.empty());
  admin.Data(201, "POST", "/alarm-rules",
             R"({"name":"People","enabled":true,"conditions":{"event_types":["detection.person"]}})");
  admin.Data(201, "POST", "/alarm-rules",
             R"({"name":"Motion, switched off","enabled":false,"conditions":{"event_types":["motion"]}})");

  const std::string id = admin.CreateCameraInFirstSite("Gate", (*cam)->URL("/moving"));
  ASSERT_FALSE(id.empty());
  auto count = [&](const std::string& sql) { return CountFor(db->pool(), sql, id); };
  const std::string events = "SELECT count(*) FROM events WHERE camera_id = $1::uuid AND event_type = 'motion'";
  const std::string eventCount =
      "SELECT COALESCE(max((metadata->>'event_count')::bigint), 0) FROM alarms WHERE camera_id = $1::uuid";
  admin.Data(200, "PUT", "/cameras/" + id + "/motion/config",
             R"({"enabled":true,"source":"ffmpeg","cooldown_seconds":1})");

  // The first motion event raises the alarm.
  ASSERT_TRUE(Eventually(30s, [&] { return count("SELECT count(*) FROM alarms WHERE camera_id = $1::uuid") > 0; }))
      << "no alarm; motion events: " << count(events);
  auto raised = db->pool().QueryOne(
      Context::Background(),
      "SELECT a.rule_id::text, a.state, a.priority, a.metadata->>'source', "
      "(a.raised_at = e.event_ts AND a.raised_at = (SELECT min(event_ts) FROM events WHERE camera_id = $1::uuid)), "
      "e.event_type, (SELECT count(*) FROM alarm_history h WHERE h.alarm_id = a.id AND h.note = 'generated' "
      "AND h.to_state = 'active' AND h.from_state IS NULL) "
      "FROM alarms a JOIN events e ON e.id = a.triggering_event_id WHERE a.camera_id = $1::uuid",
      id);
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_EQ(raised->Get<std::string>(0).value_or(""), ruleID);
  EXPECT_EQ(raised->Get<std::string>(1).value_or(""), "active");
  EXPECT_EQ(raised->Get<int64_t>(2).value_or(-1), 40);
  EXPECT_EQ(raised->Get<std::string>(3).value_or(""), "motion");
  EXPECT_TRUE(raised->Get<bool>(4).value_or(false)) << "raised_at is not the first motion event's time";
  EXPECT_EQ(raised->Get<std::string>(5).value_or(""), "motion");
  EXPECT_EQ(raised->Get<int64_t>(6).value_or(-1), 1) << "no generated history record";

  // Further motion events merge into the open alarm.
  ASSERT_TRUE(Eventually(30s, [&] { return count(eventCount) >= 3; }))
      << "event_count " << count(eventCount) << ", motion events " << count(events);
  // Detection off: once the last event is handled, the alarm has counted
  // every one of them and points at the latest.
  admin.Data(200, "PUT", "/cameras/" + id + "/motion/config",
             R"({"enabled":false,"source":"ffmpeg","cooldown_seconds":1})");
  const std::string settled =
      "SELECT count(*) FROM alarms a WHERE a.camera_id = $1::uuid "
      "AND (a.metadata->>'event_count')::bigint = (SELECT count(*) FROM events WHERE camera_id = $1::uuid) "
      "AND a.triggering_event_id = (SELECT id FROM events WHERE camera_id = $1::uuid "
      "ORDER BY event_ts DESC LIMIT 1) "
      "AND (a.metadata->>'last_event_ts')::timestamptz = (SELECT max(event_ts) FROM events WHERE camera_id = $1::uuid)";
  EXPECT_TRUE(Eventually(20s, [&] {
    const int64_t before = count(events);
    std::this_thread::sleep_for(1500ms);
    return count(events) == before && count(settled) == 1;
  })) << "event_count " << count(eventCount) << ", motion events " << count(events);
  // One alarm in all: none for the other rules, no second open one.
  EXPECT_EQ(count("SELECT count(*) FROM alarms WHERE tenant_id = (SELECT tenant_id FROM cameras WHERE id = $1::uuid)"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM alarms WHERE camera_id = $1::uuid AND state = 'active'"), 1);

  // The API lists it.
  Json list = admin.Data(200, "GET", "/alarms");
  ASSERT_EQ(list["alarms"].size(), 1u) << list.dump();
  EXPECT_EQ(list["alarms"][0]["camera_id"], id);
  EXPECT_EQ(list["alarms"][0]["rule_id"], ruleID);
  EXPECT_EQ(list["alarms"][0]["state"], "active");
  EXPECT_GE(list["alarms"][0]["metadata"]["event_count"].get<int64_t>(), 3);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
}  // namespace lw::daemon
