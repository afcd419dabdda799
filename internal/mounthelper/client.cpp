#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/net.h"

namespace lw::mounthelper {

using platform::Conn;
using platform::Error;
using platform::ErrnoText;
using platform::Errorf;
using platform::Fail;

namespace {

// The largest answer read; a status report of every pool is far smaller.
constexpr size_t kMaxResponseBytes = 1 << 20;

// Connects a Unix stream socket to path under ctx.
Result<Conn> DialUnix(const Context& ctx, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return Fail(Errorf("dial unix %s: invalid socket path", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (Error e = ctx.Err()) return Fail(Errorf("dial unix %s: %w", path, e));

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errorf("dial unix %s: socket: %s", path, ErrnoText(errno)));
  Conn conn(fd);
  int rc;
  for (;;) {
    do {
      rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return conn;
    // EAGAIN: the helper's queue of connections not yet accepted is full
    // (others flood it); nothing was queued, so the connect is tried again
    // until it is or ctx ends.
    if (errno != EAGAIN) break;
    if (!ctx.Sleep(std::chrono::milliseconds(5))) return Fail(Errorf("dial unix %s: %w", path, ctx.Err()));
  }
  if (errno != EINPROGRESS) return Fail(Errorf("dial unix %s: connect: %s", path, ErrnoText(errno)));
  if (Error e = platform::WaitFD(ctx, fd, POLLOUT)) return Fail(Errorf("dial unix %s: %w", path, e));
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return Fail(Errorf("dial unix %s: connect: %s", path, ErrnoText(soerr)));
  return conn;
}

// Finds where the first JSON value of a growing buffer ends. An object or
// array ends at its closing bracket (brackets inside strings do not count);
// any other value at the first white space after it.
class ValueScanner {
 public:
  // The length of the first complete value in buf (which only ever grows
  // between calls), or 0 while more bytes are needed.
  size_t Scan(std::string_view buf) {
    for (; pos_ < buf.size(); ++pos_) {
      const char c = buf[pos_];
      if (!started_) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        started_ = true;
        compound_ = c == '{' || c == '[';
        if (compound_) depth_ = 1;
        if (c == '"') in_string_ = true;
        continue;
      }
      if (in_string_) {
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          in_string_ = false;
        continue;
      }
      if (!compound_) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return pos_;
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return ++pos_;
      }
    }
    return 0;
  }
  bool started() const { return started_; }

 private:
  size_t pos_ = 0;
  bool started_ = false;
  bool compound_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  int depth_ = 0;
};

}  // namespace

Result<std::string> ReadValue(const Context& ctx, Conn& conn, size_t max_bytes) {
  std::string buf;
  ValueScanner scanner;
  char chunk[4096];
  for (;;) {
    LW_TRY(size_t n, conn.Read(ctx, chunk, sizeof chunk));
    if (n == 0) {
      // End of stream: a scalar value may end here; anything else is cut short.
      if (!scanner.started()) return Fail(Error::New("EOF"));
      if (size_t end = scanner.Scan(buf + " "); end != 0) return buf.substr(0, end);
      return Fail(Error::New("unexpected EOF"));
    }
    buf.append(chunk, n);
    if (size_t end = scanner.Scan(buf); end != 0) return buf.substr(0, end);
    if (buf.size() > max_bytes) return Fail(Errorf("value exceeds %d bytes", max_bytes));
  }
}

Client NewClient(std::string socket, std::chrono::nanoseconds timeout) {
  if (socket.empty()) socket = DefaultSocket;
  return Client(std::move(socket), timeout);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  // A time limit of zero or less leaves the exchange to the caller's context.
  auto [exchange, cancel] = timeout_ > std::chrono::nanoseconds::zero() ? platform::WithTimeout(ctx, timeout_)
                                                                        : platform::WithCancel(ctx);
  struct CancelOnExit {
    platform::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  auto conn = DialUnix(exchange, socket_);
  if (!conn) return Fail(Errorf("mounthelper: dial %s: %w", socket_, conn.error()));
  if (Error e = conn->Write(exchange, EncodeRequest(req) + "\n")) return Fail(Errorf("mounthelper: send: %w", e));
  auto text = ReadValue(exchange, *conn, kMaxResponseBytes);
  if (!text) return Fail(Errorf("mounthelper: read: %w", text.error()));
  auto resp = DecodeResponse(*text);
  if (!resp) return Fail(Errorf("mounthelper: read: %w", resp.error()));
  return resp;
}

}  // namespace lw::mounthelper
