// lumenward-storaged: the daemon's privileged storage helper. Runs as root,
// mounts and keeps mounted the network storage pools the daemon asks for,
// and stages update packages, over a Unix socket that only root and the
// group "vms" may use.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/platform/context.h"
#include "internal/platform/flags.h"
#include "internal/platform/log.h"
#include "internal/storaged/storaged.h"

namespace {

using lw::platform::Context;
using lw::platform::Error;
using lw::platform::Errorf;
using lw::platform::Logger;

[[noreturn]] void Fatal(const Logger& log, std::string_view step, const Error& err) {
  log.Error(step, "err", err);
  std::_Exit(1);
}

struct IDs {
  int vms_uid = 0;
  int media_gid = 0;
  int vms_gid = 0;
};

Error ErrnoError(const char* what, int err) {
  return err == 0 ? Errorf("%s not found", what) : Errorf("%s: %s", what, std::strerror(err));
}

// The ids of the user "vms" and the groups "vms-media" and "vms"; a missing
// one is 0 (root).
IDs LookupIDs(const Logger& log) {
  IDs ids;
  std::vector<char> buf(1 << 16);
  passwd pw{};
  passwd* pwp = nullptr;
  int rc = getpwnam_r("vms", &pw, buf.data(), buf.size(), &pwp);
  if (pwp != nullptr)
    ids.vms_uid = static_cast<int>(pw.pw_uid);
  else
    log.Warn("user vms not found; cifs files will be root-owned", "err", ErrnoError("user vms", rc));
  auto group = [&](const char* name) {
    struct group gr{};
    struct group* grp = nullptr;
    getgrnam_r(name, &gr, buf.data(), buf.size(), &grp);
    return grp != nullptr ? static_cast<int>(gr.gr_gid) : 0;
  };
  ids.media_gid = group("vms-media");
  ids.vms_gid = group("vms");
  return ids;
}

int Run(int argc, char** argv) {
  // 1. Command line.
  std::string socket_path, state_path, cred_dir, update_key;
  lw::platform::FlagSet flags("lumenward-storaged");
  flags.String(&socket_path, "socket", "/run/lumenward-storaged/storaged.sock", "unix socket path");
  flags.String(&state_path, "state", lw::storaged::DefaultStatePath, "desired-state file");
  flags.String(&cred_dir, "cred-dir", lw::storaged::DefaultCredDir, "credentials directory (root-only)");
  flags.String(&update_key, "update-key", lw::mounthelper::DefaultReleaseKeyPath,
               "release signing public key (PEM, owned by root); updates are refused without it");
  lw::platform::ParseOrExit(flags, argc, argv);
  Logger log = lw::platform::log::NewTextLogger();

  // Signals are blocked before any thread exists; one thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // 2-3. Ids, the mounter and the state.
  const IDs ids = LookupIDs(log);
  lw::storaged::Mounter mounter;
  mounter.cred_dir = cred_dir;
  mounter.mount_root = lw::storaged::DefaultMountRoot;
  mounter.uid = ids.vms_uid;
  mounter.gid = ids.media_gid;
  lw::storaged::State state{state_path};
  lw::storaged::ExecRunner runner;
  mounter.runner = &runner;

  // 4-5. Directories.
  // Root writes SMB passwords, mount points and its socket there: each of
  // these directories, and every one above it, must be root's alone.
  if (Error e = lw::storaged::MakeRootDirs(cred_dir, 0700)) Fatal(log, "mkdir cred dir", e);
  if (Error e = lw::storaged::MakeRootDirs(mounter.mount_root, 0755)) Fatal(log, "mkdir mount root", e);

  // 6. Shutdown context.
  auto [ctx, cancel] = lw::platform::WithCancel(Context::Background());
  std::thread([signals, cancel = cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0) cancel();
    }
  }).detach();

  // 7. Boot remount.
  if (auto entries = state.Load(); !entries) {
    log.Error("load state", "err", entries.error());
  } else if (!entries->empty()) {
    for (const auto& [pool, err] : lw::storaged::Reconcile(ctx, mounter, *entries))
      log.Error("boot remount failed (will retry)", "pool", pool, "err", err);
  }

  // 8-10. The socket.
  if (Error e = lw::storaged::MakeRootDirs(std::filesystem::path(socket_path).parent_path().string(), 0755))
    Fatal(log, "mkdir socket dir", e);
  ::unlink(socket_path.c_str());
  auto fd = lw::storaged::ListenUnix(socket_path);
  if (!fd) {
    log.Error("listen", "sock", socket_path, "err", fd.error());
    std::_Exit(1);
  }
  if (::lchown(socket_path.c_str(), 0, static_cast<gid_t>(ids.vms_gid)) != 0)
    log.Warn("chown socket", "err", Errorf("chown %s: %s", socket_path, std::strerror(errno)));
  if (::chmod(socket_path.c_str(), 0660) != 0)
    log.Warn("chmod socket", "err", Errorf("chmod %s: %s", socket_path, std::strerror(errno)));

  // 11-14. Serve, with the retry task beside.
  lw::storaged::Server server(mounter, state, log);
  server.update_key_path = update_key;
  if (auto key = lw::mounthelper::LoadReleaseKey(update_key, true); !key)
    log.Warn("updates cannot be applied", "err", key.error());
  std::thread retry([&server, ctx = ctx] { server.RetryLoop(ctx); });
  log.Info("lumenward-storaged listening", "sock", socket_path);
  Error served = server.Serve(ctx, *fd);
  ::close(*fd);
  ::unlink(socket_path.c_str());
  cancel();
  retry.join();
  if (served) Fatal(log, "serve", served);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
