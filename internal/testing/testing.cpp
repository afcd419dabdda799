/*
 * Sets up and cleans away what tests need from the system: temporary directories, loopback
 * sockets, files, process listings and background threads. Setup that fails throws
 * std::runtime_error in most helpers, which ends the calling test at once. Directories and threads
 * belong to objects whose destructors release them, while a listening socket passes to the caller.
 * The two socket helpers share one bind function that reports failure as port 0.
 */
#include "internal/testing/testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lw::testing {

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    // The failure carries the advice on how to run the tests; the throw then stops the test, since
    // a function that returns a string cannot use ASSERT.
    ADD_FAILURE() << "environment variable " << name
                  << " is not set: run the tests through scripts/test (it starts PostgreSQL and Redis)";
    throw std::runtime_error(std::string("missing test service: ") + name);
  }
  return v;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lw-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing, which in a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Binds fd to 127.0.0.1 at a port the kernel chooses; returns the port, or
// 0 when binding fails.
uint16_t BindLoopback(int fd) {
  // The port stays 0, which asks the kernel for a free one; getsockname then reads back which one
  // it gave.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

LoopbackListener ListenLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = fd < 0 ? 0 : BindLoopback(fd);
  if (port == 0 || ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return {fd, port};
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = BindLoopback(fd);
  ::close(fd);
  return port;
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  f << content;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  // For an empty file this sets the fail bit of ss, but str() still returns the empty string.
  ss << f.rdbuf();
  return ss.str();
}

std::string PNGClaimingSize(std::string png, uint32_t width, uint32_t height) {
  // Width and height are big-endian at bytes 16 and 20: 1920 is written as 00 00 07 80. The input
  // must hold at least the 33 bytes up to the end of the header's CRC.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // The CRC-32 of the IHDR chunk's type and data (bytes 12 to 28).
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; ++i) {
    c ^= static_cast<uint8_t>(png[i]);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  c ^= 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(c >> (24 - 8 * i));
  return png;
}

std::vector<int> ProcessesWhere(const std::function<bool(std::string_view cmdline)>& match) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  const int self = ::getpid();
  std::string cmdline;
  while (dirent* e = ::readdir(d)) {
    // Entries that are not processes, such as "self", give 0 and are skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == self) continue;
    // Plain reads: a process may end between the open and the read, which
    // then fails with ESRCH; that process is simply not listed.
    const int fd = ::open(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    cmdline.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // n is 0 only when the read reached the end; a failed read leaves it at -1.
    if (n == 0 && match(cmdline)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

RunInBackground::RunInBackground(std::function<void(const platform::Context&)> run, const platform::Context& parent) {
  auto [ctx, cancel] = platform::WithCancel(parent);
  cancel_ = cancel;
  // The thread holds its own copies of run and ctx, because the constructor's locals are gone
  // while it still runs.
  thread_ = std::thread([run = std::move(run), ctx = ctx] { run(ctx); });
}

void RunInBackground::Stop() {
  cancel_();  // calling it again does nothing
  // The check lets the destructor call Stop again after a test has done so.
  if (thread_.joinable()) thread_.join();
}

}  // namespace lw::testing
