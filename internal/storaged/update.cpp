// Update staging: the daemon downloads and verifies a release package and
// leaves the release's signed checksum list beside it; the helper checks the
// list's signature against the release key that root installed, copies the
// package from the fixed download directory into a root-only staging
// directory, checks the digest of what it copied against the signed list,
// and has the service manager start the update unit for that version.
//
// The daemon's user can write the download directory, so the package is
// opened without following a symbolic link and must be a regular file, and a
// mismatch names only the expected digest: the helper must not become a way
// to learn the digest of a file the daemon cannot read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/strings.h"
#include "internal/version/version.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {

using platform::Errorf;
using platform::Fail;

namespace {

constexpr const char* kDefaultArch = "amd64";

Response Rejected(std::string msg) {
  return Response{.OK = false, .Code = "update_rejected", .Error = std::move(msg)};
}

// Closes a descriptor on every way out.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// A small file of the download directory, read whole without following a
// link (the daemon's account writes that directory).
Result<std::string> readSmall(const std::string& path, size_t cap) {
  FD f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Errorf("%s is not a regular file", path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read %s: %s", path, std::strerror(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) return Fail(Errorf("%s is larger than %d bytes", path, cap));
  }
  return out;
}

// One part of a Debian version (upstream or revision) against another, as
// dpkg's verrevcmp does: runs of non-digits compare by character, letters
// before everything else but "~" (which sorts before even the end), then
// runs of digits compare as numbers.
int CompareVersionPart(std::string_view a, std::string_view b) {
  auto at = [](std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto order = [&](char c) -> int {
    if (digit(c)) return 0;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
    if (c == '~') return -1;
    if (c != '\0') return static_cast<unsigned char>(c) + 256;
    return 0;
  };
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !digit(a[i])) || (j < b.size() && !digit(b[j]))) {
      const int ac = order(at(a, i)), bc = order(at(b, j));
      if (ac != bc) return ac - bc;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    int first_diff = 0;
    while (digit(at(a, i)) && digit(at(b, j))) {
      if (first_diff == 0) first_diff = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (digit(at(a, i))) return 1;
    if (digit(at(b, j))) return -1;
    if (first_diff != 0) return first_diff;
  }
  return 0;
}

// The installed release: the version dpkg records for the package when it
// is installed, else the version this helper was built as.
std::string InstalledVersion(const Context& ctx, Runner& runner) {
  std::string out;
  if (!runner.Run(ctx, "dpkg-query", {"-W", "-f=${db:Status-Status} ${Version}", "lumenward"}, out)) {
    std::string_view line = platform::TrimSpace(out);
    if (line.starts_with("installed ") && line.size() > 10) return std::string(platform::TrimSpace(line.substr(10)));
  }
  return std::string(version::Version);
}

// Why the unit counts as running: its start job still waits in the
// service manager's queue, or it is active or on its way; empty when
// neither.
std::string UnitBusy(const Context& ctx, Runner& runner, const std::string& unit) {
  std::string out;
  if (!runner.Run(ctx, "systemctl", {"list-jobs", "--no-legend", unit}, out) && !platform::TrimSpace(out).empty())
    return "a job of " + unit + " is queued";
  (void)runner.Run(ctx, "systemctl", {"is-active", unit}, out);  // non-zero for every state but active
  const std::string state(platform::TrimSpace(out));
  if (state == "active" || state == "activating" || state == "reloading" || state == "deactivating")
    return unit + " is " + state;
  return {};
}

}  // namespace

int CompareDebianVersions(std::string_view a, std::string_view b) {
  struct Parts {
    long long epoch = 0;
    std::string_view upstream, revision;
  };
  auto split = [](std::string_view v) {
    Parts p;
    if (size_t colon = v.find(':'); colon != std::string_view::npos) {
      for (char c : v.substr(0, colon))
        if (c >= '0' && c <= '9' && p.epoch < (1LL << 40)) p.epoch = p.epoch * 10 + (c - '0');
      v.remove_prefix(colon + 1);
    }
    if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
      p.revision = v.substr(dash + 1);
      v = v.substr(0, dash);
    }
    p.upstream = v;
    return p;
  };
  const Parts pa = split(a), pb = split(b);
  if (pa.epoch != pb.epoch) return pa.epoch < pb.epoch ? -1 : 1;
  if (int c = CompareVersionPart(pa.upstream, pb.upstream); c != 0) return c < 0 ? -1 : 1;
  int c = CompareVersionPart(pa.revision, pb.revision);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<std::string> CopyAndHash(int src_fd, const std::string& dst) {
  FD out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return Fail(Errorf("open %s: %s", dst, std::strerror(errno)));
  platform::SHA256Hasher hasher;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(src_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read: %s", std::strerror(errno)));
    if (n == 0) break;
    hasher.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Errorf("write %s: %s", dst, std::strerror(errno)));
      off += w;
    }
  }
  if (::fsync(out.fd) != 0) return Fail(Errorf("sync %s: %s", dst, std::strerror(errno)));
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return Fail(Errorf("close %s: %s", dst, std::strerror(errno)));
  return platform::HexEncode(hasher.Sum());
}

Error CheckStagingDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Errorf("%s: %s", dir, platform::ErrnoText(errno));
  if (S_ISLNK(st.st_mode)) return Errorf("%s is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", dir);
  if (!mounthelper::RootOwned(st.st_uid)) return Errorf("%s does not belong to root", dir);
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Errorf("%s has mode %s, not 0700", dir, mode);
  }
  return mounthelper::CheckRootDirs((std::filesystem::path(dir) / "x").string());
}

Response Server::HandleUpdate(const Context& ctx, const Request& req) {
  if (!req.Update) return Rejected("update spec missing");
  const mounthelper::UpdateSpec& u = *req.Update;

  std::string version = u.Version;
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  static const std::regex version_re("^[0-9]+\\.[0-9]+\\.[0-9]+(-[A-Za-z0-9.]+)?$");
  if (!std::regex_match(version, version_re)) return Rejected(platform::Sprintf("invalid version %q", u.Version));
  const std::string sha = platform::ToLower(u.SHA256);
  static const std::regex sha_re("^[0-9a-f]{64}$");
  if (!std::regex_match(sha, sha_re)) return Rejected(platform::Sprintf("invalid sha256 %q", u.SHA256));

  const std::string source_dir = update_source_dir.empty() ? DefaultUpdateSourceDir : update_source_dir;
  const std::string staging_dir = update_staging_dir.empty() ? DefaultUpdateStagingDir : update_staging_dir;
  const std::string arch = update_arch.empty() ? kDefaultArch : update_arch;
  const std::string file = platform::Sprintf("lumenward_%s_%s.deb", version, arch);
  const std::string source = (std::filesystem::path(source_dir) / file).string();
  const std::string staged = (std::filesystem::path(staging_dir) / file).string();
  const std::string unit = "lumenward-update@" + version + ".service";

  if (!u.DebPath.empty() && u.DebPath != source)
    return Rejected(platform::Sprintf("deb_path %q does not match the expected %q", u.DebPath, source));

  // dpkg installs an older package without asking: a signed old release,
  // holes included, must not become a way back.
  if (const std::string installed = InstalledVersion(ctx, *mounter_.runner);
      CompareDebianVersions(version, installed) <= 0)
    return Rejected(platform::Sprintf("version %s is not newer than the installed %s", version, installed));

  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
  FD src{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (src.fd < 0) {
    if (errno == ELOOP) return Rejected(platform::Sprintf("%s is not a regular file", source));
    return Rejected(platform::Sprintf("package not found at %s: %v", source,
                                      Errorf("open %s: %s", source, std::strerror(errno))));
  }
  struct stat st{};
  if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return Rejected(platform::Sprintf("%s is not a regular file", source));
  int flags = ::fcntl(src.fd, F_GETFL);
  if (flags >= 0) ::fcntl(src.fd, F_SETFL, flags & ~O_NONBLOCK);

  // The digest to stage against comes from the release's checksum list,
  // signed by the release key that root installed here, never from the
  // caller: the daemon's account could send any digest it likes.
  auto key = mounthelper::LoadReleaseKey(update_key_path.empty() ? mounthelper::DefaultReleaseKeyPath : update_key_path,
                                         true);
  if (!key) return Rejected(platform::Sprintf("updates cannot be applied: %v", key.error()));
  const std::string sums_path = (std::filesystem::path(source_dir) / mounthelper::SumsName).string();
  const std::string sig_path = (std::filesystem::path(source_dir) / mounthelper::SumsSignatureName).string();
  auto sums = readSmall(sums_path, mounthelper::MaxSumsBytes);
  if (!sums) return Rejected(platform::Sprintf("release checksum list: %v", sums.error()));
  auto sig = readSmall(sig_path, 1024);
  if (!sig) return Rejected(platform::Sprintf("release signature: %v", sig.error()));
  if (Error e = mounthelper::VerifySums(*key, *sums, *sig)) return Rejected(e.message());
  const std::string signed_sha = platform::ToLower(mounthelper::SumsEntry(*sums, file));
  if (!std::regex_match(signed_sha, sha_re))
    return Rejected(platform::Sprintf("signed SHA256SUMS has no entry for %s", file));
  if (signed_sha != sha)
    return Rejected(platform::Sprintf("sha256 %s is not the digest that the signed SHA256SUMS lists for %s", sha, file));

  // The unit of this version reads the staged file while it runs: it is
  // not rewritten under it.
  if (const std::string busy = UnitBusy(ctx, *mounter_.runner, unit); !busy.empty())
    return Rejected(platform::Sprintf("an update to %s is already in progress (%s)", version, busy));
  if (Error e = MakeRootDirs(staging_dir, 0700)) return Rejected(platform::Sprintf("staging dir: %v", e));
  // Root writes the package there: the directory must be root's alone, and
  // no directory on the way may be a link or writable by another account.
  if (Error e = CheckStagingDir(staging_dir)) return Rejected(platform::Sprintf("staging dir: %v", e));
  auto digest = CopyAndHash(src.fd, staged);
  if (!digest) {
    ::unlink(staged.c_str());
    return Rejected(platform::Sprintf("stage package: %v", digest.error()));
  }
  if (*digest != sha) {
    ::unlink(staged.c_str());
    return Rejected(platform::Sprintf("sha256 mismatch: expected %s", sha));
  }
  std::string out;
  if (Error e = mounter_.runner->Run(ctx, "systemctl", {"start", "--no-block", unit}, out)) {
    ::unlink(staged.c_str());
    return Rejected(platform::Sprintf("start %s: %v (%s)", unit, e, platform::TrimSpace(out)));
  }
  return Response{.OK = true};
}

}  // namespace lw::storaged
