// The analytics routes end to end: HTTP requests against the API as the
// daemon serves it, over PostgreSQL, without a running analytics manager
// (pipeline status is all zero). Detections and models are rows inserted
// by SQL, as the pipelines and the catalogue would leave them.
#include <gtest/gtest.h>

#include <set>

#include "internal/api/media_testserver.h"
#include "internal/platform/json.h"

namespace lw::api {
namespace {

using mediatest::MediaAPI;
using testclient::answer;

// The exact body for a camera of another tenant. It is compared whole, so the wording and the
// member order are part of the contract.
const std::string kNotFound =
    R"({"error":{"code":"camera_not_found","message":"no camera with that id in this tenant"}})";
// Only the inside of the data object, without its closing braces: each expected body adds "}}"
// after it, one for data and one for the envelope. The frame counts print as integers and
// effective_fps as 0.0, because it is a floating-point value.
const std::string kZeroStatus =
    R"("status":{"running":false,"degraded":false,"ep":"","model":"","frames_decoded":0,"frames_dropped":0,)"
    R"("frames_inferred":0,"effective_fps":0.0})";

// Adds to the media fixture the config path, rows written straight to the tables, and readers for
// the answers. The row helpers build their SQL by joining strings, so an argument with a single
// quote in it would break the statement.
class AnalyticsAPI : public MediaAPI {
 protected:
  static std::string config(const std::string& cam) { return "/cameras/" + cam + "/analytics/config"; }
  // Inserts a catalogue row owned by the given tenant and returns its id as text. Version,
  // detector and provider are fixed, so the name is what tells two models of a tenant apart.
  static std::string model(const std::string& tenant, const std::string& name) {
    return Scalar("INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider) VALUES ('" +
                  tenant + "', '" + name + "', '1', 'person', '/m/x.onnx', 'cpu') RETURNING id::text");
  }
  // Inserts one detection and returns its id. The pipeline id is random and belongs to no pipeline
  // row, so these tests need no saved configuration. bbox and attrs are JSON text; plate and
  // identity values go into attrs, and the API gives them back as members of the detection itself.
  static std::string detection(const tenantData& t, const std::string& cam, const std::string& ts,
                               const std::string& label, const std::string& bbox, const std::string& attrs = "{}") {
    return Scalar(
        "INSERT INTO detections (tenant_id, camera_id, pipeline_id, detector, label, confidence, bbox, "
        "detected_ts, attributes) VALUES ('" +
        t.id + "', '" + cam + "', gen_random_uuid(), 'person', '" + label + "', 0.9, '" + bbox + "', '" + ts +
        "', '" + attrs + "') RETURNING id::text");
  }
  // Unwraps the data member. A body that doesn't parse is recorded with EXPECT, since ASSERT can't
  // be used in a function that returns a value; the test then goes on with a null.
  static platform::Json data(const answer& ans) {
    auto j = platform::ParseJson(ans.body);
    EXPECT_TRUE(j.has_value()) << ans.body;
    return j ? (*j)["data"] : platform::Json(nullptr);
  }
  // A set drops duplicates, so a row listed twice can't be noticed through this helper. The paging
  // loop therefore checks each insert itself.
  static std::set<std::string> ids(const platform::Json& list) {
    std::set<std::string> out;
    for (const auto& d : list) out.insert(d["id"].get<std::string>());
    return out;
  }
};

TEST_F(AnalyticsAPI, PutThenGetShowsTheSavedConfiguration) {
  const std::string cam = addCamera(a, "an1");
  answer get = call("GET", config(cam), a.admin_token);
  EXPECT_EQ(get.status, 200);
  // A camera that never had a configuration answers 200 with configured false and null settings,
  // not 404.
  EXPECT_EQ(get.body, R"({"data":{"enabled":false,"model_id":null,"sample_fps":null,"min_confidence":null,)"
                      R"("count_lines":[],"count_zones":[],"configured":false,)" +
                          kZeroStatus + "}}");

  // The start of the new camera's id goes into the names to keep these models apart from those of
  // other runs.
  const std::string ma = model(a.id, "model-a-" + cam.substr(0, 8)), mb = model(a.id, "model-b-" + cam.substr(0, 8));
  // The integers sent here return as 5.0 or 1.0. The 0.004 is accepted but returns as 0.0, so the
  // answer has to come from the stored value and not from the request. The zone is sent without
  // classes and its answer has no classes member.
  const std::string body = R"({"enabled":true,"model_id":")" + ma +
                           R"(","sample_fps":5,"min_confidence":0.004,)"
                           R"("count_lines":[{"id":"door","label":"Door","a":[0,0.5],"b":[1,0.5],"classes":["person"]}],)"
                           R"("count_zones":[{"id":"lobby","label":"Lobby","polygon":[[0,0],[1,0],[1,1]]}]})";
  answer put = call("PUT", config(cam), a.admin_token, body);
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string saved =
      R"({"data":{"enabled":true,"model_id":")" + ma +
      R"(","sample_fps":5.0,"min_confidence":0.0,)"
      R"("count_lines":[{"id":"door","label":"Door","a":[0.0,0.5],"b":[1.0,0.5],"classes":["person"]}],)"
      R"("count_zones":[{"id":"lobby","label":"Lobby","polygon":[[0.0,0.0],[1.0,0.0],[1.0,1.0]]}],"configured":true,)" +
      kZeroStatus + "}}";
  // PUT answers with the same bytes as the GET after it, so a client can use either one.
  EXPECT_EQ(put.body, saved);
  EXPECT_EQ(call("GET", config(cam), a.admin_token).body, saved);
  // One PUT and two GETs have run by now, so a count of 1 also shows that reading writes no audit
  // row under this action.
  EXPECT_EQ(auditCount(a, "analytics.config", cam), 1);

  // A model switch A -> B -> A shows the model of the last PUT; values left
  // out take their defaults and lines and zones left out are removed.
  for (const std::string& m : {mb, ma}) {
    put = call("PUT", config(cam), a.admin_token, R"({"enabled":true,"model_id":")" + m + R"("})");
    ASSERT_EQ(put.status, 200) << put.body;
    platform::Json got = data(call("GET", config(cam), a.admin_token));
    // Ending on ma is the harder half: a read that picked the most recently created pipeline would
    // still show mb.
    EXPECT_EQ(got["model_id"], m);
    EXPECT_EQ(got["sample_fps"], 2.0);
    EXPECT_EQ(got["min_confidence"], 0.5);
    EXPECT_TRUE(got["count_lines"].empty());
    EXPECT_TRUE(got["count_zones"].empty());
  }

  // Without a model the default catalogue model is chosen.
  ASSERT_EQ(call("PUT", config(cam), a.admin_token, R"({"enabled":true})").status, 200);
  // The expected id is looked up as the row without a tenant, so this needs the default model
  // seeded in the test database.
  EXPECT_EQ(data(call("GET", config(cam), a.admin_token))["model_id"],
            Scalar("SELECT id::text FROM ai_models WHERE tenant_id IS NULL AND name = 'yolov8n-coco' AND version = '1'"));

  // The catalogue lists global models and the tenant's own, not another's.
  const std::string foreign = model(b_.id, "model-foreign-" + cam.substr(0, 8));
  answer models = call("GET", "/ai/models", a.admin_token);
  ASSERT_EQ(models.status, 200) << models.body;
  std::set<std::string> listed = ids(data(models)["models"]);
  EXPECT_TRUE(listed.contains(ma));
  EXPECT_TRUE(listed.contains(mb));
  EXPECT_FALSE(listed.contains(foreign));
  // Another tenant's model gets the same 422 as a random id does in InvalidBodiesStoreNothing, so
  // the answer doesn't reveal that it exists.
  EXPECT_EQ(call("PUT", config(cam), a.admin_token, R"({"model_id":")" + foreign + R"("})").status, 422);
}

// Separates the two kinds of refusal. A body of the wrong shape (unknown member, string for a
// number, point without exactly two numbers, empty body) gets 400; a well-formed body that breaks
// a rule (range, duplicate id, too few corners, unknown class or model) gets 422.
TEST_F(AnalyticsAPI, InvalidBodiesStoreNothing) {
  const std::string cam = addCamera(a, "an2");
  // A valid line without its braces. Used twice in one list it makes a duplicate id, and with
  // "car" added it makes a class that is refused.
  const std::string line = R"("id":"l","a":[0,0],"b":[1,1])";
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"sample_fps":0})", 422, "invalid_analytics_config"},
      {R"({"sample_fps":30.5})", 422, "invalid_analytics_config"},
      {R"({"min_confidence":0})", 422, "invalid_analytics_config"},
      {R"({"min_confidence":1.1})", 422, "invalid_analytics_config"},
      {R"({"count_lines":[{)" + line + "},{" + line + "}]}", 422, "invalid_analytics_config"},
      {R"({"count_lines":[{"id":"","a":[0,0],"b":[1,1]}]})", 422, "invalid_analytics_config"},
      {R"({"count_lines":[{"id":"l","a":[0.5,0.5],"b":[0.5,0.5]}]})", 422, "invalid_analytics_config"},
      {R"({"count_lines":[{"id":"l","a":[0,0],"b":[1.5,1]}]})", 422, "invalid_analytics_config"},
      {R"({"count_lines":[{)" + line + R"(,"classes":["car"]}]})", 422, "invalid_analytics_config"},
      {R"({"count_zones":[{"id":"z","polygon":[[0,0],[1,1]]}]})", 422, "invalid_analytics_config"},
      {R"({"count_zones":[{"id":"z","polygon":[[0,0],[1,0],[1,-0.1]]}]})", 422, "invalid_analytics_config"},
      {R"({"model_id":")" + platform::NewUUIDString() + R"("})", 422, "invalid_analytics_config"},
      {R"({"enabled":true,"fps":3})", 400, "invalid_request"},
      {R"({"sample_fps":"5"})", 400, "invalid_request"},
      {R"({"count_lines":[{"id":"l","a":[0,0,0],"b":[1,1]}]})", 400, "invalid_request"},
      {R"({"count_zones":[{"id":"z","polygon":[[0,0],[1,0],[1]]}]})", 400, "invalid_request"},
      {"", 400, "invalid_request"},
  };
  // Every case goes to the same camera, so the two counts after the loop cover all of them at
  // once.
  for (const auto& tc : cases) {
    answer ans = call("PUT", config(cam), a.admin_token, tc.body);
    EXPECT_EQ(ans.status, tc.status) << tc.body << ": " << ans.body;
    EXPECT_EQ(errorCode(ans), tc.code) << tc.body;
  }
  // The loop compares only the code; this pins the full body, whose message doesn't say which rule
  // was broken.
  EXPECT_EQ(call("PUT", config(cam), a.admin_token, R"({"sample_fps":0})").body,
            R"({"error":{"code":"invalid_analytics_config","message":"invalid analytics config"}})");
  // Scalar gives the count as text, hence the comparison with "0".
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_pipelines WHERE camera_id = '" + cam + "'"), "0");
  EXPECT_EQ(auditCount(a, "analytics.config", cam), 0);
  // The body is checked before the camera is looked up.
  EXPECT_EQ(call("PUT", config(platform::NewUUIDString()), a.admin_token, R"({"sample_fps":0})").status, 422);
}

TEST_F(AnalyticsAPI, BadQueryValuesAndUnknownCameras) {
  // Both tenants get a camera with the same name, so only the tenant can explain why a's token is
  // refused for the second one.
  const std::string cam = addCamera(a, "an3"), theirs = addCamera(b_, "an3");
  const std::string c = "/cameras/" + cam;
  // The heat map case has both ends of the window wrong and expects the message for from, which
  // fixes the order in which they are checked.
  struct Case {
    std::string path;
    int status;
    std::string code, message;
  } cases[] = {
      {"/detections?camera_id=abc", 400, "invalid_argument", "camera_id must be a uuid"},
      {"/detections?from=2024-01-01", 400, "invalid_argument", "from must be RFC3339"},
      {"/detections?to=yesterday", 400, "invalid_argument", "to must be RFC3339"},
      {"/detections?limit=x", 400, "invalid_argument", "limit must be an integer"},
      {"/detections?after=nonsense", 400, "invalid_cursor", "invalid cursor"},
      {c + "/counts?from=2024-01-01", 400, "invalid_argument", "from must be RFC3339"},
      {c + "/counts?to=x", 400, "invalid_argument", "to must be RFC3339"},
      {c + "/heatmap?from=x&to=y", 400, "invalid_argument", "from must be RFC3339"},
      {"/cameras/" + theirs + "/counts", 404, "camera_not_found", "no camera with that id in this tenant"},
      {"/cameras/" + theirs + "/heatmap", 404, "camera_not_found", "no camera with that id in this tenant"},
      {config(theirs), 404, "camera_not_found", "no camera with that id in this tenant"},
  };
  for (const auto& tc : cases) {
    answer ans = call("GET", tc.path, a.admin_token);
    EXPECT_EQ(ans.status, tc.status) << tc.path << ": " << ans.body;
    EXPECT_EQ(ans.body, R"({"error":{"code":")" + tc.code + R"(","message":")" + tc.message + R"("}})") << tc.path;
  }
  // An empty object is a valid body, so this request gets past the body checks and reaches the
  // camera lookup.
  EXPECT_EQ(call("PUT", config(theirs), a.admin_token, "{}").body, kNotFound);
  // A date with fractional seconds is a valid window end; no counts yet.
  answer counts = call("GET", c + "/counts?from=2024-01-01T00:00:00.123456Z", a.admin_token);
  EXPECT_EQ(counts.status, 200);
  EXPECT_EQ(counts.body, R"({"data":{"lines":[],"zones":[]}})");
}

TEST_F(AnalyticsAPI, DetectionPagesSearchesHeatmapAndScope) {
  const std::string cam = addCamera(a, "an4"), other = addCamera(a, "an5");
  // The box starts at 0.49 and is 0.02 wide, so its centre is 0.49 + 0.01 = 0.5 on both axes. The
  // heat map numbers further down depend on that.
  const std::string ts = "2026-01-01T10:00:00Z", box = R"({"x":0.49,"y":0.49,"w":0.02,"h":0.02})";
  // Ends up with all 8 rows of cam: five at the same time, then one each at 9, 8 and 7 o'clock.
  std::set<std::string> mine;
  for (int i = 0; i < 5; ++i) mine.insert(detection(a, cam, ts, "person", box));  // equal times
  mine.insert(detection(a, cam, "2026-01-01T09:00:00Z", "vehicle", box,
                        R"({"plate_text":"ab 12-3","plate_normalized":"AB123"})"));
  mine.insert(detection(a, cam, "2026-01-01T08:00:00Z", "person", R"({"x":0,"y":0,"w":0.01,"h":0.01})",
                        R"({"identity":"Jo%Ann","identity_score":0.8})"));
  // Johanna is here to be a false match: she would be found by "jo%" if the percent sign worked as
  // a wildcard.
  const std::string johanna = detection(a, cam, "2026-01-01T07:00:00Z", "person", box, R"({"identity":"Johanna"})");
  mine.insert(johanna);
  const std::string elsewhere = detection(a, other, ts, "person", box);

  // Pages of 3 through 8 rows, ties on time included: no repeat, no gap,
  // newest first, and the last page has no cursor.
  std::set<std::string> seen;
  // Times are compared as text, which works because they share one format; "9999" sorts after
  // every one of them, so the first row passes.
  std::string after, lastTS = "9999";
  int pages = 0;
  do {
    // The first request sends an empty after, which means the first page.
    answer page = call("GET", "/detections?camera_id=" + cam + "&limit=3&after=" + after, a.admin_token);
    ASSERT_EQ(page.status, 200) << page.body;
    platform::Json d = data(page);
    for (const auto& row : d["detections"]) {
      // insert reports false for an id already seen, so a row repeated on a later page fails here.
      EXPECT_TRUE(seen.insert(row["id"].get<std::string>()).second);
      EXPECT_LE(row["detected_ts"].get<std::string>(), lastTS);
      lastTS = row["detected_ts"].get<std::string>();
    }
    after = d["next_cursor"].get<std::string>();
    // Stops a cursor that never ends from looping for ever; 8 rows need only three pages.
    ASSERT_LT(++pages, 5);
  } while (!after.empty());
  // Three, three and two rows.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, mine);

  // Plate search normalises the text; identity search takes % literally.
  platform::Json plate = data(call("GET", "/detections?plate=ab-12%203&camera_id=" + cam, a.admin_token));
  // The query decodes to "ab-12 3" and the row was stored with "ab 12-3"; both reduce to AB123.
  // The size is asserted because the next lines index the first element.
  ASSERT_EQ(plate["detections"].size(), 1u);
  EXPECT_EQ(plate["detections"][0]["plate_normalized"], "AB123");
  EXPECT_EQ(plate["detections"][0]["plate_text"], "ab 12-3");
  EXPECT_EQ(plate["detections"][0]["bbox"]["w"], 0.02);
  // %25 decodes to a percent sign, so the search text is "jo%". It finds "Jo%Ann" without regard
  // to case, and not Johanna.
  platform::Json ident = data(call("GET", "/detections?identity=jo%25&camera_id=" + cam, a.admin_token));
  ASSERT_EQ(ident["detections"].size(), 1u);
  EXPECT_EQ(ident["detections"][0]["identity"], "Jo%Ann");
  EXPECT_EQ(ident["detections"][0]["identity_score"], 0.8);
  EXPECT_EQ(ids(data(call("GET", "/detections?identity=JO&camera_id=" + cam, a.admin_token))["detections"]).size(),
            2u);

  // The heat map: centres at 0.5 fall in column 24, row 13; the label
  // filter narrows the cells, not the label counts.
  answer heat = call("GET", "/cameras/" + cam + "/heatmap?label=vehicle", a.admin_token);
  ASSERT_EQ(heat.status, 200) << heat.body;
  // The 7 persons are the five equal rows, Jo%Ann and Johanna; they are still counted under labels
  // although the filter leaves only the vehicle in cells, max and total.
  EXPECT_EQ(heat.body, R"({"data":{"cells":[{"x":24,"y":13,"n":1}],"grid_h":27,"grid_w":48,)"
                       R"("labels":[{"label":"person","n":7},{"label":"vehicle","n":1}],"max":1,"total":1}})");
  platform::Json all = data(call("GET", "/cameras/" + cam + "/heatmap?from=" + ts, a.admin_token));
  // The window starts exactly at the time of the five equal rows, so its start is inclusive. They
  // share one cell, which makes max equal to total.
  EXPECT_EQ(all["total"], 5);
  EXPECT_EQ(all["max"], 5);

  // A caller scoped to `cam` sees only its rows; one scoped to a camera
  // without detections sees none, and other cameras' routes are refused.
  const std::string reader = scopedToken(a, cam, {"detection.read"});
  platform::Json scoped = data(call("GET", "/detections?limit=200", reader));
  EXPECT_EQ(ids(scoped["detections"]), mine);
  // The list leaves out rows beyond the caller's scope, so naming another camera just gives no
  // rows, while a route under that camera answers 403.
  EXPECT_TRUE(data(call("GET", "/detections?camera_id=" + other, reader))["detections"].empty());
  EXPECT_EQ(call("GET", "/cameras/" + other + "/heatmap", reader).status, 403);
  EXPECT_EQ(call("GET", "/cameras/" + cam + "/counts", reader).status, 200);
  const std::string otherReader = scopedToken(a, addCamera(a, "an6"), {"detection.read"});
  EXPECT_TRUE(data(call("GET", "/detections", otherReader))["detections"].empty());
  // The control for the scope checks: the row on the other camera exists and an administrator sees
  // it, so its absence above comes from the scope.
  EXPECT_TRUE(ids(data(call("GET", "/detections?limit=200", a.admin_token))["detections"]).contains(elsewhere));
  EXPECT_TRUE(data(call("GET", "/detections?camera_id=" + cam, b_.admin_token))["detections"].empty());
}

}  // namespace
}  // namespace lw::api
