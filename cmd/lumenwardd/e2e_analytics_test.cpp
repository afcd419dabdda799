// Object-detection analytics through the daemon: a camera in a network
// namespace, a pipeline configured through the API and a fake analyzer
// program (a shell script speaking the analyzer's line protocol) set as
// analytics.analyzer_bin. What the manager, the flush and the recognisers do
// in detail is tested in their package; these tests show the daemon's
// wiring: start-up, the store's restart after a PUT, the reconcile ticker,
// the rows and events reaching the API, the alarm generator and the doors.
//
// Like the other end-to-end tests they need root (network namespaces).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/access/doorserver_testing.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

#ifndef LW_ANALYZER_BIN
#error "LW_ANALYZER_BIN must name the lumenward-analyzer program"
#endif

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::Context;
using platform::Json;

// The fake analyzer. It appends its command line to DIR/args, takes the
// stream URL from the first line of its standard input, probes the
// stream it was given once (DIR/probe: the codec ffprobe found, so the
// test sees that the handed URL plays, login included), prints a status
// line naming its model, then the lines of the file MODEL.lines when there
// is one. Afterwards it appends every control line to DIR/control and
// answers each with a status line naming the model the line asked for,
// until its standard input closes.
std::string WriteFakeAnalyzer(const fs::path& dir) {
  std::string body = R"sh(#!/bin/sh
dir='@DIR@'
echo "$*" >> "$dir/args"
url= model=
while [ $# -gt 0 ]; do
  case "$1" in -url) url=$2 ;; -model) model=$2 ;; esac
  shift
done
# "-url -": the stream URL, login included, is the first line of standard input.
if [ "$url" = - ]; then read -r url; fi
if [ ! -e "$dir/probe" ]; then
  timeout 15 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries stream=codec_name \
    -of csv=p=0 "$url" < /dev/null > "$dir/probe.part" 2>&1
  mv "$dir/probe.part" "$dir/probe"
fi
echo '{"type":"status","ep":"cpu","model":"'"$model"'","degraded":false,"frames_decoded":3,"frames_inferred":3,"effective_fps":2}'
if [ -e "$model.lines" ]; then cat "$model.lines"; fi
while read -r line; do
  echo "$line" >> "$dir/control"
  m=$(printf '%s\n' "$line" | sed -n 's/.*"model":"\([^"]*\)".*/\1/p')
  echo '{"type":"status","ep":"cpu","model":"'"$m"'","degraded":false}'
done
)sh";
  body.replace(body.find("@DIR@"), 5, dir.string());
  const fs::path p = dir / "fake-analyzer";
  testing::WriteFile(p, body);
  ::chmod(p.c_str(), 0755);
  return p.string();
}

// One detection line of a 0.1 x 0.1 box at (x, y).
std::string Det(platform::Time t, const std::string& label, double x, double y, Json attrs = nullptr) {
  Json j = Json::object();
  j["ts"] = platform::FormatRFC3339(t);
  j["label"] = label;
  j["confidence"] = 0.9;
  j["bbox"] = Json{{"x", x}, {"y", y}, {"w", 0.1}, {"h", 0.1}};
  if (!attrs.is_null()) j["attributes"] = std::move(attrs);
  return platform::DumpJson(j);
}

void WriteLines(const std::string& model, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  testing::WriteFile(model + ".lines", text);
}

// The daemon with analytics on, its reconcile pass every second and a
// cooldown of 3 s, and the test's view of its database.
class AnalyticsDaemon {
 public:
  explicit AnalyticsDaemon(const std::string& analyzer, const std::string& cameraAuth = "")
      : db_(testing::NewMigratedDatabase()) {
    auto ns = testing::NetNamespace::Create();
    if (!ns) throw std::runtime_error(ns.error().message());
    ns_ = std::move(*ns);
    testing::RTSPCameraOptions co;
    if (!cameraAuth.empty()) {
      co.user = "viewer";
      co.password = cameraAuth;
    }
    auto cam = testing::StartRTSPCameraIn(*ns_, co);
    if (!cam) throw std::runtime_error(cam.error().message());
    cam_ = std::move(*cam);
    inst_.emplace(db_->name(), "analytics:\n  enabled: true\n  analyzer_bin: " + analyzer +
                                   "\n  reconcile_interval: 1s\n  cooldown_seconds: 3\n");
    // The analytics manager logs through the process's default logger, on
    // standard error: kept in a file for the tests to read.
    daemon_.emplace(inst_->config(), std::vector<std::string>{},
                    std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" 2>> \"$0\"", stderr_.string()});
    if (daemon_->WaitFor("listening").is_null()) throw std::runtime_error("the daemon did not start");
    daemon_->DrainInBackground();
    admin_.emplace(Client::SignIn(inst_->addr(), "admin@example.com", "correct horse"));
  }

  Client& admin() { return *admin_; }
  Daemon& daemon() { return *daemon_; }
  testing::NetNamespace& ns() { return *ns_; }
  std::string host() const { return ns_->PeerAddr() + ":" + std::to_string(cam_->Port()); }

  // The first column of the first row as text ("" for NULL or no row).
  std::string Text(const std::string& sql, const std::string& arg = "") {
    auto row = arg.empty() ? db_->pool().QueryRow(Context::Background(), sql)
                           : db_->pool().QueryRow(Context::Background(), sql, arg);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
    if (!row || !*row) return "";
    std::optional<std::string_view> raw = (*row)->Raw(0);
    return raw ? std::string(*raw) : "";
  }
  int64_t Count(const std::string& sql, const std::string& arg = "") {
    std::string t = Text(sql, arg);
    return t.empty() ? -1 : std::stoll(t);
  }
  void Exec(const std::string& sql) {
    auto r = db_->pool().Exec(Context::Background(), sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  // A model of the camera's tenant whose artifact is `path`.
  std::string Model(const std::string& tenant, const std::string& detector, const std::string& path,
                    const std::string& labels = "NULL") {
    const std::string name = fs::path(path).filename().string();
    return Text("INSERT INTO ai_models (tenant_id, name, version, detector, artifact_path, provider, labels) VALUES ('" +
                tenant + "', '" + name + "', '1', '" + detector + "', '" + path + "', 'cpu', " + labels +
                ") RETURNING id::text");
  }

  // The lines of the daemon's standard error that hold `text`.
  std::vector<std::string> Logged(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(stderr_));
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  testing::TempDir logDir_;
  const fs::path stderr_ = logDir_.path() / "stderr";
  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<testing::NetNamespace> ns_;
  std::unique_ptr<testing::NamespacedCamera> cam_;
  std::optional<Install> inst_;
  std::optional<Daemon> daemon_;
  std::optional<Client> admin_;
};

int Lines(const fs::path& p) {
  std::string s = testing::ReadFile(p);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

const std::string kGeometry =
    R"("count_lines":[{"id":"door","label":"Door","a":[0,0.5],"b":[1,0.5]}],)"
    R"("count_zones":[{"id":"z","label":"Corner","polygon":[[0,0],[0.3,0],[0.3,0.3],[0,0.3]]}])";

// A PUT starts the camera's pipeline; its rows, debounced events, line and
// zone counts and live occupancy reach the API and its events the alarm
// generator; a new model file in the catalogue is swapped into the running
// analyzer; a new sample rate restarts it (the last frame of the stopped
// one still stored); the daemon stops in time with a pipeline running.
TEST(DaemonAnalytics, PipelineResultsReachTheAPIAndTheAlarms) {
  testing::TempDir dir;
  AnalyticsDaemon a(WriteFakeAnalyzer(dir.path()), "an-pw");
  Client& admin = a.admin();
  const std::string id = admin.CreateCameraInFirstSite("Hall", "rtsp://viewer:an-pw@" + a.host() + "/secure");
  ASSERT_FALSE(id.empty());
  const std::string tenant = a.Text("SELECT tenant_id::text FROM cameras WHERE id = $1::uuid", id);
  const std::string modelA = (dir.path() / "people-a.onnx").string(), modelB = (dir.path() / "people-b.onnx").string();
  const std::string model = a.Model(tenant, "person", modelA);
  const std::string rule =
      admin.Data(201, "POST", "/alarm-rules",
                 R"({"name":"People","enabled":true,"conditions":{"event_types":["detection.person"]},"cooldown_sec":0})")
          .value("id", "");
  ASSERT_FALSE(rule.empty());

  // Person A crosses the line y = 0.5 downwards between the first two
  // frames; person B stands in zone z throughout. Lines that are not JSON
  // or carry wrong types are skipped.
  const platform::Time t0 = platform::Time(std::chrono::floor<std::chrono::seconds>(platform::Now().time_since_epoch()));
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  WriteLines(modelA, {
                         Det(at(0), "person", 0.4, 0.43), Det(at(0), "person", 0.1, 0.1),
                         "{broken",
                         Det(at(1), "person", 0.4, 0.47), Det(at(1), "person", 0.1, 0.1),
                         R"({"label":7,"confidence":"high"})",
                         Det(at(2), "person", 0.4, 0.5), Det(at(2), "person", 0.1, 0.1),
                         Det(at(3), "person", 0.1, 0.1),
                         Det(at(4), "person", 0.1, 0.1),  // stays pending until the analyzer ends
                     });
  const std::string cfgPath = "/cameras/" + id + "/analytics/config";
  Json put = admin.Data(200, "PUT", cfgPath, R"({"enabled":true,"model_id":")" + model + R"(",)" + kGeometry + "}");
  EXPECT_EQ(put["enabled"], true);
  EXPECT_EQ(put["model_id"], model);

  auto rows = [&] { return a.Count("SELECT count(*) FROM detections WHERE camera_id = $1::uuid", id); };
  ASSERT_TRUE(Eventually(30s, [&] { return rows() == 7; })) << rows() << " detection rows";
  EXPECT_EQ(testing::ReadFile(dir.path() / "probe"), "h264\n") << "the analyzer's URL did not play";
  EXPECT_EQ(Lines(dir.path() / "args"), 1);
  EXPECT_NE(testing::ReadFile(dir.path() / "args").find("-sample-fps 2 -scale 640 -model " + modelA), std::string::npos)
      << testing::ReadFile(dir.path() / "args");

  Json status = admin.Data(200, "GET", cfgPath)["status"];
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["model"], modelA);
  EXPECT_EQ(status["frames_inferred"], 3);

  Json page = admin.Data(200, "GET", "/detections?camera_id=" + id + "&limit=200");
  ASSERT_EQ(page["detections"].size(), 7u) << page.dump();
  for (const Json& d : page["detections"]) {
    EXPECT_EQ(d["label"], "person");
    EXPECT_EQ(d["confidence"], 0.9);
  }
  // One event at the start and one a cooldown later, both taken by the
  // rule's one alarm.
  EXPECT_EQ(a.Text("SELECT string_agg(event_ts::text, ',' ORDER BY event_ts) FROM events "
                   "WHERE event_type = 'detection.person' AND camera_id = $1::uuid",
                   id),
            a.Text("SELECT $1::timestamptz::text", platform::FormatRFC3339(at(0))) + "," +
                a.Text("SELECT $1::timestamptz::text", platform::FormatRFC3339(at(3))));
  EXPECT_TRUE(Eventually(10s, [&] {
    return a.Count("SELECT max((metadata->>'event_count')::bigint) FROM alarms WHERE camera_id = $1::uuid", id) == 2;
  }));
  EXPECT_EQ(a.Text("SELECT string_agg(rule_id::text || ':' || state, ',') FROM alarms WHERE camera_id = $1::uuid", id),
            rule + ":active");

  Json counts = admin.Data(200, "GET", "/cameras/" + id + "/counts");
  EXPECT_EQ(counts["lines"], Json::parse(R"([{"line_id":"door","class":"person","in":1,"out":0}])")) << counts.dump();
  EXPECT_EQ(counts["zones"], Json::parse(R"([{"zone_id":"z","class":"person","enter":1,"exit":0,"current":1}])"))
      << counts.dump();

  // A new model file for the model in use: one swap line to the running
  // analyzer at the next reconcile, answered by a status naming it.
  a.Exec("UPDATE ai_models SET artifact_path = '" + modelB + "' WHERE id = '" + model + "'");
  ASSERT_TRUE(Eventually(10s, [&] { return admin.Data(200, "GET", cfgPath)["status"]["model"] == modelB; }));
  std::this_thread::sleep_for(2500ms);  // two more reconcile passes
  EXPECT_EQ(testing::ReadFile(dir.path() / "control"),
            R"({"cmd":"swap","model":")" + modelB + R"(","ep":"cpu","scale":640})" + "\n");
  EXPECT_EQ(Lines(dir.path() / "args"), 1) << "the analyzer was restarted";

  // A new sample rate: the store restarts the pipeline; the stopped
  // analyzer's last frame is stored and the new one starts with a zone
  // nobody has been counted in yet.
  admin.Data(200, "PUT", cfgPath, R"({"enabled":true,"model_id":")" + model + R"(","sample_fps":5,)" + kGeometry + "}");
  EXPECT_EQ(rows(), 8);
  ASSERT_TRUE(Eventually(10s, [&] { return Lines(dir.path() / "args") == 2; }));
  EXPECT_NE(testing::ReadFile(dir.path() / "args").find("-sample-fps 5 -scale 640 -model " + modelB),
            std::string::npos)
      << testing::ReadFile(dir.path() / "args");
  ASSERT_TRUE(Eventually(10s, [&] { return admin.Data(200, "GET", cfgPath)["status"]["running"] == true; }));
  counts = admin.Data(200, "GET", "/cameras/" + id + "/counts");
  EXPECT_EQ(counts["zones"], Json::parse(R"([{"zone_id":"z","class":"person","enter":1,"exit":0,"current":0}])"))
      << counts.dump();

  // Shutdown with a pipeline running.
  auto start = std::chrono::steady_clock::now();
  a.daemon().Signal(SIGTERM);
  EXPECT_EQ(a.daemon().Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(a.Logged("analytics: pipeline drain timed out").empty());
}

// Recognitions open doors: a plate-reading pipeline stores "ab 12-3" as
// AB123 and raises one event per plate and cooldown, a face pipeline
// matches the gallery rows inserted by SQL; each allowed subject makes the
// camera's HTTP door controller (created through the API, its secrets
// sealed) send its request once per cooldown, a refused one is stored as
// "access.denied" and opens nothing, and a granted decision raises an
// alarm.
TEST(DaemonAnalytics, PlatesAndFacesOpenDoors) {
  testing::TempDir dir;
  AnalyticsDaemon a(WriteFakeAnalyzer(dir.path()));
  Client& admin = a.admin();
  // The door listens inside the test namespace: another host to the
  // daemon, which its outbound guard lets through (this host's own
  // addresses it refuses).
  std::unique_ptr<access::testing::DoorServer> door_in =
      access::testing::DoorServer::InNamespace(a.ns().Name(), a.ns().PeerAddr() + ":0");
  ASSERT_TRUE(door_in);
  access::testing::DoorServer& door = *door_in;
  const std::string gate = admin.CreateCameraInFirstSite("Gate", "rtsp://" + a.host() + "/h264");
  const std::string lobby = admin.CreateCameraInFirstSite("Lobby", "rtsp://" + a.host() + "/h264");
  ASSERT_FALSE(gate.empty());
  ASSERT_FALSE(lobby.empty());
  const std::string tenant = a.Text("SELECT tenant_id::text FROM cameras WHERE id = $1::uuid", gate);
  const std::string platesPath = (dir.path() / "plates.onnx").string(), facesPath = (dir.path() / "faces.onnx").string();
  const std::string plates = a.Model(tenant, "lpr", platesPath, "'[\"plate\"]'");
  const std::string faces = a.Model(tenant, "face", facesPath, "'[\"face\"]'");

  // The gallery: Jo and Al.
  for (const auto& [name, emb] : std::vector<std::pair<std::string, std::string>>{{"Jo", "[1,0,0]"}, {"Al", "[0,1,0]"}}) {
    const std::string ident = a.Text("INSERT INTO enrolled_identities (tenant_id, label) VALUES ('" + tenant + "', '" +
                                     name + "') RETURNING id::text");
    a.Exec("INSERT INTO face_embeddings (identity_id, embedding, dim) VALUES ('" + ident + "', '" + emb + "', 3)");
  }
  // One door per camera, denying by default, with one allow rule each.
  auto controller = [&](const std::string& cam, const std::string& path, const std::string& type,
                        const std::string& value) {
    Json c{{"camera_id", cam},
           {"name", "Door " + path},
           {"kind", "http"},
           {"default_decision", "deny"},
           {"enabled", true},
           {"config", {{"url", door.URL(path)}, {"method", "POST"}, {"headers", {{"X-Door-Key", "k-" + path}}}}}};
    const std::string ctl = admin.Data(201, "POST", "/access-controllers", c.dump()).value("id", "");
    admin.Data(201, "POST", "/access-rules",
               Json{{"controller_id", ctl}, {"subject_type", type}, {"subject_value", value}, {"enabled", true}}.dump());
    return ctl;
  };
  const std::string gateDoor = controller(gate, "/gate", "plate", "AB123");
  const std::string lobbyDoor = controller(lobby, "/lobby", "identity", "Jo");
  admin.Data(201, "POST", "/alarm-rules",
             R"({"name":"Let in","enabled":true,"conditions":{"event_types":["access.granted"]},"cooldown_sec":0})");

  const platform::Time t0 = platform::Time(std::chrono::floor<std::chrono::seconds>(platform::Now().time_since_epoch()));
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  WriteLines(platesPath, {
                             Det(at(0), "plate", 0.1, 0.1, Json{{"plate_text", "ab 12-3"}}),
                             Det(at(1), "plate", 0.1, 0.1, Json{{"plate_text", "AB 123"}}),
                             Det(at(2), "plate", 0.5, 0.5, Json{{"plate_text", "zz 9"}}),
                             Det(at(3), "plate", 0.1, 0.1, Json{{"plate_text", "ab12-3"}}),
                             Det(at(4), "car", 0.1, 0.1),  // another label: only closes the frame before
                         });
  WriteLines(facesPath, {
                            Det(at(0), "face", 0.1, 0.1, Json{{"embedding", {0.9, 0.1, 0}}}),
                            Det(at(1), "face", 0.5, 0.5, Json{{"embedding", {0, 1, 0}}}),
                            Det(at(2), "face", 0.5, 0.5, Json{{"embedding", {0, 0, 1}}}),
                            Det(at(3), "face", 0.5, 0.5, Json{{"embedding", {1, "x", 0}}}),
                            Det(at(4), "car", 0.1, 0.1),
                        });
  // The gallery and the doors are read after each reconcile pass (one a
  // second).
  std::this_thread::sleep_for(3s);
  admin.Data(200, "PUT", "/cameras/" + gate + "/analytics/config", R"({"enabled":true,"model_id":")" + plates + R"("})");
  admin.Data(200, "PUT", "/cameras/" + lobby + "/analytics/config", R"({"enabled":true,"model_id":")" + faces + R"("})");

  auto rows = [&](const std::string& cam) {
    return a.Count("SELECT count(*) FROM detections WHERE camera_id = $1::uuid", cam);
  };
  ASSERT_TRUE(Eventually(30s, [&] { return rows(gate) == 4 && rows(lobby) == 4; }))
      << rows(gate) << " and " << rows(lobby) << " detection rows";

  // Plates: stored normalised and found by a search written another way.
  EXPECT_EQ(a.Text("SELECT string_agg(attributes->>'plate_normalized', ',' ORDER BY detected_ts) FROM detections "
                   "WHERE camera_id = $1::uuid",
                   gate),
            "AB123,AB123,ZZ9,AB123");
  Json found = admin.Data(200, "GET", "/detections?plate=ab-12%203");
  ASSERT_EQ(found["detections"].size(), 3u) << found.dump();
  EXPECT_EQ(found["detections"][0]["plate_text"], "ab12-3");
  EXPECT_EQ(found["detections"][0]["plate_normalized"], "AB123");
  EXPECT_EQ(a.Text("SELECT string_agg(payload->>'plate_normalized', ',' ORDER BY event_ts) FROM events "
                   "WHERE event_type = 'detection.plate' AND camera_id = $1::uuid",
                   gate),
            "AB123,ZZ9,AB123");

  // Faces: the matched ones carry their identity, one event each.
  Json jo = admin.Data(200, "GET", "/detections?identity=jo");
  ASSERT_EQ(jo["detections"].size(), 1u) << jo.dump();
  EXPECT_EQ(jo["detections"][0]["identity"], "Jo");
  EXPECT_EQ(jo["detections"][0]["camera_id"], lobby);
  EXPECT_EQ(a.Text("SELECT string_agg(COALESCE(attributes->>'identity', '-'), ',' ORDER BY detected_ts) "
                   "FROM detections WHERE camera_id = $1::uuid",
                   lobby),
            "Jo,Al,-,-");
  EXPECT_EQ(a.Text("SELECT string_agg(payload->>'identity', ',' ORDER BY event_ts) FROM events "
                   "WHERE event_type = 'detection.face' AND camera_id = $1::uuid",
                   lobby),
            "Jo,Al");

  // The doors: AB123 twice (a cooldown apart), Jo once; ZZ9 and Al are
  // refused, stored and audited, and open nothing.
  ASSERT_TRUE(Eventually(10s, [&] { return door.Requests().size() >= 3; }));
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> opened;
  for (const auto& r : door.Requests()) {
    opened.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.header("X-Door-Key"), "k-" + r.target) << "the door's sealed header";
  }
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"POST /gate", "POST /gate", "POST /lobby"}));
  auto decisions = [&](const std::string& cam) {
    return a.Text("SELECT string_agg(event_type || ':' || (payload->>'subject_value') || ':' || (payload->>'reason') || "
                  "':' || (payload->>'controller_id'), ',' ORDER BY event_ts) FROM events "
                  "WHERE event_type LIKE 'access.%' AND camera_id = $1::uuid",
                  cam);
  };
  EXPECT_EQ(decisions(gate), "access.granted:AB123:allow_rule:" + gateDoor + ",access.denied:ZZ9:default_deny:" +
                                 gateDoor + ",access.granted:AB123:allow_rule:" + gateDoor);
  EXPECT_EQ(decisions(lobby),
            "access.granted:Jo:allow_rule:" + lobbyDoor + ",access.denied:Al:default_deny:" + lobbyDoor);
  EXPECT_EQ(a.Count("SELECT count(*) FROM audit_log WHERE actor_type = 'system' AND action LIKE 'access.%' "
                    "AND target_type = 'access_controller' AND tenant_id = $1::uuid",
                    tenant),
            5);
  EXPECT_TRUE(Eventually(10s, [&] {
    return a.Count("SELECT count(*) FROM alarms WHERE camera_id = $1::uuid", gate) == 1 &&
           a.Count("SELECT count(*) FROM alarms WHERE camera_id = $1::uuid", lobby) == 1;
  })) << "no alarm for the granted decisions";
  a.daemon().Signal(SIGTERM);
  EXPECT_EQ(a.daemon().Wait(), 0);
}

// The analyzer program without an inference engine (a copy alone in a
// folder, so no engine module sits next to it): the pipeline is started and
// ends at once at every reconcile pass, logged as unavailable, and never
// shows as running.
TEST(DaemonAnalytics, EnginelessAnalyzerIsUnavailableAtEveryReconcile) {
  testing::TempDir dir;
  const fs::path analyzer = dir.path() / "lumenward-analyzer";
  fs::copy_file(LW_ANALYZER_BIN, analyzer);
  AnalyticsDaemon a(analyzer.string());
  Client& admin = a.admin();
  const std::string id = admin.CreateCameraInFirstSite("Yard", "rtsp://" + a.host() + "/h264");
  ASSERT_FALSE(id.empty());
  const std::string tenant = a.Text("SELECT tenant_id::text FROM cameras WHERE id = $1::uuid", id);
  const std::string model = a.Model(tenant, "person", (dir.path() / "people.onnx").string());
  const std::string cfgPath = "/cameras/" + id + "/analytics/config";
  admin.Data(200, "PUT", cfgPath, R"({"enabled":true,"model_id":")" + model + R"("})");
  const std::string exited = "analytics: worker exited camera=" + id;
  ASSERT_TRUE(Eventually(15s, [&] { return a.Logged(exited).size() >= 3; }))
      << a.Logged(exited).size() << " exits logged";
  for (const std::string& line : a.Logged(exited))
    EXPECT_NE(line.find("err=\"analytics worker unavailable\""), std::string::npos) << line;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(admin.Data(200, "GET", cfgPath)["status"]["running"], false);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(a.Count("SELECT count(*) FROM detections WHERE camera_id = $1::uuid", id), 0);
  a.daemon().Signal(SIGTERM);
  EXPECT_EQ(a.daemon().Wait(), 0);
}

}  // namespace
}  // namespace lw::daemon
