/*
 * Opens and drives non-blocking sockets and resolves host names, with waits that a context can cut
 * short. Read, Write and the connect in DialTCP try the system call first and go to WaitFD when
 * the kernel cannot finish at once. WaitFD polls the descriptor together with a per-thread eventfd
 * that the context's callback writes to. getaddrinfo offers nothing to poll, so LookupIP leaves it
 * to a detached thread and waits on a condition variable for either the answer or the end of the
 * context.
 */
#include "internal/platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace lw::platform {

const Error ErrTimeout = Error::New("i/o timeout");

namespace {

// One eventfd per thread that ever waits under a cancellable context: a
// context that ends writes to it to wake the waiting poll.
class WakeFD {
 public:
  WakeFD() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFD() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // A read resets the eventfd's counter to zero, so the next read fails with EAGAIN and ends the
  // loop. Without EFD_NONBLOCK that second read would hang.
  void Drain() const {
    uint64_t v;
    while (read(fd_, &v, sizeof v) > 0) {
    }
  }

 private:
  int fd_;
};

// Created on a thread's first wait and closed when the thread exits. Later waits on the thread
// reuse it, so WaitFD must leave it drained.
WakeFD& ThreadWake() {
  thread_local WakeFD wake;
  return wake;
}

// WaitFD compares the clock with the deadline itself and can get here before the context has
// recorded its own end. Err is then still nil, and the deadline error stands in for it.
Error ContextError(const Context& ctx) {
  Error e = ctx.Err();
  return e ? e : ErrDeadlineExceeded;
}

std::string SockaddrText(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return JoinHostPort(IPAddr::From4(b).String(), std::to_string(ntohs(sin.sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    return JoinHostPort(IPAddr::From16(b).String(), std::to_string(ntohs(sin6.sin6_port)));
  }
  return "";
}

}  // namespace

Error WaitFD(const Context& ctx, int fd, short events, std::optional<Clock::time_point> deadline) {
  if (ctx.Done()) return ContextError(ctx);
  const WakeFD& wake = ThreadWake();
  if (wake.fd() < 0) return Errorf("wait: eventfd: %s", ErrnoDescription(errno));
  std::atomic<bool> fired{false};
  // The registration is released before `fired` goes out of scope; Release
  // waits for a callback that is running.
  Registration reg = ctx.OnDone([&fired, efd = wake.fd()] {
    fired.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(efd, &one, sizeof one);
  });
  Error result;
  for (;;) {
    // Checked before each poll, because a wake-up through the eventfd carries no reason of its own
    // and just brings control back here.
    if (ctx.Done()) {
      result = ContextError(ctx);
      break;
    }
    std::optional<Clock::time_point> until = deadline;
    bool ctx_first = false;
    // The earlier of the two limits bounds the poll, and ctx_first remembers whose error to
    // report. On a tie the comparison is false, so the caller's own deadline wins and the result
    // is ErrTimeout.
    if (auto cd = ctx.Deadline(); cd && (!until || *cd < *until)) {
      until = cd;
      ctx_first = true;
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (until) {
      auto left = *until - Clock::now();
      if (left <= Nanos::zero()) {
        result = ctx_first ? ContextError(ctx) : ErrTimeout;
        break;
      }
      // ppoll takes whole seconds and a remainder: 1.5 s is 1500000000 ns, which gives tv_sec 1
      // and tv_nsec 500000000.
      auto ns = std::chrono::duration_cast<Nanos>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int rc = ppoll(fds, 2, tsp, nullptr);
    if (rc < 0) {
      // The time left is worked out again from the absolute limit, so repeated signals do not
      // stretch the wait.
      if (errno == EINTR) continue;
      result = Errorf("wait: poll: %s", ErrnoDescription(errno));
      break;
    }
    if (fds[0].revents != 0) break;  // ready (or failed: the next call says how)
    // Otherwise a wake-up or a time-out: the loop head sorts it out.
  }
  // Release must come before the drain: once it returns no callback can still write to the
  // eventfd. A count left behind would make each ppoll of this thread's next wait return at once,
  // and that wait would spin.
  reg.Release();
  if (fired.load()) wake.Drain();
  return result;
}

// A negative fd, such as a failed accept4 returns, is stored untouched and gives a Conn that is
// not valid.
Conn::Conn(int fd) : fd_(fd) {
  if (fd_ >= 0) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

// Closes the descriptor held so far, then takes over the other one and leaves -1 behind. Without
// the self-check, assigning a Conn to itself would close its own socket.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

int Conn::Release() { return std::exchange(fd_, -1); }

void Conn::Close() {
  // fd_ becomes -1 before close runs, so a second Close or the destructor does nothing.
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

Result<size_t> Conn::Read(const Context& ctx, void* buf, size_t n) {
  if (fd_ < 0) return Fail(Error::New("read: connection closed"));
  // This zero does not mean the end of the stream; callers that test for 0 must pass a non-empty
  // buffer.
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t got = recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    // Descriptors that are not sockets, such as pipes, are read with read(). If that fails too,
    // errno now holds its reason for the checks below.
    if (errno == ENOTSOCK) got = read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errorf("read: %s", ErrnoDescription(errno)));
    // No deadline is passed, so the context alone limits the wait. After a nil result the loop
    // calls recv again, which also reports an error or hang-up that poll saw.
    if (Error e = WaitFD(ctx, fd_, POLLIN)) return Fail(Errorf("read: %w", e));
  }
}

Error Conn::Write(const Context& ctx, std::string_view data) {
  if (fd_ < 0) return Error::New("write: connection closed");
  // The kernel may take only part of the data, so the view shrinks by what was accepted. On an
  // error some bytes may already have gone out, and the count is not reported.
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t put = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == ENOTSOCK) put = write(fd_, data.data(), data.size());
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("write: %s", ErrnoDescription(errno));
    if (Error e = WaitFD(ctx, fd_, POLLOUT)) return Errorf("write: %w", e);
  }
  return {};
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

Result<Conn> DialTCP(const Context& ctx, const IPAddr& ip, uint16_t port, Nanos timeout) {
  IPAddr u = ip.Unmap();
  // Built before the validity check so that each error can name the address; an empty address and
  // port 80 read "dial tcp <nil>:80: no address".
  std::string addr = JoinHostPort(u.String(), std::to_string(port));
  if (!u.IsValid()) return Fail(Errorf("dial tcp %s: no address", addr));
  if (ctx.Done()) return Fail(Errorf("dial tcp %s: %w", addr, ContextError(ctx)));

  sockaddr_storage ss{};
  socklen_t len;
  if (u.Is4()) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    auto b = u.As4();
    std::memcpy(&sin.sin_addr, b.data(), 4);
    len = sizeof sin;
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    std::memcpy(&sin6.sin6_addr, u.As16().data(), 16);
    len = sizeof sin6;
  }

  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("dial tcp %s: socket: %s", addr, ErrnoDescription(errno)));
  // From here conn owns the descriptor, and each early return below closes it.
  Conn conn(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::optional<Clock::time_point> deadline;
  if (timeout > Nanos::zero()) deadline = Clock::now() + timeout;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return Fail(Errorf("dial tcp %s: connect: %s", addr, ErrnoDescription(errno)));
    // A pending connect makes the socket writable when it succeeds and also when it fails, so
    // readiness alone proves nothing; SO_ERROR below tells which it was.
    if (Error e = WaitFD(ctx, fd, POLLOUT, deadline)) return Fail(Errorf("dial tcp %s: %w", addr, e));
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return Fail(Errorf("dial tcp %s: connect: %s", addr, ErrnoDescription(soerr)));
  }
  return conn;
}

namespace {

// A lookup shared between the caller and the worker thread that runs it; the
// worker keeps it alive when the caller has gone.
struct Lookup {
  // Guards the fields below. The worker does not write to them once done is set, so the caller may
  // read the answer after unlocking.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  int sys_errno = 0;
  std::vector<IPAddr> addrs;
};

void RunLookup(const std::shared_ptr<Lookup>& l, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // errno belongs to the thread, so the worker must save it here for the caller, and before later
  // calls can change it.
  int sys_errno = rc == EAI_SYSTEM ? errno : 0;
  std::vector<IPAddr> addrs;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IPAddr ip;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = IPAddr::From4(b);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = IPAddr::From16(b);
    }
    if (ip.IsValid() && std::find(addrs.begin(), addrs.end(), ip) == addrs.end()) addrs.push_back(ip);
  }
  if (res != nullptr) freeaddrinfo(res);
  std::lock_guard lk(l->mu);
  l->rc = rc;
  l->sys_errno = sys_errno;
  l->addrs = std::move(addrs);
  l->done = true;
  l->cv.notify_all();
}

}  // namespace

Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host) {
  if (IPAddr ip = ParseIP(host)) return std::vector<IPAddr>{ip};
  if (ctx.Done()) return Fail(Errorf("lookup %s: %w", host, ContextError(ctx)));

  auto l = std::make_shared<Lookup>();
  try {
    std::thread([l, name = std::string(host)] { RunLookup(l, name); }).detach();
  } catch (const std::system_error& e) {
    return Fail(Errorf("lookup %s: %s", host, e.what()));
  }
  {
    // The wait below has no time limit of its own, so this callback is what ends it when the
    // context does. lk is declared after reg and therefore unlocks first, which lets a callback
    // blocked on mu finish.
    Registration reg = ctx.OnDone([l] {
      std::lock_guard lk(l->mu);
      l->abandoned = true;
      l->cv.notify_all();
    });
    std::unique_lock lk(l->mu);
    l->cv.wait(lk, [&] { return l->done || l->abandoned; });
    // An answer that has arrived is used even if the context ended meanwhile.
    if (!l->done) {
      lk.unlock();
      return Fail(Errorf("lookup %s: %w", host, ContextError(ctx)));
    }
  }
  if (l->rc != 0) {
    if (l->rc == EAI_NONAME || l->rc == EAI_NODATA) return Fail(Errorf("lookup %s: no such host", host));
    if (l->rc == EAI_SYSTEM) return Fail(Errorf("lookup %s: %s", host, ErrnoDescription(l->sys_errno)));
    return Fail(Errorf("lookup %s: %s", host, gai_strerror(l->rc)));
  }
  if (l->addrs.empty()) return Fail(Errorf("lookup %s: no such host", host));
  return std::move(l->addrs);
}

}  // namespace lw::platform
