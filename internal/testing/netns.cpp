/*
 * Builds throwaway network namespaces by running the ip program and ties their lifetime to C++
 * objects. Both Create functions first insist on root and sweep out namespaces of dead processes,
 * then claim names, and only then construct the object, so a failure in the later address and link
 * steps is undone by its destructor. The PID at the end of a name connects creation and sweep: one
 * writes it, the other reads it back. Programs enter a namespace through a command rewritten to ip
 * netns exec, while the test's own code enters through setns on a separate thread.
 */
#include "internal/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace lw::testing {

using platform::Error;
using platform::Errorf;
using platform::Fail;

namespace {

// N is the third octet of 10.231.N.0/30, so it must stay within 0..255; a larger count would
// produce addresses such as 10.231.256.1.
constexpr int kSubnets = 256;

// The ip program: the usual system locations first, since a test's PATH
// may lack the sbin directories.
const std::string& IPProgram() {
  // The search runs once, on the first call; later calls return the same string.
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(p, X_OK) == 0) return std::string(p);
    }
    return std::string("ip");
  }();
  return path;
}

// cmd made to run inside the namespace ns: `ip netns exec NS program args`.
platform::Command WrapIn(const std::string& ns, platform::Command cmd) {
  // The old program becomes an argument, so it must be read before cmd.program is overwritten
  // below. Program "cam" with "-port 0" in lwt-3-500 becomes ip netns exec lwt-3-500 cam -port 0.
  // The other fields of cmd, such as its stdio choices, pass through unchanged.
  std::vector<std::string> args = {"netns", "exec", ns, cmd.program};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.program = IPProgram();
  cmd.args = std::move(args);
  return cmd;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Each ip call gets its own 30 second deadline and depends on no caller's context, so destructors
// can use it too.
platform::RunOutput CaptureIP(const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.program = IPProgram();
  cmd.args = args;
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  platform::RunOutput out = platform::RunCapture(ctx, std::move(cmd), 1 << 20, 1 << 16);
  cancel();
  return out;
}

// SIGKILLs every process inside the namespace.
void KillInside(const std::string& name) {
  platform::RunOutput out = CaptureIP({"netns", "pids", name});
  if (out.error) return;
  for (const std::string& line : Lines(out.output)) {
    int pid = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // A PID of 0 would signal the caller's own process group and 1 is init, so both are left
    // alone.
    if (ec == std::errc() && pid > 1) ::kill(pid, SIGKILL);
  }
}

// Killing comes first because ip netns del only takes away the name while a process still lives
// inside: the namespace and its veth end would survive, and lwhN would stay claimed. Errors are
// dropped, since this runs in destructors and after other failures.
void Remove(const std::string& name) {
  KillInside(name);
  (void)RunIP({"netns", "del", name});
}

// The creating process of a namespace named "lwt-N-PID", or 0.
int OwnerPid(std::string_view name) {
  if (!name.starts_with(NetNamespace::kPrefix)) return 0;
  // The last dash is the one before the PID in both name layouts, "lwt-3-500" and "lwt-near0-500".
  size_t dash = name.rfind('-');
  // A dash inside the prefix does not count: in "lwt-500" the last dash is at index 3, below the
  // prefix size of 4, so the result is 0.
  if (dash == std::string_view::npos || dash < NetNamespace::kPrefix.size()) return 0;
  std::string_view digits = name.substr(dash + 1);
  int pid = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole tail must be a number; "lwt-3-500x" or an empty tail gives 0, which the sweep skips.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return pid;
}

}  // namespace

// Refuses without root; otherwise clears what dead test processes left.
static Error PrepareNamespaces() {
  if (::geteuid() != 0) {
    return Errorf("network namespace: this test must run as root (CI runs the tests as root); effective uid is %d",
                  static_cast<int>(::geteuid()));
  }
  // The sweep precedes the claim so that subnets held by dead processes are free again.
  RemoveStaleNamespaces();
  return Error();
}

Error RunIP(const std::vector<std::string>& args) {
  platform::RunOutput out = CaptureIP(args);
  if (!out.error) return Error();
  std::string what;
  for (const auto& a : args) what += (what.empty() ? "" : " ") + a;
  // Callers search the message for ip's own "File exists", so its standard error must stay part of
  // the text.
  std::string detail = out.errors;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return Errorf("ip %s: %w: %s", what, out.error, detail);
}

void RemoveStaleNamespaces() {
  // "ip netns list" prints "NAME" or "NAME (id: K)" per line.
  platform::RunOutput out = CaptureIP({"netns", "list"});
  // The sweep is best effort: if the list cannot be read, creation goes on and reports any real
  // trouble itself.
  if (out.error) return;
  for (const std::string& line : Lines(out.output)) {
    // Without a space, find gives npos and the whole line is the name; "lwt-3-500 (id: 7)" is cut
    // to "lwt-3-500".
    std::string name = line.substr(0, line.find(' '));
    int pid = OwnerPid(name);
    if (pid <= 0) continue;
    // Signal 0 sends nothing and only tests whether the PID exists. EPERM also means that it
    // exists, so ESRCH alone counts as gone.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its process still runs
    Remove(name);
  }
}

// Only stores strings; the namespace and link must already exist, and the new object takes over
// their removal. A /30 has two host addresses, .1 and .2, one for each end.
NetNamespace::NetNamespace(std::string name, std::string host_link, int n)
    : name_(std::move(name)),
      host_link_(std::move(host_link)),
      host_addr_("10.231." + std::to_string(n) + ".1"),
      peer_addr_("10.231." + std::to_string(n) + ".2") {}

NetNamespace::~NetNamespace() { Remove(name_); }

platform::Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  LW_CHECK(PrepareNamespaces());

  static std::atomic<int> next{0};
  const int pid = static_cast<int>(::getpid());
  // The PID spreads processes over the subnets and the counter spreads calls within one process.
  // PID 1000 on its third call starts at (1000 + 2) % 256 = 234, then tries 235 and so on,
  // wrapping from 255 to 0.
  const int start = (pid + next.fetch_add(1)) % kSubnets;
  for (int i = 0; i < kSubnets; ++i) {
    const int n = (start + i) % kSubnets;
    const std::string name = std::string(kPrefix) + std::to_string(n) + "-" + std::to_string(pid);
    const std::string host = "lwh" + std::to_string(n);
    if (Error err = RunIP({"netns", "add", name})) {
      // This process already holds N through another live namespace.
      if (err.message().find("File exists") != std::string::npos) continue;
      return Fail(err);
    }
    // The host link's name is the claim on N: a second process wanting the
    // same N finds it taken and moves on.
    if (Error err = RunIP({"link", "add", host, "type", "veth", "peer", "name", "eth0", "netns", name})) {
      // No object owns the namespace yet, so it is removed by hand before trying the next N or
      // giving up.
      Remove(name);
      if (err.message().find("File exists") != std::string::npos) continue;
      return Fail(err);
    }
    auto ns = std::unique_ptr<NetNamespace>(new NetNamespace(name, host, n));
    // The first two steps set up the root end; "-n" runs the others inside the namespace, where a
    // new "lo" starts out down.
    const std::vector<std::vector<std::string>> steps = {
        {"addr", "add", ns->host_addr_ + "/30", "dev", host},
        {"link", "set", host, "up"},
        {"-n", name, "addr", "add", ns->peer_addr_ + "/30", "dev", "eth0"},
        {"-n", name, "link", "set", "eth0", "up"},
        {"-n", name, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (Error err = RunIP(step)) return Fail(err);  // ns's destructor removes it all
    }
    return ns;
  }
  return Fail(Errorf("network namespace: all %d test subnets 10.231.N.0/30 are in use", kSubnets));
}

platform::Command NetNamespace::Wrap(platform::Command cmd) const { return WrapIn(name_, std::move(cmd)); }

platform::Result<std::unique_ptr<NamespacedCamera>> StartRTSPCameraIn(const NetNamespace& ns,
                                                                       const RTSPCameraOptions& opts) {
  platform::Command cmd;
  cmd.program = RTSPCamera::Program();
  cmd.args = RTSPCameraArgs(ns.PeerAddr(), opts);
  // The ready line is read from this pipe; standard error goes straight to the test's own output.
  cmd.std_out = platform::Stdio::Pipe();
  cmd.std_err = platform::Stdio::Inherit();
  LW_TRY(platform::Process proc, ns.Start(platform::Context::Background(), std::move(cmd)));

  // The deadline covers only the wait for the first line. The process was started on the
  // background context, so cancelling here does not stop the camera.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(15));
  platform::LineReader lines(proc.Stdout(), ctx);
  const bool got = lines.Next();
  cancel();
  if (!got) {
    // The kill must come before the Wait in the message below, which could otherwise block on a
    // camera that runs but stays silent.
    proc.Kill();
    return Fail(Errorf("lw_rtspcam in %s: no ready line: %v (%s)", ns.Name(), lines.Err(), proc.Wait()));
  }
  const std::string want = "ready rtsp://" + ns.PeerAddr() + ":";
  std::string_view line = lines.Line();
  if (!line.starts_with(want)) return Fail(Errorf("lw_rtspcam in %s: unexpected first line %q", ns.Name(), line));
  std::string_view port_text = line.substr(want.size());
  int port = 0;
  // Parsing stops at the first non-digit, and base is rebuilt from the number, so text after the
  // port does not reach the URL.
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || port <= 0) return Fail(Errorf("lw_rtspcam in %s: no port in %q", ns.Name(), line));
  std::string base = "rtsp://" + ns.PeerAddr() + ":" + std::to_string(port);
  return std::make_unique<NamespacedCamera>(std::move(proc), std::move(base), port);
}

platform::Result<std::unique_ptr<NamespacePair>> NamespacePair::Create() {
  LW_CHECK(PrepareNamespaces());

  // The namespaces have no link to the root namespace, so every pair can use
  // the same addresses; only the names must differ.
  static std::atomic<int> next{0};
  const std::string pid = std::to_string(::getpid());
  for (int tries = 0; tries < 64; ++tries) {
    // Each try takes a fresh K, so a taken name is not tried again. PID 500 starts with
    // lwt-near0-500 and lwt-far0-500.
    const std::string k = std::to_string(next.fetch_add(1));
    const std::string near = std::string(NetNamespace::kPrefix) + "near" + k + "-" + pid;
    const std::string far = std::string(NetNamespace::kPrefix) + "far" + k + "-" + pid;
    if (Error err = RunIP({"netns", "add", near})) {
      if (err.message().find("File exists") != std::string::npos) continue;
      return Fail(err);
    }
    if (Error err = RunIP({"netns", "add", far})) {
      Remove(near);
      if (err.message().find("File exists") != std::string::npos) continue;
      return Fail(err);
    }
    auto pair = std::unique_ptr<NamespacePair>(new NamespacePair(near, far));
    const std::string link(kLink);
    // The link must exist before the other steps can use it. It is created from inside near with
    // its peer placed in far, so neither end appears in the root namespace and both can be called
    // eth0.
    const std::vector<std::vector<std::string>> steps = {
        {"-n", near, "link", "add", link, "type", "veth", "peer", "name", link, "netns", far},
        {"-n", near, "addr", "add", std::string(kNearAddr) + "/24", "dev", link},
        {"-n", far, "addr", "add", std::string(kFarAddr) + "/24", "dev", link},
        {"-n", near, "link", "set", link, "up"},
        {"-n", far, "link", "set", link, "up"},
        {"-n", near, "link", "set", "lo", "up"},
        {"-n", far, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      if (Error err = RunIP(step)) return Fail(err);  // pair's destructor removes both
    }
    return pair;
  }
  return Fail(Errorf("network namespace pair: no free name"));
}

NamespacePair::~NamespacePair() {
  Remove(near_);
  Remove(far_);
}

platform::Command NamespacePair::Wrap(const std::string& ns, platform::Command cmd) const {
  return WrapIn(ns, std::move(cmd));
}

Error JoinNamespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  // Close-on-exec keeps the descriptor out of programs started meanwhile by other threads.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("network namespace %s: open %s: %s", name, path, std::strerror(errno));
  // CLONE_NEWNET makes the call fail if the file is not a network namespace. Membership outlasts
  // the descriptor, which can be closed right away.
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Errorf("network namespace %s: setns: %s", name, std::strerror(err));
  return Error();
}

Error RunInNamespace(const std::string& name, const std::function<void()>& fn) {
  Error joined;
  // setns changes only this new thread, so the caller stays in its own namespace and nothing has
  // to be switched back. fn must not throw: an exception leaving a thread's function terminates
  // the process. The join makes reading joined afterwards race-free.
  std::thread t([&] {
    joined = JoinNamespace(name);
    if (!joined) fn();
  });
  t.join();
  return joined;
}

}  // namespace lw::testing
