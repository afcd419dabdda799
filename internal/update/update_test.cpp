// The feed, versions and the update manager against a feed server on
// 127.0.0.1 serving a real .deb, with the storage helper's exchange
// recorded in place of the helper.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/ssl.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/platform/httpclient_testing.h"

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/storaged/fakebin_testing.h"
#include "internal/storaged/storaged.h"
#include "internal/testing/testing.h"
#include "internal/update/feedserver_testing.h"
#include "internal/update/update.h"

namespace lw::update {
namespace {

namespace fs = std::filesystem;
using testing::BuildDeb;
using testing::FeedServer;
using testing::SigningKey;
using testing::TestKey;

// Runs the update code against live servers on loopback and checks the states, error texts and
// files it leaves. The first tests call the free functions directly; the manager tests share a
// fixture that builds one package for the suite and gives each test a temporary directory of its
// own. An apply works on another thread, so those tests start it, poll Status() until the state
// settles, and then look at what the recorded helper was given. Feed servers and recorders are
// held by reference or raw pointer, so they are declared before the manager that uses them and
// must outlive its work.
Context ctx() { return Context::Background(); }

TEST(Versions, CompareAndIsNewer) {
  // The parts compare as numbers: 10 is above 9 in the second place, where plain text order would
  // put "1.10" below "1.9".
  EXPECT_EQ(Compare("v1.10.0", "1.9.9"), 1);
  // With the same three numbers, a release ranks above its own pre-release.
  EXPECT_EQ(Compare("1.2.3", "1.2.3-rc1"), 1);
  // Pre-release texts compare as text, not by number: after the shared "rc", '2' is above '1', so
  // rc2 ranks above rc10.
  EXPECT_EQ(Compare("1.2.3-rc2", "1.2.3-rc10"), 1);
  EXPECT_EQ(Compare("1.2.3-beta", "1.2.3-rc1"), -1);
  EXPECT_EQ(Compare("V1.2.3", "1.2.3"), 0);
  EXPECT_EQ(Compare("vV1.2.3", "1.2.3"), 0);
  // Parts are read as decimal numbers, not matched as text: "07" counts as 7 and "+1" as 1.
  EXPECT_EQ(Compare("07.0.+1", "7.0.1"), 0);
  EXPECT_EQ(Compare("junk", "1.0.0"), -1);
  EXPECT_EQ(Compare("1.0.0", "junk"), 1);
  EXPECT_EQ(Compare("junk", "other"), 0);
  // Too few or too many parts, an empty or non-numeric part and a leading minus are each refused.
  for (const char* bad : {"1.2", "1.2.3.4", "", "a.b.c", "1..3", "-1.2.3"})
    EXPECT_FALSE(parseVersion(bad).has_value()) << bad;
  EXPECT_FALSE(IsNewer("0.7.0", "0.7.0"));
  // A running version that cannot be parsed ranks lowest, so such a build is offered any proper
  // release; the reverse, an unreadable candidate, is never offered.
  EXPECT_TRUE(IsNewer("0.8.0", "unknown"));
  EXPECT_FALSE(IsNewer("garbage", "0.7.0"));
}

// The rule for tags is stricter than parseVersion: a capital "V" or a trailing blank is fine for
// comparing but refused in a tag.
TEST(Feed, TagsMustBeReleaseVersions) {
  // Unknown fields are ignored, and a record without "assets" gives an empty list, not an error.
  auto ok = ParseFeed(R"({"tag_name":"v0.8.0-rc.1","extra":1})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Version(), "0.8.0-rc.1");
  EXPECT_TRUE(ok->Assets.empty());
  EXPECT_EQ(ParseFeed(R"({"assets":[]})").error().message(), "update: feed has no tag_name");
  EXPECT_EQ(ParseFeed(R"({"tag_name":""})").error().message(), "update: feed has no tag_name");
  EXPECT_TRUE(ParseFeed("not json").error().message().starts_with("update: parse feed: "));
  // The version becomes part of a file name: nothing but a plain version.
  for (const char* tag : {"v9.9.9-/../../x", "v1.2.3-", "1.2", "v1.2.3 ", "V1.2.3", "1.2.3-a/b", "1.2.3-a b", "v01.2.3x"}) {
    // Each tag breaks the rule in its own way: a slash or blank in the pre-release, an empty
    // pre-release, two numbers only, a blank at the end, a capital "V", or a letter with no "-"
    // before it.
    auto f = ParseFeed(platform::Json{{"tag_name", tag}}.dump());
    ASSERT_FALSE(f.has_value()) << tag;
    EXPECT_NE(f.error().message().find("is not a release version"), std::string::npos) << f.error().message();
  }
}

TEST(Feed, ChecksumListLookup) {
  // The list mixes what such files may hold: CRLF line ends, the "*" that marks binary mode, a
  // line with too many fields, and a last line without a newline.
  const std::string sums =
      "abc123  other.deb\r\n"
      "DEF456 *lumenward_0.8.0_amd64.deb\r\n"
      "111 three fields lumenward_0.9.0_amd64.deb\n"
      "999  lumenward_0.9.0_amd64.deb";
  // The digest comes back in the case it was listed in, so whoever compares it has to ignore case.
  EXPECT_EQ(shaForAsset(sums, "lumenward_0.8.0_amd64.deb"), "DEF456");
  EXPECT_EQ(shaForAsset(sums, "other.deb"), "abc123");
  // The "111" line also ends in this name but has four fields, so it is passed over and the later
  // two-field line counts.
  EXPECT_EQ(shaForAsset(sums, "lumenward_0.9.0_amd64.deb"), "999");
  EXPECT_EQ(shaForAsset(sums, "missing"), "");
  EXPECT_EQ(DebAssetName("0.8.0", "amd64"), "lumenward_0.8.0_amd64.deb");
}

TEST(Feed, FetchLatestOverHTTP) {
  FeedServer srv("v0.8.0", "deb");
  platform::HTTPClient client = NewFeedClient();
  auto a = FetchLatest(ctx(), client, srv.Base());
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->TagName, "v0.8.0");
  auto b = FetchLatest(ctx(), client, srv.Base() + "/");
  ASSERT_TRUE(b.has_value());
  // Only one slash is dropped, so "//" still leaves one and the request goes to "//latest", which
  // this server does not know.
  auto two = FetchLatest(ctx(), client, srv.Base() + "//");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "update: fetch feed " + srv.Base() + "//latest: HTTP 404");
  auto gone = FetchLatest(ctx(), client, "http://127.0.0.1:" + std::to_string(lw::testing::FreePort()) + "/x");
  ASSERT_FALSE(gone.has_value());
  // When no answer comes at all, the error has neither URL nor status after the prefix, unlike the
  // 404 above.
  EXPECT_TRUE(gone.error().message().starts_with("update: fetch feed: ")) << gone.error().message();
}

TEST(Feed, FollowsUpToTenRedirects) {
  // "/hop/<n>" redirects to "/hop/<n-1>"; "/hop/0/latest" answers the feed.
  platform::http::testclient::Running srv([](platform::http::Request& r, platform::http::Response& w) {
    std::string_view p = r.Path();
    if (p == "/hop/0/latest") {
      (void)w.Write(R"({"tag_name":"v1.0.0"})");
      return;
    }
    // Takes the digits after "/hop/", which is 5 characters long: in "/hop/10/latest" the next
    // slash is at 7, so 7 - 5 = 2 characters give "10".
    int n = std::stoi(std::string(p.substr(5, p.find('/', 5) - 5)));
    // The target is a path without a host, so the client also has to resolve it against the URL it
    // just asked.
    w.Headers().Set("Location", "/hop/" + std::to_string(n - 1) + "/latest");
    // Odd steps answer 302 and even ones 307, so both kinds of redirect are followed in one chain.
    w.WriteHeader(n % 2 ? 302 : 307);
  });
  platform::HTTPClient client = NewFeedClient();
  // Starting at 10, the steps 10 down to 1 each redirect once, which is exactly ten redirects
  // before "/hop/0/latest" answers; starting at 11 needs one more.
  auto ten = FetchLatest(ctx(), client, "http://" + srv.Addr() + "/hop/10");
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->TagName, "v1.0.0");
  auto eleven = FetchLatest(ctx(), client, "http://" + srv.Addr() + "/hop/11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_NE(eleven.error().message().find("stopped after 10 redirects"), std::string::npos) << eleven.error().message();
}

// A TLS server for "feed.test" (certificate made with the openssl program)
// whose every answer is a redirect to `location`.
struct RedirectingTLSFeed {
  lw::testing::TempDir dir;
  std::string ca;
  // Owned by this struct and used by the server's handler for each connection.
  SSL_CTX* tls = nullptr;
  std::string location;
  std::unique_ptr<lw::testing::FakeServer> srv;

  // The handler started here captures `this`, so the object must stay where it is; its destructor
  // and the unique_ptr member rule out copies and moves.
  explicit RedirectingTLSFeed(std::string loc) : location(std::move(loc)) {
    ca = (dir / "ca.pem").string();
    // A test authority signs a certificate with the host in subjectAltName, where TLS clients look
    // for it. The steps are joined with "&&", so the first one that fails gives the whole command
    // a non-zero status.
    const std::string cmd =
        "cd " + dir.path().string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=test-ca 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out req.csr"
        " -subj /CN=feed.test 2>/dev/null && printf 'subjectAltName=DNS:feed.test\\n' > ext.cnf"
        " && openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2"
        " -extfile ext.cnf 2>/dev/null";
    // A constructor cannot use ASSERT_*, which returns from the function, so a failure is thrown.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    // Writing to a connection the client has already dropped would otherwise end the test process
    // with SIGPIPE. The setting holds for the whole process and stays on for later tests.
    signal(SIGPIPE, SIG_IGN);
    tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(tls, (dir / "cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(tls, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM);
    srv = std::make_unique<lw::testing::FakeServer>([this](lw::testing::FakeServer&, int fd) {
      SSL* ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      // A client that breaks off the handshake gets no answer; the session is freed either way.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // The request head may arrive in several pieces, so reading goes on until the blank line
        // that ends it, or until the peer closes.
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        // The handler serves one request per connection, which "Connection: close" tells the
        // client; the zero length means that no body follows.
        std::string ans = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, ans.data(), static_cast<int>(ans.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    });
  }
  ~RedirectingTLSFeed() {
    // The server goes first because its handler still uses the TLS context freed on the next line.
    srv.reset();
    SSL_CTX_free(tls);
  }
  // A client that trusts the test authority and reaches this server for
  // every name.
  platform::HTTPClient Client() const {
    platform::HTTPClientOptions o;
    o.ca_file = ca;
    // Copied out so that the dial function does not refer back to this object.
    const uint16_t port = srv->port();
    o.dial = [port](const Context& c, std::string_view, std::string_view) {
      return platform::DialTCP(c, platform::ParseIP("127.0.0.1"), port, std::chrono::seconds(5));
    };
    return platform::HTTPClient(std::move(o));
  }
};

TEST(Feed, OnlyHTTPSLeavesThisHost) {
  // Plain http is for loopback test feeds only.
  platform::HTTPClient client = NewFeedClient(ProxyEnv{});
  // A host name and a plain address fail for using http away from loopback; the ftp one shows that
  // a loopback address does not excuse another scheme.
  for (const char* base : {"http://feed.example.com/releases", "http://192.0.2.10/releases", "ftp://127.0.0.1/r"}) {
    auto f = FetchLatest(ctx(), client, base);
    ASSERT_FALSE(f.has_value()) << base;
    // The error quotes the base URL as given, without "/latest".
    EXPECT_EQ(f.error().message(), "update: feed request: \"" + std::string(base) + "\" is not an https URL");
  }

  // A feed reached over https that redirects to http, even to a server that
  // would answer, is refused before that server is asked.
  std::atomic<int> plainHits{0};
  platform::http::testclient::Running plain([&](platform::http::Request&, platform::http::Response& w) {
    // Counted on the server's side, so a count of zero shows that the redirect was refused before
    // any request went out, not after reading the answer.
    ++plainHits;
    (void)w.Write(R"({"tag_name":"v9.9.9"})");
  });
  RedirectingTLSFeed tls("http://" + plain.Addr() + "/latest");
  auto f = FetchLatest(ctx(), tls.Client(), "https://feed.test/releases");
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().message().find("refused a redirect from https to \"http://" + plain.Addr() + "/latest\""),
            std::string::npos)
      << f.error().message();
  EXPECT_EQ(plainHits.load(), 0);

  // A loopback feed cannot send the client to plain http elsewhere either.
  platform::http::testclient::Running away([](platform::http::Request&, platform::http::Response& w) {
    w.Headers().Set("Location", "http://192.0.2.10/latest");
    w.WriteHeader(302);
  });
  auto g = FetchLatest(ctx(), client, "http://" + away.Addr() + "/releases");
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().message().find("\"http://192.0.2.10/latest\" is not an https URL"), std::string::npos)
      << g.error().message();
}

TEST(Feed, ProxyFromTheEnvironment) {
  // Which hosts go through the proxy.
  ProxyEnv env{.https_proxy = "proxy.lan:3128", .no_proxy = "internal.lan, .corp.example, 10.0.0.0/8, 192.0.2.7, mirror.test:8443"};
  // A plain name covers itself and its subdomains, while one with a leading dot covers the
  // subdomains only: "corp.example" goes through the proxy and "x.corp.example" does not. An entry
  // with a port counts for that port alone, so "mirror.test" is direct on 8443 but not on 443.
  // Loopback is direct without being listed.
  const struct {
    const char* host;
    const char* port;
    bool direct;
  } hosts[] = {
      {"releases.example.com", "443", false}, {"internal.lan", "443", true},   {"a.internal.lan", "443", true},
      {"corp.example", "443", false},         {"x.corp.example", "443", true}, {"10.1.2.3", "443", true},
      {"192.0.2.7", "443", true},             {"192.0.2.8", "443", false},     {"mirror.test", "8443", true},
      {"mirror.test", "443", false},          {"127.0.0.1", "443", true},      {"localhost", "443", true},
      {"::1", "443", true},
  };
  for (const auto& h : hosts) EXPECT_EQ(env.Bypass(h.host, h.port), h.direct) << h.host << ":" << h.port;
  EXPECT_TRUE((ProxyEnv{.https_proxy = "p:1", .no_proxy = "*"}.Bypass("releases.example.com", "443")));

  ::setenv("HTTPS_PROXY", "http://u:pw@127.0.0.1:1", 1);
  ::setenv("NO_PROXY", "internal.lan", 1);
  // The values are copied here, so the variables can be removed at once and do not reach clients
  // made later in this process.
  ProxyEnv fromEnv = ProxyEnv::FromEnvironment();
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(fromEnv.https_proxy, "http://u:pw@127.0.0.1:1");
  EXPECT_EQ(fromEnv.no_proxy, "internal.lan");

  // The feed is asked for through the proxy's tunnel, with its login; this
  // proxy refuses, so nothing leaves the machine.
  std::mutex mu;
  // Written on the proxy's thread and read by the test, so both sides hold `mu`.
  std::string seen;
  lw::testing::FakeServer proxy([&](lw::testing::FakeServer&, int fd) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu);
      // Stored before the answer is written, so once the client has its 403 the request is already
      // there to check.
      seen = head;
    }
    const std::string ans = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, ans.data(), ans.size());
  });
  platform::HTTPClient client =
      NewFeedClient(ProxyEnv{.https_proxy = "http://u:pw@" + proxy.addr(), .no_proxy = "internal.lan"});
  auto f = FetchLatest(ctx(), client, "https://releases.example.com/releases");
  ASSERT_FALSE(f.has_value());
  // The proxy's own status line is passed on in the error, so a refused tunnel can be told from a
  // feed that answers 403.
  EXPECT_NE(f.error().message().find("proxy CONNECT releases.example.com:443: HTTP/1.1 403 Forbidden"), std::string::npos)
      << f.error().message();
  std::lock_guard lk(mu);
  EXPECT_TRUE(seen.starts_with("CONNECT releases.example.com:443 HTTP/1.1\r\nHost: releases.example.com:443\r\n")) << seen;
  // The login from the proxy URL travels as Basic credentials, the Base64 of "u:pw".
  EXPECT_NE(seen.find("Proxy-Authorization: Basic " + platform::Base64StdEncode("u:pw") + "\r\n"), std::string::npos);
}

TEST(Checker, DelaysStayInTheirWindows) {
  using namespace std::chrono;
  // The delays are random, so many draws are checked against the bounds instead of one against a
  // value.
  for (int i = 0; i < 200; ++i) {
    auto d = firstCheckDelay();
    EXPECT_GE(d, seconds(90));
    EXPECT_LE(d, seconds(150));
    auto n = nextCheckDelay(hours(6));
    // A tenth of 6 h is 36 min, which gives 5 h 24 min up to 6 h 36 min.
    EXPECT_GE(n, hours(5) + minutes(24));
    EXPECT_LE(n, hours(6) + minutes(36));
  }
  // A tenth of 5 ns is zero in whole nanoseconds, so there is no spread left and the interval
  // comes back unchanged.
  EXPECT_EQ(nextCheckDelay(nanoseconds(5)), nanoseconds(5));
}

// The helper's side of the hand-over, recorded; it answers as scripted.
struct fakeHelper {
  // Guards the two lists below, which are filled on the apply's thread.
  std::mutex mu;
  std::vector<mounthelper::Request> got;
  std::vector<std::string> stateSeen;
  mounthelper::Response answer{.OK = true};
  // Runs at the start of the exchange, before `mu` is taken, so a test can hold the hand-over up
  // without blocking the recorder's lock.
  std::function<void()> during;
  // Weak, so that the recorder does not keep the manager alive; it is set only after the manager
  // has been made.
  std::weak_ptr<Manager> mgr;

  // The function holds a raw pointer to this recorder, which therefore has to outlive any apply
  // that may call it.
  Helper fn() {
    return [this](const Context&, const mounthelper::Request& req) -> Result<mounthelper::Response> {
      if (during) during();
      std::lock_guard lk(mu);
      got.push_back(req);
      // Notes the state a caller would see in the middle of the hand-over.
      if (auto m = mgr.lock()) stateSeen.push_back(m->Status().state);
      return answer;
    };
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // The package is built once and shared, as the tests only read it.
  static void SetUpTestSuite() { deb = BuildDeb("0.8.0"); }

  // A null `helper` makes a manager without one, which can check the feed but not apply.
  std::shared_ptr<Manager> make(FeedServer& srv, fakeHelper* helper) {
    Options o{.FeedBaseURL = srv.Base(),
              .DownloadDir = (dir / "dl").string(),
              .StatusFilePath = (dir / "status.json").string(),
              .CurrentVersion = "0.7.0",
              .Arch = "amd64"};
    o.PublicKeyFile = TestKey().PublicKeyFile();
    // Has to be set before make() is called; left empty, the manager falls back to SpawnDetached.
    if (spawn) o.Spawn = spawn;
    if (helper) o.helper = helper->fn();
    auto m = NewManager(std::move(o));
    if (helper) helper->mgr = m;
    return m;
  }
  // Waits until the state leaves the busy ones (or `want` is reached).
  static Status settle(Manager& m, const std::string& want = "") {
    // Polls for about 5 s (500 times 10 ms) and then returns whatever the state is, so a stuck
    // apply shows up as a failed comparison and not as a hang.
    for (int i = 0; i < 500; ++i) {
      Status s = m.Status();
      // With `want` given, only that state ends the wait. Without it, anything but "downloading"
      // and "verifying" does, which includes "applying", "idle" and "failed".
      if (s.state == want || (want.empty() && s.state != "downloading" && s.state != "verifying")) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m.Status();
  }
  fs::path debPath(const std::string& v = "0.8.0") { return dir / "dl" / ("lumenward_" + v + "_amd64.deb"); }

  // A new fixture object is made for each test, so no test sees another's downloads or status
  // file.
  lw::testing::TempDir dir;
  Spawner spawn;
  static inline std::string deb;
};

TEST_F(ManagerTest, CheckThenApplyHandsTheVerifiedPackageToTheHelper) {
  FeedServer srv("v0.8.0", deb);
  fakeHelper helper;
  auto m = make(srv, &helper);
  Status s0 = m->Status();
  EXPECT_EQ(s0.state, "idle");
  // No check has run yet, so latest_version, error and the times are left out, while the two
  // booleans are written even when false.
  EXPECT_EQ(s0.ToJSON().dump(), R"({"current_version":"0.7.0","update_available":false,"state":"idle","can_apply":true})");

  auto [s, err] = m->CheckNow(ctx());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.state, "available");
  // The status keeps the tag as published, with its "v"; the request to the helper below carries
  // the version without it.
  EXPECT_EQ(s.latest_version, "v0.8.0");
  EXPECT_TRUE(s.update_available);
  EXPECT_TRUE(s.last_checked.has_value());

  ASSERT_FALSE(m->Apply(ctx(), Actor{.UserID = "u"}));
  Status done = settle(*m);
  // "applying" lasts until the status file reports an end, so this is where the apply's own thread
  // is done.
  EXPECT_EQ(done.state, "applying") << done.error;
  ASSERT_EQ(helper.got.size(), 1u);
  const mounthelper::Request& req = helper.got[0];
  EXPECT_EQ(req.Verb, "update");
  EXPECT_EQ(req.Name, "");
  ASSERT_TRUE(req.Update.has_value());
  EXPECT_EQ(req.Update->Version, "0.8.0");
  EXPECT_EQ(req.Update->DebPath, debPath().string());
  EXPECT_EQ(req.Update->SHA256, platform::HexEncode(platform::SHA256(deb)));
  // A single entry shows one exchange, made before the state moves on: "applying" is set only once
  // the helper has accepted.
  EXPECT_EQ(helper.stateSeen, std::vector<std::string>{"verifying"});
  EXPECT_EQ(lw::testing::ReadFile(debPath()), deb);
  EXPECT_EQ(srv.deb_calls.load(), 1);
  // The signed list lies beside the package for the helper's own check.
  EXPECT_TRUE(mounthelper::VerifySums(TestKey().PublicKeyPEM(), lw::testing::ReadFile(dir / "dl" / "SHA256SUMS"),
                                      lw::testing::ReadFile(dir / "dl" / "SHA256SUMS.sig"))
                  .ok());

  // Busy: neither a check nor a second apply.
  EXPECT_TRUE(platform::Is(m->CheckNow(ctx()).second, ErrBusy));
  EXPECT_TRUE(platform::Is(m->Apply(ctx(), Actor{}), ErrBusy));

  // The unit reports it finished: a daemon still on 0.7.0 says so.
  lw::testing::WriteFile(dir / "status.json",
                         R"({"target":"v0.8.0","state":"done","finished_at":"2026-12-17T10:00:00.5Z"})");
  // Asking for the status is what takes the file in; nothing else has to run in between.
  Status after = m->Status();
  EXPECT_EQ(after.state, "idle");
  ASSERT_TRUE(after.last_apply.has_value());
  EXPECT_FALSE(after.last_apply->ok);
  // A report of "done" is checked against the running version. The target "v0.8.0" is not 0.7.0,
  // so the apply counts as failed although the unit called it done.
  EXPECT_EQ(after.last_apply->error, "apply reported done but running version is 0.7.0 (want 0.8.0)");
  EXPECT_EQ(after.ToJSON()["last_apply"]["finished_at"], "2026-12-17T10:00:00.5Z");
}

TEST_F(ManagerTest, ApplyFailuresEndFailedAndDownloadNothingUnverifiable) {
  const struct {
    const char* name;
    bool sums, debAsset;
    // Empty text leaves the server's own list in use.
    std::string sumsText;
    std::string wantErr;
    // True only for the digest mismatch, which cannot be known before the package is there; the
    // other causes are found from the feed, the list and its signature, before any package is
    // fetched.
    bool downloads;
  } cases[] = {
      {"no package for amd64", true, false, "", "release v0.8.0 has no asset lumenward_0.8.0_amd64.deb", false},
      {"no checksum list", false, true, "", "release v0.8.0 publishes no SHA256SUMS — refusing unattended update", false},
      {"no entry", true, true, std::string(64, 'b') + "  other.deb\n", "SHA256SUMS has no entry for lumenward_0.8.0_amd64.deb",
       false},
      {"digest mismatch", true, true, std::string(64, 'c') + "  lumenward_0.8.0_amd64.deb\n",
       "sha256 mismatch for lumenward_0.8.0_amd64.deb (corrupted or tampered download)", true},
      {"no signature", true, true, "", "release v0.8.0 publishes no SHA256SUMS.sig — refusing unattended update", false},
      {"signed by another key", true, true, "", "SHA256SUMS signature does not verify: ed25519: signature does not verify",
       false},
  };
  const SigningKey other;
  for (const auto& c : cases) {
    FeedServer srv("v0.8.0", deb);
    srv.with_sums = c.sums;
    srv.with_deb = c.debAsset;
    srv.sums_override = c.sumsText;
    // These two cases differ in the signature alone, so they are picked by name and not by a
    // column of the table.
    if (std::string_view(c.name) == "no signature") srv.with_sig = false;
    if (std::string_view(c.name) == "signed by another key") srv.signer = &other;
    fakeHelper helper;
    auto m = make(srv, &helper);
    // No check ran before, so Apply does one itself. It still returns nil here, because these
    // failures arise on the background thread and appear only in the status.
    ASSERT_FALSE(m->Apply(ctx(), Actor{})) << c.name;  // checks first
    Status s = settle(*m, "failed");
    EXPECT_EQ(s.state, "failed") << c.name;
    EXPECT_EQ(s.error, c.wantErr) << c.name;
    EXPECT_EQ(srv.deb_calls.load(), c.downloads ? 1 : 0) << c.name;
    EXPECT_FALSE(fs::exists(debPath())) << c.name;
    EXPECT_TRUE(helper.got.empty()) << c.name;
    // Nothing of a temporary download is left either.
    if (fs::exists(dir / "dl")) {
      // The directory may not exist when the apply fails early. All cases share it, so a file left
      // by one would also show up in the next.
      EXPECT_TRUE(fs::is_empty(dir / "dl")) << c.name;
    }
  }
}

TEST_F(ManagerTest, UpperCaseDigestMatchesAndRefusalIsReported) {
  FeedServer srv("v0.8.0", deb);
  srv.sums_override = platform::HexEncode(platform::SHA256(deb));
  // toupper needs a value in the range of unsigned char, hence the cast before the call.
  for (char& ch : srv.sums_override) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  srv.sums_override += "  lumenward_0.8.0_amd64.deb\n";
  fakeHelper helper;
  helper.answer = mounthelper::Response{.OK = false, .Code = "update_rejected", .Error = "invalid version"};
  auto m = make(srv, &helper);
  ASSERT_FALSE(m->Apply(ctx(), Actor{}));
  Status s = settle(*m, "failed");
  // The status shows the helper's error text; its code is not part of the message.
  EXPECT_EQ(s.error, "update helper rejected the request: invalid version");
  ASSERT_EQ(helper.got.size(), 1u);
  // The comparison ignores case, but the digest is handed on in the list's spelling; the first 64
  // characters are the SHA-256 in hex.
  EXPECT_EQ(helper.got[0].Update->SHA256, srv.sums_override.substr(0, 64));  // as listed
}

TEST_F(ManagerTest, NothingNewerOrNoHelper) {
  FeedServer same("v0.7.0", deb);
  fakeHelper helper;
  auto m = make(same, &helper);
  // Apply checked the feed first and found the running version itself, so the state goes back to
  // "idle".
  EXPECT_TRUE(platform::Is(m->Apply(ctx(), Actor{}), ErrNoUpdate));
  EXPECT_EQ(m->Status().state, "idle");

  FeedServer newer("v0.8.0", deb);
  auto bare = make(newer, nullptr);
  EXPECT_EQ(bare->Apply(ctx(), Actor{}).message(), "update: no helper client configured");

  // A tag that could climb out of the download directory fails the check,
  // so nothing is downloaded.
  FeedServer evil("v9.9.9-/../../x", deb);
  auto em = make(evil, &helper);
  auto [s, err] = em->CheckNow(ctx());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("is not a release version"), std::string::npos);
  // A failed check does not end in "failed" here: with no release known, the state returns to
  // "idle" and the cause comes back as the error.
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.latest_version, "");
  Error aerr = em->Apply(ctx(), Actor{});
  // The failed check left no feed behind, so Apply asks again and puts its own prefix before that
  // error.
  EXPECT_TRUE(aerr.message().starts_with("update: check before apply: ")) << aerr.message();
  EXPECT_EQ(evil.deb_calls.load(), 0);
}

TEST_F(ManagerTest, ACheckFinishingDuringAnApplyLeavesTheApplyBusy) {
  FeedServer srv("v0.8.0", deb);
  fakeHelper helper;
  // The hand-over waits until the test lets it go, so the apply stays busy.
  std::mutex gate;
  // Taken on the test's thread, which must also be the one to unlock it.
  gate.lock();
  helper.during = [&] { std::lock_guard lk(gate); };
  auto m = make(srv, &helper);
  // Makes the newer release known in advance, so the Apply below needs no check of its own, which
  // would hang on the stalled feed.
  ASSERT_FALSE(m->CheckNow(ctx()).second);

  srv.Stall();
  std::thread check([&] { (void)m->CheckNow(ctx()); });
  // Waits up to 60 s for the second check to arrive at the server, so that it is surely under way
  // when the apply starts.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); !srv.Waiting(); std::this_thread::sleep_for(std::chrono::milliseconds(2)))
    if (std::chrono::steady_clock::now() > giveUp) {
      // The thread has to be let go and joined before FAIL() returns, since destroying a
      // std::thread that is still joinable ends the process.
      srv.Release();
      check.join();
      FAIL() << "the check never reached the feed";
    }
  ASSERT_EQ(m->Status().state, "checking");
  ASSERT_FALSE(m->Apply(ctx(), Actor{}));  // "checking" is not busy
  settle(*m, "verifying");
  // Now the check finishes with a result that would set "available"; that must not replace the
  // apply's "verifying", or a second apply could start beside the first.
  srv.Release();
  check.join();
  Status s = m->Status();
  EXPECT_EQ(s.state, "verifying");
  EXPECT_TRUE(platform::Is(m->Apply(ctx(), Actor{}), ErrBusy));
  // Lets the hand-over go on; the apply ends as usual, with one request in all.
  gate.unlock();
  EXPECT_EQ(settle(*m, "applying").state, "applying");
  EXPECT_EQ(helper.got.size(), 1u);
}

TEST_F(ManagerTest, WithoutASigningKeyNothingIsApplied) {
  FeedServer srv("v0.8.0", deb);
  fakeHelper helper;
  Options o{.FeedBaseURL = srv.Base(),
            .DownloadDir = (dir / "dl").string(),
            .StatusFilePath = (dir / "status.json").string(),
            .CurrentVersion = "0.7.0",
            .Arch = "amd64"};
  o.helper = helper.fn();
  const std::string keyPath = (dir / "missing.pub").string();
  o.PublicKeyFile = keyPath;
  auto m = NewManager(std::move(o));
  const std::string why = "no release signing key at " + keyPath + ": no such file or directory";
  Status s = m->Status();
  EXPECT_FALSE(s.can_apply);
  EXPECT_EQ(s.apply_blocked, why);
  EXPECT_EQ(s.ToJSON()["apply_blocked"], why);
  EXPECT_EQ(m->Apply(ctx(), Actor{}).message(), "update: cannot apply: " + why);
  // The missing key blocks the apply but not the check that comes before it, so the new release is
  // known although nothing was fetched.
  EXPECT_EQ(m->Status().state, "available");
  EXPECT_EQ(srv.deb_calls.load(), 0);
  EXPECT_TRUE(helper.got.empty());

  // A file that is no Ed25519 public key is no key either.
  lw::testing::WriteFile(keyPath, "-----BEGIN PUBLIC KEY-----\nnonsense\n-----END PUBLIC KEY-----\n");
  // The key file is read again for each status, so a changed or replaced key counts without a new
  // manager.
  EXPECT_TRUE(m->Status().apply_blocked.starts_with("no release signing key at " + keyPath + ": ed25519: "))
      << m->Status().apply_blocked;
  // Once the key is in place, the apply goes on.
  fs::copy_file(TestKey().PublicKeyFile(), keyPath, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(m->Status().can_apply);
  ASSERT_FALSE(m->Apply(ctx(), Actor{}));
  EXPECT_EQ(settle(*m).state, "applying");
}

TEST_F(ManagerTest, AnApplyWhoseThreadCannotStartLeavesTheStateAsItWas) {
  FeedServer srv("v0.8.0", deb);
  fakeHelper helper;
  int starts = 0;
  spawn = [&](std::function<void()> task) -> Error {
    // Only the first start fails, as when the system has no thread to give; later ones are real.
    if (++starts == 1) return Error::New("start thread: resource temporarily unavailable");
    return SpawnDetached(std::move(task));
  };
  auto m = make(srv, &helper);
  ASSERT_FALSE(m->CheckNow(ctx()).second);
  Error err = m->Apply(ctx(), Actor{});
  EXPECT_EQ(err.message(), "update: start apply: start thread: resource temporarily unavailable");
  Status s = m->Status();
  // The state goes back to what it was before the attempt. Had it stayed on a busy one, every
  // later apply would be refused with ErrBusy.
  EXPECT_EQ(s.state, "available");
  EXPECT_EQ(s.error, err.message());
  EXPECT_EQ(srv.deb_calls.load(), 0);
  // Not stuck: the next apply runs.
  ASSERT_FALSE(m->Apply(ctx(), Actor{}));
  EXPECT_EQ(settle(*m).state, "applying");
  EXPECT_EQ(helper.got.size(), 1u);
}

TEST_F(ManagerTest, StatusFileIsTakenInWhenItChanges) {
  FeedServer srv("v0.7.0", deb);
  // Leftover packages go at start; temporary downloads stay.
  fs::create_directories(dir / "dl");
  // These files have to be there before the manager is made, since making it does the clean-up and
  // the first reading of the status file.
  lw::testing::WriteFile(dir / "dl" / "lumenward_0.6.0_amd64.deb", "old");
  lw::testing::WriteFile(dir / "dl" / ".download-abc", "tmp");
  lw::testing::WriteFile(dir / "status.json", R"({"target":"v0.7.0","state":"done"})");
  auto m = make(srv, nullptr);
  EXPECT_FALSE(fs::exists(dir / "dl" / "lumenward_0.6.0_amd64.deb"));
  EXPECT_TRUE(fs::exists(dir / "dl" / ".download-abc"));
  Status s = m->Status();
  ASSERT_TRUE(s.last_apply.has_value());
  // The target without its "v" is the running version, so this "done" is believed.
  EXPECT_TRUE(s.last_apply->ok);
  EXPECT_EQ(s.ToJSON()["last_apply"].dump(), R"({"version":"v0.7.0","ok":true})");

  // Sets the file's time by hand, because the manager tells a new report by its modification time
  // and two quick writes could share one.
  auto write = [&](const std::string& body, int secs) {
    lw::testing::WriteFile(dir / "status.json", body);
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, (dir / "status.json").c_str(), ts, 0);
  };
  // 1000 s after the epoch is far older than the file's first time, yet the report is read: a
  // different time is enough, it need not be later.
  write(R"({"target":"0.8.0","state":"failed","error":"","log_tail":["dpkg: error","exit 1"]})", 1000);
  // An empty error gets a general text in its place, and the log's last lines follow, one per
  // line.
  EXPECT_EQ(m->Status().last_apply->error, "apply failed (see /var/log/vms/update.log)\ndpkg: error\nexit 1");
  // The same time again: not read.
  write(R"({"target":"0.8.0","state":"applying"})", 1000);
  EXPECT_FALSE(m->Status().last_apply->ok);
  EXPECT_EQ(m->Status().last_apply->error.substr(0, 12), "apply failed");
  // A new time: read.
  write(R"({"target":"0.8.0","state":"applying"})", 2000);
  // No apply is running in this manager, so a report still on "applying" is taken as one that
  // broke off.
  EXPECT_EQ(m->Status().last_apply->error, "apply did not complete (see /var/log/vms/update.log)");
  // Broken files and unknown states change nothing.
  write("{broken", 3000);
  write(R"({"target":"0.9.0","state":"queued"})", 4000);
  // The unknown state "queued" did not replace the last result, although its file had a new time.
  EXPECT_EQ(m->Status().last_apply->version, "0.8.0");
}

// The hand-over to the real storage helper, serving its socket in this
// process, with a systemctl that writes the status file as the unit would.
TEST_F(ManagerTest, TheStorageHelperStagesThePackageAndTheUnitReportsBack) {
  FeedServer srv("v0.8.0", deb);
  storaged::testing::FakeBin bin;
  const fs::path status = dir / "status.json";
  // Writes the finished report as soon as the unit is started, so there is no real unit to wait
  // for.
  bin.Script("systemctl", "printf '%s' '{\"target\":\"0.8.0\",\"state\":\"done\",\"finished_at\":\"2026-12-17T09:30:00Z\"}' > '" +
                              status.string() + "'");
  // The server keeps a pointer to this runner, so the runner is declared first and outlives it.
  storaged::ExecRunner runner{bin.dir().string()};
  storaged::Server helper(storaged::Mounter{.runner = &runner}, storaged::State{(dir / "mounts.json").string()},
                          platform::log::Default());
  // The same directory as the manager's DownloadDir below, because the request names a package in
  // it.
  helper.update_source_dir = (dir / "dl").string();
  helper.update_staging_dir = (dir / "staging").string();
  helper.update_key_path = TestKey().PublicKeyFile();
  const std::string sock = (dir / "storaged.sock").string();
  // The socket listens before the serving thread starts, so the client cannot come too early.
  auto fd = storaged::ListenUnix(sock);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  auto [sctx, stop] = platform::WithCancel(Context::Background());
  std::thread serving([&, sctx = sctx] { (void)helper.Serve(sctx, *fd); });

  mounthelper::Client client = mounthelper::NewClient(sock, std::chrono::seconds(10));
  Options o{.FeedBaseURL = srv.Base(),
            .DownloadDir = (dir / "dl").string(),
            .StatusFilePath = status.string(),
            .CurrentVersion = "0.7.0",
            .Arch = "amd64"};
  o.PublicKeyFile = TestKey().PublicKeyFile();
  // The function holds a copy of the client and does not depend on the local one.
  o.helper = [client](const Context& c, const mounthelper::Request& req) { return client.Do(c, req); };
  auto m = NewManager(std::move(o));
  ASSERT_FALSE(m->Apply(ctx(), Actor{}));
  Status s = settle(*m);

  // Once 0.8.0 is what dpkg has installed, the helper refuses it again
  // (dpkg would install an equal or older package without asking), and the
  // update status (what GET /system/update answers) says why.
  bin.Program("dpkg-query", "installed 0.8.0");
  // The manager compares the feed with its own 0.7.0 and so starts again; only the helper knows
  // what is installed.
  ASSERT_FALSE(m->Apply(ctx(), Actor{}));
  Status again = settle(*m);
  EXPECT_EQ(again.state, "failed");
  EXPECT_EQ(again.ToJSON()["error"],
            "update helper rejected the request: version 0.8.0 is not newer than the installed 0.8.0");
  // Ending the context lets Serve return, so the join can finish; the listening socket is closed
  // after that, when nothing uses it.
  stop();
  serving.join();
  ::close(*fd);

  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.state, "idle");  // the unit's report was taken in
  ASSERT_TRUE(s.last_apply.has_value());
  EXPECT_EQ(s.last_apply->version, "0.8.0");
  // The unit reported "done", but the result depends on the version this process runs.
  EXPECT_FALSE(s.last_apply->ok);  // this process still runs 0.7.0
  EXPECT_EQ(s.ToJSON()["last_apply"]["finished_at"], "2026-12-17T09:30:00Z");
  const auto calls = bin.Calls();
  // The version is part of the unit's instance name, and with --no-block systemctl returns without
  // waiting for the unit to finish.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl start --no-block lumenward-update@0.8.0.service"),
            calls.end());
  // The staged package is byte for byte the one the feed served.
  EXPECT_EQ(lw::testing::ReadFile(dir / "staging" / "lumenward_0.8.0_amd64.deb"), deb);
}

}  // namespace
}  // namespace lw::update
