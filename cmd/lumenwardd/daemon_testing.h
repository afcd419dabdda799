// Helpers for tests that run the daemon as a program against the test
// PostgreSQL and Redis servers: an installation (configuration directory,
// secret files, the first administrator's bootstrap file) and the running
// process with its JSON start-up records.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http_test_client.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/testing/testing.h"

#ifndef LW_DAEMON_BIN
#error "LW_DAEMON_BIN must name the lumenwardd program"
#endif

namespace lw::daemon {

// Polls cond every 100 ms until it holds or `limit` passes.
inline bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One daemon installation: a configuration directory with its secret files
// and a database of its own.
class Install {
 public:
  explicit Install(std::string db_name, std::string extra_yaml = "", std::string data_key = std::string(32, 'k'))
      : port_(testing::FreePort()), db_name_(std::move(db_name)), extra_yaml_(std::move(extra_yaml)) {
    std::filesystem::create_directories(dir_ / "secrets");
    testing::WriteFile(dir_ / "secrets" / "db_password", "unused\n");
    testing::WriteFile(dir_ / "secrets" / "jwt_key", "a-test-signing-key-of-some-length\n");
    testing::WriteFile(dir_ / "secrets" / "data_key", data_key + "\n");
    testing::WriteFile(dir_ / "secrets" / "bootstrap_admin",
                       "# first administrator\nemail=Admin@Example.com\npassword=correct "
                       "horse\n");
    WriteConfig(testing::RequireEnv("LW_TEST_PG_PORT"));
  }

  void WriteConfig(const std::string& pg_port) {
    std::string secrets = (dir_ / "secrets").string();
    testing::WriteFile(dir_ / "lumenward.yaml",
                       "server:\n  api:\n    bind: 127.0.0.1\n    port: " + std::to_string(port_) +
                           "\n"
                           "database:\n  host: " +
                           testing::RequireEnv("LW_TEST_PG_HOST") + "\n  port: " + pg_port + "\n  name: " + db_name_ +
                           "\n  user: " + testing::RequireEnv("LW_TEST_PG_USER") + "\n  password_file: " + secrets +
                           "/db_password\n"
                           "redis:\n  addr: " +
                           testing::RequireEnv("LW_TEST_REDIS_ADDR") +
                           "\n  key_prefix: daemon-test\n"
                           "auth:\n  jwt:\n    signing_key_file: " +
                           secrets + "/jwt_key\n    issuer: lumenward\n    access_ttl: 15m\n" +
                           "encryption:\n  data_key_file: " + secrets + "/data_key\n  key_version: 1\n" +
                           "maps:\n  asset_dir: " + (dir_ / "state" / "maps").string() + "\n" +
                           // Discovery never scans the networks of this machine.
                           "discovery:\n  scan_connected: false\n" +
                           // The update checker stays on, pointed at a closed port of this
                           // machine, unless the test configures updates itself.
                           (extra_yaml_.find("update:") == std::string::npos
                                ? "update:\n  feed_base_url: http://127.0.0.1:9/releases\n  download_dir: " +
                                      (dir_ / "updates").string() + "\n"
                                : std::string()) +
                           extra_yaml_);
  }

  void Append(const std::string& yaml) {
    extra_yaml_ += yaml;
    WriteConfig(testing::RequireEnv("LW_TEST_PG_PORT"));
  }
  std::string config() const { return (dir_ / "lumenward.yaml").string(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  int port_;
  std::string db_name_;
  std::string extra_yaml_;
};

// A running daemon with its standard output read line by line; `wrapper`,
// when given, is a program with its arguments that runs the daemon (such as
// prlimit with a descriptor limit).
class Daemon {
 public:
  explicit Daemon(const std::string& config, std::vector<std::string> extra_args = {},
                  std::vector<std::string> wrapper = {}) {
    platform::Command cmd;
    cmd.program = LW_DAEMON_BIN;
    cmd.args = {"-config", config};
    for (auto& a : extra_args) cmd.args.push_back(a);
    if (!wrapper.empty()) {
      cmd.args.insert(cmd.args.begin(), cmd.program);
      cmd.args.insert(cmd.args.begin(), wrapper.begin() + 1, wrapper.end());
      cmd.program = wrapper.front();
    }
    cmd.std_out = platform::Stdio::Pipe();
    cmd.std_err = platform::Stdio::Inherit();
    auto p = platform::Process::Start(platform::Context::Background(), std::move(cmd));
    if (!p) throw std::runtime_error(p.error().message());
    proc_.emplace(std::move(*p));
    reader_.emplace(proc_->Stdout(), platform::Context::Background());
  }
  // Ends the daemon (SIGKILL when it still runs) and the background reader.
  ~Daemon() {
    if (drainer_.joinable()) {
      proc_->Kill();
      drainer_.join();
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Reads start-up records until one with `msg` appears (or output ends).
  platform::Json WaitFor(const std::string& msg) {
    while (std::optional<platform::Json> rec = nextRecord())
      if ((*rec)["msg"] == msg) return *rec;
    return platform::Json();
  }
  // Every record until the output ends.
  const std::vector<platform::Json>& Drain() {
    while (nextRecord()) {
    }
    return records_;
  }
  // Keeps reading the output on a thread of its own from now on, so that a
  // daemon that logs a lot never blocks on a full pipe. WaitFor and Drain
  // must not be called afterwards; Records gives a copy of what was read.
  void DrainInBackground() {
    drainer_ = std::thread([this] {
      while (nextRecord()) {
      }
    });
  }
  std::vector<platform::Json> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void Signal(int sig) { ::kill(proc_->pid(), sig); }
  int Wait() {
    platform::Error err = proc_->Wait();
    auto* st = platform::As<platform::ExitStatus>(err);
    if (!err) return 0;
    return st ? st->code : -1;
  }
  int pid() const { return proc_->pid(); }
  const std::vector<platform::Json>& records() const { return records_; }

 private:
  // Reads output lines up to the next JSON record, keeps it and gives it
  // back; nullopt once the output has ended.
  std::optional<platform::Json> nextRecord() {
    while (reader_->Next()) {
      auto rec = platform::ParseJson(reader_->Line());
      if (!rec) continue;
      std::lock_guard lock(mu_);
      records_.push_back(*rec);
      return std::move(*rec);
    }
    return std::nullopt;
  }

  std::optional<platform::Process> proc_;
  std::optional<platform::LineReader> reader_;
  mutable std::mutex mu_;
  std::vector<platform::Json> records_;
  std::thread drainer_;
};

// Who the tests act as: a signed-in user of the daemon's API.
class Client {
 public:
  Client(std::string addr, std::string token) : addr_(std::move(addr)), token_(std::move(token)) {}

  // One request on a connection of its own; waits up to 60 s for the answer
  // (a first live playlist may take the whole start time-out).
  platform::http::testclient::Answer Do(const std::string& method, const std::string& target,
                                        const std::string& body = "", const std::string& headers = "") const {
    platform::http::testclient::Conn c(addr_, std::chrono::seconds(60));
    std::string req = method + " /api/v1" + target + " HTTP/1.1\r\nHost: lumenward\r\nConnection: close\r\n";
    if (!token_.empty()) req += "Authorization: Bearer " + token_ + "\r\n";
    if (!body.empty() && headers.find("Content-Type:") == std::string::npos)
      req += "Content-Type: application/json\r\n";
    req += headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    c.Send(req);
    return c.Read(method == "HEAD");
  }

  // The "data" member of a JSON answer, checking the status first.
  platform::Json Data(int want_status, const std::string& method, const std::string& target,
                      const std::string& body = "") const {
    platform::http::testclient::Answer a = Do(method, target, body);
    EXPECT_EQ(a.status, want_status) << method << " " << target << ": " << a.body;
    auto j = platform::ParseJson(a.body);
    if (!j || !j->contains("data")) return platform::Json();
    return (*j)["data"];
  }

  static Client SignIn(const std::string& addr, const std::string& email, const std::string& password) {
    Client anon(addr, "");
    platform::Json login;
    login["email"] = email;
    login["password"] = password;
    platform::Json data = anon.Data(200, "POST", "/auth/login", platform::DumpJson(login));
    return Client(addr, data.value("access_token", ""));
  }

  // Creates a camera in the first site through the API; its id, empty on
  // failure (reported by the test's expectations).
  std::string CreateCameraInFirstSite(const std::string& name, const std::string& rtsp_url) const {
    platform::Json sites = Data(200, "GET", "/sites");
    EXPECT_TRUE(sites.is_array() && !sites.empty());
    if (!sites.is_array() || sites.empty()) return {};
    platform::Json req;
    req["site_id"] = sites[0]["id"];
    req["name"] = name;
    req["rtsp_url"] = rtsp_url;
    return Data(201, "POST", "/cameras", platform::DumpJson(req)).value("id", "");
  }

 private:
  std::string addr_;
  std::string token_;
};

}  // namespace lw::daemon
