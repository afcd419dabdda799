// Network namespaces for tests that must reach a program over a real,
// non-loopback address (the daemon's outbound guard refuses loopback).
//
//   auto ns = lw::testing::NetNamespace::Create();
//   ASSERT_TRUE(ns.has_value()) << ns.error().message();
//   auto cam = lw::testing::StartRTSPCameraIn(**ns, {.user = "u", .password = "p"});
//   ASSERT_TRUE(cam.has_value()) << cam.error().message();
//   std::string url = (*cam)->URL("/h264");   // rtsp://10.231.N.2:PORT/h264
//
// Create makes a namespace "lwt-N-PID" and a veth pair: "lwhN" stays in the
// root namespace with 10.231.N.1/30, its peer "eth0" lives in the namespace
// with 10.231.N.2/30; both links and the namespace's "lo" are brought up. N
// (0..255) is claimed per namespace through the unique host link name, so
// several test processes can run side by side. Before claiming, namespaces
// left behind by test processes that died (their PID no longer runs) are
// removed with everything running in them.
//
// It needs root (CAP_NET_ADMIN and the right to mount /run/netns): without
// it Create fails with a message that says so; callers fail the test with it.
// The `ip` program (iproute2) does the work, always from argument vectors.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/testing/rtspcam.h"

namespace lw::testing {

class NetNamespace {
 public:
  // Creates the namespace and its link to the root namespace.
  static platform::Result<std::unique_ptr<NetNamespace>> Create();

  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  // Kills every process still inside, then removes the namespace (which
  // takes both ends of the veth pair with it).
  ~NetNamespace();

  // "lwt-N-PID".
  const std::string& Name() const { return name_; }
  // The root namespace's end, "lwhN".
  const std::string& HostLink() const { return host_link_; }
  // "10.231.N.1": the address of the root namespace on the link.
  const std::string& HostAddr() const { return host_addr_; }
  // "10.231.N.2": the address of the namespace's end.
  const std::string& PeerAddr() const { return peer_addr_; }

  // cmd made to run inside the namespace: `ip netns exec NAME program args`
  // (ip replaces itself with the program, so a started Process is the
  // program itself). Use it with Process::Start or RunCapture.
  platform::Command Wrap(platform::Command cmd) const;
  // Starts cmd inside the namespace.
  platform::Result<platform::Process> Start(const platform::Context& ctx, platform::Command cmd) const {
    return platform::Process::Start(ctx, Wrap(std::move(cmd)));
  }

  // The prefix of every namespace this helper makes.
  static constexpr std::string_view kPrefix = "lwt-";

 private:
  NetNamespace(std::string name, std::string host_link, int n);
  std::string name_;
  std::string host_link_;
  std::string host_addr_;
  std::string peer_addr_;
};

// Runs `ip` with args to its end; nil on success, else an error carrying
// the program's standard error.
platform::Error RunIP(const std::vector<std::string>& args);

// Removes the namespaces named with NetNamespace::kPrefix whose creating
// process no longer runs, killing what runs inside them first.
void RemoveStaleNamespaces();

// The RTSP test camera (rtspcam.h) running inside a namespace and listening
// on the namespace's address.
class NamespacedCamera {
 public:
  NamespacedCamera(platform::Process proc, std::string base, int port)
      : proc_(std::move(proc)), base_(std::move(base)), port_(port) {}
  NamespacedCamera(const NamespacedCamera&) = delete;
  NamespacedCamera& operator=(const NamespacedCamera&) = delete;
  // The camera is killed and reaped with its Process.
  ~NamespacedCamera() = default;

  // "rtsp://10.231.N.2:PORT".
  const std::string& Base() const { return base_; }
  std::string URL(std::string_view path) const { return base_ + std::string(path); }
  int Port() const { return port_; }
  int Pid() const { return proc_.pid(); }

 private:
  platform::Process proc_;
  std::string base_;
  int port_;
};

// Starts the test camera in ns on its peer address (a port the system picks)
// and waits, at most 15 s, until it listens.
platform::Result<std::unique_ptr<NamespacedCamera>> StartRTSPCameraIn(const NetNamespace& ns,
                                                                       const RTSPCameraOptions& opts = {});

// Two network namespaces joined by one veth pair and linked to nothing else,
// for tests that must send multicast without touching the host's own
// interfaces:
//
//   auto pair = lw::testing::NamespacePair::Create();
//   ASSERT_TRUE(pair.has_value()) << pair.error().message();
//   RunInNamespace((*pair)->Near(), [&] { /* code under test */ });
//
// Each side has "lo" and its end of the pair, "eth0", both up: Near() with
// NamespacePair::kNearAddr/24 and Far() with kFarAddr/24. The names are
// "lwt-nearK-PID" and "lwt-farK-PID", so RemoveStaleNamespaces cleans up
// after a test process that died.
class NamespacePair {
 public:
  static platform::Result<std::unique_ptr<NamespacePair>> Create();

  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;
  // Kills every process still inside either side and removes both.
  ~NamespacePair();

  const std::string& Near() const { return near_; }
  const std::string& Far() const { return far_; }
  static constexpr std::string_view kNearAddr = "10.232.0.1";
  static constexpr std::string_view kFarAddr = "10.232.0.2";
  // The link's name on both sides.
  static constexpr std::string_view kLink = "eth0";

  // cmd made to run inside the namespace ns (Near() or Far()).
  platform::Command Wrap(const std::string& ns, platform::Command cmd) const;

 private:
  NamespacePair(std::string near, std::string far) : near_(std::move(near)), far_(std::move(far)) {}
  std::string near_;
  std::string far_;
};

// Moves the calling thread into the network namespace `name` (one made with
// `ip netns add`); sockets it opens from then on belong to that namespace,
// and so do the threads it starts.
platform::Error JoinNamespace(const std::string& name);

// Runs fn on a new thread that has joined the namespace `name` and waits
// for it to end. Fails, without running fn, when the thread cannot join.
platform::Error RunInNamespace(const std::string& name, const std::function<void()>& fn);

}  // namespace lw::testing
