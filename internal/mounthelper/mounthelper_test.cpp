/*
 * Checks the exact JSON text of the records and the client's exchange over a real Unix socket. The
 * encoding tests work in both directions: a record is encoded and compared with fixed text, then
 * that text is decoded and encoded again. The client tests run a scripted server on its own
 * thread, point a client at its path and look at the result, and in one case at the request lines
 * the server recorded. The server handles one connection at a time and its destructor waits for
 * the answer in progress, so an answer that blocks needs to be released before its test can end.
 */
#include "internal/mounthelper/mounthelper.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/mounthelper/json.h"
#include "internal/testing/testing.h"

namespace lw::mounthelper {
namespace {

using namespace std::chrono_literals;
using lw::platform::Is;

// A stand-in for the storage helper: listens on a Unix socket in a temporary
// directory and answers each connection with `answer`, which gets the
// connection and the request line it read (without the newline).
class FakeHelper {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;

  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if Serve has not reached its first poll. With readRequest false the answer gets an
  // empty request line and nothing is added to requests().
  explicit FakeHelper(Answer answer, bool readRequest = true)
      : answer_(std::move(answer)), read_request_(readRequest) {
    path_ = (dir_ / "storaged.sock").string();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; sa starts zeroed, so the path stays
    // terminated.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve notices stop_ after at most one 20 ms poll, plus the time an answer still takes. The
  // descriptor is closed only after the join because the thread polls and accepts on it until
  // then.
  ~FakeHelper() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  const std::string& path() const { return path_; }
  int connections() const { return connections_; }
  // Gives a copy made under the lock, since the server thread may be appending. A line is recorded
  // before its answer is sent, so a client that has its answer will find its request here.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Helpers for answers.
  static void Send(int fd, std::string_view data) {
    while (!data.empty()) {
      // A client may close as soon as it has one whole value, while more is still being sent.
      // Without MSG_NOSIGNAL that write would raise SIGPIPE and end the test program. A partial
      // send is handled by dropping the n bytes taken and looping on the rest.
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes every 20 ms to look at stop_. A bare accept would block while no client comes, and
      // the destructor's join would not return.
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the request is read, so a client that connects and sends nothing counts
      // too.
      ++connections_;
      std::string line;
      if (read_request_) {
        // Reading byte by byte takes nothing beyond the newline. The loop also ends when the peer
        // closes or recv fails; the part read so far is then recorded as the line.
        char ch;
        while (recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
        // Held only to the end of this block, so answer_ runs without the lock and a slow answer
        // does not block requests().
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      answer_(c, line);
      // The client sees this close as the end of the stream, which is how an answer that sends
      // nothing turns into "EOF".
      close(c);
    }
  }

  lw::testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  Answer answer_;
  bool read_request_;
  // Set by the test's thread and read by the server's without mu_, hence atomic; connections_
  // crosses threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Guards requests_ only.
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Assigned at the end of the constructor body, when the members Serve uses are ready.
  std::thread thread_;
};

TEST(MountHelperEncoding, Requests) {
  struct Case {
    Request req;
    std::string want;
  };
  // The wanted text is compared as a whole, so these cases also fix the key order and which empty
  // members are left out.
  const Case cases[] = {
      {{.Verb = "mount",
        .Name = "archive",
        .Kind = "smb",
        .SMB = SMBSpec{"nas.local", "video", "cams/a", "CORP", "rec", "s3cret", "3.0"},
        .Confirm = ""},
       R"({"verb":"mount","name":"archive","kind":"smb","smb":{"server":"nas.local","share":"video","subpath":"cams/a","domain":"CORP","username":"rec","password":"s3cret","version":"3.0"}})"},
      // Empty optional members are left out; server, share and username stay.
      {{.Verb = "test", .Name = "a", .Kind = "smb", .SMB = SMBSpec{}},
       R"({"verb":"test","name":"a","kind":"smb","smb":{"server":"","share":"","username":""}})"},
      {{.Verb = "mount", .Name = "n1", .Kind = "nfs", .NFS = NFSSpec{"10.0.0.9", "/export/vms", ""}},
       R"({"verb":"mount","name":"n1","kind":"nfs","nfs":{"server":"10.0.0.9","export":"/export/vms"}})"},
      {{.Verb = "mount", .Name = "n1", .Kind = "nfs", .NFS = NFSSpec{"10.0.0.9", "/export/vms", "4.1"}},
       R"({"verb":"mount","name":"n1","kind":"nfs","nfs":{"server":"10.0.0.9","export":"/export/vms","version":"4.1"}})"},
      // The LUN is always written, also when 0.
      {{.Verb = "format",
        .Name = "blk",
        .Kind = "iscsi",
        .ISCSI = ISCSISpec{"10.0.0.7:3260", "iqn.2004-04.com.example:t1", 0, "", ""},
        .Confirm = "FORMAT"},
       R"({"verb":"format","name":"blk","kind":"iscsi","iscsi":{"portal":"10.0.0.7:3260","iqn":"iqn.2004-04.com.example:t1","lun":0},"confirm":"FORMAT"})"},
      {{.Verb = "mount",
        .Name = "blk",
        .Kind = "iscsi",
        .ISCSI = ISCSISpec{"p", "q", 3, "chap", "secret"}},
       R"({"verb":"mount","name":"blk","kind":"iscsi","iscsi":{"portal":"p","iqn":"q","lun":3,"chap_user":"chap","chap_secret":"secret"}})"},
      {{.Verb = "unmount", .Name = "archive"}, R"({"verb":"unmount","name":"archive"})"},
      // The name is always written, also when empty.
      {{.Verb = "status"}, R"({"verb":"status","name":""})"},
      {{.Verb = "update", .Update = UpdateSpec{"1.4.2", "/var/cache/vms/updates/lumenward_1.4.2_amd64.deb", "ab12"}},
       R"({"verb":"update","name":"","update":{"version":"1.4.2","deb_path":"/var/cache/vms/updates/lumenward_1.4.2_amd64.deb","sha256":"ab12"}})"},
      // Text is escaped as JSON.
      {{.Verb = "mount", .Name = "q\"\\\n\xc3\xa9"}, R"({"verb":"mount","name":"q\"\\\n)" "\xc3\xa9" R"("})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeRequest(c.req), c.want);
    auto back = DecodeRequest(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().message();
    // Encoding the decoded record again compares its written members in one step, with no equality
    // operator needed on the records.
    EXPECT_EQ(EncodeRequest(*back), c.want);
  }
}

TEST(MountHelperEncoding, Responses) {
  struct Case {
    Response resp;
    std::string want;
  };
  // A default Response gives only {"ok":false}: ok is written even when false, the empty members
  // are not. The second mount below shows the same for mounted.
  const Case cases[] = {
      {{}, R"({"ok":false})"},
      {{.OK = true, .MountPoint = "/srv/vms/mounts/archive"}, R"({"ok":true,"mount_point":"/srv/vms/mounts/archive"})"},
      {{.OK = false, .Code = "needs_format", .Error = "device has no file system"},
       R"({"ok":false,"code":"needs_format","error":"device has no file system"})"},
      {{.OK = true,
        .Mounts = {{"archive", "smb", "/srv/vms/mounts/archive", true, ""},
                   {"blk", "iscsi", "/srv/vms/mounts/blk", false, "login failed"}}},
       R"({"ok":true,"mounts":[{"name":"archive","kind":"smb","mount_point":"/srv/vms/mounts/archive","mounted":true},)"
       R"({"name":"blk","kind":"iscsi","mount_point":"/srv/vms/mounts/blk","mounted":false,"error":"login failed"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeResponse(c.resp), c.want);
    auto back = DecodeResponse(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().message();
    EXPECT_EQ(EncodeResponse(*back), c.want);
  }
}

TEST(MountHelperDecoding, LenientWhereItMayBeStrictWhereItMustBe) {
  // Unknown keys are ignored; absent and null members are empty.
  auto r = DecodeResponse(
      R"({"extra":{"x":[1,2]},"ok":true,"code":null,"mounts":[{"name":"a","mounted":true,"since":"now"}],"mount_point":null})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Code, "");
  ASSERT_EQ(r->Mounts.size(), 1u);
  EXPECT_EQ(r->Mounts[0].Name, "a");
  EXPECT_TRUE(r->Mounts[0].Mounted);

  // Null and an empty object differ for the nested records: "smb":null leaves the optional unset,
  // while "nfs":{} sets it to a record of empty members.
  auto q = DecodeRequest(R"({"verb":"mount","smb":null,"iscsi":{"lun":7},"nfs":{}})");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_FALSE(q->SMB.has_value());
  ASSERT_TRUE(q->ISCSI.has_value());
  EXPECT_EQ(q->ISCSI->LUN, 7);
  EXPECT_TRUE(q->NFS.has_value());

  // Covers members of the wrong kind, a top level that is not an object, text cut before its
  // closing brace, and empty text.
  for (const char* bad : {R"({"ok":"true"})", R"({"ok":true,"mounts":{}})", R"({"ok":true,"mounts":[{"mounted":1}]})",
                          R"({"error":5})", R"([true])", R"("ok")", R"({"ok":true)", ""}) {
    EXPECT_FALSE(DecodeResponse(bad).has_value()) << bad;
  }
  // A LUN must be a whole number that fits an int. 1.5 may not be cut to 1, and 4294967296 is
  // 2^32, which narrowed to 32 bits would become 0, a valid LUN for another device.
  for (const char* bad : {R"({"verb":1})", R"({"iscsi":{"lun":1.5}})", R"({"iscsi":{"lun":"1"}})",
                          R"({"iscsi":{"lun":4294967296}})", R"({"smb":"x"})", R"({"update":[]})"}) {
    EXPECT_FALSE(DecodeRequest(bad).has_value()) << bad;
  }
}

TEST(MountHelperClient, OneExchangePerConnection) {
  FakeHelper helper([](int fd, const std::string& req) {
    // The answer is chosen by the quoted verb in the raw request line; whatever is neither status
    // nor format gets the mount answer.
    if (req.find("\"status\"") != std::string::npos) {
      FakeHelper::Send(fd, R"({"ok":true,"mounts":[{"name":"archive","kind":"nfs","mount_point":"/srv/vms/mounts/archive","mounted":true}]})"
                           "\n");
    } else if (req.find("\"format\"") != std::string::npos) {
      FakeHelper::Send(fd, R"({"ok":false,"code":"mount_failed","error":"mount: permission denied"})"
                           "\n");
    } else {
      FakeHelper::Send(fd, R"({"ok":true,"mount_point":"/srv/vms/mounts/archive"})"
                           "\n");
    }
  });
  Client c = NewClient(helper.path(), 5s);

  Request mount{.Verb = "mount", .Name = "archive", .Kind = "nfs", .NFS = NFSSpec{"10.0.0.9", "/export", ""}};
  auto r = c.Do(platform::Context::Background(), mount);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->MountPoint, "/srv/vms/mounts/archive");

  r = c.Do(platform::Context::Background(), {.Verb = "status"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Mounts.size(), 1u);
  EXPECT_EQ(r->Mounts[0].Kind, "nfs");
  EXPECT_TRUE(r->Mounts[0].Mounted);

  // A refusal is an answer, not an error.
  r = c.Do(platform::Context::Background(), {.Verb = "format", .Name = "blk", .Confirm = "FORMAT"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->Code, "mount_failed");
  EXPECT_EQ(r->Error, "mount: permission denied");

  // Three calls on the same client make three connections, since none is kept open between
  // exchanges.
  EXPECT_EQ(helper.connections(), 3);
  auto reqs = helper.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The recorded line equals the encoded request exactly; the newline after it is only framing,
  // which Serve drops.
  EXPECT_EQ(reqs[0], EncodeRequest(mount));
  EXPECT_EQ(reqs[1], R"({"verb":"status","name":""})");
}

// The error text holds a brace, a bracket and an escaped quote inside a string. A reader that
// counted brackets without tracking strings would end the value at "a}".
TEST(MountHelperClient, AnswerFraming) {
  // However the answer is cut into writes or laid out, one JSON value is
  // read; what follows it is ignored.
  const std::vector<std::vector<std::string>> answers = {
      {R"({"ok":true,"error":"a}b{\"]"})"},  // closed without a newline
      {"\n  {\n  \"ok\": true,\n  \"error\": \"a}b{\\\"]\"\n}\n"},
      {R"({"ok":tr)", R"(ue,"error":"a}b)", R"({\"]"})", "\n"},
      {R"({"ok":true,"error":"a}b{\"]"}{"ok":false})"},
  };
  for (const auto& parts : answers) {
    FakeHelper helper([&](int fd, const std::string&) {
      for (const auto& p : parts) {
        FakeHelper::Send(fd, p);
        // The pause makes it likely that the pieces reach the client in separate reads instead of
        // being joined in the socket buffer.
        std::this_thread::sleep_for(10ms);
      }
    });
    auto r = NewClient(helper.path(), 5s).Do(platform::Context::Background(), {.Verb = "status"});
    ASSERT_TRUE(r.has_value()) << parts[0] << ": " << r.error().message();
    // In the last case a second value, {"ok":false}, follows directly. OK stays true only if
    // reading ends with the first.
    EXPECT_TRUE(r->OK);
    EXPECT_EQ(r->Error, "a}b{\"]");
  }
}

TEST(MountHelperClient, ExchangeFailures) {
  struct Case {
    const char* name;
    FakeHelper::Answer answer;
    std::string want;  // the start of the error text
  };
  // The first two cases separate a stream that ends before a value starts from one that ends
  // inside it. {ok} has its closing brace, so it is complete for the reader and fails only as
  // JSON.
  const Case cases[] = {
      {"closed without answer", [](int, const std::string&) {}, "mounthelper: read: EOF"},
      {"cut short", [](int fd, const std::string&) { FakeHelper::Send(fd, R"({"ok":tru)"); },
       "mounthelper: read: unexpected EOF"},
      {"not JSON", [](int fd, const std::string&) { FakeHelper::Send(fd, "{ok}\n"); },
       "mounthelper: read: invalid JSON"},
      {"wrong kind", [](int fd, const std::string&) { FakeHelper::Send(fd, R"({"ok":"yes"})"); },
       "mounthelper: read: "},
  };
  for (const Case& c : cases) {
    FakeHelper helper(c.answer);
    auto r = NewClient(helper.path(), 5s).Do(platform::Context::Background(), {.Verb = "status"});
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the start is compared, because the wrong-kind case leaves the rest of its message open.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }

  lw::testing::TempDir dir;
  const std::string missing = (dir / "none.sock").string();
  auto r = NewClient(missing, 5s).Do(platform::Context::Background(), {.Verb = "status"});
  ASSERT_FALSE(r.has_value());
  // The path appears twice: once from the client's own prefix and once from the dial error it
  // wraps.
  EXPECT_EQ(r.error().message(),
            "mounthelper: dial " + missing + ": dial unix " + missing + ": connect: no such file or directory");

  // A socket file nobody listens on.
  lw::testing::WriteFile(dir / "plain", "");
  r = NewClient((dir / "plain").string(), 5s).Do(platform::Context::Background(), {.Verb = "status"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("mounthelper: dial ")) << r.error().message();

  // At 201 characters the path does not fit sun_path, which holds 108 bytes on Linux. It must fail
  // as a dial error and not be cut to a shorter path.
  r = NewClient("/" + std::string(200, 'x'), 5s).Do(platform::Context::Background(), {.Verb = "status"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("mounthelper: dial ")) << r.error().message();
}

TEST(MountHelperClient, TimeLimits) {
  // The helper takes the request and never answers.
  std::atomic<bool> release{false};
  // The connection is kept open without data, as closing it would give "EOF" instead of the time
  // limit. The 60 second cap lets the destructor's join finish even when an ASSERT leaves the test
  // before release is set. The flag is declared before the helper, so it outlives the thread that
  // reads it.
  FakeHelper helper([&](int, const std::string&) {
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); !release && std::chrono::steady_clock::now() < giveUp;)
      std::this_thread::sleep_for(5ms);
  });

  auto start = platform::Clock::now();
  auto r = NewClient(helper.path(), 200ms).Do(platform::Context::Background(), {.Verb = "status"});
  ASSERT_FALSE(r.has_value());
  // The cause must still be recognizable with Is after the client has put its prefix before it.
  EXPECT_TRUE(Is(r.error(), platform::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("mounthelper: read: ")) << r.error().message();
  // Ten times the 200 ms limit, which leaves room for a slow machine but still shows that the
  // limit ended the wait.
  EXPECT_LT(platform::Clock::now() - start, 2s);
  release = true;

  // The caller's cancellation ends an exchange under a long limit.
  std::atomic<bool> release2{false};
  FakeHelper silent([&](int, const std::string&) {
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); !release2 && std::chrono::steady_clock::now() < giveUp;)
      std::this_thread::sleep_for(5ms);
  });
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // The thread holds its own copy of the cancel function. The 150 ms delay gives the exchange time
  // to connect and start waiting for the answer.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  start = platform::Clock::now();
  // With a limit of 60 seconds, only the cancellation can end this call within the 2 seconds
  // checked below.
  r = NewClient(silent.path(), 60s).Do(ctx, {.Verb = "status"});
  // Joined, and release2 set, before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  t.join();
  release2 = true;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), platform::ErrCanceled)) << r.error().message();
  EXPECT_LT(platform::Clock::now() - start, 2s);

  // An ended context fails before connecting.
  auto [done, cancelDone] = platform::WithCancel(platform::Context::Background());
  cancelDone();
  // The helper still listens at this path, so the dial failure can only come from the ended
  // context.
  r = NewClient(helper.path(), 5s).Do(done, {.Verb = "status"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("mounthelper: dial ")) << r.error().message();
}

TEST(MountHelperClient, Defaults) {
  Client c = NewClient("", 60s);
  // Written out instead of using DefaultSocket, so that a change to the constant shows up here.
  EXPECT_EQ(c.socket(), "/run/lumenward-storaged/storaged.sock");
  EXPECT_EQ(c.timeout(), 60s);
  EXPECT_EQ(NewClient("/tmp/x.sock", 1s).socket(), "/tmp/x.sock");
}

}  // namespace
}  // namespace lw::mounthelper
