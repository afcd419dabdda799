/*
 * Runs the client against live servers and a silent listener to check replies, expiry,
 * reconnecting and time limits. Three tests use the shared server named by LW_TEST_REDIS_ADDR, so
 * they work on unique keys and delete them afterwards. The password test starts its own server
 * because it stops and restarts it, while the context test needs a peer that never answers. An
 * Error converts to true when it holds a failure, so EXPECT_FALSE on a Ping means that the Ping
 * succeeded.
 */
#include "internal/platform/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/testing/testing.h"

extern char** environ;

namespace lw::platform {
namespace {

using namespace std::chrono_literals;

// The process id keeps parallel test runs apart and the counter keeps calls within one run apart,
// for example "lwtest:redis:4711:0:cmds".
std::string UniqueKey(const std::string& name) {
  static std::atomic<int> n{0};
  return "lwtest:redis:" + std::to_string(::getpid()) + ":" + std::to_string(n++) + ":" + name;
}

// A private redis-server child, for the tests that need to stop the server
// or give it a password.
class PrivateRedis {
 public:
  // Returns once the server accepts connections, and throws if it cannot be started or does not
  // get ready in time.
  PrivateRedis(int port, const std::string& password, const std::string& unix_socket = "")
      : port_(port) {
    // Snapshots and the append-only file are both off, so a server started again on the same port
    // begins empty.
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--loglevel", "warning"};
    if (!password.empty()) args.insert(args.end(), {"--requirepass", password});
    if (!unix_socket.empty()) args.insert(args.end(), {"--unixsocket", unix_socket});
    // argv points into the strings of args, so args must not change after this; the null pointer
    // marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start redis-server");
    // Ready once the port accepts connections.
    for (int i = 0; i < 100; ++i) {
      // Each attempt takes a fresh socket, as one whose connect failed cannot be relied on for
      // another try. A hundred attempts 20 ms apart give the server about 2 s.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("redis-server did not start");
  }
  ~PrivateRedis() { Stop(); }
  // Waiting for the killed child reaps it and makes sure it has let go of the port before another
  // server is started there. Setting pid_ to -1 makes a second call, such as the destructor's, do
  // nothing.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(RedisClient, CommandsAgainstServer) {
  RedisClient rdb(lw::testing::RequireEnv("LW_TEST_REDIS_ADDR"), "");
  auto ctx = Context::Background();
  std::string key = UniqueKey("cmds");

  // The outer value says that the command worked, the inner optional whether the key exists.
  auto missing = rdb.Get(ctx, key);
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(rdb.TTL(ctx, key).value(), -2);
  EXPECT_EQ(rdb.Expire(ctx, key, 10s).value(), false);

  EXPECT_EQ(rdb.Incr(ctx, key).value(), 1);
  EXPECT_EQ(rdb.Incr(ctx, key).value(), 2);
  EXPECT_EQ(rdb.Get(ctx, key).value(), std::optional<std::string>("2"));
  EXPECT_EQ(rdb.TTL(ctx, key).value(), -1);
  EXPECT_EQ(rdb.Expire(ctx, key, 1500ms).value(), true);  // rounded up to 2 s
  EXPECT_EQ(rdb.TTL(ctx, key).value(), 2);
  EXPECT_EQ(rdb.Del(ctx, key).value(), 1);
  EXPECT_EQ(rdb.Del(ctx, key).value(), 0);

  // Binary-safe arguments: spaces, quotes, CR LF and NUL stay one argument.
  std::string odd_key = UniqueKey(std::string("a b\"\r\n\0c", 8));
  // The explicit lengths, 8 for the key part and 13 here, keep the NUL bytes, at which a plain
  // literal conversion would stop.
  std::string odd_value("x y\r\nSET z 1\0", 13);
  ASSERT_FALSE(rdb.Set(ctx, odd_key, odd_value));
  EXPECT_EQ(rdb.Get(ctx, odd_key).value(), std::optional<std::string>(odd_value));
  rdb.Del(ctx, odd_key);

  // A server error reply is an error, and the connection stays usable.
  ASSERT_FALSE(rdb.Set(ctx, key, "not a number"));
  auto bad = rdb.Incr(ctx, key);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("redis: INCR: ERR"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(rdb.Ping(ctx));
  rdb.Del(ctx, key);
}

TEST(RedisClient, IncrWithExpirySetsTheExpiryOnlyWhenCreating) {
  RedisClient rdb(lw::testing::RequireEnv("LW_TEST_REDIS_ADDR"), "");
  auto ctx = Context::Background();
  std::string key = UniqueKey("window");

  // 15 minutes are 900 s; the lower bound of 890 leaves 10 s for a slow run.
  EXPECT_EQ(rdb.IncrWithExpiry(ctx, key, 15min).value(), 1);
  int64_t ttl = rdb.TTL(ctx, key).value();
  EXPECT_GT(ttl, 890);
  EXPECT_LE(ttl, 900);

  // Later increments keep the expiry that the first one set.
  ASSERT_TRUE(rdb.Expire(ctx, key, 30s).value());
  // With the expiry shortened to 30 s first, a script that set it again would show up as a jump
  // back to about 900.
  EXPECT_EQ(rdb.IncrWithExpiry(ctx, key, 15min).value(), 2);
  EXPECT_LE(rdb.TTL(ctx, key).value(), 30);
  rdb.Del(ctx, key);
}

TEST(RedisClient, ConcurrentIncrementsCountExactly) {
  // Eight threads share room for two idle connections, so the test also covers connections that
  // are closed on release and dialled again.
  RedisClient rdb(RedisOptions{.addr = lw::testing::RequireEnv("LW_TEST_REDIS_ADDR"), .max_idle = 2});
  std::string key = UniqueKey("concurrent");
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!rdb.IncrWithExpiry(Context::Background(), key, 1min)) failures++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 50 increments must give exactly 400.
  EXPECT_EQ(rdb.Get(Context::Background(), key).value(), std::optional<std::string>(std::to_string(kThreads * kEach)));
  EXPECT_GT(rdb.TTL(Context::Background(), key).value(), 0);
  rdb.Del(Context::Background(), key);
}

TEST(RedisClient, PasswordReconnectAndUnixSocket) {
  lw::testing::TempDir dir;
  std::string sock = (dir / "redis.sock").string();
  int port = lw::testing::FreePort();
  const std::string password = "s3cret-Pa55";
  auto server = std::make_unique<PrivateRedis>(port, password, sock);
  auto ctx = Context::Background();

  RedisClient wrong(server->Addr(), "not-the-password");
  Error e = wrong.Ping(ctx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().find("not-the-password"), std::string::npos) << e.message();

  // With an empty password no AUTH is sent, so the server itself refuses the command.
  RedisClient none(server->Addr(), "");
  EXPECT_TRUE(none.Ping(ctx));  // NOAUTH

  RedisClient rdb(server->Addr(), password);
  EXPECT_FALSE(rdb.Ping(ctx));
  RedisClient via_socket(sock, password);
  EXPECT_FALSE(via_socket.Ping(ctx));

  // The server goes away: commands fail, quickly and without the password.
  server->Stop();
  auto start = Clock::now();
  // rdb still holds the idle connection from its Ping; this command finds it dead and drops it.
  auto down = rdb.Incr(ctx, "k");
  ASSERT_FALSE(down.has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(down.error().message().find(password), std::string::npos) << down.error().message();
  // The idle list is now empty, so this one fails while dialling instead.
  EXPECT_FALSE(rdb.Incr(ctx, "k").has_value());

  // It comes back: the same client reconnects on its next command.
  server = std::make_unique<PrivateRedis>(port, password);
  // The restarted server kept no data, so the counter starts at 1.
  EXPECT_EQ(rdb.Incr(ctx, "k").value(), 1);
}

TEST(RedisClient, ContextEndsACommand) {
  // A listener that accepts connections (in its backlog) and never answers.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system choose a free one; getsockname then reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  RedisClient rdb(addr, "");

  {
    // 200 ms is below the client's 3 s command limit, so the time-out has to be reported as the
    // context's deadline.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto start = Clock::now();
    auto r = rdb.Get(ctx, "k");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The cancel arrives while Get is blocked in its read and must end it long before the 3 s
    // limit.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto start = Clock::now();
    auto r = rdb.Get(ctx, "k");
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
  {
    // A context that has already ended is refused before a connection is taken.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = rdb.Get(ctx, "k");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
  ::close(lfd);
}

TEST(RedisClient, BadAddressesFailOnUse) {
  struct Case {
    std::string addr;
    std::string want;
  };
  for (const Case& c : {Case{"localhost", "missing port"}, Case{"::1:6379", "too many colons"},
                        Case{"127.0.0.1:0", "invalid port"}, Case{"127.0.0.1:x", "invalid port"},
                        Case{"[::1]", "missing port"}}) {
    // Construction succeeds even with a bad address; the first command brings out the parse error.
    RedisClient rdb(c.addr, "");
    Error e = rdb.Ping(Context::Background());
    ASSERT_TRUE(e) << c.addr;
    EXPECT_NE(e.message().find(c.want), std::string::npos) << c.addr << ": " << e.message();
  }
  // No command is sent, so this needs no server on the default port.
  RedisClient def("", "");
  EXPECT_EQ(def.Addr(), "localhost:6379");
}

}  // namespace
}  // namespace lw::platform
