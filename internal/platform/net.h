// Stream sockets whose blocking calls honour a Context: a connected-socket
// owner (Conn), a TCP dial to one address, host-name resolution that returns
// promptly when its context ends, and the wait on a file descriptor that they
// share.
//
// Every wait ends when the context is cancelled or reaches its deadline; the
// call then fails with an error that wraps the context's error (ErrCanceled or
// ErrDeadlineExceeded). A time limit of the call itself (a dial time-out)
// fails with an error that wraps ErrTimeout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/netaddr.h"

namespace lw::platform {

// "i/o timeout".
extern const Error ErrTimeout;

// Waits until fd is ready for `events` (POLLIN, POLLOUT; an error or hang-up
// on the descriptor also counts as ready, for the next call to report). Nil
// when ready; ErrTimeout at `deadline`; the context's error when it ends.
Error WaitFD(const Context& ctx, int fd, short events, std::optional<Clock::time_point> deadline = std::nullopt);

// Owns one connected stream socket (closed on destruction). The descriptor is
// switched to non-blocking mode; Read and Write wait under a Context.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd);
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(o.Release()) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor to the caller, who closes it from now on.
  int Release();
  void Close();

  // Reads what is available, at most n bytes, waiting for the first byte;
  // 0 at the end of the stream.
  Result<size_t> Read(const Context& ctx, void* buf, size_t n);
  // Writes all of data.
  Error Write(const Context& ctx, std::string_view data);

  // The peer's and our own address as "ip:port" ("[v6]:port"); empty when the
  // socket has none.
  std::string RemoteAddr() const;
  std::string LocalAddr() const;

 private:
  int fd_ = -1;
};

// Connects a TCP socket to ip:port (an IPv4-mapped address is dialled as
// IPv4). `timeout` above zero limits the connect; the context always does.
// Errors: "dial tcp <addr>: connect: <reason>", "dial tcp <addr>: i/o
// timeout" (wraps ErrTimeout), "dial tcp <addr>: <context error>".
Result<Conn> DialTCP(const Context& ctx, const IPAddr& ip, uint16_t port, Nanos timeout = Nanos::zero());

// Every IPv4 and IPv6 address of host, in the resolver's order, without
// repeats; an IP literal gives itself. The resolver runs on a worker thread
// so that a context that ends returns at once (the lookup itself finishes in
// the background and its answer is dropped). Errors: "lookup <host>: no such
// host", "lookup <host>: <resolver message>", "lookup <host>: <context error>".
Result<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host);

}  // namespace lw::platform
