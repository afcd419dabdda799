// The camera inventory, tags and groups end to end: HTTP requests against
// the API as the daemon serves it, over PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/camera_handlers.h"
#include "internal/api/testserver.h"
#include "internal/audit/chain.h"
#include "internal/camera/watchdog.h"
#include "internal/probe/probe.h"

namespace lw::api {
namespace {

using namespace testserver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace db = platform::db;

const std::string kNotFound = R"({"error":{"code":"camera_not_found","message":"no camera with that id in this tenant"}})";
const std::string kInternal = R"({"error":{"code":"internal_error","message":"internal server error"}})";

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---- Lifting the login out of a stream URL ---------------------------------------------------

TEST(RTSPLogin, IsLiftedOutOfRTSPURLsOnly) {
  struct Case {
    std::string raw, url;
    std::optional<std::pair<std::string, std::string>> login;
    bool ok = true;
  } cases[] = {
      {"rtsp://user:p%40ss@host/x", "rtsp://host/x", std::pair{"user", "p@ss"}},
      {"  rtsp://admin:pw@192.0.2.5:8554/stream1?channel=2&x=y \n", "rtsp://192.0.2.5:8554/stream1?channel=2&x=y",
       std::pair{"admin", "pw"}},
      {"RTSPS://cam:sec%2Fret@h.example/live", "rtsps://h.example/live", std::pair{"cam", "sec/ret"}},
      {"rtsp://onlyuser@host/x", "rtsp://host/x", std::pair{"onlyuser", ""}},
      {"rtsp://:secret@host/x", "rtsp://host/x", std::nullopt},  // no user name: the password is dropped
      {"rtsp://host/x", "rtsp://host/x", std::nullopt},
      {"rtsp://host/p@th", "rtsp://host/p@th", std::nullopt},
      {" http://host/x ", " http://host/x ", std::nullopt},  // another scheme without a login: as given
      // A login that cannot be lifted out cleanly is refused.
      {" http://user:pw@host/x ", " http://user:pw@host/x ", std::nullopt, false},
      {" rtsp://user:pw@ho st/x", " rtsp://user:pw@ho st/x", std::nullopt, false},
      {"rtsp://user:p%zz@host/x", "rtsp://user:p%zz@host/x", std::nullopt, false},
      {"user:pw@host/x", "user:pw@host/x", std::nullopt, false},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    rtspSplit s = splitRTSPUserinfo(c.raw);
    EXPECT_EQ(s.ok, c.ok) << c.raw;
    EXPECT_EQ(s.url, c.url) << c.raw;
    ASSERT_EQ(s.login.has_value(), c.login.has_value()) << c.raw;
    if (c.login) {
      EXPECT_EQ(s.login->username, c.login->first);
      EXPECT_EQ(s.login->password, c.login->second);
    }
  }
}

// ---- Over HTTP ---------------------------------------------------------------------------------------

class CameraAPI : public LiveAPI {
 protected:
  static Json createCamera(const tenantData& t, const std::string& name, const std::string& extra = "") {
    answer ans = call("POST", "/cameras", t.admin_token,
                      R"({"site_id":")" + t.site + R"(","name":")" + name + "\"" + extra + "}");
    EXPECT_EQ(ans.status, 201) << ans.body;
    return ans.json()["data"];
  }

  // The audit records of a tenant in chain order, checked link by link.
  static std::vector<audit::Entry> chainOf(const std::string& tenant) {
    auto rows = Pool().Query(Ctx(),
                             "SELECT seq, actor_type, action, COALESCE(target_type, ''), COALESCE(target_id::text, ''), "
                             "record_hash FROM audit_log WHERE tenant_id=$1 ORDER BY seq",
                             tenant);
    EXPECT_TRUE(rows.has_value());
    std::vector<audit::Entry> out;
    for (const db::Row& r : *rows) {
      audit::Entry e{.tenant_id = tenant};
      db::Bytes hash;
      EXPECT_FALSE(r.Scan(e.seq, e.actor_type, e.action, e.target_type, e.target_id, hash));
      e.record_hash = hash.data;
      out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(CameraAPI, ACameraLivesThroughCreateReadListPatchAndDelete) {
  answer created = call("POST", "/cameras", a.admin_token,
                        R"({"site_id":")" + a.site +
                            R"(","name":"front door","manufacturer":"Axis","ip_address":"192.0.2.20",)"
                            R"("rtsp_url":"rtsp://user:p%40ss@host/x","ptz_capable":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_THAT(created.body, Not(HasSubstr("p@ss")));
  EXPECT_THAT(created.body, Not(HasSubstr("p%40ss")));
  EXPECT_THAT(created.body, Not(HasSubstr("user")));
  Json cam = created.json()["data"];
  const std::string id = cam["id"];
  EXPECT_THAT(keysOf(cam), ElementsAre("created_at", "driver", "enabled", "id", "ip_address", "manufacturer", "model",
                                       "name", "onvif_url", "ptz_capable", "recording_enabled", "rtsp_url", "site_id",
                                       "status", "tenant_id", "updated_at"));
  EXPECT_EQ(cam["rtsp_url"], "rtsp://host/x");
  EXPECT_EQ(cam["status"], "unconfigured");
  EXPECT_EQ(cam["enabled"], true);
  EXPECT_EQ(cam["recording_enabled"], false);
  EXPECT_EQ(cam["driver"], "");
  EXPECT_EQ(cam["tenant_id"], a.id);
  EXPECT_EQ(cam["ptz_capable"], true);

  // Stored without the login; the login sealed beside it.
  EXPECT_EQ(Scalar("SELECT rtsp_url FROM cameras WHERE id = '" + id + "'"), "rtsp://host/x");
  EXPECT_EQ(Scalar("SELECT (position('p@ss'::bytea in secret_enc) = 0)::text "
                   "FROM camera_credentials WHERE camera_id = '" + id + "'"),
            "true");
  auto login = store->GetCredentials(Ctx(), a.id, id);
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(login->username, "user");
  EXPECT_EQ(login->password, "p@ss");
  auto chain = chainOf(a.id);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[chain.size() - 2].action, "camera.create");
  EXPECT_EQ(chain[chain.size() - 2].target_id, id);
  EXPECT_EQ(chain.back().action, "camera.credentials.set");
  EXPECT_EQ(chain.back().target_id, id);

  // Read and list.
  answer got = call("GET", "/cameras/" + id, a.admin_token);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json()["data"], cam);
  answer listed = call("GET", "/cameras", a.admin_token);
  ASSERT_EQ(listed.status, 200);
  ASSERT_TRUE(listed.json()["data"].is_array());
  EXPECT_EQ(listed.json()["data"][0], cam);  // newest first

  // Patch: absent and null keys change nothing, a present empty text clears.
  struct Step {
    std::string body;
    std::string key;
    Json want;
  } steps[] = {
      {R"({"name":null})", "name", "front door"},
      {R"({"enabled":false})", "enabled", false},
      {R"({"manufacturer":""})", "manufacturer", ""},
      {R"({"model":"M-1","ip_address":null})", "model", "M-1"},
      {R"({"rtsp_url":"rtsp://host/y"})", "rtsp_url", "rtsp://host/y"},
  };
  Json now = cam;
  for (const auto& s : steps) {
    answer patched = call("PATCH", "/cameras/" + id, a.admin_token, s.body);
    ASSERT_EQ(patched.status, 200) << s.body << ": " << patched.body;
    Json d = patched.json()["data"];
    now[s.key] = s.want;
    for (const char* k : {"name", "manufacturer", "model", "ip_address", "rtsp_url", "onvif_url", "ptz_capable",
                          "enabled", "site_id", "status"})
      EXPECT_EQ(d[k], now[k]) << s.body << " changed " << k;
  }
  // A URL without a login kept the stored login; one with a login replaces it.
  EXPECT_EQ(store->GetCredentials(Ctx(), a.id, id)->password, "p@ss");
  answer relogin = call("PATCH", "/cameras/" + id, a.admin_token, R"({"rtsp_url":"RTSP://cam2:pw2@host2/z"})");
  ASSERT_EQ(relogin.status, 200) << relogin.body;
  EXPECT_EQ(relogin.json()["data"]["rtsp_url"], "rtsp://host2/z");
  EXPECT_EQ(store->GetCredentials(Ctx(), a.id, id)->username, "cam2");

  // An unknown field is named in details.field.
  for (const auto& [b, field] : {std::pair{R"({"site_id":")" + a.site + "\"}", std::string("site_id")},
                                 std::pair{std::string(R"({"status":"online"})"), std::string("status")},
                                 std::pair{std::string(R"({"driver":"axis"})"), std::string("driver")},
                                 std::pair{std::string(), std::string()}, std::pair{std::string("[1]"), std::string()}}) {
    answer refused = call("PATCH", "/cameras/" + id, a.admin_token, b);
    EXPECT_EQ(refused.status, 400) << b;
    EXPECT_EQ(refused.body, R"({"error":{"code":"invalid_request","message":"malformed body or unknown field")" +
                                (field.empty() ? std::string() : R"(,"details":{"field":")" + field + "\"}") + "}}");
  }

  // Delete, then the camera is gone for every route.
  answer del = call("DELETE", "/cameras/" + id, a.admin_token);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  for (auto [method, path, body] : std::initializer_list<std::tuple<const char*, std::string, const char*>>{
           {"GET", "", ""},
           {"PATCH", "", "{}"},
           {"PATCH", "", "{not json"},  // the camera is looked up before the body
           {"DELETE", "", ""},
           {"PUT", "/credentials", R"({"username":"u","password":"p"})"},
           {"GET", "/tags", ""},
           {"PUT", "/tags", R"({"tag_ids":[]})"},
           {"GET", "/profiles", ""},
           {"GET", "/health", ""}}) {
    answer gone = call(method, "/cameras/" + id + path, a.admin_token, body);
    EXPECT_EQ(gone.status, 404) << method << " " << path;
    EXPECT_EQ(gone.body, kNotFound);
  }
  Json remaining = call("GET", "/cameras", a.admin_token).json();
  for (const Json& c : remaining["data"]) EXPECT_NE(c["id"], id);
}

// A login in the ONVIF address is lifted out and sealed like the stream's;
// a login that cannot be lifted out cleanly is refused; neither ever stays
// in clear in the row or in the listing.
TEST_F(CameraAPI, LoginsNeverStayInClear) {
  answer created = call("POST", "/cameras", a.admin_token,
                        R"({"site_id":")" + a.site + R"(","name":"onvif-login",)"
                            R"("onvif_url":"http://admin:s%40fe@192.0.2.30/onvif/device_service"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["data"]["id"];
  EXPECT_EQ(created.json()["data"]["onvif_url"], "http://192.0.2.30/onvif/device_service");
  auto login = store->GetCredentials(Ctx(), a.id, id);
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(login->username, "admin");
  EXPECT_EQ(login->password, "s@fe");

  // The same login in both URLs is one login; different ones are refused.
  answer both = call("PATCH", "/cameras/" + id, a.admin_token,
                     R"({"rtsp_url":"rtsp://cam:pw@192.0.2.30/s","onvif_url":"https://cam:pw@192.0.2.30/onvif"})");
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(store->GetCredentials(Ctx(), a.id, id)->username, "cam");

  struct Case {
    std::string body;
    std::string field;
  } refused[] = {
      {R"({"rtsp_url":" rtsp://user:leak1@ho st/x"})", "rtsp_url"},
      {R"({"rtsp_url":"rtsp://user:leak2%zz@host/x"})", "rtsp_url"},
      {R"({"rtsp_url":"http://user:leak3@host/x"})", "rtsp_url"},
      {R"({"onvif_url":"http://user:leak4@bad host/onvif"})", "onvif_url"},
      {R"({"onvif_url":"rtsp://user:leak5@host/onvif"})", "onvif_url"},
      {R"({"rtsp_url":"rtsp://a:leak6@h/s","onvif_url":"http://b:leak7@h/onvif"})", "onvif_url"},
  };
  for (const auto& c : refused) {
    answer upd = call("PATCH", "/cameras/" + id, a.admin_token, c.body);
    EXPECT_EQ(upd.status, 422) << c.body << ": " << upd.body;
    EXPECT_EQ(upd.json()["error"]["details"]["field"], c.field) << c.body;
    answer add = call("POST", "/cameras", a.admin_token,
                      R"({"site_id":")" + a.site + R"(","name":"refused",)" + c.body.substr(1));
    EXPECT_EQ(add.status, 422) << c.body << ": " << add.body;
  }
  const std::string listing = call("GET", "/cameras", a.admin_token).body;
  EXPECT_THAT(listing, Not(HasSubstr("leak")));
  EXPECT_THAT(listing, Not(HasSubstr("s%40fe")));
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM cameras WHERE rtsp_url LIKE '%@%' OR onvif_url LIKE '%@%'"), "0");
}

TEST_F(CameraAPI, CreateChecksItsInputAndNamesStayTakenWithinTheSite) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"name":"x"})", 422,
       R"({"error":{"code":"validation_failed","message":"name and site_id are required","details":{"required":["name","site_id"]}}})"},
      {R"({"site_id":")" + a.site + R"(","name":""})", 422,
       R"({"error":{"code":"validation_failed","message":"name and site_id are required","details":{"required":["name","site_id"]}}})"},
      {R"({"site_id":")" + b_.site + R"(","name":"x"})", 422,
       R"({"error":{"code":"validation_failed","message":"site_id not found in this tenant","details":{"field":"site_id"}}})"},
      {R"({"site_id":"not-a-uuid","name":"x"})", 422,
       R"({"error":{"code":"validation_failed","message":"site_id not found in this tenant","details":{"field":"site_id"}}})"},
      {R"({"site_id":")" + a.site + R"(","name":"x","ip_address":"999.1.1.1"})", 422,
       R"({"error":{"code":"validation_failed","message":"ip_address must be an IP address","details":{"field":"ip_address"}}})"},
      {R"({"site_id":")" + a.site + R"(","name":"x","status":"online"})", 400,
       R"({"error":{"code":"invalid_request","message":"malformed body or unknown field","details":{"field":"status"}}})"},
      {"", 400, R"({"error":{"code":"invalid_request","message":"malformed body or unknown field"}})"},
  };
  for (const auto& c : cases) {
    answer ans = call("POST", "/cameras", a.admin_token, c.body);
    EXPECT_EQ(ans.status, c.status) << c.body;
    EXPECT_EQ(ans.body, c.answer) << c.body;
  }

  Json first = createCamera(a, "dup");
  answer again = call("POST", "/cameras", a.admin_token, R"({"site_id":")" + a.site + R"(","name":"dup"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":{"code":"conflict","message":"camera name already exists in this site"}})");
  ASSERT_EQ(call("DELETE", "/cameras/" + first["id"].get<std::string>(), a.admin_token).status, 204);
  EXPECT_EQ(call("POST", "/cameras", a.admin_token, R"({"site_id":")" + a.site + R"(","name":"dup"})").status, 409);
  std::string annex = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + a.id + "', 'Annex') RETURNING id::text");
  EXPECT_EQ(call("POST", "/cameras", a.admin_token, R"({"site_id":")" + annex + R"(","name":"dup"})").status, 201);
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM cameras WHERE name = 'dup'"), "2");
}

TEST_F(CameraAPI, AnotherTenantSeesNothingOfTheCamera) {
  Json cam = createCamera(a, "private");
  const std::string id = cam["id"];
  for (auto [method, path, body] : std::initializer_list<std::tuple<const char*, std::string, const char*>>{
           {"GET", "", ""},
           {"PATCH", "", R"({"name":"mine now"})"},
           {"DELETE", "", ""},
           {"PUT", "/credentials", R"({"username":"u","password":"p"})"},
           {"GET", "/tags", ""},
           {"PUT", "/tags", R"({"tag_ids":[]})"},
           {"GET", "/profiles", ""},
           {"GET", "/health", ""}}) {
    answer ans = call(method, "/cameras/" + id + path, b_.admin_token, body);
    EXPECT_EQ(ans.status, 404) << method << " " << path;
    EXPECT_EQ(ans.body, kNotFound);
  }
  Json theirs = call("GET", "/cameras", b_.admin_token).json();
  for (const Json& c : theirs["data"]) EXPECT_EQ(c["tenant_id"], b_.id);
  // B's group cannot take A's camera.
  answer g = call("POST", "/camera-groups", b_.admin_token, R"({"name":"theirs"})");
  ASSERT_EQ(g.status, 201);
  answer members = call("PUT", "/camera-groups/" + g.json()["data"]["id"].get<std::string>() + "/members",
                        b_.admin_token, R"({"camera_ids":[")" + id + R"("]})");
  EXPECT_EQ(members.status, 404);
  EXPECT_EQ(members.body, kNotFound);
  EXPECT_EQ(call("GET", "/cameras/" + id, a.admin_token).json()["data"]["name"], "private");
}

TEST_F(CameraAPI, AScopedRoleListsAndReachesOnlyItsCameras) {
  Json seen = createCamera(a, "scoped-seen");
  Json hidden = createCamera(a, "scoped-hidden");
  const std::string role = Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + a.id +
                                  "', 'door-watch') RETURNING id::text");
  Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + role +
         "', id FROM permissions WHERE code = 'camera.view' RETURNING role_id::text");
  Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + role + "', '" + seen["id"].get<std::string>() +
         "') RETURNING role_id::text");
  std::string user = addUser(a.id, "watcher@acme.test", "door-watch");
  std::string tok = token(a, user, {"door-watch"});

  answer list = call("GET", "/cameras", tok);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json()["data"].size(), 1u);
  EXPECT_EQ(list.json()["data"][0]["id"], seen["id"]);
  EXPECT_EQ(call("GET", "/cameras/" + seen["id"].get<std::string>(), tok).status, 200);
  answer out = call("GET", "/cameras/" + hidden["id"].get<std::string>(), tok);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})");
  answer manage = call("PATCH", "/cameras/" + seen["id"].get<std::string>(), tok, R"({"name":"x"})");
  EXPECT_EQ(manage.status, 403);
  EXPECT_EQ(manage.body, R"({"error":{"code":"forbidden","message":"insufficient permission"}})");
}

TEST_F(CameraAPI, CredentialsAreWriteOnly) {
  Json cam = createCamera(a, "creds");
  const std::string id = cam["id"];
  answer missing = call("PUT", "/cameras/" + id + "/credentials", a.admin_token, R"({"username":"u","password":""})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"({"error":{"code":"validation_failed","message":"username and password are required"}})");
  answer set = call("PUT", "/cameras/" + id + "/credentials", a.admin_token,
                    R"({"username":"svc","password":"Sup3r \"secret\""})");
  EXPECT_EQ(set.status, 204);
  EXPECT_EQ(set.header("Content-Type"), "");
  auto login = store->GetCredentials(Ctx(), a.id, id);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->password, "Sup3r \"secret\"");
  EXPECT_THAT(call("GET", "/cameras/" + id, a.admin_token).body, Not(HasSubstr("Sup3r")));
  EXPECT_THAT(call("GET", "/cameras", a.admin_token).body, Not(HasSubstr("Sup3r")));
}

TEST_F(CameraAPI, ListFiltersBySiteStatusAndTagName) {
  tenantData t = newTenant("filters");
  std::string annex = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + t.id + "', 'Annex') RETURNING id::text");
  Json c1 = createCamera(t, "f1");
  Json c2 = createCamera(t, "f2", R"(,"site_id":")" + annex + "\"");
  ASSERT_EQ(c2["site_id"], annex);
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET status='online' WHERE id=$1", c2["id"].get<std::string>()));
  answer tag = call("POST", "/tags", t.admin_token, R"({"name":"lobby"})");
  ASSERT_EQ(tag.status, 201);
  ASSERT_EQ(call("PUT", "/cameras/" + c1["id"].get<std::string>() + "/tags", t.admin_token,
                 R"({"tag_ids":[")" + tag.json()["data"]["id"].get<std::string>() + R"("]})")
                .status,
            204);
  auto ids = [&](const std::string& query) {
    answer ans = call("GET", "/cameras" + query, t.admin_token);
    EXPECT_EQ(ans.status, 200) << query << ": " << ans.body;
    Json body = ans.json();
    std::vector<std::string> out;
    for (const Json& c : body["data"]) out.push_back(c["name"]);
    return out;
  };
  EXPECT_THAT(ids(""), ElementsAre("f2", "f1"));
  EXPECT_THAT(ids("?site_id=" + annex), ElementsAre("f2"));
  EXPECT_THAT(ids("?status=online"), ElementsAre("f2"));
  EXPECT_THAT(ids("?status=ONLINE"), ElementsAre());
  EXPECT_THAT(ids("?tag=lobby"), ElementsAre("f1"));
  EXPECT_THAT(ids("?tag=lobby&status=online"), ElementsAre());
  EXPECT_THAT(ids("?tag=&status="), ElementsAre("f2", "f1"));  // empty counts as absent
  EXPECT_EQ(call("GET", "/cameras?site_id=bogus", t.admin_token).body,
            R"({"error":{"code":"invalid_argument","message":"site_id must be a uuid"}})");
}

TEST_F(CameraAPI, ProfilesSitesAndHealthOfAFreshCamera) {
  Json cam = createCamera(a, "fresh");
  const std::string id = cam["id"];
  answer profiles = call("GET", "/cameras/" + id + "/profiles", a.admin_token);
  ASSERT_EQ(profiles.status, 200);
  EXPECT_EQ(profiles.body, R"({"data":[]})");
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO camera_profiles (camera_id, tenant_id, kind, codec, resolution, fps, rtsp_path) "
                          "VALUES ($1, $2, 'sub', 'h264', '640x360', 15, 'rtsp://h/sub')",
                          id, a.id));
  profiles = call("GET", "/cameras/" + id + "/profiles", a.admin_token);
  Json p = profiles.json()["data"][0];
  EXPECT_THAT(keysOf(p), ElementsAre("bitrate_kbps", "camera_id", "codec", "fps", "id", "kind", "resolution",
                                     "rtsp_path"));
  EXPECT_EQ(p["bitrate_kbps"], 0);
  EXPECT_EQ(p["kind"], "sub");

  tenantData t = newTenant("sites");
  std::string yard = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + t.id + "', 'Yard') RETURNING id::text");
  std::string annex = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + t.id + "', 'Annex') RETURNING id::text");
  answer sites = call("GET", "/sites", t.admin_token);
  ASSERT_EQ(sites.status, 200);
  EXPECT_EQ(sites.body, R"({"data":[{"id":")" + annex + R"(","name":"Annex"},{"id":")" + t.site +
                            R"(","name":"HQ"},{"id":")" + yard + R"(","name":"Yard"}]})");

  answer health = call("GET", "/cameras/" + id + "/health", a.admin_token);
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.body, R"({"data":{"camera_id":")" + id +
                             R"(","consecutive_fails":0,"last_error":null,"last_rtt_ms":null,"last_seen_at":null,)"
                             R"("next_probe_at":null,"samples":[],"status":"unconfigured","substate":"unknown"}})");
}

// ---- Tags and groups ------------------------------------------------------------------------------

TEST_F(CameraAPI, TagsAreListedByNameAndACamerasSetIsReplacedWhole) {
  tenantData t = newTenant("tags");
  auto mk = [&](const std::string& body) {
    answer ans = call("POST", "/tags", t.admin_token, body);
    EXPECT_EQ(ans.status, 201) << ans.body;
    return ans.json()["data"];
  };
  Json zulu = mk(R"({"name":"zulu","color":"#0f0"})");
  Json alpha = mk(R"({"name":"alpha"})");
  EXPECT_THAT(keysOf(alpha), ElementsAre("color", "id", "name", "tenant_id"));
  EXPECT_EQ(alpha["color"], "");
  EXPECT_EQ(zulu["color"], "#0f0");
  answer dup = call("POST", "/tags", t.admin_token, R"({"name":"alpha"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, R"({"error":{"code":"conflict","message":"tag name already exists"}})");
  answer noname = call("POST", "/tags", t.admin_token, R"({"color":"#fff"})");
  EXPECT_EQ(noname.status, 422);
  EXPECT_EQ(noname.body, R"({"error":{"code":"validation_failed","message":"name is required"}})");
  answer list = call("GET", "/tags", t.admin_token);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["data"], (Json::array({alpha, zulu})));

  Json cam = createCamera(t, "tagged");
  const std::string path = "/cameras/" + cam["id"].get<std::string>() + "/tags";
  answer set = call("PUT", path, t.admin_token,
                    R"({"tag_ids":[")" + zulu["id"].get<std::string>() + R"(",")" + alpha["id"].get<std::string>() +
                        R"("]})");
  EXPECT_EQ(set.status, 204);
  answer got = call("GET", path, t.admin_token);
  EXPECT_EQ(got.json()["data"], (Json{{"tag_ids", Json::array({alpha["id"], zulu["id"]})}}));

  Json foreign = call("POST", "/tags", a.admin_token, R"({"name":"foreign-one"})").json()["data"];
  answer refused = call("PUT", path, t.admin_token, R"({"tag_ids":[")" + foreign["id"].get<std::string>() + R"("]})");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":{"code":"tag_not_found","message":"one or more tags not found in tenant"}})");
  answer twice = call("PUT", path, t.admin_token,
                      R"({"tag_ids":[")" + alpha["id"].get<std::string>() + R"(",")" + alpha["id"].get<std::string>() +
                          R"("]})");
  EXPECT_EQ(twice.status, 204);  // a tag listed twice is set once
  EXPECT_EQ(call("GET", path, t.admin_token).json()["data"]["tag_ids"], Json::array({alpha["id"]}));
  EXPECT_EQ(call("PUT", path, t.admin_token, R"({"tag_ids":null})").status, 204);
  EXPECT_EQ(call("GET", path, t.admin_token).body, R"({"data":{"tag_ids":[]}})");
}

TEST_F(CameraAPI, GroupsKeepTheirMembersInTheOrderGiven) {
  tenantData t = newTenant("groups");
  EXPECT_EQ(call("GET", "/camera-groups", t.admin_token).body, R"({"data":[]})");
  answer created = call("POST", "/camera-groups", t.admin_token, R"({"name":"perimeter","description":"outside"})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json g = created.json()["data"];
  EXPECT_THAT(keysOf(g), ElementsAre("created_at", "description", "id", "name", "tenant_id"));
  const std::string gid = g["id"];
  EXPECT_EQ(call("POST", "/camera-groups", t.admin_token, R"({"name":"perimeter"})").body,
            R"({"error":{"code":"conflict","message":"camera group name already exists"}})");
  EXPECT_EQ(call("POST", "/camera-groups", t.admin_token, R"({"name":"x","id":"y"})").status, 400);

  // An update replaces both texts: a left-out description is cleared.
  answer renamed = call("PATCH", "/camera-groups/" + gid, t.admin_token, R"({"name":"fence"})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json()["data"]["name"], "fence");
  EXPECT_EQ(renamed.json()["data"]["description"], "");
  EXPECT_EQ(renamed.json()["data"]["created_at"], g["created_at"]);
  const std::string unknown = "/camera-groups/" + platform::NewUUIDString();
  answer empty_name = call("PATCH", unknown, t.admin_token, R"({"name":""})");
  EXPECT_EQ(empty_name.status, 422);
  EXPECT_EQ(empty_name.body, R"({"error":{"code":"validation_failed","message":"name is required"}})");
  const std::string group_gone = R"({"error":{"code":"camera_group_not_found","message":"no group with that id in this tenant"}})";
  EXPECT_EQ(call("PATCH", unknown, t.admin_token, R"({"name":"n"})").body, group_gone);
  EXPECT_EQ(call("GET", unknown + "/members", t.admin_token).body, group_gone);
  EXPECT_EQ(call("PUT", unknown + "/members", t.admin_token, R"({"camera_ids":[]})").body, group_gone);
  EXPECT_EQ(call("GET", "/camera-groups/" + gid + "/members", a.admin_token).body, group_gone);  // another tenant

  std::string c1 = createCamera(t, "g1")["id"], c2 = createCamera(t, "g2")["id"], c3 = createCamera(t, "g3")["id"];
  const std::string members = "/camera-groups/" + gid + "/members";
  EXPECT_EQ(call("PUT", members, t.admin_token, R"({"camera_ids":[")" + c2 + R"(",")" + c3 + R"(",")" + c1 + R"("]})").status,
            204);
  EXPECT_EQ(call("GET", members, t.admin_token).json()["data"], (Json{{"camera_ids", {c2, c3, c1}}}));
  answer unknown_cam = call("PUT", members, t.admin_token,
                            R"({"camera_ids":[")" + c1 + R"(",")" + platform::NewUUIDString() + R"("]})");
  EXPECT_EQ(unknown_cam.status, 404);
  EXPECT_EQ(unknown_cam.body, kNotFound);
  // A camera listed twice is a member once, in its first place.
  EXPECT_EQ(call("PUT", members, t.admin_token,
                 R"({"camera_ids":[")" + c1 + R"(",")" + c1 + R"(",")" + c2 + R"(",")" + c1 + R"(",")" + c3 + R"("]})")
                .status,
            204);
  EXPECT_EQ(call("GET", members, t.admin_token).json()["data"]["camera_ids"], (Json{c1, c2, c3}));

  ASSERT_EQ(call("DELETE", "/cameras/" + c3, t.admin_token).status, 204);
  EXPECT_EQ(call("GET", members, t.admin_token).json()["data"]["camera_ids"], (Json{c1, c2}));
  EXPECT_EQ(call("PUT", members, t.admin_token, "{}").status, 204);
  EXPECT_EQ(call("GET", members, t.admin_token).body, R"({"data":{"camera_ids":[]}})");

  answer list = call("GET", "/camera-groups", t.admin_token);
  ASSERT_EQ(list.json()["data"].size(), 1u);
  EXPECT_EQ(list.json()["data"][0]["name"], "fence");
}

// ---- The kept list ---------------------------------------------------------------------------------

// A prober that answers what it is told to.
class scriptedProber : public probe::Prober {
 public:
  probe::ProbeResult next;
  probe::ProbeResult Probe(const platform::Context&, std::string_view, probe::Nanos) const override { return next; }
};

// Every kind of write is seen by the very next list, in every list form a
// client may have asked for before it (each list below is asked twice
// before the write, so that the second answer is the kept one).
TEST_F(CameraAPI, TheListShowsEveryWriteMadeBeforeIt) {
  tenantData t = newTenant("kept-list");
  Json first = createCamera(t, "k1", R"(,"rtsp_url":"rtsp://192.0.2.40/s")");
  const std::string id = first["id"];
  const std::string path = "/cameras/" + id;
  answer tag = call("POST", "/tags", t.admin_token, R"({"name":"yard"})");
  ASSERT_EQ(tag.status, 201);
  const std::string tagID = tag.json()["data"]["id"];
  auto listed = [&](const std::string& query) {
    answer ans = call("GET", "/cameras" + query, t.admin_token);
    EXPECT_EQ(ans.status, 200) << query << ": " << ans.body;
    return ans.json()["data"];
  };
  // The camera as the list shows it; null when it is not listed.
  auto shown = [&](const std::string& query, const std::string& camID) {
    Json c = nullptr;
    for (int i = 0; i < 2; ++i)
      for (const Json& one : listed(query))
        if (one["id"] == camID) c = one;
    return c;
  };
  auto send = [&](const std::string& method, const std::string& to, const std::string& body, int status) {
    return [=, &t] {
      answer ans = call(method, to, t.admin_token, body);
      EXPECT_EQ(ans.status, status) << method << " " << to << ": " << ans.body;
    };
  };
  auto scripted = std::make_shared<scriptedProber>();
  camera::Watchdog watchdog(store, scripted, store->healthStates(), {});
  std::string watchedStatus = "unconfigured";
  auto probed = [&](probe::ProbeResult res) {
    return [&, res] {
      scripted->next = res;
      watchdog.probeOnce(Ctx(), {id, t.id, "192.0.2.40:554", watchedStatus}, platform::Now());
      watchedStatus = call("GET", path, t.admin_token).json()["data"]["status"];
    };
  };

  // A field the write sets to want; with a null want, a field it changes.
  // "listed": whether the camera is in the list.
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string query, field;
    Json want;
  } cases[] = {
      {"rename", send("PATCH", path, R"({"name":"k1 renamed"})", 200), "", "name", "k1 renamed"},
      {"new address", send("PATCH", path, R"({"ip_address":"192.0.2.41"})", 200), "", "ip_address", "192.0.2.41"},
      {"new stream", send("PATCH", path, R"({"rtsp_url":"rtsp://192.0.2.41/main"})", 200), "", "rtsp_url",
       "rtsp://192.0.2.41/main"},
      {"disable", send("PATCH", path, R"({"enabled":false})", 200), "", "enabled", false},
      {"enable", send("PATCH", path, R"({"enabled":true})", 200), "", "enabled", true},
      {"tagged", send("PUT", path + "/tags", R"({"tag_ids":[")" + tagID + R"("]})", 204), "?tag=yard", "listed",
       true},
      {"untagged", send("PUT", path + "/tags", R"({"tag_ids":[]})", 204), "?tag=yard", "listed", false},
      {"recording started", send("POST", path + "/recording:start", "", 204), "", "recording_enabled", true},
      {"recording stopped", send("POST", path + "/recording:stop", "", 204), "", "recording_enabled", false},
      {"recording mode", send("PUT", path + "/recording", R"({"mode":"always"})", 200), "", "recording_enabled", true},
      {"recording tuning", send("PUT", path + "/recording/config", R"({"redundancy_enabled":true})", 200), "",
       "updated_at", nullptr},
      {"watchdog: reachable", probed({.Reachable = true}), "?status=online", "listed", true},
      {"watchdog: login refused", probed({.Reachable = true, .Unauthorized = true}), "?status=online", "listed",
       false},
      {"watchdog: reachable again", probed({.Reachable = true}), "", "status", "online"},
      {"delete", send("DELETE", path, "", 204), "", "listed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json before = shown(c.query, id);
    c.write();
    Json after = shown(c.query, id);
    if (c.field == "listed") {
      EXPECT_EQ(!after.is_null(), c.want.get<bool>());
      continue;
    }
    ASSERT_FALSE(after.is_null());
    if (c.want.is_null())
      EXPECT_NE(after[c.field], before[c.field]);
    else
      EXPECT_EQ(after[c.field], c.want);
  }

  // A new camera joins the list.
  EXPECT_TRUE(shown("", id).is_null());
  std::string second = createCamera(t, "k2")["id"];
  EXPECT_FALSE(shown("", second).is_null());
  EXPECT_FALSE(shown("?site_id=" + t.site, second).is_null());
}

// A list read before a write and stored after it: the reader read the
// version first, so what it stored is never served.
TEST_F(CameraAPI, AListReadBeforeAWriteIsNeverServedAfterIt) {
  tenantData t = newTenant("kept-race");
  std::string id = createCamera(t, "r1")["id"];
  const std::string key = cameraListCache::key(t.id, camera::ListFilter{});

  // The reader reads the version, then the rows...
  const uint64_t readerVersion = camera::CameraListVersion(t.id);
  const std::string readerRows = call("GET", "/cameras", t.admin_token).body;
  ASSERT_THAT(readerRows, HasSubstr("\"r1\""));
  // ...a rename commits...
  ASSERT_EQ(call("PATCH", "/cameras/" + id, t.admin_token, R"({"name":"r1 renamed"})").status, 200);
  // ...and the reader stores what it read.
  cameraLists().put(key, readerVersion, std::make_shared<const std::string>(readerRows));
  for (int i = 0; i < 2; ++i) {
    answer after = call("GET", "/cameras", t.admin_token);
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(after.json()["data"][0]["name"], "r1 renamed");
    // A late store of the old rows does not displace the current answer either.
    cameraLists().put(key, readerVersion, std::make_shared<const std::string>(readerRows));
  }

  // The answer is kept: a row changed behind the Store's back is not seen
  // until the Store's next write of the tenant.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET name='r1 behind' WHERE id=$1", id));
  EXPECT_EQ(call("GET", "/cameras", t.admin_token).json()["data"][0]["name"], "r1 renamed");
  createCamera(t, "r2");
  EXPECT_THAT(call("GET", "/cameras", t.admin_token).body, HasSubstr("\"r1 behind\""));
}

// The filters' text is the caller's, and a request line may be as long as
// the header limit: however many long, distinct queries a caller sends,
// the kept lists, keys included, stay within the cache's byte cap. A status
// no camera can hold is answered at once and kept nowhere.
TEST_F(CameraAPI, LongDistinctQueriesKeepTheListCacheWithinItsByteCap) {
  tenantData t = newTenant("kept-long");
  createCamera(t, "long");
  constexpr size_t kQuery = size_t{512} << 10;
  const size_t requests = cameraListCache::kMaxBytes / kQuery + 16;
  size_t most = 0;
  for (size_t i = 0; i < requests; ++i) {
    std::string tag = std::to_string(i) + "-" + std::string(kQuery, 't');
    answer a = call("GET", "/cameras?tag=" + tag, t.admin_token);
    ASSERT_EQ(a.status, 200) << i;
    ASSERT_EQ(a.body, R"({"data":[]})");
    most = std::max(most, cameraLists().heldBytes());
  }
  EXPECT_LE(most, cameraListCache::kMaxBytes);

  const size_t held = cameraLists().heldBytes();
  answer odd = call("GET", "/cameras?status=" + std::string(kQuery, 's'), t.admin_token);
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body, R"({"data":[]})");
  EXPECT_EQ(cameraLists().heldBytes(), held);
}

// Kept answers never cross tenants or camera scopes: every caller below
// asks twice, after a caller with a wider or another view has asked.
TEST_F(CameraAPI, KeptListsStayWithinTheirTenantAndScope) {
  tenantData t = newTenant("kept-scopes");
  tenantData other = newTenant("kept-other");
  std::string north = createCamera(t, "north")["id"];
  std::string south = createCamera(t, "south")["id"];
  createCamera(other, "elsewhere");
  auto scopedToken = [&](const std::string& role, const std::vector<std::string>& cams) {
    const std::string roleID =
        Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + t.id + "', '" + role + "') RETURNING id::text");
    Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + roleID +
           "', id FROM permissions WHERE code = 'camera.view' RETURNING role_id::text");
    for (const std::string& cam : cams)
      Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + roleID + "', '" + cam +
             "') RETURNING role_id::text");
    return token(t, addUser(t.id, role + "@kept.test", role), {role});
  };
  const std::string northTok = scopedToken("north-watch", {north});
  const std::string southTok = scopedToken("south-watch", {south});
  const std::string bothTok = scopedToken("both-watch", {north, south});
  auto names = [](const std::string& tok, const std::string& query) {
    answer ans = call("GET", "/cameras" + query, tok);
    EXPECT_EQ(ans.status, 200) << ans.body;
    const Json listed = ans.json()["data"];
    std::vector<std::string> out;
    for (const Json& c : listed) out.push_back(c["name"]);
    return out;
  };
  for (const std::string& query : std::vector<std::string>{"", "?site_id=" + t.site}) {
    SCOPED_TRACE(query);
    for (int round = 0; round < 2; ++round) {
      EXPECT_THAT(names(t.admin_token, query), ElementsAre("south", "north"));
      EXPECT_THAT(names(northTok, query), ElementsAre("north"));
      EXPECT_THAT(names(southTok, query), ElementsAre("south"));
      EXPECT_THAT(names(bothTok, query), ElementsAre("south", "north"));
      // The other tenant's site is another one.
      EXPECT_EQ(names(other.admin_token, query), query.empty() ? std::vector<std::string>{"elsewhere"}
                                                               : std::vector<std::string>{});
    }
  }
  // A write in one scope is seen in every scope that shows the camera.
  ASSERT_EQ(call("PATCH", "/cameras/" + north, t.admin_token, R"({"name":"north 2"})").status, 200);
  EXPECT_THAT(names(northTok, ""), ElementsAre("north 2"));
  EXPECT_THAT(names(bothTok, ""), ElementsAre("south", "north 2"));
  EXPECT_THAT(names(southTok, ""), ElementsAre("south"));
}

// A run of changes through the API leaves every tenant's audit chain intact
// and gapless. The changes are made here, since each test may run in a
// process (and database) of its own.
TEST_F(CameraAPI, TheAuditChainOfEveryTenantVerifies) {
  for (const tenantData* t : {&a, &b_}) {
    std::string id = createCamera(*t, "chain " + t->site, R"(,"rtsp_url":"rtsp://u:p@192.0.2.30/s")")["id"];
    EXPECT_EQ(call("PATCH", "/cameras/" + id, t->admin_token, R"({"name":"chain renamed"})").status, 200);
    EXPECT_EQ(call("PUT", "/cameras/" + id + "/credentials", t->admin_token, R"({"username":"x","password":"y"})").status,
              204);
    EXPECT_EQ(call("DELETE", "/cameras/" + id, t->admin_token).status, 204);
  }
  auto tenants = Pool().Query(Ctx(), "SELECT id::text FROM tenants");
  ASSERT_TRUE(tenants.has_value());
  size_t checked = 0;
  for (const db::Row& r : *tenants) {
    std::string id = *r.Get<std::string>(0);
    auto chain = chainOf(id);
    EXPECT_FALSE(audit::VerifyChain(chain)) << id;
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i].seq, static_cast<int64_t>(i + 1));
    checked += chain.size();
  }
  EXPECT_GE(checked, 8u);
}

}  // namespace
}  // namespace lw::api
