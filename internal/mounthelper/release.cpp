// Release signatures: the key file, the signature check and the checksum
// list's lookup, shared by the daemon's update manager and the helper.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"

namespace lw::mounthelper {

using platform::Error;
using platform::Errorf;
using platform::Fail;
namespace fs = std::filesystem;

bool RootOwned(unsigned uid) { return uid == 0 || uid == ::geteuid(); }

Error CheckRootDirs(const std::string& path) {
  std::error_code ec;
  // A relative path is made absolute first, so that the walk starts at "/" and covers the working
  // directory's parents too.
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return Errorf("%s: %s", path, ec.message());
  fs::path dir;
  // For /etc/vms/update-signing.pub this checks "/", "/etc" and "/etc/vms" in turn; the file
  // itself is left to the caller.
  for (const fs::path& part : abs.parent_path()) {
    dir /= part;
    struct stat st{};
    // lstat describes a link itself; stat would follow it and the link test below could never
    // match.
    if (::lstat(dir.c_str(), &st) != 0) return Errorf("%s: %s", dir.string(), platform::ErrnoText(errno));
    if (S_ISLNK(st.st_mode)) return Errorf("%s is a symbolic link", dir.string());
    if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", dir.string());
    if (!RootOwned(st.st_uid)) return Errorf("%s does not belong to root", dir.string());
    // 022 is the write bit of group and others. Mode 0755 passes, 0775 is refused, and 01777, as
    // on /tmp, passes because of its sticky bit.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
      return Errorf("%s is writable by others than root", dir.string());
  }
  return Error();
}

Result<int> OpenRootFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  LW_CHECK(CheckRootDirs(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    if (err == ENOENT && missing) *missing = true;
    // With O_NOFOLLOW, open reports a link at the last component as ELOOP.
    if (err == ELOOP) return Fail(Errorf("%s is a symbolic link", path));
    return Fail(Errorf("open %s: %s", path, platform::ErrnoText(err)));
  }
  // Asks the open descriptor, not the path, so the file checked is the very file that will be
  // read, even if the name is replaced meanwhile.
  struct stat st{};
  Error bad;
  if (::fstat(fd, &st) != 0) bad = Errorf("stat %s: %s", path, platform::ErrnoText(errno));
  else if (!S_ISREG(st.st_mode)) bad = Errorf("%s is not a regular file", path);
  else if (!RootOwned(st.st_uid)) bad = Errorf("%s does not belong to root", path);
  else if ((st.st_mode & 022) != 0) bad = Errorf("%s is writable by others than root", path);
  if (bad) {
    ::close(fd);
    return Fail(bad);
  }
  return fd;
}

Result<std::string> LoadReleaseKey(const std::string& path, bool root_only) {
  auto missing = [&](const std::string& cause) {
    return Fail(Errorf("no release signing key at %s: %s", path, cause));
  };
  if (path.empty()) return Fail(Error::New("no release signing key configured"));
  int fd = -1;
  if (root_only) {
    bool absent = false;
    auto opened = OpenRootFile(path, &absent);
    // absent separates a key that is not there from one that fails the ownership checks; the two
    // get different messages.
    if (!opened && absent) return missing(platform::ErrnoText(ENOENT));
    if (!opened)
      return Fail(Errorf("release signing key %s is not safe: %v (it and every directory above it must belong to "
                         "root and be writable by no one else)",
                         path, opened.error()));
    fd = *opened;
  } else {
    // Links are followed in this branch. O_NONBLOCK keeps a FIFO at the path from holding the open
    // until a writer comes; the fstat below then refuses it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return missing(platform::ErrnoText(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return missing("not a regular file");
    }
  }
  std::string pem;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return missing(platform::ErrnoText(e));
    }
    if (n == 0) break;
    pem.append(buf, static_cast<size_t>(n));
    // Ends the reading of an oversized file. The check follows the append, so pem can exceed
    // MaxSumsBytes by at most one buffer, 4096 bytes.
    if (pem.size() > MaxSumsBytes) break;
  }
  ::close(fd);
  // A key that cannot verify anything is no key: say so now, not at the
  // first apply.
  if (Error e = platform::Ed25519PublicKeyCheck(pem)) return missing(e.message());
  return pem;
}

Error VerifySums(std::string_view key_pem, std::string_view sums, std::string_view signature) {
  // The signature covers the list byte for byte, so sums must be passed as read, with its line
  // ends unchanged.
  if (Error e = platform::Ed25519Verify(key_pem, sums, signature))
    return Errorf("%s signature does not verify: %s", SumsName, e.message());
  return {};
}

std::string SumsEntry(std::string_view sums, std::string_view name) {
  std::vector<std::string_view> fields;
  while (!sums.empty()) {
    size_t nl = sums.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so an unterminated last line
    // is still looked at.
    std::string_view line = sums.substr(0, nl);
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    fields.clear();
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      // White space at the end of a line leaves start equal to i, which adds no field. A carriage
      // return counts as white space too.
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) continue;
    std::string_view f = fields[1];
    // For the name "a.deb", the line "ab12 *a.deb" has the fields "ab12" and "*a.deb"; the second
    // matches without its mark and "ab12" is returned.
    if (f == name || (f.starts_with('*') && f.substr(1) == name)) return std::string(fields[0]);
  }
  return {};
}

}  // namespace lw::mounthelper
