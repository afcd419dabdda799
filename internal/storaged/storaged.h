// The storage helper's own side: what lumenward-storaged does as root on the
// daemon's behalf.
//
// The helper mounts, tests, formats and unmounts network storage pools (SMB,
// NFS, iSCSI), keeps a desired-state file of the pools it has mounted so that
// it can mount them again at start and whenever one has dropped, and stages
// signed update packages. Every system program runs through a Runner from an
// argument vector; the server reads connections concurrently and serialises
// every request with the retry pass under one lock.
//
// No SMB password or CHAP secret is ever written to the desired-state file, a
// log line or an argument list: SMB passwords live only in the per-pool
// credentials file (0600), and CHAP secrets are replaced by "[redacted]" in
// every failure text of a run that carried one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"
#include "internal/platform/netaddr.h"

namespace lw::platform {
class Conn;
}

namespace lw::storaged {

using mounthelper::ISCSISpec;
using mounthelper::NFSSpec;
using mounthelper::Request;
using mounthelper::Response;
using mounthelper::SMBSpec;
using platform::Context;
using platform::Error;
using platform::Result;

// "storaged: device has no filesystem": the iSCSI unit holds no file system
// and can be formatted; answered with the code "needs_format".
extern const Error ErrNeedsFormat;

inline constexpr const char* DefaultMountRoot = "/srv/vms/mounts";
// The desired-state file lives in the helper's own directory, which only
// root can write: the daemon's account must not be able to tell root what
// to mount.
inline constexpr const char* DefaultStatePath = "/var/lib/lumenward-storaged/mounts.json";
inline constexpr const char* DefaultCredDir = "/etc/vms/secrets/mounts";
// Where the daemon leaves a release package, and where the helper stages it
// for the update unit.
inline constexpr const char* DefaultUpdateSourceDir = "/var/cache/vms/updates";
inline constexpr const char* DefaultUpdateStagingDir = "/var/lib/lumenward-update";
// The limit of one program run.
inline constexpr std::chrono::seconds kCmdTimeout{45};
// The time a client has to send its whole request (the daemon sends it at
// once on connecting).
inline constexpr std::chrono::seconds kRequestReadTimeout{2};
// Connections served at once; a client that sends nothing holds only its own.
inline constexpr int kMaxConnections = 32;
// Connections one peer user may have served at once; further ones of that
// user wait behind them (at most kMaxWaitingPerUser, a further one is
// closed at once), so a flood from one account delays only that account.
inline constexpr int kMaxConnectionsPerUser = 8;
inline constexpr int kMaxWaitingPerUser = 16;
// How often pools that have dropped are mounted again.
inline constexpr std::chrono::seconds kRetryPeriod{60};

// ---- Programs ----------------------------------------------------------------

// Runs one system program to its end. The output is standard output and
// standard error together, in the order written, also on failure.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Error Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    std::string& output) = 0;
};

// The real runner: no standard input, at most kCmdTimeout (or the caller's
// context, when it ends first; the program is then killed). A failure reads
// "<program> <args joined by spaces>: <cause>: <output trimmed>", where the
// cause is the start failure, "exit status N" or "signal: killed" (the exit
// status is found with platform::As<platform::ExitStatus>).
class ExecRunner : public Runner {
 public:
  // Programs are looked up on PATH, or in `bin_dir` when it is not empty.
  explicit ExecRunner(std::string bin_dir = "", platform::Nanos timeout = kCmdTimeout)
      : bin_dir_(std::move(bin_dir)), timeout_(timeout) {}
  Error Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
            std::string& output) override;

 private:
  std::string bin_dir_;
  platform::Nanos timeout_;
};

// Whether `path` is a mount point now (mounthelper::IsMountPoint).
bool DefaultIsMounted(const std::string& path);

// ---- Desired state -------------------------------------------------------------

// One pool the helper keeps mounted: the kind and exactly its settings.
struct Entry {
  std::string Kind;
  std::optional<SMBSpec> SMB;
  std::optional<NFSSpec> NFS;
  std::optional<ISCSISpec> ISCSI;
};

using Entries = std::map<std::string, Entry>;  // by pool name, sorted by bytes

// The desired-state file: one JSON object by pool name, two-space indent,
// sorted, no trailing newline, mode 0600, never a secret.
struct State {
  std::string Path;
  // A missing file is an empty state; an unparsable one "parse <path>: ...".
  Result<Entries> Load() const;
  // Written to Path + ".tmp", then renamed over Path; secrets emptied first.
  Error Save(const Entries& entries) const;
};

// The file's text for these entries (secrets removed).
std::string EncodeState(const Entries& entries);

// ---- Checks --------------------------------------------------------------------

Error ValidateName(const std::string& name);
// A mount point or credentials file is always a direct child of its
// directory: refuses an empty name, ".", "..", and a name holding "/" or NUL.
Error CheckMountName(const std::string& name);
// The kind and its spec; the Entry holds that spec alone.
Result<Entry> ValidateSpec(const Request& req);
Error ValidateSMB(const SMBSpec& s);
Error ValidateNFS(const NFSSpec& s);
Error ValidateISCSI(const ISCSISpec& s);
// The host and port of a portal: "host", "host:port" or "[v6]:port"; an
// IPv6 address without brackets is refused.
Result<platform::HostPort> SplitPortal(const std::string& portal);
// The form of a server: an IP literal that is not loopback, link-local,
// multicast or unspecified, or a host name; no other spelling of a number.
Error ValidateHost(const std::string& server);

// How the addresses behind a server are found (platform::LookupIP and the
// host's interfaces when empty).
struct HostChecks {
  std::function<Result<std::vector<platform::IPAddr>>(const Context&, std::string_view)> resolve;
  std::function<std::vector<platform::IPAddr>()> own_addresses;
};
// The addresses of this host's interfaces.
std::vector<platform::IPAddr> HostAddresses();
// Nil when the helper may mount from ip: the egress policy's rules
// (loopback, 0.0.0.0/8, link-local, multicast, broadcast, this host's
// addresses; the IPv4 address inside an IPv4-compatible or NAT64 address
// included), and neither ip nor the IPv4 address it carries is in `own`.
Error CheckNASAddress(const platform::IPAddr& ip, const std::vector<platform::IPAddr>& own = {});
// Resolves a server (an IP literal stands for itself) and checks every
// address it gives; the address to mount from, so that the mount reaches
// what was checked. A name that does not resolve is refused.
Result<platform::IPAddr> CheckHostAddresses(const Context& ctx, const std::string& server,
                                            const HostChecks& checks = {});

// ---- Mount operations ----------------------------------------------------------

// The operations on the system. Stateless between calls; the caller
// serialises them (the server lock, or the boot remount before serving).
struct Mounter {
  Runner* runner = nullptr;
  std::string cred_dir = DefaultCredDir;
  std::string mount_root = DefaultMountRoot;
  int uid = 0;  // owner of the files of a mounted pool ("vms")
  int gid = 0;  // their group ("vms-media")
  // Whether a path is a mount point now (DefaultIsMounted when empty).
  std::function<bool(const std::string&)> is_mounted;
  // Waits for an iSCSI device node to appear: 30 s, polled every 500 ms
  // (when empty).
  std::function<Error(const Context&, const std::string&)> wait_for_device;

  std::string MountPoint(const std::string& name) const;
  std::string CredPath(const std::string& name) const;

  // `ip`, when given, is the checked address of the server: the share is
  // reached there (option ip=) while the name stays in the source.
  Error MountSMB(const Context& ctx, const std::string& name, const SMBSpec& s, const std::string& ip = "") const;
  Error MountNFS(const Context& ctx, const std::string& name, const NFSSpec& s) const;
  Error AttachISCSI(const Context& ctx, const std::string& name, const ISCSISpec& s) const;
  Error FormatISCSI(const Context& ctx, const std::string& name, const ISCSISpec& s) const;
  // Unmounts the pool and, when `logout` is set, logs out of its target.
  Error DetachISCSI(const Context& ctx, const std::string& name, const ISCSISpec& s, bool logout) const;
  Error Unmount(const Context& ctx, const std::string& name) const;

  // The device node of the configured unit under /dev/disk/by-path.
  static std::string DevPath(const ISCSISpec& s);
  // The file-system type of a device: "" only for blkid's "nothing found"
  // (exit status 2 without output); any other failure is an error.
  Result<std::string> FsType(const Context& ctx, const std::string& device) const;

 private:
  Error Exec(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
             std::string* output = nullptr) const;
  bool Mounted(const std::string& path) const;
  Error EnsureMountPoint(const std::string& name) const;
  Error CheckMountRoot() const;
  Error CheckMountResult(const Error& err, const std::string& mount_point) const;
  Error ISCSILogin(const Context& ctx, const ISCSISpec& s) const;
  Error WaitForDevice(const Context& ctx, const std::string& path) const;
  Error AttachFromLogin(const Context& ctx, const std::string& name, const ISCSISpec& s) const;
};

// err with every occurrence of secret replaced by "[redacted]" (a new error
// that wraps nothing); err unchanged when nil or the secret is empty.
Error RedactSecret(const Error& err, const std::string& secret);

// Writes `content` to path: created 0600 without following a symbolic link,
// emptied when present, flushed to stable storage.
Error WritePrivateFile(const std::string& path, std::string_view content);

// Creates dir and its missing parents, each with `mode` (umask applies),
// for a directory that root writes into: each directory from "/" down to
// dir is checked before the next is made or entered, and must be a
// real directory (not a link) of root's that no one else may write (a
// sticky one such as /tmp excepted).
Error MakeRootDirs(const std::string& dir, unsigned mode);

// ---- Server --------------------------------------------------------------------

// A non-blocking Unix stream socket listening at path (close-on-exec).
Result<int> ListenUnix(const std::string& path);

class Server {
 public:
  Server(Mounter mounter, State state, platform::Logger log);

  // Whether a path is a mount point (DefaultIsMounted when empty).
  std::function<bool(const std::string&)> is_mounted;
  // Update staging settings; empty means the fixed defaults.
  std::string update_source_dir;
  std::string update_staging_dir;
  std::string update_arch;
  // The release public key (PEM, root-owned); mounthelper's default when
  // empty. Without it no package is staged.
  std::string update_key_path;
  // The time a client has to send its request.
  platform::Nanos read_timeout = kRequestReadTimeout;
  // Connections one peer user may have served at once, and waiting.
  int max_connections_per_user = kMaxConnectionsPerUser;
  int max_waiting_per_user = kMaxWaitingPerUser;
  // How a pool's server is resolved and compared with this host.
  HostChecks host_checks;

  // Serves the listening socket `fd` until ctx ends, each connection on a
  // thread of its own (at most kMaxConnections at once, and
  // max_connections_per_user of one peer user, whose further connections
  // wait for those to end, at most max_waiting_per_user of them, or are
  // closed unanswered; requests still run one at a time under the lock);
  // nil then, once every connection has ended. The caller owns fd.
  Error Serve(const Context& ctx, int fd);
  // One exchange on a connected socket.
  void HandleConn(const Context& ctx, platform::Conn& conn);
  // One request, under the server lock.
  Response Dispatch(const Context& ctx, const Request& req);
  // Mounts again every recorded pool that is not mounted.
  void RetryMissing(const Context& ctx);
  // Runs RetryMissing every kRetryPeriod until ctx ends.
  void RetryLoop(const Context& ctx, platform::Nanos period = kRetryPeriod);

  const Mounter& mounter() const { return mounter_; }
  const State& state() const { return state_; }

 private:
  Response DispatchLocked(const Context& ctx, const Request& req);
  Error SaveEntry(const std::string& name, const Entry& e);
  Response Test(const Context& ctx, const std::string& name, const Entry& e, const platform::IPAddr& ip);
  Response Unmount(const Context& ctx, const std::string& name);
  Response Status();
  Response HandleUpdate(const Context& ctx, const Request& req);
  bool Mounted(const std::string& path) const;
  // Whether a recorded pool other than `except` uses the target.
  bool TargetInUse(const Entries& entries, const ISCSISpec& s, const std::string& except) const;

  Mounter mounter_;
  State state_;
  platform::Logger log_;
  ExecRunner exec_;
  std::mutex mu_;
};

// Mounts every entry again (boot remount); the failures by pool name. Each
// entry passes the checks of a request first (name, kind and settings, server
// addresses); one that fails is not mounted and is among the failures.
std::map<std::string, Error> Reconcile(const Context& ctx, const Mounter& m, const Entries& entries,
                                       const HostChecks& checks = {});

// Checks an entry read from the desired-state file as a request is checked
// and mounts it at the checked address.
Error MountRecorded(const Context& ctx, const Mounter& m, const std::string& name, const Entry& e,
                    const HostChecks& checks);

// The response for a failure of a mount operation: "needs_format" for
// ErrNeedsFormat, else "mount_failed".
Response OpErr(const Error& err);

// Debian version order, as dpkg compares (epoch, upstream, revision; "~"
// before everything): negative, zero or positive as a is older, equal or
// newer than b.
int CompareDebianVersions(std::string_view a, std::string_view b);

// Nil when `dir` is a real directory of root's with mode 0700 and every
// directory above it passes mounthelper::CheckRootDirs.
Error CheckStagingDir(const std::string& dir);

// Copies src (an open descriptor) to dst (created 0600, or emptied) while
// hashing, flushes dst; the digest in lower-case hex.
Result<std::string> CopyAndHash(int src_fd, const std::string& dst);

}  // namespace lw::storaged
