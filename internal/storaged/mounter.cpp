// The mount operations: the programs each runs, with which arguments, and
// what each leaves on the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {

using platform::Errorf;
using platform::Fail;

// Each operation becomes a few runs of system programs, with a name check before anything is
// created or run. Exec passes each run to the runner, and mount failures go through
// CheckMountResult, which asks the mount table whether the failure counts. The iSCSI path logs in,
// waits for the device node, probes it with blkid and only then mounts; formatting takes the same
// steps up to the probe, runs mkfs.ext4 and then goes through the whole attach. No state is kept
// in memory: what lasts is the credentials file, the mount point, the mount and the iSCSI session.
// ErrNeedsFormat is how an attach reports an empty unit.
const Error ErrNeedsFormat = Error::New("storaged: device has no filesystem");

namespace {

// blkid's exit status for "the device holds nothing it recognises".
constexpr int kBlkidNothingFound = 2;

// For error text only: arguments are not quoted, so {"a", "b c"} reads "a b c".
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// ExecRunner puts a program's output into its error message, so this can look for the tool's own
// wording. No error gives false.
bool Holds(const Error& err, std::string_view text) {
  return err && err.message().find(text) != std::string::npos;
}

}  // namespace

// The directory must already exist. O_NOFOLLOW makes the open fail when the last part of the path
// is a symbolic link, so the content never lands in a file the link names.
Error WritePrivateFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    // write may take less than it was given, so `off` moves on by what was taken and the loop
    // sends the rest. An interrupted call wrote nothing and is repeated from the same place.
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which could overwrite errno.
      Error e = Errorf("write %s: %s", path, std::strerror(errno));
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // Success is reported only once the content has been synced, and a mount that reads the file
  // runs after that.
  if (::fsync(fd) != 0) {
    Error e = Errorf("sync %s: %s", path, std::strerror(errno));
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return Errorf("close %s: %s", path, std::strerror(errno));
  return Error();
}

// Works like mkdir -p, but checks each directory on the way, existing or new: "/srv/vms/mounts"
// checks "/", "/srv", "/srv/vms" and then the last. Existing directories keep their mode; `mode`,
// less the umask, is for those made here.
Error MakeRootDirs(const std::string& dir, unsigned mode) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return Errorf("mkdir %s: %s", dir, ec.message());
  std::filesystem::path cur;
  for (const auto& part : abs) {
    cur /= part;
    struct stat st{};
    // lstat and not stat, so that a link shows up as a link and not as the directory it points to.
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return Errorf("mkdir %s: %s", cur.string(), platform::ErrnoText(errno));
      // EEXIST means someone else made the entry after the lstat above. The second lstat then
      // reads what really stands there, and it must pass the same checks.
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
        return Errorf("mkdir %s: %s", cur.string(), platform::ErrnoText(errno));
      if (::lstat(cur.c_str(), &st) != 0) return Errorf("mkdir %s: %s", cur.string(), platform::ErrnoText(errno));
    }
    // Checked before anything is made inside it.
    if (S_ISLNK(st.st_mode)) return Errorf("mkdir %s: %s is a symbolic link", dir, cur.string());
    if (!S_ISDIR(st.st_mode)) return Errorf("mkdir %s: %s is not a directory", dir, cur.string());
    if (!mounthelper::RootOwned(st.st_uid)) return Errorf("mkdir %s: %s does not belong to root", dir, cur.string());
    // 022 are the write bits of group and others. 0755 passes and 0775 is refused; 01777 passes,
    // because the sticky bit keeps other users from renaming or deleting entries they do not own.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
      return Errorf("mkdir %s: %s is writable by others than root", dir, cur.string());
  }
  return Error();
}

// `output` receives the program's text, stdout and stderr together, whether the run succeeds or
// fails. The timeout covers the whole run.
Error ExecRunner::Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      std::string& output) {
  auto [run_ctx, cancel] = platform::WithTimeout(ctx, timeout_);
  platform::Command cmd;
  cmd.program = bin_dir_.empty() ? program : (std::filesystem::path(bin_dir_) / program).string();
  cmd.args = args;
  cmd.stderr_to_stdout = true;
  platform::RunOutput out = platform::RunCapture(run_ctx, std::move(cmd));
  cancel();
  output = std::move(out.output);
  if (!out.error) return Error();
  // %w keeps the cause inside the error, which FsType needs to find the exit status again. The
  // message gets the trimmed output, while `output` stays as the program wrote it.
  return Errorf("%s %s: %w: %s", program, Join(args), out.error, platform::TrimSpace(output));
}

bool DefaultIsMounted(const std::string& path) { return mounthelper::IsMountPoint(path); }

Error RedactSecret(const Error& err, const std::string& secret) {
  // An empty secret must return here: find would match it at every position and the loop below
  // would never end. Stepping over each replacement likewise keeps a secret such as "red" from
  // matching inside "[redacted]".
  if (!err || secret.empty()) return err;
  std::string text = err.message();
  for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos; pos += std::strlen("[redacted]"))
    text.replace(pos, secret.size(), "[redacted]");
  // The result is plain text without the wrapped cause, so an exit status can no longer be taken
  // from a redacted error.
  return Error::New(std::move(text));
}

std::string Mounter::MountPoint(const std::string& name) const {
  return (std::filesystem::path(mount_root) / name).string();
}

std::string Mounter::CredPath(const std::string& name) const {
  return (std::filesystem::path(cred_dir) / (name + ".cred")).string();
}

std::string Mounter::DevPath(const ISCSISpec& s) {
  std::string portal = s.Portal;
  if (portal.find(':') == std::string::npos) portal += ":3260";
  return platform::Sprintf("/dev/disk/by-path/ip-%s-iscsi-%s-lun-%d", portal, s.IQN, s.LUN);
}

Error Mounter::Exec(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    std::string* output) const {
  std::string out;
  Error err = runner->Run(ctx, program, args, out);
  // Handed over on failure too: FsType judges blkid's exit status together with its output.
  if (output) *output = std::move(out);
  return err;
}

bool Mounter::Mounted(const std::string& path) const { return is_mounted ? is_mounted(path) : DefaultIsMounted(path); }

// The mount point is made as a direct child of the mount root, through a
// descriptor of the root, and must then be a real directory: a link or a
// file standing at the name is never followed or mounted over.
Error Mounter::EnsureMountPoint(const std::string& name) const {
  const std::string mp = MountPoint(name);
  if (Error e = CheckMountName(name)) return Errorf("mkdir %s: %w", mp, e);
  LW_CHECK(MakeRootDirs(mount_root, 0755));
  int root = ::open(mount_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return Errorf("mkdir %s: open %s: %s", mp, mount_root, platform::ErrnoText(errno));
  Error err;
  // An existing entry is no failure yet; the fstatat below decides whether it is a real directory.
  // From here on errors go into `err`, so that every path reaches the close of `root`.
  if (::mkdirat(root, name.c_str(), 0755) != 0 && errno != EEXIST) {
    err = Errorf("mkdir %s: %s", mp, platform::ErrnoText(errno));
  } else {
    struct stat st{};
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      err = Errorf("mkdir %s: %s", mp, platform::ErrnoText(errno));
    else if (!S_ISDIR(st.st_mode))
      err = Errorf("mkdir %s: %w", mp, Error::New("something other than a directory stands there"));
  }
  ::close(root);
  return err;
}

// util-linux says "already mounted or mount point busy" both for a mount
// point in use and for a device another holder has open exclusively; only
// the mount table tells the first apart, so that is what counts.
Error Mounter::CheckMountResult(const Error& err, const std::string& mount_point) const {
  if (!err) return Error();
  if (Holds(err, "already mounted") && Mounted(mount_point)) return Error();
  return err;
}

Error Mounter::MountSMB(const Context& ctx, const std::string& name, const SMBSpec& s, const std::string& ip) const {
  // Checked here and not left to EnsureMountPoint, because the credentials path is built from the
  // name and written first.
  if (Error e = CheckMountName(name)) return Errorf("write credentials: %w", e);
  const std::string cred = CredPath(name);
  // A password rewrites the credentials file. Without one the mount relies on the file an earlier
  // call left, so its absence is an error. Either way the command line names only the file, never
  // the password.
  if (!s.Password.empty()) {
    std::string content = "username=" + s.Username + "\npassword=" + s.Password + "\n";
    if (!s.Domain.empty()) content += "domain=" + s.Domain + "\n";
    if (Error e = WritePrivateFile(cred, content)) return Errorf("write credentials: %w", e);
  } else {
    struct stat st{};
    if (::lstat(cred.c_str(), &st) != 0)
      return Errorf("credentials file missing for %s (re-add the pool with a password)", name);
  }
  LW_CHECK(EnsureMountPoint(name));
  std::string source = "//" + s.Server + "/" + s.Share;
  // Slashes at both ends are dropped: "/cams/" on share "video" of "nas-1" gives
  // "//nas-1/video/cams".
  if (!s.Subpath.empty()) {
    std::string_view sub = s.Subpath;
    while (!sub.empty() && sub.front() == '/') sub.remove_prefix(1);
    while (!sub.empty() && sub.back() == '/') sub.remove_suffix(1);
    source += "/";
    source += sub;
  }
  std::string opts = platform::Sprintf(
      "credentials=%s,uid=%d,gid=%d,file_mode=0660,dir_mode=0770,echo_interval=15,actimeo=1", cred, uid, gid);
  if (!s.Version.empty()) opts += ",vers=" + s.Version;
  // Gives mount.cifs the server's address, while `source` keeps the server name.
  if (!ip.empty()) opts += ",ip=" + ip;
  const std::string mp = MountPoint(name);
  return CheckMountResult(Exec(ctx, "mount", {"-t", "cifs", source, mp, "-o", opts}), mp);
}

Error Mounter::MountNFS(const Context& ctx, const std::string& name, const NFSSpec& s) const {
  // Also does the name check for this operation, so it must stay first.
  LW_CHECK(EnsureMountPoint(name));
  // timeo counts tenths of a second, so 100 is ten seconds. With "soft", a request to a dead
  // server fails with an error after its retries instead of blocking its caller forever.
  std::string opts = "soft,timeo=100,retrans=2";
  if (!s.Version.empty()) opts += ",vers=" + s.Version;
  const std::string mp = MountPoint(name);
  return CheckMountResult(Exec(ctx, "mount", {"-t", "nfs", "-o", opts, s.Server + ":" + s.Export, mp}), mp);
}

Error Mounter::ISCSILogin(const Context& ctx, const ISCSISpec& s) const {
  // Discovery comes first because it creates the node records that the updates and the login below
  // work on.
  LW_CHECK(RedactSecret(Exec(ctx, "iscsiadm", {"-m", "discovery", "-t", "sendtargets", "-p", s.Portal}),
                        s.CHAPSecret));
  // Needs both user and secret; otherwise no node setting is written and the login uses what the
  // node record holds.
  if (!s.CHAPUser.empty() && !s.CHAPSecret.empty()) {
    const std::pair<const char*, std::string> settings[] = {
        {"node.session.auth.authmethod", "CHAP"},
        {"node.session.auth.username", s.CHAPUser},
        {"node.session.auth.password", s.CHAPSecret},
    };
    for (const auto& [key, value] : settings) {
      // The secret is an argument here, and ExecRunner puts arguments into its failure text, hence
      // the redaction.
      LW_CHECK(RedactSecret(
          Exec(ctx, "iscsiadm", {"-m", "node", "-T", s.IQN, "-p", s.Portal, "--op", "update", "-n", key, "-v", value}),
          s.CHAPSecret));
    }
  }
  Error err = Exec(ctx, "iscsiadm", {"-m", "node", "-T", s.IQN, "-p", s.Portal, "--login"});
  // iscsiadm fails when a session is already present. That is the state wanted, so a repeated
  // attach, or the one after a format, goes on.
  if (err && !Holds(err, "already")) return RedactSecret(err, s.CHAPSecret);
  return Error();
}

// The node appears some time after the login returns, so it is polled every 500 ms for up to 30
// seconds. stat follows the by-path link, so a link to a missing device does not count. A context
// that ends during the sleep gives its own error.
Error Mounter::WaitForDevice(const Context& ctx, const std::string& path) const {
  if (wait_for_device) return wait_for_device(ctx, path);
  const auto deadline = platform::Clock::now() + std::chrono::seconds(30);
  while (platform::Clock::now() < deadline) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return Error();
    if (!ctx.Sleep(std::chrono::milliseconds(500))) return ctx.Err();
  }
  return Errorf("device %s did not appear", path);
}

// Three outcomes: a type name, an empty string for a unit that holds nothing, or an error.
// FormatISCSI overwrites on the empty string, so every doubtful answer must be an error.
Result<std::string> Mounter::FsType(const Context& ctx, const std::string& device) const {
  std::string out;
  // "-c /dev/null": no cache. blkid's cache file answers for a device node
  // with what it last saw there, which is stale once the node names another
  // unit (a new session, a reused loop device).
  Error err = Exec(ctx, "blkid", {"-c", "/dev/null", "-o", "value", "-s", "TYPE", device}, &out);
  const std::string type(platform::TrimSpace(out));
  if (!err) {
    // Status 0 without a type: blkid recognised something (a partition
    // table) that mkfs would overwrite without asking.
    if (type.empty()) return Fail(Errorf("blkid %s: device holds data of no file-system type", device));
    return type;
  }
  const platform::ExitStatus* st = platform::As<platform::ExitStatus>(err);
  // Both conditions are needed: status 2 with text in the output is a failure, not an empty unit.
  if (st && st->code == kBlkidNothingFound && type.empty()) return std::string();
  return Fail(err);
}

Error Mounter::AttachFromLogin(const Context& ctx, const std::string& name, const ISCSISpec& s) const {
  // Before the login, so that a refused name leaves no session behind.
  if (Error e = CheckMountName(name)) return Errorf("mkdir %s: %w", MountPoint(name), e);
  LW_CHECK(ISCSILogin(ctx, s));
  const std::string dev = DevPath(s);
  LW_CHECK(WaitForDevice(ctx, dev));
  LW_TRY(std::string type, FsType(ctx, dev));
  if (type.empty()) return ErrNeedsFormat;
  if (type != "ext4") return Errorf("unsupported filesystem %q on %s (only ext4; refusing)", type, dev);
  LW_CHECK(EnsureMountPoint(name));
  const std::string mp = MountPoint(name);
  // The owner and mode are set after the mount, so they land on the root of the mounted file
  // system and not on the directory it covers. Their failure does not undo the attach.
  LW_CHECK(CheckMountResult(Exec(ctx, "mount", {"-t", "ext4", dev, mp}), mp));
  (void)::chown(mp.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  (void)::chmod(mp.c_str(), 0770);
  return Error();
}

Error Mounter::AttachISCSI(const Context& ctx, const std::string& name, const ISCSISpec& s) const {
  return AttachFromLogin(ctx, name, s);
}

Error Mounter::FormatISCSI(const Context& ctx, const std::string& name, const ISCSISpec& s) const {
  if (Error e = CheckMountName(name)) return Errorf("mkdir %s: %w", MountPoint(name), e);
  LW_CHECK(ISCSILogin(ctx, s));
  const std::string dev = DevPath(s);
  LW_CHECK(WaitForDevice(ctx, dev));
  LW_TRY(std::string type, FsType(ctx, dev));
  // Any recognised type is refused, ext4 included, so repeating a format cannot wipe a unit
  // already in use.
  if (!type.empty()) return Errorf("refusing to format %s: existing %q filesystem", dev, type);
  LW_CHECK(Exec(ctx, "mkfs.ext4", {"-q", dev}));
  // Goes through login and probe again, so the unit is mounted only if blkid now reports ext4.
  return AttachFromLogin(ctx, name, s);
}

Error Mounter::DetachISCSI(const Context& ctx, const std::string& name, const ISCSISpec& s, bool logout) const {
  // The logout takes the device away, so it must wait for the unmount; if that fails, the session
  // stays.
  LW_CHECK(Unmount(ctx, name));
  if (!logout) return Error();
  return Exec(ctx, "iscsiadm", {"-m", "node", "-T", s.IQN, "-p", s.Portal, "--logout"});
}

Error Mounter::Unmount(const Context& ctx, const std::string& name) const {
  const std::string mp = MountPoint(name);
  if (Error e = CheckMountName(name)) return Errorf("umount %s: %w", mp, e);
  // umount follows a link at the path: only the real directory is ours.
  if (struct stat st{}; ::lstat(mp.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Errorf("umount %s: %w", mp, Error::New("a symbolic link stands there"));
  // A busy mount fails the plain umount; -l then detaches it from the tree at once and finishes
  // when its last user is gone. If both fail, the credentials file and the mount point stay for
  // another try. Once one succeeds, removing them is best effort, and a pool without a credentials
  // file is no error.
  if (Error first = Exec(ctx, "umount", {mp})) {
    if (Error lazy = Exec(ctx, "umount", {"-l", mp})) return Errorf("umount %s: %w (lazy: %v)", mp, first, lazy);
  }
  ::unlink(CredPath(name).c_str());
  ::rmdir(mp.c_str());  // only when empty: never anything under it
  return Error();
}

}  // namespace lw::storaged
