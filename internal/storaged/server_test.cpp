// The helper's server over a real Unix socket, with fake system programs.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/net.h"
#include "internal/storaged/fakebin_testing.h"
#include "internal/storaged/storaged.h"
#include "internal/testing/logcapture.h"

namespace lw::storaged {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const Context bg = Context::Background();

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"mount", "umount", "iscsiadm", "mkfs.ext4", "systemctl"}) bin.Program(p);
    bin.Program("blkid", "ext4");
    Mounter m;
    m.runner = &runner;
    m.cred_dir = (root / "creds").string();
    m.mount_root = (root / "mounts").string();
    m.is_mounted = [this](const std::string& p) { return IsMounted(p); };
    m.wait_for_device = [](const Context&, const std::string&) { return Error(); };
    std::filesystem::create_directories(m.cred_dir);
    server = std::make_unique<Server>(m, State{(root / "mounts.json").string()}, platform::log::Default());
    server->is_mounted = m.is_mounted;
    server->read_timeout = std::chrono::milliseconds(300);
    // Names resolve from this table alone; "self" stands for this host.
    server->host_checks.resolve = [](const Context&, std::string_view host) -> Result<std::vector<platform::IPAddr>> {
      static const std::map<std::string, std::string, std::less<>> names = {
          {"nas", "192.0.2.10"}, {"nas2", "192.0.2.11"}, {"loop.lan", "127.0.1.1"},
          {"ll.lan", "169.254.9.9"}, {"self.lan", "198.51.100.9"}, {"mixed.lan", "192.0.2.12"}};
      auto it = names.find(host);
      if (it == names.end()) return platform::Fail(platform::Errorf("lookup %s: no such host", host));
      std::vector<platform::IPAddr> ips{platform::ParseIP(it->second)};
      if (host == "mixed.lan") ips.push_back(platform::ParseIP("::1"));
      return ips;
    };
    server->host_checks.own_addresses = [] { return std::vector<platform::IPAddr>{platform::ParseIP("198.51.100.9")}; };
    auto fd = ListenUnix(sock());
    ASSERT_TRUE(fd) << fd.error().message();
    listen_fd = *fd;
    auto [c, cancel] = platform::WithCancel(bg);
    stop = cancel;
    serving = std::thread([this, c = c] { served = server->Serve(c, listen_fd); });
  }
  void TearDown() override {
    stop();
    if (serving.joinable()) serving.join();
    ::close(listen_fd);
  }
  bool IsMounted(const std::string& p) {
    std::lock_guard lk(mu);
    return mounted.count(p) > 0;
  }
  void SetMounted(const std::string& p, bool on) {
    std::lock_guard lk(mu);
    if (on)
      mounted.insert(p);
    else
      mounted.erase(p);
  }
  std::string sock() const { return (root / "s.sock").string(); }

  Response Do(const Request& req) {
    auto resp = mounthelper::NewClient(sock(), std::chrono::seconds(10)).Do(bg, req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : Response{};
  }
  // Sends raw bytes (then closes the writing side when `close_write`) and
  // reads the whole answer.
  std::string Raw(const std::string& bytes, bool close_write = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, sock().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (!bytes.empty()) { EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    if (close_write) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    return out;
  }
  std::string StateText() { return lw::testing::ReadFile(root / "mounts.json"); }

  lw::testing::LogCapture logs;  // before the server takes the default logger
  testing::FakeBin bin;
  lw::testing::TempDir root;
  ExecRunner runner{bin.dir().string()};
  std::mutex mu;
  std::set<std::string> mounted;
  std::unique_ptr<Server> server;
  int listen_fd = -1;
  platform::CancelFunc stop;
  std::thread serving;
  Error served;

  const ISCSISpec lun{.Portal = "10.0.0.5", .IQN = "iqn.2024-01.lan.nas:cams", .LUN = 0};
};

const std::string kBadJSON = "{\"ok\":false,\"code\":\"bad_request\",\"error\":\"bad json\"}\n";

TEST_F(ServerTest, RequestsThatAreNotOneRequestObjectAreBadJSON) {
  for (const std::string bad : {"not json", "[1,2]", R"({"verb":"mount","iscsi":{"lun":"0"}})", R"({"verb":"mou)",
                                "null", "42", ""})
    EXPECT_EQ(Raw(bad), kBadJSON) << bad;
  // Only the first value is read; the text after it is ignored.
  EXPECT_EQ(Raw("{\"verb\":\"status\"}{\"verb\":\"bogus\"}"), "{\"ok\":true}\n");
}

// A silent or half-sent client is answered after the read time-out, and the
// next client is served.
TEST_F(ServerTest, ReadDeadlinePerConnection) {
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock().c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::write(silent, "{\"verb\":", 8), 8);
  const auto start = platform::Clock::now();
  Response r = Do(Request{.Verb = "status"});
  EXPECT_TRUE(r.OK);
  EXPECT_LT(platform::Clock::now() - start, std::chrono::seconds(3));
  std::string out(200, '\0');
  ssize_t n = ::read(silent, out.data(), out.size());
  ASSERT_GT(n, 0);
  out.resize(size_t(n));
  EXPECT_EQ(out, kBadJSON);
  ::close(silent);
}

// A client that connects and sends nothing holds only its own connection.
TEST_F(ServerTest, ASilentClientDoesNotHoldTheOthers) {
  server->read_timeout = std::chrono::hours(1);
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock().c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Served while the silent client still waits for its hour; the client's
  // own 10 s limit would fail the exchange otherwise.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Do(Request{.Verb = "status"}).OK);
  ::close(silent);
}

// Another account that floods the socket with silent connections holds only
// its own share of them: some wait behind its own, the rest are closed at
// once, and a request of another user is served while the flood still
// waits.
TEST_F(ServerTest, ASilentFloodHoldsOnlyItsOwnUsersShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  server->read_timeout = std::chrono::hours(1);
  ::chmod(root.path().c_str(), 0755);
  ::chmod(sock().c_str(), 0666);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock().c_str());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As uid 65534: 32 connections that never send a byte. Once told, it
    // reports each one's fate: 'c' closed by the helper, 'h' still held.
    // Only system calls here: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fds[32];
    for (int& fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
    }
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
    for (int fd : fds) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      c = ::poll(&p, 1, 0) > 0 ? 'c' : 'h';
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Connections are taken in order: once this answer is in, the helper has
  // dealt with every connection of the flood, and still serves this user.
  Response r = Do(Request{.Verb = "status"});
  std::string fates;
  if (::write(go[1], "g", 1) == 1)
    while (fates.size() < 32 && ::read(ready[0], &c, 1) == 1) fates += c;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(go[1]);
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(fates.size(), 32u);
  EXPECT_EQ(std::count(fates.begin(), fates.end(), 'h'), kMaxConnectionsPerUser + kMaxWaitingPerUser) << fates;
}

// More connections of one user than it may have served at once (the
// daemon under load) are not refused: they wait behind that user's own and
// are served once those end.
TEST_F(ServerTest, AUsersFurtherConnectionsWaitTheirTurn) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock().c_str());
  std::vector<int> silent;
  for (int i = 0; i < kMaxConnectionsPerUser + 2; ++i) {
    silent.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(silent.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  // Served after the silent ones ahead of it were cut by the read time-out.
  EXPECT_TRUE(Do(Request{.Verb = "status"}).OK);
  for (int fd : silent) {
    std::string out(200, '\0');
    ssize_t n = ::read(fd, out.data(), out.size());
    ASSERT_GT(n, 0);
    out.resize(size_t(n));
    EXPECT_EQ(out, kBadJSON);
    ::close(fd);
  }
}

// Every other spelling of this host, and names that resolve to it, are
// refused before any program runs.
TEST_F(ServerTest, ServersThatAreThisHostAreRefusedBeforeAnyMount) {
  auto numeric = [](const std::string& h) {
    return "invalid server \"" + h + "\" (write an IPv4 address as four decimal numbers)";
  };
  auto local = [](const std::string& h, const std::string& ip) {
    return "server \"" + h + "\" (" + ip + ") is not a routable NAS address";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.1", numeric("127.1")},
      {"0177.0.0.1", numeric("0177.0.0.1")},
      {"2130706433", numeric("2130706433")},
      {"0x7f.1", numeric("0x7f.1")},
      {"0x7f000001", numeric("0x7f000001")},
      {"localhost", "server \"localhost\" is not a routable NAS address"},
      {"db.localhost", "server \"db.localhost\" is not a routable NAS address"},
      {"nas.123", "invalid server \"nas.123\""},
      {"loop.lan", local("loop.lan", "127.0.1.1")},
      {"ll.lan", local("ll.lan", "169.254.9.9")},
      {"self.lan", local("self.lan", "198.51.100.9")},
      {"mixed.lan", local("mixed.lan", "::1")},
      {"198.51.100.9", local("198.51.100.9", "198.51.100.9")},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    Response r = Do(Request{.Verb = "mount", .Name = "p", .Kind = "nfs", .NFS = NFSSpec{.Server = host, .Export = "/x"}});
    EXPECT_EQ(r.Code, "bad_request");
    EXPECT_EQ(r.Error, want);
    r = Do(Request{.Verb = "test", .Name = "p", .Kind = "smb",
                   .SMB = SMBSpec{.Server = host, .Share = "v", .Username = "u"}});
    EXPECT_EQ(r.Error, want);
    r = Do(Request{.Verb = "mount", .Name = "p", .Kind = "iscsi",
                   .ISCSI = ISCSISpec{.Portal = host + ":3260", .IQN = "iqn.2024-01.lan.nas:cams"}});
    EXPECT_THAT(r.Error, HasSubstr(want));
  }
  // This host's address carried inside a NAT64 or IPv4-compatible address.
  for (const std::string host : {"64:ff9b::c633:6409", "::c633:6409"}) {
    SCOPED_TRACE(host);
    Response r = Do(Request{.Verb = "mount", .Name = "p", .Kind = "nfs", .NFS = NFSSpec{.Server = host, .Export = "/x"}});
    EXPECT_EQ(r.Code, "bad_request");
    EXPECT_EQ(r.Error, local(host, host));
  }
  EXPECT_THAT(bin.Calls(), IsEmpty());

  // A name that resolves elsewhere goes on to mount; one that does not
  // resolve now cannot be checked, and is refused.
  EXPECT_TRUE(
      Do(Request{.Verb = "mount", .Name = "p", .Kind = "nfs", .NFS = NFSSpec{.Server = "nas", .Export = "/x"}}).OK);
  Response r = Do(Request{.Verb = "mount", .Name = "p", .Kind = "nfs",
                          .NFS = NFSSpec{.Server = "unknown.lan", .Export = "/x"}});
  EXPECT_EQ(r.Code, "bad_request");
  EXPECT_THAT(r.Error, ::testing::StartsWith("server \"unknown.lan\" does not resolve"));
  EXPECT_EQ(bin.Calls("mount").size(), 1u);
}

// The spellings that carry this host inside another form are held to the
// daemon's own egress rules: IPv4-compatible and NAT64 forms of loopback,
// the rest of 0.0.0.0/8, and an IPv6 portal whose port cannot be told apart.
TEST_F(ServerTest, EveryFormOfThisHostIsRefused) {
  for (const std::string host : {"::127.0.0.1", "::7f00:1", "64:ff9b::7f00:1", "0.1.2.3", "::ffff:0.0.0.1",
                                 "64:ff9b::a9fe:101"}) {
    SCOPED_TRACE(host);
    Response r = Do(Request{.Verb = "mount", .Name = "p", .Kind = "nfs", .NFS = NFSSpec{.Server = host, .Export = "/x"}});
    EXPECT_EQ(r.Code, "bad_request");
    EXPECT_EQ(r.Error, "server \"" + host + "\" is not a routable NAS address");
    r = Do(Request{.Verb = "mount", .Name = "p", .Kind = "iscsi",
                   .ISCSI = ISCSISpec{.Portal = "[" + host + "]:3260", .IQN = "iqn.2024-01.lan.nas:cams"}});
    EXPECT_EQ(r.Code, "bad_request");
  }
  for (const std::string portal : {"::1:3260", "2001:db8::5:3260", "2001:db8::5", "[2001:db8::5"}) {
    SCOPED_TRACE(portal);
    Response r = Do(Request{.Verb = "mount", .Name = "p", .Kind = "iscsi",
                            .ISCSI = ISCSISpec{.Portal = portal, .IQN = "iqn.2024-01.lan.nas:cams"}});
    EXPECT_EQ(r.Code, "bad_request");
    EXPECT_THAT(r.Error, HasSubstr("brackets"));
  }
  EXPECT_THAT(bin.Calls(), IsEmpty());
  // A bracketed IPv6 portal elsewhere is mounted at that address.
  EXPECT_TRUE(Do(Request{.Verb = "mount", .Name = "p", .Kind = "iscsi",
                         .ISCSI = ISCSISpec{.Portal = "[2001:db8::5]:3260", .IQN = "iqn.2024-01.lan.nas:cams"}})
                  .OK);
  EXPECT_THAT(bin.Calls("iscsiadm").front(), HasSubstr("-p [2001:db8::5]:3260"));
}

// The mount reaches the address that was checked, never the name: a name
// that answers an allowed address to the check and this host afterwards
// (as a hostile resolver may) is mounted only at the allowed one.
TEST_F(ServerTest, MountsTheAddressItChecked) {
  auto lookups = std::make_shared<std::atomic<int>>(0);
  server->host_checks.resolve = [lookups](const Context&, std::string_view) -> Result<std::vector<platform::IPAddr>> {
    return std::vector<platform::IPAddr>{platform::ParseIP(lookups->fetch_add(1) == 0 ? "192.0.2.20" : "127.0.0.1")};
  };
  // The fake mount resolves names the way the flipping resolver does after
  // the check: whatever it is handed by name lands on 127.0.0.1.
  ASSERT_TRUE(Do(Request{.Verb = "mount", .Name = "n", .Kind = "nfs", .NFS = NFSSpec{.Server = "flip.lan", .Export = "/x"}}).OK);
  *lookups = 0;
  ASSERT_TRUE(Do(Request{.Verb = "mount", .Name = "s", .Kind = "smb",
                         .SMB = SMBSpec{.Server = "flip.lan", .Share = "v", .Username = "u", .Password = "pw"}})
                  .OK);
  *lookups = 0;
  ASSERT_TRUE(Do(Request{.Verb = "mount", .Name = "i", .Kind = "iscsi",
                         .ISCSI = ISCSISpec{.Portal = "flip.lan:3260", .IQN = "iqn.2024-01.lan.nas:cams"}})
                  .OK);
  const auto mounts = bin.Calls("mount");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_THAT(mounts[0], HasSubstr(" 192.0.2.20:/x "));
  EXPECT_THAT(mounts[1], HasSubstr("//flip.lan/v "));  // SMB keeps the name, pinned by ip=
  EXPECT_THAT(mounts[1], HasSubstr(",ip=192.0.2.20"));
  for (const auto& c : bin.Calls("iscsiadm")) {
    EXPECT_THAT(c, HasSubstr("-p 192.0.2.20:3260"));
    EXPECT_THAT(c, Not(HasSubstr("flip.lan")));
  }
  EXPECT_THAT(mounts[2], HasSubstr("ip-192.0.2.20:3260-iscsi-"));
  for (const auto& c : bin.Calls()) EXPECT_THAT(c, Not(HasSubstr("127.0.0.1")));
  // The state keeps the name as it was asked for.
  EXPECT_THAT(StateText(), HasSubstr("\"server\": \"flip.lan\""));

  // The retry checks again and mounts at what it checked; a name that now
  // answers only this host is not mounted at all.
  bin.ClearCalls();
  *lookups = 1;
  server->RetryMissing(bg);
  EXPECT_THAT(bin.Calls("mount"), IsEmpty());
  EXPECT_EQ(logs.Count("storaged: retry mount failed"), 3u);
}

// The desired-state file is checked entry by entry as a request is: an entry
// whose name would leave the mount root, whose kind or settings are not
// those of a request, or whose server is this host is logged and never
// mounted, by the retry and by the boot remount alike; the others are.
TEST_F(ServerTest, StateEntriesAreCheckedAsRequestsAre) {
  lw::testing::WriteFile(root / "mounts.json", R"({
  "../escape": {"kind": "nfs", "nfs": {"server": "nas", "export": "/a"}},
  "a/b": {"kind": "nfs", "nfs": {"server": "nas", "export": "/a"}},
  "": {"kind": "nfs", "nfs": {"server": "nas", "export": "/a"}},
  "loop": {"kind": "nfs", "nfs": {"server": "127.0.0.1", "export": "/a"}},
  "self": {"kind": "nfs", "nfs": {"server": "self.lan", "export": "/a"}},
  "opts": {"kind": "nfs", "nfs": {"server": "nas", "export": "/a,exec"}},
  "ok": {"kind": "nfs", "nfs": {"server": "nas", "export": "/a"}}
})");
  ::chmod((root / "mounts.json").c_str(), 0600);
  server->RetryMissing(bg);
  const std::string ok = "mount -t nfs -o soft,timeo=100,retrans=2 192.0.2.10:/a " + (root / "mounts" / "ok").string();
  EXPECT_THAT(bin.Calls("mount"), ElementsAre(ok));
  EXPECT_EQ(logs.Count("storaged: retry mount failed"), 6u);
  EXPECT_FALSE(std::filesystem::exists(root / "escape"));
  EXPECT_FALSE(std::filesystem::exists(root / "mounts" / "a"));

  bin.ClearCalls();
  auto entries = server->state().Load();
  ASSERT_TRUE(entries) << entries.error().message();
  auto failed = Reconcile(bg, server->mounter(), *entries, server->host_checks);
  EXPECT_EQ(failed.size(), 6u);
  EXPECT_EQ(failed.count("ok"), 0u);
  EXPECT_THAT(failed["../escape"].message(), HasSubstr("invalid pool name"));
  EXPECT_THAT(failed["self"].message(), HasSubstr("is not a routable NAS address"));
  EXPECT_THAT(bin.Calls("mount"), ElementsAre(ok));
  EXPECT_FALSE(std::filesystem::exists(root / "escape"));
}

// The file tells root what to mount: it is read only when root alone could
// have written it, never through a link.
TEST_F(ServerTest, StateFileOthersCouldWriteIsNotRead) {
  const std::string entry = R"({"ok": {"kind": "nfs", "nfs": {"server": "nas", "export": "/a"}}})";
  const std::filesystem::path file = root / "mounts.json", elsewhere = root / "elsewhere.json";
  lw::testing::WriteFile(elsewhere, entry);
  ::chmod(elsewhere.c_str(), 0600);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"another user's file", [&] { lw::testing::WriteFile(file, entry); ::chown(file.c_str(), 65534, 65534); }},
      {"a file others may write", [&] { lw::testing::WriteFile(file, entry); ::chmod(file.c_str(), 0666); }},
      {"a link to root's file", [&] { std::filesystem::create_symlink(elsewhere, file); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove(file);
    make();
    const size_t before = logs.Count("storaged: retry load state");
    server->RetryMissing(bg);
    EXPECT_EQ(logs.Count("storaged: retry load state"), before + 1);
    EXPECT_FALSE(server->state().Load());
  }
  // A directory on the way that others may write, or that is a link.
  std::filesystem::create_directories(root / "open");
  ::chmod((root / "open").c_str(), 0777);
  lw::testing::WriteFile(root / "open" / "mounts.json", entry);
  ::chmod((root / "open" / "mounts.json").c_str(), 0600);
  EXPECT_THAT(State{(root / "open" / "mounts.json").string()}.Load().error().message(),
              HasSubstr("is writable by others than root"));
  std::filesystem::create_directory_symlink(root / "open", root / "link");
  EXPECT_THAT(State{(root / "link" / "mounts.json").string()}.Load().error().message(),
              HasSubstr("is a symbolic link"));
  EXPECT_THAT(bin.Calls(), IsEmpty());
  // Root's own file is read.
  std::filesystem::remove(file);
  std::filesystem::rename(elsewhere, file);
  server->RetryMissing(bg);
  EXPECT_EQ(bin.Calls("mount").size(), 1u);
}

TEST_F(ServerTest, VerbsAndChecks) {
  EXPECT_EQ(Raw(R"({"VERB":"status"})"), "{\"ok\":true}\n");  // names in any case
  Response r = Do(Request{.Verb = "MOUNT"});
  EXPECT_EQ(r.Code, "bad_request");
  EXPECT_EQ(r.Error, "unknown verb \"MOUNT\"");
  EXPECT_EQ(Do(Request{.Verb = ""}).Error, "unknown verb \"\"");

  // The name is checked before the settings.
  r = Do(Request{.Verb = "mount", .Name = "Bad", .Kind = "nfs"});
  EXPECT_EQ(r.Error, "invalid pool name \"Bad\" (want ^[a-z0-9][a-z0-9_-]{0,31}$)");
  r = Do(Request{.Verb = "mount", .Name = "p", .Kind = "nfs"});
  EXPECT_EQ(r.Error, "nfs spec missing");

  const SMBSpec smb{.Server = "nas", .Share = "v", .Username = "u", .Password = "pw"};
  r = Do(Request{.Verb = "format", .Name = "p", .Kind = "smb", .SMB = smb, .Confirm = "FORMAT"});
  EXPECT_EQ(r.Error, "format applies to iscsi only");
  r = Do(Request{.Verb = "format", .Name = "p", .Kind = "iscsi", .ISCSI = lun, .Confirm = "format"});
  EXPECT_EQ(r.Code, "bad_request");
  EXPECT_EQ(r.Error, "format requires confirm:\"FORMAT\"");
  EXPECT_THAT(bin.Calls(), IsEmpty());  // nothing ran for any refusal

  // Unmounting what was never there fails and keeps the state as it was.
  bin.Program("umount", "not mounted", 32);
  r = Do(Request{.Verb = "unmount", .Name = "ghost"});
  EXPECT_EQ(r.Code, "mount_failed");
  EXPECT_FALSE(std::filesystem::exists(root / "mounts.json"));
}

TEST_F(ServerTest, StateFileHoldsNoSecrets) {
  Response r = Do(Request{.Verb = "mount", .Name = "zeta", .Kind = "smb",
                          .SMB = SMBSpec{.Server = "nas", .Share = "video", .Domain = "LAN", .Username = "rec",
                                         .Password = "smb-pw", .Version = "3.0"},
                          .ISCSI = lun});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.MountPoint, (root / "mounts" / "zeta").string());
  ISCSISpec chap = lun;
  chap.CHAPUser = "cu";
  chap.CHAPSecret = "chap-pw";
  r = Do(Request{.Verb = "mount", .Name = "alpha", .Kind = "iscsi", .ISCSI = chap});
  ASSERT_TRUE(r.OK) << r.Error;
  r = Do(Request{.Verb = "mount", .Name = "mid", .Kind = "nfs", .NFS = NFSSpec{.Server = "nas", .Export = "/e"}});
  ASSERT_TRUE(r.OK) << r.Error;

  EXPECT_EQ(StateText(), R"({
  "alpha": {
    "kind": "iscsi",
    "iscsi": {
      "portal": "10.0.0.5",
      "iqn": "iqn.2024-01.lan.nas:cams",
      "lun": 0,
      "chap_user": "cu"
    }
  },
  "mid": {
    "kind": "nfs",
    "nfs": {
      "server": "nas",
      "export": "/e"
    }
  },
  "zeta": {
    "kind": "smb",
    "smb": {
      "server": "nas",
      "share": "video",
      "domain": "LAN",
      "username": "rec",
      "version": "3.0"
    }
  }
})");
  struct stat st{};
  ASSERT_EQ(::stat((root / "mounts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second mount of a name replaces its entry.
  r = Do(Request{.Verb = "mount", .Name = "mid", .Kind = "nfs", .NFS = NFSSpec{.Server = "nas2", .Export = "/f"}});
  ASSERT_TRUE(r.OK);
  EXPECT_THAT(StateText(), HasSubstr("\"server\": \"nas2\""));

  SetMounted((root / "mounts" / "mid").string(), true);
  r = Do(Request{.Verb = "status"});
  ASSERT_EQ(r.Mounts.size(), 3u);
  for (const auto& m : r.Mounts) EXPECT_EQ(m.Mounted, m.Name == "mid") << m.Name;

  ASSERT_TRUE(Do(Request{.Verb = "unmount", .Name = "mid"}).OK);
  EXPECT_THAT(StateText(), Not(HasSubstr("mid")));
}

TEST_F(ServerTest, NeedsFormatThenFormat) {
  bin.Program("blkid", "", 2);
  Response r = Do(Request{.Verb = "mount", .Name = "lun0", .Kind = "iscsi", .ISCSI = lun});
  EXPECT_EQ(r.Code, "needs_format");
  EXPECT_EQ(r.Error, "storaged: device has no filesystem");
  EXPECT_FALSE(std::filesystem::exists(root / "mounts" / "lun0"));
  EXPECT_FALSE(std::filesystem::exists(root / "mounts.json"));

  // After mkfs the probe finds ext4.
  bin.Script("mkfs.ext4", "printf '#!/bin/sh\\necho ext4\\n' > '" + (bin.dir() / "blkid").string() + "'");
  r = Do(Request{.Verb = "format", .Name = "lun0", .Kind = "iscsi", .ISCSI = lun, .Confirm = "FORMAT"});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(bin.Calls("mkfs.ext4").size(), 1u);
  EXPECT_THAT(StateText(), HasSubstr("\"lun0\""));
  r = Do(Request{.Verb = "format", .Name = "lun0", .Kind = "iscsi", .ISCSI = lun, .Confirm = "FORMAT"});
  EXPECT_EQ(r.Code, "mount_failed");
  EXPECT_THAT(r.Error, HasSubstr("existing \"ext4\" filesystem"));
}

// A target is logged out only when no other recorded pool uses it.
TEST_F(ServerTest, ISCSILogoutOnlyWhenNoRecordedPoolUsesTheTarget) {
  ISCSISpec lun1 = lun;
  lun1.LUN = 1;
  ASSERT_TRUE(Do(Request{.Verb = "mount", .Name = "a", .Kind = "iscsi", .ISCSI = lun}).OK);
  ISCSISpec same = lun1;
  same.Portal = "10.0.0.5:3260";  // the same target with the port written out
  ASSERT_TRUE(Do(Request{.Verb = "mount", .Name = "b", .Kind = "iscsi", .ISCSI = same}).OK);
  auto logouts = [&] {
    std::vector<std::string> out;
    for (auto& c : bin.Calls("iscsiadm"))
      if (c.find("--logout") != std::string::npos) out.push_back(c);
    return out;
  };

  // A test of a recorded pool's own settings keeps its session.
  Response r = Do(Request{.Verb = "test", .Name = "a", .Kind = "iscsi", .ISCSI = lun});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_THAT(logouts(), IsEmpty());
  EXPECT_THAT(bin.Calls("umount"), ElementsAre("umount " + (root / "mounts" / ".test-a").string()));

  ASSERT_TRUE(Do(Request{.Verb = "unmount", .Name = "a"}).OK);
  EXPECT_THAT(logouts(), IsEmpty());
  ASSERT_TRUE(Do(Request{.Verb = "unmount", .Name = "b"}).OK);
  EXPECT_THAT(logouts(), ElementsAre("iscsiadm -m node -T iqn.2024-01.lan.nas:cams -p 10.0.0.5:3260 --logout"));

  // A test of a target no pool uses logs out after itself; the state is
  // never touched by a test.
  bin.ClearCalls();
  const std::string before = StateText();
  ASSERT_TRUE(Do(Request{.Verb = "test", .Name = "c", .Kind = "iscsi", .ISCSI = lun}).OK);
  EXPECT_EQ(logouts().size(), 1u);
  EXPECT_EQ(StateText(), before);
}

TEST_F(ServerTest, FailedTestTearsDownAndAnswersTheFailure) {
  bin.Program("mount", "mount error(13): Permission denied", 32);
  const SMBSpec smb{.Server = "nas", .Share = "v", .Username = "u", .Password = "pw"};
  Response r = Do(Request{.Verb = "test", .Name = "p", .Kind = "smb", .SMB = smb});
  EXPECT_EQ(r.Code, "mount_failed");
  EXPECT_THAT(r.Error, HasSubstr("Permission denied"));
  EXPECT_THAT(bin.Calls("umount"), ElementsAre("umount " + (root / "mounts" / ".test-p").string()));
  EXPECT_FALSE(std::filesystem::exists(root / "mounts.json"));
}

TEST_F(ServerTest, RetryMountsAgainWhatHasDropped) {
  ASSERT_TRUE(Do(Request{.Verb = "mount", .Name = "up", .Kind = "nfs", .NFS = NFSSpec{.Server = "nas", .Export = "/a"}}).OK);
  ASSERT_TRUE(Do(Request{.Verb = "mount", .Name = "down", .Kind = "nfs", .NFS = NFSSpec{.Server = "nas", .Export = "/b"}}).OK);
  SetMounted((root / "mounts" / "up").string(), true);
  bin.ClearCalls();
  server->RetryMissing(bg);
  EXPECT_THAT(bin.Calls("mount"), ElementsAre("mount -t nfs -o soft,timeo=100,retrans=2 192.0.2.10:/b " +
                                              (root / "mounts" / "down").string()));

  bin.Program("mount", "no route", 32);
  server->RetryMissing(bg);
  EXPECT_EQ(logs.Count("storaged: retry mount failed"), 1u);
  EXPECT_EQ(logs.Count("storaged: retry mount succeeded"), 1u);
}

TEST(ReconcileTest, MountsEveryEntryAndReportsFailuresByName) {
  testing::FakeBin bin;
  lw::testing::TempDir root;
  ExecRunner runner{bin.dir().string()};
  bin.Program("mount");
  Mounter m{.runner = &runner, .cred_dir = root.path().string(), .mount_root = (root / "m").string()};
  Entries entries{{"n", Entry{.Kind = "nfs", .NFS = NFSSpec{.Server = "192.0.2.10", .Export = "/e"}}},
                  {"s", Entry{.Kind = "smb", .SMB = SMBSpec{.Server = "192.0.2.10", .Share = "v", .Username = "u"}}},
                  {"x", Entry{.Kind = "iscsi"}}};
  auto failed = Reconcile(Context::Background(), m, entries);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed["s"].message(), "credentials file missing for s (re-add the pool with a password)");
  EXPECT_EQ(failed["x"].message(), "refused state entry \"x\": iscsi spec missing");
  EXPECT_EQ(bin.Calls("mount").size(), 1u);
}

TEST(StateTest, LoadAndSave) {
  lw::testing::TempDir dir;
  State st{(dir / "s.json").string()};
  auto empty = st.Load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_FALSE(st.Save({}));
  EXPECT_EQ(lw::testing::ReadFile(dir / "s.json"), "{}");
  lw::testing::WriteFile(dir / "s.json", "{\"a\":");
  EXPECT_THAT(st.Load().error().message(), HasSubstr("parse " + st.Path + ": "));
  // The directory is not created.
  State missing{(dir / "no" / "s.json").string()};
  EXPECT_TRUE(missing.Save({}));
}

}  // namespace
}  // namespace lw::storaged
