// The CSV exports of events and alarms under many slow readers: a held
// answer costs the daemon a buffer and a batch of rows, never the whole
// result, each user runs only a few at once, and all of it is given back
// when the readers leave.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/api/testserver.h"

namespace lw::api {
namespace {

using namespace std::chrono_literals;
using testserver::LiveAPI;

// The process's resident memory in bytes.
int64_t residentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// A client that asks for an answer, reads its first bytes and then stops
// reading, with a receive buffer as small as the system allows.
class slowReader {
 public:
  slowReader(const std::string& addr, const std::string& path, const std::string& token) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    const std::string req = "GET " + std::string(apiPrefix) + path +
                            " HTTP/1.1\r\nHost: api\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    sent_ = true;
  }
  ~slowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  slowReader(const slowReader&) = delete;
  slowReader& operator=(const slowReader&) = delete;

  // The answer's status line, read once the answer has begun.
  std::string statusLine() {
    if (!sent_) return "";
    std::string got;
    char c;
    while (got.size() < 64 && ::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\r') break;
      got += c;
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

class CSVStreamAPI : public LiveAPI {
 protected:
  static void SetUpTestSuite() {
    LiveAPI::SetUpTestSuite();
    // Every slow reader here holds a handler of its own: the server's
    // handler-thread cap and write time limit, which would queue most of
    // them and cut the rest, are lifted for this suite, so that what is
    // measured is the cost of a held export alone.
    http::ServerOptions so;
    so.max_handler_threads = 1024;
    so.max_handler_threads_per_client = 1024;
    so.write_timeout = std::chrono::nanoseconds(0);
    running.reset();
    running = std::make_unique<http::testclient::Running>(router, so);
    addr = running->Addr();
    const std::string cam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + a.id + "', '" + a.site +
                                   "', 'gate') RETURNING id::text");
    // 10,000 events, about 2.2 MB of CSV; runs of 300 share one time, so
    // ties cross the batches the export reads.
    Scalar("INSERT INTO events (tenant_id, camera_id, event_type, severity, event_ts, payload) SELECT '" + a.id +
           "', '" + cam + "', 'detection.person', 'info', timestamptz '2026-06-01T00:00:00Z' + (n / 300) * "
           "interval '1 second', jsonb_build_object('zone', 'north gate', 'track', n, 'label', 'person', "
           "'confidence', 0.93, 'note', repeat('x', 40)) FROM generate_series(1, 10000) n RETURNING 1");
  }
};

TEST_F(CSVStreamAPI, ManySlowReadersHoldABufferEachAndEveryPlaceComesBack) {
  // The readers' sockets and the server's, with room to spare.
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = std::max<rlim_t>(fds.rlim_cur, std::min<rlim_t>(fds.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &fds);

  // The whole export, read at once: every row once, ties across batches
  // included, newest first.
  auto whole = call("GET", "/events/export", a.admin_token);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("X-LumenWard-Truncated"), "");
  std::istringstream lines(whole.body);
  std::set<std::string> ids;
  size_t records = 0;
  for (std::string line; std::getline(lines, line);) {
    if (records++ == 0) continue;
    ids.insert(line.substr(0, line.find(',')));
  }
  EXPECT_EQ(records, 10001u);
  EXPECT_EQ(ids.size(), 10000u);
  EXPECT_GT(whole.body.size(), 2'000'000u);

  // 167 users, each holding three slow answers: 501 held at once.
  constexpr int kUsers = 167, kEach = 3;
  std::vector<std::string> tokens;
  for (int u = 0; u < kUsers; ++u)
    tokens.push_back(token(a, addUser(a.id, "reader" + std::to_string(u) + "@acme.test", "viewer"), {"viewer"}));
  const int64_t before = residentBytes();
  std::vector<std::unique_ptr<slowReader>> readers;
  for (const std::string& t : tokens)
    for (int i = 0; i < kEach; ++i) readers.push_back(std::make_unique<slowReader>(addr, "/events/export", t));
  // Every answer has begun: its header is out and its handler is writing
  // the body that nobody reads.
  int begun = 0;
  for (auto& r : readers) begun += r->statusLine() == "HTTP/1.1 200 OK";
  EXPECT_EQ(begun, kUsers * kEach);
  const int64_t held = residentBytes() - before;

  // A user's fourth export waits for none of them: it is refused.
  auto fourth = call("GET", "/alarms/export", tokens[0]);
  EXPECT_EQ(fourth.status, 429) << fourth.body;
  EXPECT_EQ(fourth.json()["error"]["code"], "too_many_exports");
  // Another user's is served in full.
  auto other = call("GET", "/events/export", a.admin_token);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.size(), whole.body.size());

  // Each held answer costs its buffers and one batch of rows, far below
  // the 2.2 MB of its result (or the rows it comes from).
  EXPECT_LT(held, int64_t{kUsers * kEach} * 512 * 1024)
      << "held " << held / (1 << 20) << " MiB for " << kUsers * kEach << " readers";
  std::cout << "[ memory  ] " << kUsers * kEach << " held answers: " << held / 1024 << " KiB ("
            << held / 1024 / (kUsers * kEach) << " KiB each)\n";

  // The readers leave; their places come back: the user's export runs
  // again (its handlers notice the closed connections and end).
  readers.clear();
  int status = 0;
  for (int i = 0; i < 600 && status != 200; ++i) {
    status = call("GET", "/alarms/export", tokens[0]).status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200) << "the places of the readers that left were not given back";
}

}  // namespace
}  // namespace lw::api
