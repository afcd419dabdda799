// Release signatures: the key file, the signature check and the checksum
// list's lookup, shared by the daemon's update manager and the helper.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"

namespace lw::mounthelper {

using platform::Error;
using platform::Errorf;
using platform::Fail;

Result<std::string> LoadReleaseKey(const std::string& path, bool root_only) {
  auto missing = [&](const std::string& cause) {
    return Fail(Errorf("no release signing key at %s: %s", path, cause));
  };
  if (path.empty()) return Fail(Error::New("no release signing key configured"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return missing(platform::ErrnoText(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return missing("not a regular file");
  }
  if (root_only && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
    ::close(fd);
    return Fail(Errorf("release signing key %s is not safe: it must belong to root and be writable by no one else",
                       path));
  }
  std::string pem;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return missing(platform::ErrnoText(e));
    }
    if (n == 0) break;
    pem.append(buf, static_cast<size_t>(n));
    if (pem.size() > MaxSumsBytes) break;
  }
  ::close(fd);
  // A key that cannot verify anything is no key: say so now, not at the
  // first apply.
  if (Error e = platform::Ed25519Verify(pem, "", std::string(64, '\0'));
      e && e.message() != "ed25519: signature does not verify")
    return missing(e.message());
  return pem;
}

Error VerifySums(std::string_view key_pem, std::string_view sums, std::string_view signature) {
  if (Error e = platform::Ed25519Verify(key_pem, sums, signature))
    return Errorf("%s signature does not verify: %s", SumsName, e.message());
  return {};
}

std::string SumsEntry(std::string_view sums, std::string_view name) {
  std::vector<std::string_view> fields;
  while (!sums.empty()) {
    size_t nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    fields.clear();
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) continue;
    std::string_view f = fields[1];
    if (f == name || (f.starts_with('*') && f.substr(1) == name)) return std::string(fields[0]);
  }
  return {};
}

}  // namespace lw::mounthelper
