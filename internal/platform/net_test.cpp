/*
 * Runs the socket and lookup functions against real loopback listeners and the system resolver.
 * Tests of waiting provoke a real block first, through a full accept queue, an idle peer or full
 * socket buffers, and then let a timeout, a cancel or a context deadline end it. They check which
 * error comes back and, in several cases, an upper bound on the time taken, chosen well above the
 * limit under test so that a slow machine does not fail them.
 */
#include "internal/platform/net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/testing/testing.h"

namespace lw::platform {
namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    auto l = lw::testing::ListenLoopback(backlog);
    fd = l.fd;
    port = l.port;
  }
  ~Listener() { close(fd); }
  // The accepted socket is not asked to be non-blocking; the Conn constructor switches it. A
  // failed accept4 gives an invalid Conn.
  Conn Accept() { return Conn(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); }
};

// Sends 4 MiB through a dialled connection and compares every byte, which exercises partial sends
// and the wait for POLLOUT.
TEST(Net, DialWriteReadRoundTrip) {
  Listener l;
  auto ctx = Context::Background();
  auto c = DialTCP(ctx, IPAddr::V4(127, 0, 0, 1), l.port, 1s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  Conn server = l.Accept();
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.1:" + std::to_string(l.port));
  // The client's port is picked by the kernel, so the two ends are compared with each other
  // instead of with a fixed value.
  EXPECT_EQ(server.RemoteAddr(), c->LocalAddr());

  // More than a socket buffer holds, so that Write has to wait for the reader.
  std::string big(4 << 20, 'x');
  // The Close after the write is what makes the reader's loop end: server.Read returns 0 once the
  // data is drained. Until the join, c belongs to this thread.
  std::thread writer([&] { EXPECT_FALSE(c->Write(ctx, big)); c->Close(); });
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = server.Read(ctx, buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
}

TEST(Net, MappedAddressIsDialledAsIPv4) {
  Listener l;
  // With no timeout argument the default of zero applies, so no deadline is set for the connect.
  auto c = DialTCP(Context::Background(), ParseIP("::ffff:127.0.0.1"), l.port);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.1:" + std::to_string(l.port));
}

TEST(Net, DialRefusedNamesAddressAndReason) {
  uint16_t port;
  {
    Listener l;
    port = l.port;
  }  // closed again: nothing listens there now
  auto c = DialTCP(Context::Background(), IPAddr::V4(127, 0, 0, 1), port);
  ASSERT_FALSE(c.has_value());
  // The whole message is compared, so this test pins the format of a refused dial as well as its
  // failure.
  EXPECT_EQ(c.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
  // An empty IPAddr is refused before a socket is created.
  EXPECT_FALSE(DialTCP(Context::Background(), IPAddr(), 80).has_value());
}

// Fills the listener's accept queue so that the next connect hangs, and
// returns the connections that got through (kept open by the caller).
std::vector<Conn> FillBacklog(Listener& l) {
  std::vector<Conn> held;
  for (int i = 0; i < 8; ++i) {
    // Connections complete in the kernel without an Accept, until the queue is full. The first
    // dial to run into its 200 ms limit shows that point and ends the loop; eight attempts are the
    // upper bound.
    auto c = DialTCP(Context::Background(), IPAddr::V4(127, 0, 0, 1), l.port, 200ms);
    if (!c.has_value()) break;
    held.push_back(std::move(*c));
  }
  return held;
}

// Ends a hanging connect in three ways and expects a different error for each: the dial's own
// timeout, a cancel and a context deadline.
TEST(Net, DialTimeoutAndContextEndAConnectInProgress) {
  // A backlog of 0 keeps the accept queue as short as the kernel allows, so few dials fill it.
  Listener l(0);
  // held must live to the end of the test, as the connections in it are what keep the queue
  // occupied.
  auto held = FillBacklog(l);

  auto start = Clock::now();
  auto c = DialTCP(Context::Background(), IPAddr::V4(127, 0, 0, 1), l.port, 100ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrTimeout)) << c.error().message();
  EXPECT_EQ(c.error().message(), "dial tcp 127.0.0.1:" + std::to_string(l.port) + ": i/o timeout");
  EXPECT_LT(Clock::now() - start, 2s);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of cancel.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  start = Clock::now();
  // The 10 s limit lies far above the 2 s bound below, so a prompt return has to come from the
  // cancel after 50 ms.
  c = DialTCP(ctx, IPAddr::V4(127, 0, 0, 1), l.port, 10s);
  canceller.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().message();
  EXPECT_LT(Clock::now() - start, 2s);

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 50ms);
  // No dial timeout here, so the limit comes from the context and the error must be
  // ErrDeadlineExceeded, not ErrTimeout.
  c = DialTCP(dctx, IPAddr::V4(127, 0, 0, 1), l.port);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error().message();
}

TEST(Net, ReadAndWriteEndWithTheirContext) {
  Listener l;
  auto c = DialTCP(Context::Background(), IPAddr::V4(127, 0, 0, 1), l.port);
  ASSERT_TRUE(c.has_value());
  Conn server = l.Accept();
  char buf[16];

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = Clock::now();
  // The server has sent nothing, so this read blocks until the canceller runs.
  auto n = c->Read(ctx, buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().message();
  EXPECT_LT(Clock::now() - start, 2s);

  auto [tctx, tcancel] = WithTimeout(Context::Background(), 50ms);
  n = c->Read(tctx, buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrDeadlineExceeded)) << n.error().message();

  // Nobody reads on the other side: the write fills the buffers and waits.
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 100ms);
  // 64 MiB is meant to exceed what both sockets' buffers hold. Part of it has been sent when the
  // deadline ends the call.
  Error w = c->Write(wctx, std::string(64 << 20, 'y'));
  EXPECT_TRUE(Is(w, ErrDeadlineExceeded)) << w.message();

  // The connection still works for a context that has not ended, and a wake-up
  // left over from an earlier context does not disturb later waits.
  ASSERT_FALSE(server.Write(Context::Background(), "hi"));
  n = c->Read(Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hi");
}

TEST(Net, WaitFDDeadlineAndReleasedDescriptor) {
  Listener l;
  // Compared directly and not through Is: WaitFD returns ErrTimeout itself, while DialTCP wraps it
  // in a longer message.
  EXPECT_EQ(WaitFD(Context::Background(), l.fd, POLLIN, Clock::now() + 20ms), ErrTimeout);
  auto c = DialTCP(Context::Background(), IPAddr::V4(127, 0, 0, 1), l.port);
  ASSERT_TRUE(c.has_value());
  // A listening socket counts as readable once a connection is queued, so the wait returns nil
  // well before its 1 s deadline.
  EXPECT_FALSE(WaitFD(Context::Background(), l.fd, POLLIN, Clock::now() + 1s));  // a connection waits

  int fd = c->Release();
  EXPECT_FALSE(c->valid());
  EXPECT_GE(fd, 0);
  // The flag comes from the SOCK_CLOEXEC with which DialTCP opened the socket; on a closed
  // descriptor fcntl would return -1.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open: Release did not close it
  close(fd);
}

TEST(Net, LookupIP) {
  auto ctx = Context::Background();
  auto lit = LookupIP(ctx, "10.0.0.5");
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(*lit, std::vector<IPAddr>{IPAddr::V4(10, 0, 0, 5)});
  EXPECT_EQ(LookupIP(ctx, "fe80::1")->at(0), ParseIP("fe80::1"));

  auto local = LookupIP(ctx, "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& ip : *local) EXPECT_TRUE(ip.IsLoopback()) << ip.String();

  // The .invalid domain is reserved and never resolves. Just the prefix is compared, because the
  // reason depends on the resolver that is configured.
  auto none = LookupIP(ctx, "nosuchhost.invalid");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message().rfind("lookup nosuchhost.invalid: ", 0), 0u) << none.error().message();
}

TEST(Net, LookupIPReturnsWhenItsContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so LookupIP returns without starting a worker thread.
  cancel();
  auto r = LookupIP(ctx, "localhost");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().message(), "lookup localhost: context canceled");
  // A literal needs no resolver and no context.
  EXPECT_TRUE(LookupIP(ctx, "127.0.0.1").has_value());

  auto [tctx, tcancel] = WithTimeout(Context::Background(), 1ms);
  auto start = Clock::now();
  auto t = LookupIP(tctx, "nosuchhost.invalid");
  // The resolver may fail before the 1 ms is up, so either error is accepted; what matters is
  // failure within a second.
  EXPECT_FALSE(t.has_value());
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace lw::platform
