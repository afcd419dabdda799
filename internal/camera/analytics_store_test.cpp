// The store's analytics configuration and results on a real database.
#include <gtest/gtest.h>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"

namespace lw::camera {
namespace {

// Checks the pipeline rules in memory, then the store against a real database. The database tests
// share a fixture that creates a tenant, site, camera and user and opens a store on the same pool.
// Models, detections and events are inserted with plain SQL, so the tests read data the store did
// not write itself, while pipeline rows go through SetPipeline.
TEST(Validation, PipelineInput) {
  auto line = [](std::string id, double ax, double ay, double bx, double by, std::vector<std::string> cls = {}) {
    return CountLine{std::move(id), "", {ax, ay}, {bx, by}, std::move(cls)};
  };
  // Walks the corners (0,0), (v,0), (0,v), (v,v), so three points with the default v make a valid
  // triangle, and v = 2 puts points outside the picture.
  auto zone = [](std::string id, size_t points, double v = 0.5) {
    CountZone z{std::move(id), "", {}, {}};
    for (size_t i = 0; i < points; ++i) z.Polygon.push_back({v * double(i % 2), v * double(i / 2 % 2)});
    return z;
  };
  // Rows sit in pairs around a limit where there is one: 30 passes and 30.5 fails, 1.0 passes and
  // 1.01 fails. The row with a line and a zone both named "l" passes because ids are compared
  // within each kind only.
  struct Case {
    PipelineConfigInput in;
    bool ok;
  } cases[] = {
      {{.SampleFPS = 30}, true},
      {{.SampleFPS = 30.5}, false},
      {{.SampleFPS = 0}, false},
      {{.MinConfidence = 1}, true},
      {{.MinConfidence = 0}, false},
      {{.CountLines = {line("l", 0.5, 0.5, 0.5, 0.5)}}, false},
      {{.CountLines = {line("l", 0, 0, 1.0, 1)}}, true},
      {{.CountLines = {line("l", 0, 0, 1.01, 1)}}, false},
      {{.CountLines = {line("", 0, 0, 1, 1)}}, false},
      {{.CountLines = {line("l", 0, 0, 1, 1), line("l", 0, 1, 1, 0)}}, false},
      {{.CountLines = {line("l", 0, 0, 1, 1, {"car"})}}, false},
      {{.CountLines = {line("l", 0, 0, 1, 1, {"person"})}, .CountZones = {zone("l", 3)}}, true},
      {{.CountZones = {zone("z", 2)}}, false},
      {{.CountZones = {zone("z", 3, 2)}}, false},
  };
  for (const auto& c : cases) {
    Error err = validatePipelineInput(c.in);
    // The pointer difference prints the index of the failing row.
    EXPECT_EQ(!err, c.ok) << (&c - cases);
    if (err) { EXPECT_TRUE(platform::Is(err, ErrInvalidPipelineConfig)); }
  }
}

// Gives each test its own tenant and camera, so counts by camera see only the rows that test made.
class AnalyticsStore : public testing::DatabaseTest {
 protected:
  // Each insert uses ids returned by the earlier ones, so the order is fixed. The random part of
  // the slug keeps tenants of different tests apart.
  void SetUp() override {
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't" + platform::NewUUIDString() + "') RETURNING id::text");
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'S') RETURNING id::text");
    cam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site +
                 "', 'c') RETURNING id::text");
    user = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                  "', 'u@x', 'U') RETURNING id::text");
    actor = Actor{user, "10.0.0.1"};
    auto writer = std::make_shared<audit::Writer>(SharedPool());
    // No analytics engine is set in the options, so status stays at its defaults, occupancy is
    // absent and saving restarts nothing.
    store = NewStore(Options{.pool = SharedPool(), .audit = writer});
  }
  // tenantSQL is pasted in as SQL, not as a value: pass a quoted id for a tenant's own model or
  // NULL for a shared one.
  std::string Model(const std::string& tenantSQL, const std::string& name) {
    return Scalar("INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider) VALUES (" +
                  tenantSQL + ", '" + name + "', '1', 'person', '/m/x.onnx', 'cpu') RETURNING id::text");
  }
  // The label also serves as the detector name. bbox and attrs are JSON text placed between single
  // quotes, so they must not contain one.
  void Det(const std::string& ts, const std::string& label, const std::string& bbox, const std::string& attrs = "{}") {
    Scalar("INSERT INTO detections (tenant_id, camera_id, pipeline_id, detector, label, confidence, bbox, "
           "detected_ts, attributes) VALUES ('" + tenant + "', '" + cam + "', gen_random_uuid(), '" + label + "', '" +
           label + "', 0.9, '" + bbox + "', '" + ts + "', '" + attrs + "') RETURNING id");
  }
  std::string tenant, site, cam, user;
  Actor actor;
  std::shared_ptr<Store> store;
};

// Follows one camera from unconfigured through refused saves, model switches and a disabled save,
// then checks the audit trail and the model list.
TEST_F(AnalyticsStore, SetAndGetPipeline) {
  auto empty = store->GetPipeline(Ctx(), tenant, cam, actor);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(empty->Configured);
  EXPECT_FALSE(empty->Status.Running);

  // a belongs to the tenant and b is shared, so the saves below cover both kinds of model a tenant
  // may use.
  std::string a = Model("'" + tenant + "'", "a"), b = Model("NULL", "b" + platform::NewUUIDString());
  std::string foreignTenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('O', 'o" + platform::NewUUIDString() +
                                     "') RETURNING id::text");
  std::string foreign = Model("'" + foreignTenant + "'", "f");
  // Another tenant's model and a model that doesn't exist must give the same answer.
  EXPECT_EQ(store->SetPipeline(Ctx(), tenant, cam, {.Enabled = true, .ModelID = foreign}, actor),
            ErrInvalidPipelineConfig);
  EXPECT_EQ(store->SetPipeline(Ctx(), tenant, cam, {.Enabled = true, .ModelID = platform::NewUUIDString()}, actor),
            ErrInvalidPipelineConfig);
  EXPECT_TRUE(platform::Is(store->SetPipeline(Ctx(), tenant, platform::NewUUIDString(), {.ModelID = a}, actor),
                           ErrCameraNotFound));
  // The refused saves above must leave no row behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_pipelines WHERE camera_id = '" + cam + "'"), "0");

  // 0.004 is above zero and so passes validation, but the column rounds it to 0, as the check
  // further down expects.
  PipelineConfigInput in{.Enabled = true, .ModelID = a, .SampleFPS = 5, .MinConfidence = 0.004};
  in.CountLines = {CountLine{"door", "Door", {0, 0.5}, {1, 0.5}, {"person"}}};
  ASSERT_FALSE(store->SetPipeline(Ctx(), tenant, cam, in, actor));
  ASSERT_FALSE(store->SetPipeline(Ctx(), tenant, cam, {.Enabled = true, .ModelID = b}, actor));
  // The lines saved with a must disappear on the next save of a. If an empty list were left out of
  // params, the merge would bring the door line back.
  in.CountLines.clear();
  ASSERT_FALSE(store->SetPipeline(Ctx(), tenant, cam, in, actor));  // back to a: a's row is updated
  auto got = store->GetPipeline(Ctx(), tenant, cam, actor);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Configured);
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->ModelID, a);
  EXPECT_EQ(got->SampleFPS, 5);
  EXPECT_EQ(got->MinConfidence, 0) << "kept to two decimals";
  EXPECT_TRUE(got->CountLines.empty());
  // Both keys are present as null, which is what lets the jsonb merge overwrite older geometry.
  EXPECT_EQ(Scalar("SELECT params::text FROM ai_pipelines WHERE model_id = '" + a + "'"),
            R"({"count_lines": null, "count_zones": null})");
  // Three saves over two models leave two rows, of which only the last saved is enabled.
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_pipelines WHERE enabled AND camera_id = '" + cam + "'"), "1");
  // Saved disabled: the view shows what was just saved.
  ASSERT_FALSE(store->SetPipeline(Ctx(), tenant, cam, {.Enabled = false, .ModelID = b, .SampleFPS = 3}, actor));
  got = store->GetPipeline(Ctx(), tenant, cam, actor);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->ModelID, b);
  EXPECT_EQ(got->SampleFPS, 3);
  // Four saves succeeded, in the order a, b, a, b. The refused ones leave no audit entry.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_log WHERE action = 'analytics.config' AND target_id = '" + cam + "'"),
            "4");

  // The list must hold the tenant's own model and not the other tenant's; shared models may be in
  // it as well, so its size isn't checked.
  auto models = store->ListModels(Ctx(), tenant, actor);
  ASSERT_TRUE(models);
  bool sawForeign = false, sawOwn = false;
  for (const auto& m : *models) {
    sawForeign |= m.ID == foreign;
    sawOwn |= m.ID == a;
  }
  EXPECT_TRUE(sawOwn);
  EXPECT_FALSE(sawForeign);
}

// Whatever was saved last is what the view shows, through every switch of
// model and of the enabled flag: a disabled save that switches the model
// rewrites the old model's row in the same transaction as the new one.
TEST_F(AnalyticsStore, GetShowsTheLastSaveThroughModelSwitches) {
  const std::string a = Model("'" + tenant + "'", "sa"), b = Model("'" + tenant + "'", "sb");
  // Each save uses its own rate, so a stale row shows up even when model and flag happen to match.
  struct Save {
    std::string model;
    bool enabled;
    double fps;
  };
  // The sequence mixes enabled and disabled saves with and without a model switch. At index 3, b
  // is saved disabled while a is enabled: both rows end up disabled, and only the later
  // written_seq makes b the answer.
  const std::vector<Save> saves = {
      {a, true, 1}, {b, true, 2}, {a, true, 3},  {b, false, 4}, {a, false, 5}, {b, false, 6},
      {b, true, 7}, {a, false, 8}, {a, true, 9}, {b, false, 10}, {a, true, 11}, {a, false, 12},
  };
  for (size_t i = 0; i < saves.size(); ++i) {
    const Save& s = saves[i];
    ASSERT_FALSE(store->SetPipeline(Ctx(), tenant, cam,
                                    {.Enabled = s.enabled, .ModelID = s.model, .SampleFPS = s.fps}, actor));
    auto got = store->GetPipeline(Ctx(), tenant, cam, actor);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ModelID, s.model) << "save " << i;
    EXPECT_EQ(got->Enabled, s.enabled) << "save " << i;
    EXPECT_EQ(got->SampleFPS, s.fps) << "save " << i;
    // An enabled save leaves exactly one enabled row, and a disabled save leaves none, whichever
    // model was active before.
    EXPECT_EQ(Scalar("SELECT count(*) FROM ai_pipelines WHERE enabled AND camera_id = '" + cam + "'"),
              s.enabled ? "1" : "0")
        << "save " << i;
  }
}

// Four detections cover the plate, identity, label and camera filters, then paging and a bad
// cursor.
TEST_F(AnalyticsStore, DetectionsSearchAndPaging) {
  Det("2026-12-17T10:00:00Z", "plate", R"({"x":0.1,"y":0.1,"w":0.1,"h":0.1})",
      R"({"plate_text":"ab 12-3","plate_normalized":"AB123"})");
  // The percent sign in the stored name lets the test tell a literal match from a wildcard.
  Det("2026-12-17T10:00:01Z", "face", R"({"x":0.1,"y":0.1,"w":0.1,"h":0.1})",
      R"({"identity":"Jo%e","identity_score":0.8})");
  Det("2026-12-17T10:00:01Z", "face", R"({"x":0.1,"y":0.1,"w":0.1,"h":0.1})", R"({"identity":"John"})");
  Det("2026-12-17T10:00:01Z", "person", R"({"x":0.1,"y":0.1,"w":0.1,"h":0.1})");
  // A failed call is recorded as a test failure and gives an empty page, so the lambda has a value
  // to return.
  auto list = [&](DetectionFilter f) {
    auto r = store->ListDetections(Ctx(), tenant, f, actor);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::pair<std::vector<Detection>, std::string>{};
  };
  // ab-1 is normalized to AB1, a prefix of AB123.
  EXPECT_EQ(list({.Plate = "ab-1"}).first.size(), 1u);
  // Nothing is left of this text after normalizing, so the plate filter is dropped and all four
  // rows return.
  EXPECT_EQ(list({.Plate = " -."}).first.size(), 4u);
  EXPECT_EQ(list({.Plate = "ab-1"}).first[0].PlateNormalized, "AB123");
  // Matches Jo%e but not John, since the percent sign is escaped. The next check, without it,
  // finds both names, and the different letter case makes no difference.
  EXPECT_EQ(list({.Identity = "jo%"}).first.size(), 1u);
  EXPECT_EQ(list({.Identity = "JO"}).first.size(), 2u);
  EXPECT_EQ(list({.Identity = "jo%"}).first[0].IdentityScore, 0.8);
  // No recordings were inserted, so the subquery finds none and the field stays unset.
  EXPECT_FALSE(list({.Label = "person"}).first[0].RecordingID);
  // Three rows share one time: pages of one still list each exactly once.
  std::vector<std::string> seen;
  // With a limit of 1, each query fetches two rows at most. The fourth page finds only one, so its
  // cursor is empty and the loop ends.
  DetectionFilter f{.Limit = 1};
  // The bound of 10 stops the test if a faulty cursor kept returning pages.
  for (int i = 0; i < 10; ++i) {
    auto [rows, next] = list(f);
    for (auto& d : rows) seen.push_back(d.ID);
    if (next.empty()) break;
    f.Cursor = next;
  }
  EXPECT_EQ(seen.size(), 4u);
  // The set has the same size as the list only if no id came twice; together with the count above
  // it proves that none was skipped.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 4u);
  EXPECT_EQ(store->ListDetections(Ctx(), tenant, {.Cursor = "garbage"}, actor).error(), ErrInvalidCursor);
  // A restriction to a camera without detections must give an empty page, not an unfiltered one.
  EXPECT_TRUE(list({.RestrictCameras = {platform::NewUUIDString()}}).first.empty());
}

TEST_F(AnalyticsStore, HeatmapAndCounts) {
  Det("2026-12-17T10:00:00Z", "person", R"({"x":0.97,"y":0.4,"w":0.03,"h":0.2})");  // centre on the right edge
  Det("2026-12-17T10:00:00Z", "person", R"({"x":5,"y":-3,"w":1,"h":1})");           // far outside
  Det("2026-12-17T10:00:00Z", "car", R"({"x":0.48,"y":0.48,"w":0.04,"h":0.04})");
  // On the 48 by 27 grid the first box has its centre at 0.985 and 0.5, giving 47.28 and 13.5, so
  // cell (47, 13). The second lies at 5.5 and -2.5 and is clamped to (47, 0). The third, at 0.5
  // and 0.5, gives 24 and 13.5, so (24, 13).
  auto h = store->DetectionHeatmap(Ctx(), tenant, cam, {}, {}, "", 48, 27);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Total, 3);
  std::set<std::tuple<int64_t, int64_t>> cells;
  for (auto& c : h->Cells) cells.insert({c.X, c.Y});
  EXPECT_TRUE(cells.count({47, 13}));
  EXPECT_TRUE(cells.count({47, 0}));
  EXPECT_TRUE(cells.count({24, 13}));
  ASSERT_EQ(h->Labels.size(), 2u);
  // Labels come by falling count: person has two detections and car one.
  EXPECT_EQ(h->Labels[0].Label, "person");
  // The label filter narrows the cells to one detection but leaves both labels in the list.
  auto hp = store->DetectionHeatmap(Ctx(), tenant, cam, {}, {}, "car", 48, 27);
  EXPECT_EQ(hp->Total, 1);
  EXPECT_EQ(hp->Labels.size(), 2u);

  // The third event has no direction and is counted as out, which makes Out 2 and In 1.
  for (auto [type, payload] : std::vector<std::pair<std::string, std::string>>{
           {"count.line_crossing", R"({"line_id":"l","direction":"in","class":"person"})"},
           {"count.line_crossing", R"({"line_id":"l","direction":"out","class":"person"})"},
           {"count.line_crossing", R"({"line_id":"l","class":"person"})"},
           {"count.zone_enter", R"({"zone_id":"z","class":"person"})"}})
    Scalar("INSERT INTO events (tenant_id, camera_id, event_type, event_ts, payload) VALUES ('" + tenant + "', '" +
           cam + "', '" + type + "', '2026-12-17T10:00:00Z', '" + payload + "') RETURNING id");
  // Default times mean no bounds, so the events count whatever their date.
  auto c = store->CameraCounts(Ctx(), tenant, cam, {}, {}, actor);
  ASSERT_TRUE(c) << c.error().message();
  // All three crossings share one line and class, so they must fold into a single entry.
  ASSERT_EQ(c->Lines.size(), 1u);
  EXPECT_EQ(c->Lines[0].In, 1);
  EXPECT_EQ(c->Lines[0].Out, 2);
  ASSERT_EQ(c->Zones.size(), 1u);
  EXPECT_EQ(c->Zones[0].Enter, 1);
  // Current comes from the engine alone; the stored enter event doesn't raise it.
  EXPECT_EQ(c->Zones[0].Current, 0);
}

}  // namespace
}  // namespace lw::camera
