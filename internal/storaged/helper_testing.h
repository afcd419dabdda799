// Whole-program fixtures of the storage helper, as root: a private mount
// namespace for the test process (tmpfs over the helper's fixed directories,
// so every mount vanishes with the process), the helper program itself, and
// a loop device standing in for an iSCSI unit.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/storaged/fakebin_testing.h"

namespace lw::storaged::testing {

// The helper's fixed directories: the mount root's parent, the iSCSI
// by-path names, and the update download and staging directories.
inline const std::vector<std::string> kPrivateDirs = {"/srv/vms", "/dev/disk", "/var/cache/vms",
                                                      "/var/lib/lumenward-update"};

// Moves this process into a mount namespace of its own and puts a tmpfs
// over each of kPrivateDirs (a missing one is created first and left, empty,
// on the host: removing it could pull the tmpfs out from under another test
// process). Must run before the process starts a thread. Gives why it could
// not, or "".
inline std::string EnterPrivateMountNamespace() {
  if (::geteuid() != 0) return "needs root";
  // unshare moves only the calling thread: a thread started earlier (the
  // process runner's spawner among them) would go on creating children in
  // the host's namespace, whose mounts would then stay on the host.
  std::error_code tec;
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", tec),
                                     std::filesystem::directory_iterator());
  if (threads != 1) return "the process already runs " + std::to_string(threads) + " threads";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make / private: ") + std::strerror(errno);
  for (const std::string& dir : kPrivateDirs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The staging directory is root's alone, as the helper requires.
    const char* mode = dir == "/var/lib/lumenward-update" ? "mode=0700" : "mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, mode) != 0)
      return "mount tmpfs on " + dir + ": " + std::strerror(errno);
  }
  return "";
}

// Runs a tool to its end; its trimmed output. Throws on failure.
inline std::string RunTool(const std::vector<std::string>& argv) {
  platform::Command cmd{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  cmd.stderr_to_stdout = true;
  auto out = platform::RunCapture(platform::Context::Background(), cmd);
  if (out.error) throw std::runtime_error(argv[0] + ": " + out.error.message() + ": " + out.output);
  return std::string(platform::TrimSpace(out.output));
}

// The helper program, running from start until Stop, with its socket,
// state file and credentials under `dir` and the fake programs in `fakes`
// found before the real ones.
class HelperProcess {
 public:
  HelperProcess(const std::string& binary, const std::filesystem::path& dir, const std::filesystem::path& fakes,
                std::vector<std::string> extra_args = {})
      : dir_(dir) {
    platform::Command cmd{.program = binary,
                          .args = {"-socket", sock(), "-state", (dir / "mounts.json").string(), "-cred-dir",
                                   (dir / "creds").string()}};
    cmd.args.insert(cmd.args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
    env.push_back("PATH=" + fakes.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    cmd.env = env;
    cmd.std_err = platform::Stdio::Writer([this](std::string_view chunk) {
      std::lock_guard lk(mu_);
      log_.append(chunk);
    });
    auto p = platform::Process::Start(platform::Context::Background(), std::move(cmd));
    if (!p) throw std::runtime_error(p.error().message());
    proc_.emplace(std::move(*p));
    // The socket's file appears at bind, before the helper listens: ready
    // means a connection is accepted.
    for (int i = 0; i < 200 && !Accepting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~HelperProcess() { Stop(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  std::string sock() const { return (dir_ / "run" / "storaged.sock").string(); }
  mounthelper::Response Do(const mounthelper::Request& req) {
    auto resp = mounthelper::NewClient(sock(), std::chrono::seconds(60)).Do(platform::Context::Background(), req);
    if (!resp) throw std::runtime_error(resp.error().message());
    return *resp;
  }
  // True when the helper's socket accepts a connection.
  bool Accepting() const {
    const std::string path = sock();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }
  // Sends SIGTERM and waits: the exit status.
  int Stop() {
    if (!proc_) return status_;
    ::kill(proc_->pid(), SIGTERM);
    (void)proc_->Wait();
    status_ = proc_->Status() ? proc_->Status()->code : -1;
    proc_.reset();
    return status_;
  }
  // What the helper logged so far.
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::filesystem::path dir_;
  std::optional<platform::Process> proc_;
  int status_ = -1;
  std::mutex mu_;
  std::string log_;
};

// A loop device over a sparse image of `size` bytes, and a fake iscsiadm in
// `bin` that links the unit's by-path name (portal 10.0.0.5, the IQN below,
// LUN 0) to it at login and removes the link at logout.
class LoopUnit {
 public:
  static constexpr const char* kIQN = "iqn.2024-01.lan.nas:cams";
  static constexpr const char* kLink = "/dev/disk/by-path/ip-10.0.0.5:3260-iscsi-iqn.2024-01.lan.nas:cams-lun-0";

  LoopUnit(const std::filesystem::path& image, uint64_t size, FakeBin& bin) {
    { std::ofstream(image).flush(); }
    std::filesystem::resize_file(image, size);
    device_ = RunTool({"losetup", "-f", "--show", image.string()});
    bin.Script("iscsiadm", std::string("case \"$*\" in\n") + "  *--login*) mkdir -p /dev/disk/by-path && ln -sf " +
                               device_ + " '" + kLink + "' ;;\n" + "  *--logout*) rm -f '" + kLink + "' ;;\n" +
                               "esac\nexit 0");
  }
  ~LoopUnit() {
    (void)platform::RunCapture(platform::Context::Background(),
                               platform::Command{.program = "losetup", .args = {"-d", device_}});
  }
  LoopUnit(const LoopUnit&) = delete;
  LoopUnit& operator=(const LoopUnit&) = delete;

  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

}  // namespace lw::storaged::testing
