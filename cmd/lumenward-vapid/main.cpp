// lumenward-vapid: creates the VAPID key pair with which the daemon signs its
// Web Push requests. It writes the private key to a file readable by its
// owner only and prints the public key (the application server key that
// browsers subscribe with).
//
// Key file: the private key's 32-byte big-endian scalar in unpadded URL-safe
// Base64 (43 characters) and "\n". Public key: the uncompressed P-256 point
// (65 bytes) in unpadded URL-safe Base64 (87 characters).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/error.h"
#include "internal/platform/flags.h"

namespace {

using lw::platform::Error;
using lw::platform::Errorf;

Error Errno(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Writes all of data to fd.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new file, created exclusively with mode 0600: it is never readable by
// others, not even for a moment, and an existing file or link is never
// written through.
Error WriteNew(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Errorf("refusing to overwrite existing %s (use -force)", path);
    return Errorf("write vapid key: %w", Errno("open", path, errno));
  }
  if (int err = WriteAll(fd, content); err != 0) {
    close(fd);
    unlink(path.c_str());  // ours, and incomplete
    return Errorf("write vapid key: %w", Errno("write", path, err));
  }
  if (fchmod(fd, 0600) != 0) {
    int err = errno;
    close(fd);
    return Errorf("chmod vapid key: %w", Errno("chmod", path, err));
  }
  if (close(fd) != 0) return Errorf("write vapid key: %w", Errno("close", path, errno));
  return {};
}

// Replaces whatever is at path: the key goes into a 0600 temporary file in
// the same directory, which is flushed and then renamed over the old one, so
// the old file's mode never applies to the new key and a reader sees either
// the old or the new key, whole.
Error Replace(const std::string& path, std::string_view content) {
  std::string dir = DirOf(path);
  std::string tmp = dir + "/.vapid-key.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Errorf("write vapid key: %w", Errno("open", path, errno));
  auto fail = [&](Error e) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return e;
  };
  if (int err = WriteAll(fd, content); err != 0) return fail(Errorf("write vapid key: %w", Errno("write", path, err)));
  if (fsync(fd) != 0) return fail(Errorf("write vapid key: %w", Errno("sync", path, errno)));
  if (fchmod(fd, 0600) != 0) return fail(Errorf("chmod vapid key: %w", Errno("chmod", path, errno)));
  int rc = close(fd);
  fd = -1;
  if (rc != 0) return fail(Errorf("write vapid key: %w", Errno("close", path, errno)));
  if (rename(tmp.c_str(), path.c_str()) != 0)
    return fail(Errorf("write vapid key: %w", Errno("rename", path, errno)));
  // Make the rename itself durable; the key is in place either way.
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

Error WriteKey(const std::string& path, const std::string& encoded, bool force) {
  std::string content = encoded + "\n";
  if (!force) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return Errorf("refusing to overwrite existing %s (use -force)", path);
    return WriteNew(path, content);
  }
  return Replace(path, content);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  bool force = false;
  lw::platform::FlagSet fs("lumenward-vapid");
  fs.String(&out, "out", "dev/secrets/vapid_private.key", "path to write the base64url VAPID private key");
  fs.Bool(&force, "force", false, "overwrite an existing key file");
  lw::platform::ParseOrExit(fs, argc, argv);

  auto pair = lw::platform::P256GenerateKey();
  if (!pair.has_value()) {
    std::fprintf(stderr, "generate: %s\n", pair.error().message().c_str());
    return 1;
  }
  std::string priv = lw::platform::Base64RawURLEncode(pair->private_scalar);
  std::string pub = lw::platform::Base64RawURLEncode(pair->public_point);
  if (Error err = WriteKey(out, priv, force)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("wrote private key to %s\npublic key: %s\n", out.c_str(), pub.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
