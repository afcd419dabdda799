// Release signing for tests: an Ed25519 key pair made with the openssl
// program, and detached signatures made the way a maintainer makes them
// (openssl pkeyutl -sign -rawin).
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/platform/process.h"
#include "internal/testing/testing.h"

namespace lw::mounthelper::testing {

// An Ed25519 release key pair made with the openssl program.
class SigningKey {
 public:
  SigningKey() {
    run({"genpkey", "-algorithm", "ed25519", "-out", (dir_ / "release.key").string()});
    run({"pkey", "-in", (dir_ / "release.key").string(), "-pubout", "-out", PublicKeyFile()});
    ::chmod(PublicKeyFile().c_str(), 0644);
  }
  std::string PublicKeyFile() const { return (dir_ / "release.pub").string(); }
  std::string PublicKeyPEM() const { return lw::testing::ReadFile(dir_ / "release.pub"); }
  // The detached signature of `data` (64 bytes).
  std::string Sign(const std::string& data) const {
    std::lock_guard lk(mu_);
    lw::testing::WriteFile(dir_ / "in", data);
    run({"pkeyutl", "-sign", "-inkey", (dir_ / "release.key").string(), "-rawin", "-in", (dir_ / "in").string(), "-out",
         (dir_ / "sig").string()});
    return lw::testing::ReadFile(dir_ / "sig");
  }

 private:
  static void run(std::vector<std::string> args) {
    platform::Command cmd{.program = "openssl", .args = std::move(args)};
    auto out = platform::RunCapture(platform::Context::Background(), cmd);
    if (out.error) throw std::runtime_error("openssl: " + out.error.message() + out.errors);
  }
  lw::testing::TempDir dir_;
  mutable std::mutex mu_;
};

// One key for a whole test program.
inline const SigningKey& TestKey() {
  static const SigningKey key;
  return key;
}

}  // namespace lw::mounthelper::testing
