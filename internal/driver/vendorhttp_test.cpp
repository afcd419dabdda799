/*
 * Checks the vendor HTTP client from both ends: the result it returns and the requests that really
 * arrive at a fake server on loopback. Camera demands a digest or basic login and recomputes the
 * digest itself, while PlainDevice drops TLS hellos and answers plain HTTP, which serves the tests
 * of scheme choice. Their handlers run outside the test's thread, so records are written and read
 * under a mutex or kept in an atomic. The tests of the parsers, the header builder and copyLimited
 * call those functions directly and need no server.
 */
#include "internal/driver/vendorhttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/onvif/errors.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/httpclient_testing.h"

namespace lw::driver {
namespace {

using namespace std::chrono_literals;
using lw::platform::Clock;
using lw::testing::Answer;
using lw::testing::FakeServer;
using lw::testing::RawRequest;
using lw::testing::ReadRequest;
using lw::testing::WriteAll;

// Loopback must be allowed explicitly, because the fake servers live there; MapsTransportFailures
// shows that a policy without the flag blocks them.
lw::egress::Policy LoopbackPolicy() {
  return {.AllowLoopback = true, .DialTimeout = 2s, .RequestTimeout = 2s, .MaxBodyBytes = 1048576};
}

// Does not go through md5hex, so a mistake there would show up as a wrong response at the camera.
std::string MD5Hex(const std::string& s) { return lw::platform::HexEncode(lw::platform::MD5(s)); }

// The parameters of an Authorization or challenge value, parsed here on its
// own so that the client's parser is not checked against itself.
std::map<std::string, std::string> Params(std::string_view v) {
  std::map<std::string, std::string> out;
  // Drops the scheme word. Without a space, npos + 1 wraps to 0 and nothing is removed.
  size_t sp = v.find(' ');
  v.remove_prefix(sp + 1);
  while (!v.empty()) {
    while (!v.empty() && (v.front() == ' ' || v.front() == ',')) v.remove_prefix(1);
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(v.substr(0, eq));
    v.remove_prefix(eq + 1);
    std::string val;
    if (!v.empty() && v.front() == '"') {
      // The search starts at 1 to pass the opening quote. For "r" with its quotes, end is 2, so
      // one character is taken and three are removed. A comma between the quotes stays part of the
      // value.
      size_t end = v.find('"', 1);
      val = std::string(v.substr(1, end - 1));
      v.remove_prefix(end + 1);
    } else {
      size_t end = v.find(',');
      val = std::string(v.substr(0, end));
      v.remove_prefix(end == std::string_view::npos ? v.size() : end);
    }
    out[key] = val;
  }
  return out;
}

// A camera that enforces RFC 2617 digest (or basic) authentication.
struct Camera {
  // kBasicThenDigest lists Basic first, so a client that merely took the first header would fail.
  // kNone denies with a 401 that has no challenge header.
  enum class Scheme { kDigest, kBasic, kBasicThenDigest, kNone };
  Scheme scheme = Scheme::kDigest;
  std::string user = "admin", pass = "s3cret!";
  std::string realm = "IP Camera(C1234)";
  std::string qop = "auth";  // empty: no qop offered
  std::string algorithm;     // as written in the challenge
  // The comma tests the splitting of the challenge: a cut inside the quotes would send back a
  // different value, and CheckDigest would report "opaque".
  std::string opaque = "op,aque";
  int stale_rounds = 0;      // how many times a correct answer is told its nonce went stale
  int final_status = 200;
  std::string final_body = "ok";

  // Serve holds this from the moment a request has been read until its answer is written. Tests
  // take it before they look at the records below.
  std::mutex mu;
  std::vector<RawRequest> requests;
  std::vector<std::string> problems;  // what the server found wrong
  // Goes up with every stale round, which makes all earlier nonces invalid.
  int nonce_gen = 1;

  std::string Nonce() const { return "nonce" + std::to_string(nonce_gen); }
  std::string Challenge(bool stale) const {
    std::string c = "Digest realm=\"" + realm + "\", nonce=\"" + Nonce() + "\"";
    if (!qop.empty()) c += ", qop=\"" + qop + "\"";
    if (!algorithm.empty()) c += ", algorithm=" + algorithm;
    if (!opaque.empty()) c += ", opaque=\"" + opaque + "\"";
    // Written in capitals, so the client has to compare the value without regard to case.
    if (stale) c += ", stale=TRUE";
    return c;
  }

  // Checks a digest answer; "" when it is right.
  std::string CheckDigest(const RawRequest& r, const std::map<std::string, std::string>& p) {
    // A missing field reads as empty, which fails the comparison unless the camera expects nothing
    // there, as with opaque when none was offered.
    auto get = [&](const char* k) { return p.count(k) ? p.at(k) : std::string(); };
    if (get("username") != user) return "username";
    if (get("realm") != realm) return "realm";
    // The hash covers the uri field, so it has to be exactly the target of the request line, query
    // included.
    if (get("uri") != r.target) return "uri " + get("uri");
    if (get("opaque") != opaque) return "opaque";
    std::string alg = algorithm;
    for (char& c : alg) c = static_cast<char>(std::tolower(c));
    std::string ha1 = MD5Hex(user + ":" + realm + ":" + pass);
    if (alg == "md5-sess") ha1 = MD5Hex(ha1 + ":" + get("nonce") + ":" + get("cnonce"));
    std::string ha2 = MD5Hex(r.method + ":" + get("uri"));
    std::string want;
    if (!qop.empty()) {
      // Sixteen digits are the eight random bytes buildDigestAuthz draws. The count is 00000001
      // because the client answers each challenge only once.
      if (get("qop") != "auth" || get("nc") != "00000001" || get("cnonce").size() != 16) return "qop fields";
      want = MD5Hex(ha1 + ":" + get("nonce") + ":" + get("nc") + ":" + get("cnonce") + ":auth:" + ha2);
    } else {
      if (p.count("qop") || p.count("nc")) return "unexpected qop";
      // A client nonce without qop makes sense for MD5-sess alone, where it is part of the first
      // hash.
      if (alg != "md5-sess" && p.count("cnonce")) return "unexpected cnonce";
      want = MD5Hex(ha1 + ":" + get("nonce") + ":" + ha2);
    }
    if (get("response") != want) return "response";
    return "";
  }

  // Handles one request. No Authorization is denied with a plain challenge; a Basic value is
  // compared as a whole; a digest answer must have the current nonce and then the right response.
  // Only a request that passes gets the final status and body.
  void Serve(int fd) {
    auto r = ReadRequest(fd);
    if (!r) return;
    std::lock_guard lk(mu);
    requests.push_back(*r);
    auto authz = r->Header("Authorization");
    auto deny = [&](bool stale) {
      std::vector<std::string> h;
      if (scheme == Scheme::kBasic) h.push_back("WWW-Authenticate: Basic realm=\"" + realm + "\"");
      if (scheme == Scheme::kBasicThenDigest) h.push_back("WWW-Authenticate: Basic realm=\"" + realm + "\"");
      if (scheme == Scheme::kDigest || scheme == Scheme::kBasicThenDigest)
        h.push_back("WWW-Authenticate: " + Challenge(stale));
      // The body "denied" lets the tests see whether the client hands on the text of a refused
      // login.
      WriteAll(fd, Answer(401, "Unauthorized", "denied", h));
    };
    if (!authz) return deny(false);
    if (authz->rfind("Basic ", 0) == 0) {
      if (scheme != Scheme::kBasic) problems.push_back("basic answer to a digest challenge");
      if (*authz != "Basic " + lw::platform::Base64StdEncode(user + ":" + pass)) return deny(false);
    } else {
      auto p = Params(*authz);
      // CheckDigest hashes with the nonce the client sent, so an outdated one would pass there.
      // This comparison is what catches it.
      if (p["nonce"] != Nonce()) {
        problems.push_back("old nonce reused");
        return deny(false);
      }
      if (std::string why = CheckDigest(*r, p); !why.empty()) {
        problems.push_back(why);
        return deny(false);
      }
      if (stale_rounds > 0) {
        stale_rounds--;
        // Raised before deny writes the challenge, so the stale reply already carries the new
        // nonce: an answer to nonce1 is told to use nonce2. Only a correct answer gets this far.
        nonce_gen++;
        return deny(true);
      }
    }
    WriteAll(fd, Answer(final_status, "Answer", final_body, {"Content-Type: text/plain"}));
  }
};

// cam stands before srv because members are built in order and the server's handler uses cam. In
// reverse, srv is destroyed first.
struct CameraServer {
  Camera cam;
  FakeServer srv{[this](FakeServer&, int fd) { cam.Serve(fd); }};
  std::string url(const std::string& path) const { return "http://" + srv.addr() + path; }
  size_t Count() {
    std::lock_guard lk(cam.mu);
    return cam.requests.size();
  }
};

// Each row adjusts a new camera and states the expected status, error, body and number of
// requests. The count tells the paths apart: 1 when no login was sent, 2 when a challenge was
// answered, 3 when a stale nonce was replaced.
TEST(DigestClient, AnswersChallengesAsTheCameraDemands) {
  struct Case {
    const char* name;
    std::function<void(Camera&)> setup;
    bool with_creds;
    int want_status;
    Error want_err;  // compared with Is; nil for none
    size_t want_requests;
    const char* want_body;
  };
  const Error none;
  std::vector<Case> cases = {
      {"digest qop=auth", [](Camera&) {}, true, 200, none, 2, "ok"},
      {"digest qop auth,auth-int", [](Camera& c) { c.qop = "auth,auth-int"; }, true, 200, none, 2, "ok"},
      {"digest qop auth-int only", [](Camera& c) { c.qop = "auth-int"; }, true, 200, none, 2, "ok"},
      {"digest without qop", [](Camera& c) { c.qop = ""; }, true, 200, none, 2, "ok"},
      {"digest MD5 in capitals", [](Camera& c) { c.algorithm = "MD5"; }, true, 200, none, 2, "ok"},
      {"digest MD5-sess", [](Camera& c) { c.algorithm = "MD5-sess"; }, true, 200, none, 2, "ok"},
      {"MD5-sess without qop", [](Camera& c) { c.algorithm = "MD5-sess"; c.qop = ""; }, true, 200, none, 2, "ok"},
      {"stale nonce retried once", [](Camera& c) { c.stale_rounds = 1; }, true, 200, none, 3, "ok"},
      {"stale twice gives up", [](Camera& c) { c.stale_rounds = 2; }, true, 401, lw::onvif::ErrAuth, 3, "denied"},
      {"wrong password", [](Camera& c) { c.pass = "other"; }, true, 401, lw::onvif::ErrAuth, 2, "denied"},
      {"basic", [](Camera& c) { c.scheme = Camera::Scheme::kBasic; }, true, 200, none, 2, "ok"},
      {"digest preferred over basic", [](Camera& c) { c.scheme = Camera::Scheme::kBasicThenDigest; }, true, 200, none,
       2, "ok"},
      {"no challenge at all", [](Camera& c) { c.scheme = Camera::Scheme::kNone; }, true, 401, lw::onvif::ErrAuth, 1, ""},
      {"no credentials", [](Camera&) {}, false, 401, lw::onvif::ErrAuth, 1, "denied"},
      {"forbidden after login", [](Camera& c) { c.final_status = 403; c.final_body = "no"; }, true, 403,
       lw::onvif::ErrAuth, 2, "no"},
      {"not found is no error", [](Camera& c) { c.final_status = 404; c.final_body = "nf"; }, true, 404, none, 2, "nf"},
      {"server error is no error", [](Camera& c) { c.final_status = 500; c.final_body = "boom"; }, true, 500, none, 2,
       "boom"},
      {"unsupported algorithm", [](Camera& c) { c.algorithm = "SHA-256"; }, true, 0, lw::onvif::ErrProtocol, 1, ""},
  };
  // do_ keeps nothing of a login between exchanges, so one client can serve all the rows.
  digestClient dc(LoopbackPolicy());
  for (auto& tc : cases) {
    CameraServer s;
    tc.setup(s.cam);
    Credentials creds{"admin", "s3cret!"};
    httpResult r = dc.get(lw::platform::Context::Background(), s.url("/ISAPI/System/deviceInfo?x=1"),
                          tc.with_creds ? &creds : nullptr);
    EXPECT_EQ(r.status, tc.want_status) << tc.name;
    if (tc.want_err) {
      EXPECT_TRUE(Is(r.err, tc.want_err)) << tc.name << ": " << r.err.message();
    } else {
      EXPECT_FALSE(r.err) << tc.name << ": " << r.err.message();
    }
    EXPECT_EQ(r.body, tc.want_body) << tc.name;
    EXPECT_EQ(s.Count(), tc.want_requests) << tc.name;
    std::lock_guard lk(s.cam.mu);
    // A wrong password is the one row in which the camera is bound to note a problem, a response
    // that does not match. The std::string makes this a comparison of text and not of pointers.
    if (tc.name != std::string("wrong password")) {
      EXPECT_TRUE(s.cam.problems.empty()) << tc.name << ": " << s.cam.problems.front();
    }
  }
}

// The message quotes the name as the camera wrote it, in capitals, and not the lower-cased copy
// used for the comparison.
TEST(DigestClient, UnsupportedAlgorithmNamesItQuoted) {
  CameraServer s;
  s.cam.algorithm = "SHA-256";
  Credentials creds{"admin", "s3cret!"};
  digestClient dc(LoopbackPolicy());
  httpResult r = dc.get(lw::platform::Context::Background(), s.url("/"), &creds);
  EXPECT_EQ(r.err.message(), "onvif: protocol error: unsupported digest algorithm \"SHA-256\"");
}

TEST(DigestClient, ResendsTheWholeBodyOnEveryTry) {
  CameraServer s;
  // One stale round gives the longest path, three requests: without a login, with nonce1 and with
  // nonce2. Each has to carry the whole body.
  s.cam.stale_rounds = 1;
  Credentials creds{"admin", "s3cret!"};
  digestClient dc(LoopbackPolicy());
  std::string body = "<PTZData><pan>10</pan></PTZData>";
  httpResult r = dc.do_(lw::platform::Context::Background(), "PUT", s.url("/ISAPI/PTZCtrl/channels/1/continuous"),
                        "application/xml", body, &creds);
  ASSERT_FALSE(r.err) << r.err.message();
  std::lock_guard lk(s.cam.mu);
  ASSERT_EQ(s.cam.requests.size(), 3u);
  for (const auto& req : s.cam.requests) {
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.Header("Content-Type"), "application/xml");
  }
  // The first request goes out bare, since a digest cannot be computed before the camera has named
  // its realm and nonce.
  EXPECT_FALSE(s.cam.requests[0].Header("Authorization").has_value());
}

TEST(DigestClient, RefusesLineBreaksInAuthenticationValues) {
  CameraServer s;
  digestClient dc(LoopbackPolicy());
  // The last name contains a NUL, so its length is given; built from the pointer alone it would
  // end after "ad".
  for (std::string user : {std::string("admin\r\nX-Evil: 1"), std::string("ad\nmin"), std::string("ad\0min", 6)}) {
    Credentials creds{user, "pw"};
    httpResult r = dc.get(lw::platform::Context::Background(), s.url("/"), &creds);
    // The camera did answer 401, but the header for the second try could not be built. That
    // failure is returned with status 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Is(r.err, lw::onvif::ErrProtocol)) << r.err.message();
  }
  // Only the unauthenticated first tries reached the camera.
  std::lock_guard lk(s.cam.mu);
  EXPECT_EQ(s.cam.requests.size(), 3u);
  for (const auto& req : s.cam.requests) EXPECT_FALSE(req.Header("Authorization").has_value());
}

TEST(DigestClient, BoundsTheBodyAndHandsRedirectsBack) {
  // 3 << 20 is 3145728 bytes, three times kMaxVendorBody, so the client has to stop reading early
  // and still report no error.
  std::string big(3 << 20, 'x');
  FakeServer srv([&](FakeServer&, int fd) {
    auto r = ReadRequest(fd);
    if (!r) return;
    if (r->target == "/big") WriteAll(fd, Answer(200, "OK", big));
    else WriteAll(fd, Answer(302, "Found", "", {"Location: http://10.9.9.9/"}));
  });
  digestClient dc(LoopbackPolicy());
  httpResult r = dc.get(lw::platform::Context::Background(), "http://" + srv.addr() + "/big", nullptr);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1048576u);
  httpResult moved = dc.get(lw::platform::Context::Background(), "http://" + srv.addr() + "/old", nullptr);
  EXPECT_FALSE(moved.err);
  EXPECT_EQ(moved.status, 302);
  // One connection for each call: neither request was repeated. The 302 above shows that the
  // redirect itself came back to the caller.
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(DigestClient, MapsTransportFailures) {
  CameraServer s;
  // The daemon's policy refuses loopback: nothing is sent.
  digestClient strict(lw::egress::Policy{.DialTimeout = 2s, .RequestTimeout = 2s, .MaxBodyBytes = 1048576});
  httpResult blocked = strict.get(lw::platform::Context::Background(), s.url("/"), nullptr);
  EXPECT_EQ(blocked.status, 0);
  // Tested for equality and not with Is, because the blocked error must come back with nothing
  // wrapped around it.
  EXPECT_EQ(blocked.err, lw::egress::ErrBlocked);
  EXPECT_EQ(s.srv.accepted(), 0);

  // A closed port: the protocol error around the failure's text, no longer
  // comparable to the cause.
  digestClient dc(LoopbackPolicy());
  httpResult refused = dc.get(lw::platform::Context::Background(), "http://127.0.0.1:1/", nullptr);
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(Is(refused.err, lw::onvif::ErrProtocol));
  EXPECT_EQ(refused.err.message().rfind("onvif: protocol error: ", 0), 0u) << refused.err.message();
  // The single wrapped error is ErrProtocol. The cause was added with %v, so it exists as text
  // only.
  EXPECT_EQ(refused.err.Unwrap().size(), 1u);

  // A prefix such as the request's method and URL is lost here, since mapTransportErr returns
  // ErrBlocked itself.
  EXPECT_EQ(mapTransportErr(lw::platform::Errorf("GET \"x\": %w", lw::egress::ErrBlocked)), lw::egress::ErrBlocked);
  Error unreachable = mapTransportErr(lw::platform::Errorf("%w: resolve cam: no such host", lw::egress::ErrUnreachable));
  EXPECT_FALSE(Is(unreachable, lw::egress::ErrUnreachable));
  EXPECT_EQ(unreachable.message(), "onvif: protocol error: egress: unreachable: resolve cam: no such host");
}

// A device that speaks plain HTTP only (a TLS hello is dropped) and asks
// for Basic authentication when a login is configured; it records what
// reached it.
struct PlainDevice {
  // Atomic because the handler counts it without taking mu and the tests read it the same way.
  std::atomic<int> tls_hellos{0};
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;
  bool basic = false;
  // Declared last, so every field the handler touches exists before the server does.
  FakeServer srv{[this](FakeServer&, int fd) {
    char first = 0;
    // Peeking leaves the byte in the socket, so ReadRequest still sees the complete request. A TLS
    // handshake record begins with 0x16; returning without a reply makes the https try fail.
    if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
    if (first == 0x16) {
      tls_hellos++;
      return;
    }
    auto r = ReadRequest(fd);
    if (!r) return;
    const std::string authz = r->Header("Authorization").value_or("");
    {
      std::lock_guard lk(mu);
      targets.push_back(r->target);
      authorizations.push_back(authz);
    }
    // Any Authorization value is let through, right or wrong. Tests that care about it compare the
    // recorded value.
    if (basic && authz.empty()) {
      WriteAll(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n");
      return;
    }
    WriteAll(fd, Answer(r->target == "/missing" ? 404 : 200, "Answer", "body"));
  }};
};

TEST(VendorRequest, RemembersTheSchemeThatAnsweredPerHost) {
  PlainDevice dev;
  digestClient dc(LoopbackPolicy());
  schemeCache schemes;
  DeviceEndpoint ep{.ONVIFURL = "http://" + dev.srv.addr() + "/onvif/device_service"};
  const auto bg = lw::platform::Context::Background();

  EXPECT_EQ(schemes.candidates(dev.srv.addr(), ep).list(), (std::vector<std::string_view>{"http", "https"}));
  httpResult r = vendorRequest(dc, schemes, bg, ep, nullptr, "GET", "/ISAPI/System/deviceInfo");
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(schemes.get(dev.srv.addr()), std::optional<std::string>("http"));

  // A 404 is an answer: it ends the search.
  httpResult missing = vendorRequest(dc, schemes, bg, ep, nullptr, "GET", "/missing");
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(missing.status, 404);
  // http came first and answered both times, so no https connection was begun.
  EXPECT_EQ(dev.tls_hellos.load(), 0);
  {
    std::lock_guard lk(dev.mu);
    EXPECT_EQ(dev.targets, (std::vector<std::string>{"/ISAPI/System/deviceInfo", "/missing"}));
  }

  // Another host has no memory yet; an http ONVIF address puts http first,
  // an https one leaves https alone; once a host answered over https it is
  // asked over https alone, whatever answered last.
  const DeviceEndpoint plain{.ONVIFURL = "http://10.0.0.99/onvif"};
  EXPECT_EQ(schemes.candidates("10.0.0.99", plain).list(), (std::vector<std::string_view>{"http", "https"}));
  // A scheme in capitals has to count too, and it leaves https alone although nothing is
  // remembered for this host yet.
  EXPECT_EQ(schemes.candidates("10.0.0.99", {.ONVIFURL = "HTTPS://10.0.0.99/onvif"}).list(),
            (std::vector<std::string_view>{"https"}));
  schemes.set("10.0.0.99", "https");
  EXPECT_EQ(schemes.candidates("10.0.0.99", plain).list(), (std::vector<std::string_view>{"https"}));
  // Changes what answered last but not the https flag, so the order below stays at https alone.
  schemes.set("10.0.0.99", "http");
  EXPECT_TRUE(schemes.httpsSeen("10.0.0.99"));
  EXPECT_EQ(schemes.candidates("10.0.0.99", plain).list(), (std::vector<std::string_view>{"https"}));
  // Creates an entry without a scheme, which get must report as nothing remembered.
  schemes.set("10.0.0.98", "");
  EXPECT_FALSE(schemes.get("10.0.0.98").has_value());
}

// A camera known on https is never asked in the clear, so a plain-http
// answer (a man in the middle) never gets a Basic login.
TEST(VendorRequest, NeverFallsBackToPlainHTTPForACameraKnownOnHTTPS) {
  const Credentials login{.Username = "admin", .Password = "secret"};
  const auto bg = lw::platform::Context::Background();
  digestClient dc(LoopbackPolicy());

  // The ONVIF address is https.
  {
    PlainDevice dev;
    // With this set, the device would ask for the password over plain http, so a fallback would
    // leave a trace in targets and authorizations.
    dev.basic = true;
    schemeCache schemes;
    httpResult r = vendorRequest(dc, schemes, bg, {.ONVIFURL = "https://" + dev.srv.addr() + "/onvif/device_service"},
                                 &login, "GET", "/cgi-bin/param.cgi");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Is(r.err, lw::onvif::ErrProtocol)) << r.err.message();
    // The one hello proves that https was tried and dropped. The empty target list proves that no
    // plain request came after it.
    EXPECT_EQ(dev.tls_hellos.load(), 1);
    std::lock_guard lk(dev.mu);
    EXPECT_TRUE(dev.targets.empty());
  }
  // The host answered over https before.
  {
    PlainDevice dev;
    dev.basic = true;
    schemeCache schemes;
    // The endpoint below has no ONVIF address, so the remembered https is all that keeps the
    // request off plain http.
    schemes.set(dev.srv.addr(), "https");
    httpResult r = vendorRequest(dc, schemes, bg, {.Host = dev.srv.addr()}, &login, "GET", "/cgi-bin/param.cgi");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err);
    std::lock_guard lk(dev.mu);
    EXPECT_TRUE(dev.targets.empty());
  }
  // A camera never reached over https keeps its plain http, Basic and all.
  {
    PlainDevice dev;
    dev.basic = true;
    schemeCache schemes;
    httpResult r = vendorRequest(dc, schemes, bg, {.Host = dev.srv.addr()}, &login, "GET", "/cgi-bin/param.cgi");
    EXPECT_EQ(r.status, 200) << r.err.message();
    std::lock_guard lk(dev.mu);
    // Two requests arrived, both over plain http: the bare first try, then the answer to the Basic
    // challenge.
    EXPECT_EQ(dev.authorizations, (std::vector<std::string>{"", basicAuthz(login)}));
  }
}

TEST(VendorRequest, FailsWithoutHostOrAnswer) {
  digestClient dc(LoopbackPolicy());
  schemeCache schemes;
  const auto bg = lw::platform::Context::Background();
  httpResult no_host = vendorRequest(dc, schemes, bg, DeviceEndpoint{}, nullptr, "GET", "/x");
  EXPECT_EQ(no_host.status, 0);
  EXPECT_TRUE(Is(no_host.err, lw::onvif::ErrProtocol));
  EXPECT_EQ(no_host.err.message(), "onvif: protocol error: no host");

  // Both schemes fail: the last failure, mapped; nothing remembered.
  httpResult down = vendorRequest(dc, schemes, bg, DeviceEndpoint{.Host = "127.0.0.1:1"}, nullptr, "GET", "/x");
  EXPECT_EQ(down.status, 0);
  EXPECT_TRUE(Is(down.err, lw::onvif::ErrProtocol));
  // Nothing is remembered and the endpoint has no https address, so http is tried first and https
  // second. The last failure is the one returned, hence the https URL in its text.
  EXPECT_NE(down.err.message().find("https://127.0.0.1:1/x"), std::string::npos) << down.err.message();
  // vendorRequest calls set only after an answer, so two failures leave the cache untouched.
  EXPECT_FALSE(schemes.get("127.0.0.1:1").has_value());

  // A host text the client cannot parse strictly never reaches a socket.
  for (std::string host : {"127.0.0.1:99999", "127.0.0.1:80x", "user:pw@127.0.0.1", "a b"}) {
    // Each of these fails on both schemes, so the loop in vendorRequest ends with status 0 and the
    // last mapped error.
    httpResult bad = vendorRequest(dc, schemes, bg, DeviceEndpoint{.Host = host}, nullptr, "GET", "/x");
    EXPECT_EQ(bad.status, 0) << host;
    EXPECT_TRUE(Is(bad.err, lw::onvif::ErrProtocol)) << host;
  }
}

TEST(RawStream, StaysOpenUntilTheContextEnds) {
  FakeServer srv([](FakeServer& s, int fd) {
    auto r = ReadRequest(fd);
    if (!r) return;
    // There is no Content-Length and no closing boundary, so nothing in the answer tells the
    // client where it ends.
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=bnd\r\n\r\n--bnd\r\n");
    // Returning here would end the stream, so the handler waits and sends nothing more.
    s.WaitStop(30s);
  });
  // The request client's limit does not apply to streams.
  digestClient dc({.AllowLoopback = true, .DialTimeout = 1s, .RequestTimeout = 300ms});
  auto [ctx, cancel] = lw::platform::WithCancel(lw::platform::Context::Background());
  auto st = dc.rawStream(ctx, "GET", "http://" + srv.addr() + "/ISAPI/Event/notification/alertStream", "Digest x");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ((*st)->Status(), 200);
  char head[64];
  auto n = (*st)->Read(head, sizeof head);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::string(head, *n), "--bnd\r\n");
  // Nothing more comes; the next read waits past the request limit until
  // the context is cancelled.
  std::thread t([c = cancel] {
    // Twice the request limit of 300 ms, so a read that lasts until the cancel has clearly
    // outlived that limit.
    std::this_thread::sleep_for(600ms);
    c();
  });
  char buf[64];
  auto start = Clock::now();
  auto more = (*st)->Read(buf, sizeof buf);
  // Joined before the checks, since destroying a std::thread that is still joinable terminates the
  // program.
  t.join();
  EXPECT_FALSE(more.has_value());
  EXPECT_TRUE(Is(more.error(), lw::platform::ErrCanceled));
  // The thread may begin its sleep before start is taken, so the wait can measure a little under
  // 600 ms. Passing 300 ms is enough to show that the request limit did not apply.
  EXPECT_GE(Clock::now() - start, 300ms);
}

// A reader over a fixed text that hands out at most `step` bytes a call.
struct TextReader {
  std::string data;
  size_t off = 0;
  size_t step = 1000;
  Result<size_t> Read(void* buf, size_t n) {
    // The smallest of the three wins: room in the buffer, step, and what is left. At the end of
    // the data this is 0, which copyLimited takes as the end.
    size_t k = std::min({n, step, data.size() - off});
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  }
};

TEST(CopyLimited, KeepsAtMostOnePartLimitAndLeavesTheRestUnread) {
  TextReader small{std::string(10, 'a')};
  std::string dst = "pre";
  auto n = copyLimited(dst, small);
  ASSERT_TRUE(n.has_value());
  // Counts only the new bytes, 10 and not 13, while dst keeps the "pre" it already had.
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(dst, "pre" + std::string(10, 'a'));

  // Each read yields at most 3000 of the 4096 bytes asked for. After 21 reads 63000 bytes are
  // copied, and the 22nd asks for just the missing 2536. off then shows that the other 4464 bytes
  // were never taken from the reader.
  TextReader big{std::string(70000, 'b'), 0, 3000};
  std::string part;
  n = copyLimited(part, big);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 65536u);
  EXPECT_EQ(part.size(), 65536u);
  EXPECT_EQ(big.off, 65536u);

  // Gives two bytes and then fails. copyLimited has enlarged the string for the second read by
  // then and must shrink it back, or the result would be "xy" followed by filler.
  struct Broken {
    int calls = 0;
    Result<size_t> Read(void* buf, size_t) {
      if (calls++ == 0) {
        std::memcpy(buf, "xy", 2);
        return size_t{2};
      }
      return lw::platform::Fail(Error::New("connection reset"));
    }
  } broken;
  std::string got;
  auto e = copyLimited(got, broken);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(got, "xy");
}

TEST(ChallengeParsing, FollowsTheDeviceText) {
  // The leading blanks come back too: trimming and lower-casing serve the match and do not change
  // the returned value.
  EXPECT_EQ(pickChallenge({"Basic realm=\"x\"", "  Digest realm=\"y\", nonce=\"n\""}, "digest"),
            "  Digest realm=\"y\", nonce=\"n\"");
  EXPECT_EQ(pickChallenge({"Basic realm=\"x\"", "Digest realm=\"y\""}, "basic"), "Basic realm=\"x\"");
  EXPECT_EQ(pickChallenge({"Negotiate"}, "digest"), "");

  // One text for several rules: the second nonce replaces the first, realm and Realm stay separate
  // keys, the comma inside opaque does not split it, and "junk" is dropped for lack of "=".
  auto p = parseChallenge("Digest realm=\"r\", nonce=\"abc\", opaque=\"a,b\", qop=\"auth,auth-int\", stale=FALSE, "
                          "junk, Realm=\"other\", nonce=\"later\"");
  EXPECT_EQ(p["realm"], "r");
  EXPECT_EQ(p["Realm"], "other");
  EXPECT_EQ(p["nonce"], "later");
  EXPECT_EQ(p["opaque"], "a,b");
  EXPECT_EQ(p["qop"], "auth,auth-int");
  EXPECT_EQ(p["stale"], "FALSE");
  EXPECT_FALSE(p.count("junk"));
  // All quotes at either end are stripped, not just one pair.
  EXPECT_EQ(parseChallenge("digest nonce=\"\"\"n\"\"\"")["nonce"], "n");

  // The empty piece between two commas is kept, while the blank tail after the last comma is
  // dropped. Blanks around a piece stay, since trimming is left to parseChallenge.
  EXPECT_EQ(splitAuthParams("a=1,,b=\"x,y\", "), (std::vector<std::string>{"a=1", "", "b=\"x,y\""}));
  EXPECT_EQ(splitAuthParams("a=1, b"), (std::vector<std::string>{"a=1", " b"}));

  struct StaleCase {
    const char* challenge;
    bool want;
  };
  // The value may have any case but the key may not, so "Stale=true" does not count. "diges" is
  // too short to hold the scheme word.
  for (auto tc : {StaleCase{"Digest realm=\"r\", nonce=\"n\", stale=TRUE", true},
                  StaleCase{"digest stale=\"true\"", true}, StaleCase{"Digest stale=false", false},
                  StaleCase{"Digest realm=\"r\"", false}, StaleCase{"Basic stale=true", false},
                  StaleCase{"Digest Stale=true", false}, StaleCase{"diges", false}}) {
    EXPECT_EQ(isStaleChallenge(tc.challenge), tc.want) << tc.challenge;
  }

  for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://10.0.0.5/ISAPI/x?y=1", "/ISAPI/x?y=1"},
           {"https://10.0.0.5:8443", "/"},
           {"/already/a/path", "/already/a/path"},
           {"http://h/cgi-bin/a.cgi?codes=[A,B]", "/cgi-bin/a.cgi?codes=[A,B]"}}) {
    // An address without a path gives "/", a text without "://" comes back whole, and brackets in
    // a query are left unencoded.
    EXPECT_EQ(requestURI(url), want) << url;
  }
}

TEST(BuildDigestAuthz, WritesTheFieldsTheChallengeCallsFor) {
  Credentials c{"admin", "pw"};
  struct Case {
    const char* challenge;
    // Two flags, because MD5-sess without qop sends a cnonce but neither qop nor nc.
    bool qop, cnonce;
    const char* algorithm;  // expected ", algorithm=" value, or null
  };
  // The fourth row quotes its algorithm. The quotes are lost in parsing, so the header carries
  // md5-sess without them, in the same lower case.
  for (auto tc : {Case{"Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", true, true, nullptr},
                  Case{"Digest realm=\"r\", nonce=\"n\"", false, false, nullptr},
                  Case{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5", false, false, "MD5"},
                  Case{"Digest realm=\"r\", nonce=\"n\", algorithm=\"md5-sess\"", false, true, "md5-sess"},
                  Case{"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\", algorithm=MD5-sess", true, true,
                       "MD5-sess"}}) {
    auto h = buildDigestAuthz("GET", "http://10.0.0.5/a?b=1", tc.challenge, c);
    ASSERT_TRUE(h.has_value()) << tc.challenge;
    // The fixed part ends where the response begins, since a random cnonce changes the hash from
    // one call to the next.
    EXPECT_EQ(h->rfind("Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"/a?b=1\", response=\"", 0), 0u)
        << *h;
    EXPECT_EQ(h->find(", qop=auth, nc=00000001, cnonce=\"") != std::string::npos, tc.qop) << *h;
    EXPECT_EQ(h->find("cnonce=\"") != std::string::npos, tc.cnonce) << *h;
    if (tc.algorithm) {
      EXPECT_NE(h->find(std::string(", algorithm=") + tc.algorithm), std::string::npos) << *h;
    } else {
      EXPECT_EQ(h->find("algorithm"), std::string::npos) << *h;
    }
  }

  // Without qop the answer is fixed: RFC 2617's formula without a client nonce.
  auto plain = buildDigestAuthz("GET", "http://h/dir/index.html", "Digest realm=\"r\", nonce=\"n\", opaque=\"o,p\"", c);
  ASSERT_TRUE(plain.has_value());
  std::string resp = md5hex(md5hex("admin:r:pw") + ":n:" + md5hex("GET:/dir/index.html"));
  EXPECT_EQ(*plain, "Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"/dir/index.html\", response=\"" + resp +
                        "\", opaque=\"o,p\"");

  // An empty realm is refused like a missing one, because the lookup gives an empty view for both.
  for (const char* bad : {"Digest nonce=\"n\"", "Digest realm=\"r\"", "Digest realm=\"\", nonce=\"n\""}) {
    auto e = buildDigestAuthz("GET", "http://h/", bad, c);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().message(), "onvif: protocol error: malformed digest challenge");
    EXPECT_TRUE(Is(e.error(), lw::onvif::ErrProtocol));
  }
  // The length is given because the NUL would otherwise end the text early. The realm carries it
  // into the finished header, where ValidHeaderValue refuses it.
  auto nul = buildDigestAuthz("GET", "http://h/", std::string("Digest realm=\"r\0x\", nonce=\"n\"", 30), c);
  EXPECT_FALSE(nul.has_value());

  auto r1 = randHex(8), r2 = randHex(8);
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  // Eight bytes become 16 digits, two for each byte.
  EXPECT_EQ(r1->size(), 16u);
  EXPECT_NE(*r1, *r2);
  EXPECT_EQ(basicAuthz({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(ParseKVLines, KeepsOnlyWellFormedPairs) {
  // Covers the line rules in one text. The blank line and "no equals here" have no "=", and
  // "=leading" has no key, so all three vanish. Both CRs after M3045-V go before the value is
  // trimmed, the last line counts without a line feed, and Case and case are separate keys.
  auto kv = parseKVLines("root.Brand.Brand=AXIS\r\n\r\nno equals here\r\n=leading\r\n  root.Brand.ProdNbr = M3045-V \r\r\n"
                         "dup=1\ndup=2\nempty=\nCase=A\ncase=b");
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"root.Brand.Brand", "AXIS"},
                                                    {"root.Brand.ProdNbr", "M3045-V"},
                                                    {"dup", "2"},
                                                    {"empty", ""},
                                                    {"Case", "A"},
                                                    {"case", "b"}}));
}

}  // namespace
}  // namespace lw::driver
