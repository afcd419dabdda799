// The daemon as a program: start-up records, serving, sign-in, shutdown on
// signals and the fatal start-up steps, against the test PostgreSQL and Redis.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Json;
namespace tc = platform::http::testclient;

std::string Request(const std::string& addr, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& headers = "") {
  tc::Conn c(addr);
  c.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  tc::Answer a = c.Read();
  return std::to_string(a.status) + "\n" + a.Get("Set-Cookie") + "\n" + a.body;
}

TEST(Daemon, StartsServesSignsInAndStopsOnSignal) {
  auto db = testing::NewEmptyDatabase();
  Install inst(db->name());
  Daemon d(inst.config());
  Json listening = d.WaitFor("listening");
  ASSERT_FALSE(listening.is_null()) << "no listening record";
  EXPECT_EQ(listening["addr"], inst.addr());
  EXPECT_EQ(listening["level"], "INFO");

  // The start-up records come in order; the ensurer's record carries its settings.
  std::vector<std::string> msgs;
  for (auto& r : d.records()) msgs.push_back(r["msg"]);
  ASSERT_EQ(msgs, (std::vector<std::string>{"partition ensurer started", "recording is off",
                                            "update checker started", "camera health watchdog started",
                                            "live-view HLS manager started", "webrtc/WHEP manager started",
                                            "motion detection manager started",
                                            "notification dispatcher started", "alarm escalation worker started",
                                            "listening"}));
  EXPECT_EQ(d.records()[2]["feed"], "http://127.0.0.1:9/releases");
  EXPECT_EQ(d.records()[2]["interval"], 21600000000000);  // 6 h, as nanoseconds
  EXPECT_EQ(d.records()[0]["months_ahead"], 3);
  EXPECT_EQ(d.records()[0]["interval"], "24h");
  // Without a recording root the daemon says once why nothing records.
  EXPECT_EQ(d.records()[1]["level"], "WARN");
  EXPECT_NE(d.records()[1].value("reason", "").find("recording.root is not set"), std::string::npos);

  // The bootstrap file was consumed.
  EXPECT_FALSE(std::filesystem::exists(inst.dir() / "secrets" / "bootstrap_admin"));

  // Sign in as the seeded administrator and ask who we are.
  std::string login = Request(inst.addr(), "POST", "/api/v1/auth/login",
                              R"({"email":"admin@example.com","password":"correct horse"})",
                              "Content-Type: application/json\r\n");
  ASSERT_EQ(login.substr(0, 4), "200\n") << login;
  EXPECT_NE(login.find("__Host-lw_refresh="), std::string::npos);
  auto body = platform::ParseJson(login.substr(login.find('\n', 4) + 1));
  ASSERT_TRUE(body.has_value());
  std::string token = (*body)["data"]["access_token"];
  std::string me = Request(inst.addr(), "GET", "/api/v1/me", "", "Authorization: Bearer " + token + "\r\n");
  ASSERT_EQ(me.substr(0, 4), "200\n") << me;
  auto me_body = platform::ParseJson(me.substr(me.find('\n', 4) + 1));
  ASSERT_TRUE(me_body.has_value());
  EXPECT_EQ((*me_body)["data"]["permissions"].size(), 40u);

  // A request left half-sent keeps its connection busy; the daemon still
  // ends promptly on SIGTERM, and a second SIGTERM does not disturb it.
  tc::Conn stuck(inst.addr());
  stuck.Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"email\":");
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  std::this_thread::sleep_for(20ms);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// With motion and analytics both on, their managers start in that order, and
// an orderly stop ends with a record that says so.
TEST(Daemon, MotionStartsBeforeAnalyticsAndAnOrderlyStopIsSaid) {
  auto db = testing::NewEmptyDatabase();
  Install inst(db->name(), "analytics:\n  enabled: true\n");
  Daemon d(inst.config());
  ASSERT_FALSE(d.WaitFor("listening").is_null());
  std::vector<std::string> msgs;
  for (auto& r : d.records()) msgs.push_back(r["msg"]);
  auto motion = std::find(msgs.begin(), msgs.end(), "motion detection manager started");
  auto analytics = std::find(msgs.begin(), msgs.end(), "object-detection analytics manager started");
  ASSERT_NE(motion, msgs.end());
  ASSERT_NE(analytics, msgs.end());
  EXPECT_LT(motion, analytics);

  d.Signal(SIGTERM);
  const auto& all = d.Drain();
  EXPECT_EQ(d.Wait(), 0);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()["msg"], "shutdown complete");
  EXPECT_EQ(all.back()["level"], "INFO");
}

// Idle connections cannot starve the daemon of descriptors: under a hard
// limit of 1,024 descriptors, with more idle keep-alive connections than
// that held, a login is answered at once. The idle clients come from many
// prefixes, four each, so that no one prefix reaches its share of the
// connections and the descriptor limit alone is what they press on.
TEST(Daemon, ALoginSucceedsWhileMoreIdleConnectionsThanDescriptorsAreHeld) {
  auto db = testing::NewEmptyDatabase();
  Install inst(db->name());
  Daemon d(inst.config(), {}, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  ASSERT_FALSE(d.WaitFor("listening").is_null());
  d.DrainInBackground();
  std::vector<std::unique_ptr<tc::Conn>> idle;
  for (int i = 0; i < 1100; ++i) {
    const int prefix = i / 4;
    const std::string from = "127." + std::to_string(1 + prefix / 256) + "." + std::to_string(prefix % 256) + ".9";
    idle.push_back(std::make_unique<tc::Conn>(inst.addr(), std::chrono::seconds(10), from.c_str()));
    idle.back()->Send("GET /api/v1/me HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(idle.back()->Read().status, 401) << i;
  }
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string login = Request(inst.addr(), "POST", "/api/v1/auth/login",
                                R"({"email":"admin@example.com","password":"correct horse"})",
                                "Content-Type: application/json\r\n");
    EXPECT_EQ(login.substr(0, 4), "200\n") << login;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// With a recording root the pool directories are made and the pools written
// to the database; with live view off its manager and record are absent.
TEST(Daemon, RecordingRootMakesPoolsAndSwitchesTurnComponentsOff) {
  auto db = testing::NewMigratedDatabase();
  testing::TempDir data;
  std::string root = (data.path() / "recordings").string();
  Install inst(db->name(), "recording:\n  root: " + root + "\nlive:\n  enabled: false\nmotion:\n  enabled: false\n");
  Daemon d(inst.config());
  ASSERT_FALSE(d.WaitFor("listening").is_null());
  for (auto& r : d.records()) {
    EXPECT_NE(r["msg"], "live-view HLS manager started");
    EXPECT_NE(r["msg"], "motion detection manager started");
    EXPECT_NE(r["msg"], "recording is off");
  }
  EXPECT_TRUE(std::filesystem::is_directory(root + "/local"));
  auto row = db->pool().QueryOne(Context::Background(), "SELECT base_path FROM storage_pools WHERE name = 'local'");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->Get<std::string>(0).value(), root + "/local");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// There is no built-in release feed: without one, no update check is made
// and the start-up says so; the routes answer that updates are off.
TEST(Daemon, UpdateChecksAreOffUntilAFeedIsConfigured) {
  auto db = testing::NewMigratedDatabase();
  Install inst(db->name(), "update:\n  enabled: true\n");
  Daemon d(inst.config());
  Json off = d.WaitFor("update checks are off");
  ASSERT_FALSE(off.is_null());
  EXPECT_EQ(off["level"], "INFO");
  EXPECT_EQ(off["reason"], "update.feed_base_url is not set");
  ASSERT_FALSE(d.WaitFor("listening").is_null());
  for (auto& r : d.records()) EXPECT_NE(r["msg"], "update checker started");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// With a recording root the retention sweeper and the export manager run;
// the export manager turns a job left running by an earlier run into a
// failure, and a missing export directory ends only its own task.
TEST(Daemon, RetentionAndExportTasks) {
  auto db = testing::NewMigratedDatabase();
  testing::TempDir data;
  const std::string root = (data.path() / "recordings").string();
  auto& pool = db->pool();
  const Context bg = Context::Background();
  auto tenant = pool.QueryOne(bg, "INSERT INTO tenants (name, slug) VALUES ('T', 't') RETURNING id::text");
  ASSERT_TRUE(tenant.has_value()) << tenant.error().message();
  auto job = pool.QueryOne(bg,
                           "INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts, to_ts, state)"
                           " VALUES ($1, gen_random_uuid(), gen_random_uuid(), now(), now(), 'running')"
                           " RETURNING id::text",
                           tenant->Get<std::string>(0).value());
  ASSERT_TRUE(job.has_value()) << job.error().message();
  const std::string id = job->Get<std::string>(0).value();
  {
    Install inst(db->name(), "recording:\n  root: " + root + "\nlive:\n  enabled: false\n");
    Daemon d(inst.config());
    Json sweeper = d.WaitFor("retention sweeper started");
    ASSERT_FALSE(sweeper.is_null());
    EXPECT_EQ(sweeper["interval"], 600000000000);  // 10 min, as nanoseconds
    ASSERT_FALSE(d.WaitFor("export manager started").is_null());
    ASSERT_FALSE(d.WaitFor("listening").is_null());
    std::string state;
    for (int i = 0; i < 200 && state != "failed"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state = pool.QueryOne(bg, "SELECT state FROM exports WHERE id = $1", id)->Get<std::string>(0).value();
    }
    EXPECT_EQ(state, "failed");
    EXPECT_EQ(pool.QueryOne(bg, "SELECT error FROM exports WHERE id = $1", id)->Get<std::string>(0).value(),
              "interrupted by restart");
    EXPECT_TRUE(std::filesystem::is_directory(data.path() / "exports"));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
  {
    testing::WriteFile(data.path() / "blocker", "a file");
    Install inst(db->name(), "recording:\n  root: " + root + "\nexport:\n  root: " +
                                 (data.path() / "blocker" / "x").string() + "\n");
    Daemon d(inst.config());
    ASSERT_FALSE(d.WaitFor("export manager started").is_null());
    // The task's record may come before or after "listening"; the daemon
    // serves either way.
    Json failed;
    bool listening = false;
    for (int i = 0; i < 2 && failed.is_null(); ++i) {
      for (const Json& r : d.records())
        if (r["msg"] == "export manager exited with error") failed = r;
      if (failed.is_null() && !listening) listening = !d.WaitFor("listening").is_null();
      else if (failed.is_null()) failed = d.WaitFor("export manager exited with error");
    }
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed["level"], "ERROR");
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

// Each fatal step ends the process with status 1 and one ERROR record named
// after the step.
TEST(Daemon, FatalStartupSteps) {
  struct Case {
    std::string name;
    std::function<void(Install&)> spoil;
    std::string step;
  };
  auto db = testing::NewEmptyDatabase();
  std::vector<Case> cases = {
      {"unreadable configuration",
       [](Install& i) { std::filesystem::remove(i.dir() / "lumenward.yaml"); }, "config"},
      {"unreachable database", [](Install& i) { i.WriteConfig("1"); }, "migrate"},
      {"data key of the wrong length",
       [](Install& i) { testing::WriteFile(i.dir() / "secrets" / "data_key", "short\n"); }, "secret box"},
      {"pool directory that cannot be made",
       [](Install& i) {
         testing::WriteFile(i.dir() / "blocker", "a file, not a directory");
         i.Append("recording:\n  root: " + (i.dir() / "blocker" / "rec").string() + "\n");
       },
       "storage: mkdir pool base_path"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install inst(db->name());
    c.spoil(inst);
    Daemon d(inst.config());
    const auto& recs = d.Drain();
    EXPECT_EQ(d.Wait(), 1);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back()["level"], "ERROR");
    EXPECT_EQ(recs.back()["msg"], c.step);
    EXPECT_TRUE(recs.back().contains("err"));
  }
}

TEST(Daemon, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-h"}, 0}, {{"-nonsense"}, 2}};
  for (auto& c : cases) {
    platform::Command cmd;
    cmd.program = LW_DAEMON_BIN;
    cmd.args = c.args;
    auto out = platform::RunCapture(Context::Background(), std::move(cmd), 1 << 16, 1 << 16);
    auto* st = platform::As<platform::ExitStatus>(out.error);
    EXPECT_EQ(out.error ? (st ? st->code : -1) : 0, c.status);
    EXPECT_NE(out.errors.find("path to lumenward.yaml"), std::string::npos);
  }
}

}  // namespace
}  // namespace lw::daemon
