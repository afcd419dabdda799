// A release feed on 127.0.0.1 for the update tests: "/latest" answers the
// feed record, the package is reached through one redirect, and the
// checksum list and its signature sit beside it. The package is a real .deb
// made by dpkg-deb, the key pair and the signature are made by the openssl
// program as a maintainer makes them. "/latest" can be made to stall until
// released.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/mounthelper/release_testing.h"
#include "internal/testing/testing.h"

namespace lw::update::testing {

using mounthelper::testing::SigningKey;
using mounthelper::testing::TestKey;

// A real package for `version` built with dpkg-deb.
inline std::string BuildDeb(const std::string& version) {
  lw::testing::TempDir dir;
  std::filesystem::create_directories(dir / "pkg/DEBIAN");
  std::filesystem::create_directories(dir / "pkg/usr/share/doc/lumenward");
  lw::testing::WriteFile(dir / "pkg/DEBIAN/control", "Package: lumenward\nVersion: " + version +
                                                          "\nArchitecture: amd64\nMaintainer: Test <t@example.invalid>\n"
                                                          "Description: test package\n");
  lw::testing::WriteFile(dir / "pkg/usr/share/doc/lumenward/README", "release " + version + "\n");
  platform::Command cmd{.program = "dpkg-deb",
                        .args = {"--build", "--root-owner-group", (dir / "pkg").string(), (dir / "out.deb").string()}};
  auto out = platform::RunCapture(platform::Context::Background(), cmd);
  if (out.error) throw std::runtime_error("dpkg-deb: " + out.error.message() + out.errors);
  return lw::testing::ReadFile(dir / "out.deb");
}

class FeedServer {
 public:
  explicit FeedServer(std::string tag, std::string deb)
      : tag_(std::move(tag)), deb_(std::move(deb)), running_([this](platform::http::Request& r, platform::http::Response& w) {
          serve(r, w);
        }) {
    version_ = tag_.starts_with('v') ? tag_.substr(1) : tag_;
    sums_ = platform::HexEncode(platform::SHA256(deb_)) + "  lumenward_" + version_ + "_amd64.deb\n" +
            std::string(64, 'a') + "  other.tar.gz\n";
  }
  ~FeedServer() { Release(); }

  std::string Base() const { return "http://" + running_.Addr() + "/releases"; }
  std::string Version() const { return version_; }
  const std::string& Deb() const { return deb_; }

  // What the feed publishes.
  bool with_sums = true;
  bool with_sig = true;
  bool with_deb = true;
  const SigningKey* signer = &TestKey();  // who signs the list that is served
  std::string sums_override;  // replaces the checksum list when set
  std::string tag_override;   // replaces the tag when set
  std::atomic<int> latest_status{200};  // "/latest" answers this status
  std::atomic<int> latest_calls{0};
  std::atomic<int> deb_calls{0};

  // The next "/latest" requests wait until Release.
  void Stall() {
    std::lock_guard lk(mu_);
    stalled_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }
  // Whether a request is waiting in "/latest".
  bool Waiting() {
    std::lock_guard lk(mu_);
    return waiting_ > 0;
  }

 private:
  void serve(platform::http::Request& r, platform::http::Response& w) {
    std::string_view p = r.Path();
    const std::string debName = "lumenward_" + version_ + "_amd64.deb";
    if (p == "/releases/latest") {
      ++latest_calls;
      {
        std::unique_lock lk(mu_);
        ++waiting_;
        cv_.wait(lk, [&] { return !stalled_; });
        --waiting_;
      }
      if (latest_status != 200) {
        w.WriteHeader(latest_status);
        return;
      }
      platform::Json assets = platform::Json::array();
      if (with_deb)
        assets.push_back({{"name", debName}, {"browser_download_url", "http://" + running_.Addr() + "/r/" + debName}});
      if (with_sums)
        assets.push_back({{"name", "SHA256SUMS"}, {"browser_download_url", "http://" + running_.Addr() + "/files/SHA256SUMS"}});
      if (with_sig)
        assets.push_back(
            {{"name", "SHA256SUMS.sig"}, {"browser_download_url", "http://" + running_.Addr() + "/files/SHA256SUMS.sig"}});
      platform::Json feed = {{"tag_name", tag_override.empty() ? tag_ : tag_override}, {"assets", assets}};
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write(feed.dump());
      return;
    }
    if (p == "/r/" + debName) {  // one redirect, relative
      w.Headers().Set("Location", "/files/" + debName);
      w.WriteHeader(302);
      return;
    }
    if (p == "/files/" + debName) {
      ++deb_calls;
      (void)w.Write(deb_);
      return;
    }
    if (p == "/files/SHA256SUMS") {
      (void)w.Write(sums_override.empty() ? sums_ : sums_override);
      return;
    }
    if (p == "/files/SHA256SUMS.sig") {
      (void)w.Write(signer->Sign(sums_override.empty() ? sums_ : sums_override));
      return;
    }
    w.WriteHeader(404);
  }

  std::string tag_, version_, deb_, sums_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  int waiting_ = 0;
  platform::http::testclient::Running running_;
};

}  // namespace lw::update::testing
