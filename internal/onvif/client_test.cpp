/*
 * Runs the client's transport against a local fake device and checks both sides: what arrived on
 * the wire and which error the caller got. Most tests start a Device with a canned reply, send kOp
 * through callRaw or call, then look at the result and at the requests the device recorded. A
 * request count of zero is the proof that a refusal happened before anything reached the device.
 * Exact envelope text is compared with fixedEnv in place, which makes the clock and the nonce
 * repeatable; the other tests use the default sources.
 */
#include "internal/onvif/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/onvif/testdevice.h"
#include "internal/onvif/xmldoc.h"
#include "internal/platform/encoding.h"

namespace lw::onvif {
namespace {

using namespace std::chrono_literals;
using testdevice::Device;
using testdevice::Reply;

const std::string kOp = "<tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>";

// A fixed clock and a nonce source that counts up from 0x00 for every request.
ClientEnv fixedEnv() {
  // The counter is shared because std::function copies its lambda; with a plain captured int,
  // copies of the environment would each count from zero.
  auto counter = std::make_shared<std::atomic<int>>(0);
  ClientEnv env;
  env.now = [] {
    // The expected Created text stops at whole seconds, so the envelope has to drop the extra 400
    // ms.
    return platform::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch() + 8h + 5min + 9s +
                          400ms);
  };
  env.random = [counter](size_t n) -> Result<std::string> {
    // Each call starts 16 higher than the one before: with n = 16 the first nonce is the bytes
    // 0x00 to 0x0f and the second 0x10 to 0x1f. The seventeenth call reaches 256, which the cast
    // to char wraps back to 0x00.
    int base = counter->fetch_add(1) * 16;
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(base + static_cast<int>(i)));
    return s;
  };
  return env;
}

TEST(CallRaw, SendsExactlyOneSoapPostWithTheSecurityHeader) {
  Device dev([](const testdevice::RawRequest&) { return testdevice::OK("<tds:GetDeviceInformationResponse/>"); });
  HTTPClient c(testdevice::LoopbackPolicy(), fixedEnv());
  Credentials creds{"admin", "secret"};
  auto got = c.callRaw(platform::Context::Background(), dev.URL(), kOp, &creds);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, testdevice::Envelope("<tds:GetDeviceInformationResponse/>"));

  auto reqs = dev.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/onvif/device_service");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/soap+xml; charset=utf-8");
  // SOAP 1.2 has no SOAPAction header, and the credentials travel inside the envelope, so HTTP's
  // own Authorization header must stay absent.
  EXPECT_FALSE(r.Header("SOAPAction").has_value());
  EXPECT_FALSE(r.Header("Authorization").has_value());
  // The whole text is compared, so attribute order and prefixes count too. The nonce is the Base64
  // form of the first sixteen bytes from fixedEnv; the digest is computed from nonce, Created and
  // password, so a change to any of them in this test needs a new digest here.
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
            "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
            "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
            "<wsse:UsernameToken><wsse:Username>admin</wsse:Username>"
            "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">btyy6A4gmVH6yOxvlm0hpUnBKPo=</wsse:Password>"
            "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</wsse:Nonce>"
            "<wsu:Created>2026-03-01T08:05:09Z</wsu:Created>"
            "</wsse:UsernameToken></wsse:Security></s:Header>"
            "<s:Body>" +
                kOp + "</s:Body></s:Envelope>");
}

TEST(CallRaw, WithoutCredentialsSendsNoHeader) {
  Device dev([](const testdevice::RawRequest&) { return testdevice::OK(""); });
  // No fixed environment is needed: without credentials neither the clock nor the nonce shows up
  // in the envelope, so the text is constant.
  HTTPClient c(testdevice::LoopbackPolicy());
  ASSERT_TRUE(c.callRaw(platform::Context::Background(), dev.URL(), kOp, nullptr).has_value());
  EXPECT_EQ(dev.Requests().at(0).body, std::string(testdevice::kPlainPrefix) + kOp + std::string(testdevice::kSuffix));
}

// With the real random source, each request gets its own nonce and digest.
TEST(CallRaw, FreshNonceAndDigestForEveryRequest) {
  Device dev([](const testdevice::RawRequest&) { return testdevice::OK(""); });
  HTTPClient c(testdevice::LoopbackPolicy());
  Credentials creds{"admin", "secret"};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.callRaw(platform::Context::Background(), dev.URL(), kOp, &creds));
  // Takes the text content of an element. The opening marker is passed without its closing
  // bracket, so the search for that bracket steps over attributes such as Type or EncodingType.
  // Both markers have to be present in the text.
  auto between = [](const std::string& s, std::string_view open, std::string_view close) {
    size_t b = s.find(open);
    b = s.find('>', b) + 1;
    return s.substr(b, s.find(close, b) - b);
  };
  std::vector<std::string> nonces, digests;
  for (const auto& r : dev.Requests()) {
    nonces.push_back(between(r.body, "<wsse:Nonce", "</wsse:Nonce>"));
    digests.push_back(between(r.body, "<wsse:Password", "</wsse:Password>"));
    auto n = platform::Base64StdDecode(nonces.back());
    auto d = platform::Base64StdDecode(digests.back());
    ASSERT_TRUE(n.has_value() && d.has_value());
    // 16 bytes is the nonce length callRaw asks for, and 20 bytes is the length of the SHA-1 hash
    // that a password digest holds.
    EXPECT_EQ(n->size(), 16u);
    EXPECT_EQ(d->size(), 20u);
  }
  // Created has a resolution of one second, so two quick requests can carry the same timestamp.
  // The nonce is then the one input that keeps their digests apart.
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(digests[0], digests[1]);
}

// The table crosses status and body. The same authentication error is expected for a bare 401, for
// a 500 and for a 200 whose body names the fault, which pins the rule that fault text outranks the
// status. The 302 must surface as its own status, showing that the Location header was not acted
// on.
TEST(CallRaw, ClassifiesAnswers) {
  const std::string wellFormed = testdevice::Envelope("<tds:GetDeviceInformationResponse/>");
  struct Case {
    std::string name;
    Reply reply;
    Error want;  // nil: success
    std::string text;
  } cases[] = {
      {"200", Reply{200, wellFormed}, {}, ""},
      {"401 without body", Reply{401, ""}, ErrAuth, "onvif: authentication failed"},
      {"500 NotAuthorized fault", testdevice::Fault(500, "ter:NotAuthorized"), ErrAuth, "onvif: authentication failed"},
      {"200 FailedAuthentication", Reply{200, testdevice::Envelope("<x>wsse:FailedAuthentication</x>")}, ErrAuth,
       "onvif: authentication failed"},
      {"302 not followed", Reply{302, "", {"Location: http://127.0.0.1:1/elsewhere"}}, ErrProtocol,
       "onvif: protocol error: http 302"},
      {"500 other fault", testdevice::Fault(500, "ter:ActionNotSupported"), ErrProtocol,
       "onvif: protocol error: http 500"},
      {"404", Reply{404, "not here"}, ErrProtocol, "onvif: protocol error: http 404"},
  };
  for (const auto& tc : cases) {
    // A new device per case keeps the count local to the case, so the value 1 below also shows
    // that no answer triggers a retry.
    Device dev([&](const testdevice::RawRequest&) { return tc.reply; });
    HTTPClient c(testdevice::LoopbackPolicy());
    Credentials creds{"admin", "wrong"};
    auto got = c.callRaw(platform::Context::Background(), dev.URL(), kOp, &creds);
    EXPECT_EQ(dev.Count(), 1u) << tc.name;
    if (!tc.want) {
      EXPECT_TRUE(got.has_value()) << tc.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_TRUE(platform::Is(got.error(), tc.want)) << tc.name << ": " << got.error().message();
    // The full message is compared. For protocol errors it includes the status number, so a change
    // to the wording in callRaw breaks this line.
    EXPECT_EQ(got.error().message(), tc.text) << tc.name;
    if (tc.want == ErrAuth) {
      // Is would also accept a wrapped error; equality demands that callRaw returns ErrAuth with
      // nothing added.
      EXPECT_EQ(got.error(), ErrAuth) << tc.name << " must be the sentinel itself";
    }
  }
}

TEST(Call, AnswersThatDoNotDecodeAreProtocolErrors) {
  // Three ways to be no document: nothing at all, elements that are never closed, and text without
  // any element. No decoder is passed, so the failure has to come from the parse.
  for (std::string body : {std::string(), std::string("<env:Envelope><env:Body>"), std::string("plain text")}) {
    Device dev([&](const testdevice::RawRequest&) { return Reply{200, body}; });
    HTTPClient c(testdevice::LoopbackPolicy());
    Error err = c.call(platform::Context::Background(), dev.URL(), kOp, nullptr);
    ASSERT_TRUE(err) << platform::Quote(body);
    EXPECT_TRUE(platform::Is(err, ErrProtocol)) << err.message();
    // What follows the colon is the parser's own text, which is deliberately left unchecked here.
    EXPECT_TRUE(err.message().starts_with("onvif: protocol error: ")) << err.message();
  }
}

TEST(Call, DecodesWhateverTheNamespacePrefixes) {
  // The same structure is spelled with the device's usual prefixes, with none, and with a
  // different prefix declared on each element.
  for (std::string body :
       {testdevice::Envelope("<tds:R><tds:V>x</tds:V></tds:R>"),
        std::string("<Envelope><Body><R><V>x</V></R></Body></Envelope>"),
        std::string("<a:Envelope xmlns:a=\"urn:a\"><a:Body><b:R xmlns:b=\"urn:b\"><c:V xmlns:c=\"urn:c\">x</c:V>"
                    "</b:R></a:Body></a:Envelope>")}) {
    Device dev([&](const testdevice::RawRequest&) { return Reply{200, body}; });
    HTTPClient c(testdevice::LoopbackPolicy());
    std::string v;
    Error err = c.call(platform::Context::Background(), dev.URL(), kOp, nullptr, [&](const xml::Node& root) {
      // The path uses local names and starts below the root, so the envelope itself is not part of
      // it.
      v = root.At("Body>R>V").Text();
      return Error();
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(v, "x") << body;
  }
}

// Answers are cut at MaxBodyBytes without an error of their own; the cut
// document then fails to decode.
TEST(Call, CutsAnswersAtTheBodyLimit) {
  // 1,100,000 filler bytes exceed the limit of 1,048,576, so the cut falls inside the filler and
  // the closing tags are lost.
  const std::string big = testdevice::Envelope("<tds:R>" + std::string(1100000, 'a') + "</tds:R>");
  Device dev([&](const testdevice::RawRequest&) { return Reply{200, big}; });
  HTTPClient c(testdevice::LoopbackPolicy());
  auto raw = c.callRaw(platform::Context::Background(), dev.URL(), kOp, nullptr);
  // callRaw succeeds on the shortened body because it looks at the status and the fault names, not
  // at whether the document is complete.
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->size(), 1048576u);
  EXPECT_EQ(*raw, big.substr(0, 1048576));

  Error err = c.call(platform::Context::Background(), dev.URL(), kOp, nullptr);
  EXPECT_TRUE(platform::Is(err, ErrProtocol)) << err.message();

  // Just under the limit the same answer decodes.
  const std::string fits = testdevice::Envelope("<tds:R>" + std::string(1040000, 'a') + "</tds:R>");
  // 1,040,000 filler bytes leave 8,576 for the envelope around them, so the closing tags still
  // arrive.
  Device dev2([&](const testdevice::RawRequest&) { return Reply{200, fits}; });
  EXPECT_FALSE(c.call(platform::Context::Background(), dev2.URL(), kOp, nullptr));
}

TEST(CallRaw, BlockedAddressesAreRefusedBeforeConnecting) {
  Device dev([](const testdevice::RawRequest&) { return testdevice::OK(""); });
  HTTPClient c(egress::Policy{false, 5s, 5s, 1048576});  // the daemon's policy
  // The second address keeps the device's port and path but swaps the literal for localhost. The
  // refusal must therefore also hold for a name that leads to a loopback address.
  for (std::string url : {dev.URL(), "http://localhost:" + dev.URL().substr(dev.URL().rfind(':') + 1)}) {
    auto got = c.callRaw(platform::Context::Background(), url, kOp, nullptr);
    ASSERT_FALSE(got.has_value()) << url;
    // The dialler's error reaches callRaw through the HTTP client; equality checks that the caller
    // gets the bare sentinel back.
    EXPECT_EQ(got.error(), ErrBlocked) << url << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), "egress: blocked");
  }
  EXPECT_EQ(dev.Count(), 0u);
}

TEST(CallRaw, UnreachableDevices) {
  // A port that was open a moment ago and is closed now.
  std::string closed;
  {
    // Leaving the block destroys the device, while the URL copied out of it still names its port.
    Device gone([](const testdevice::RawRequest&) { return Reply{}; });
    closed = gone.URL();
  }
  HTTPClient c(testdevice::LoopbackPolicy());
  // The two addresses fail at different stages: the first when connecting, the second at name
  // lookup, since the invalid top-level domain is reserved and never resolves. Both must end in
  // the same error.
  for (std::string url : {closed, std::string("http://no-such-camera.invalid/onvif/device_service")}) {
    auto got = c.callRaw(platform::Context::Background(), url, kOp, nullptr);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_TRUE(platform::Is(got.error(), ErrUnreachable)) << url << ": " << got.error().message();
    EXPECT_FALSE(platform::Is(got.error(), ErrProtocol));
  }
}

TEST(CallRaw, DeviceThatNeverAnswersTimesOut) {
  // Declared before the device so that it outlives the handler that reads it through a reference.
  std::atomic<bool> release{false};
  Device dev([&](const testdevice::RawRequest&) {
    // The handler stalls for at most 300 x 10 ms = 3 s and gives up sooner once release is set.
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
    return Reply{0};
  });
  HTTPClient c(testdevice::LoopbackPolicy(300ms));
  auto start = std::chrono::steady_clock::now();
  auto got = c.callRaw(platform::Context::Background(), dev.URL(), kOp, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  release = true;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), ErrUnreachable)) << got.error().message();
  // The request limit is 300 ms and the handler can stall for 3 s. Finishing under 2 s means that
  // the client's limit ended the call, with room for a slow machine.
  EXPECT_LT(took, 2s);
}

TEST(CallRaw, CancelledContextIsUnreachable) {
  Device dev([](const testdevice::RawRequest&) { return testdevice::OK(""); });
  HTTPClient c(testdevice::LoopbackPolicy());
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled before the call starts. The caller sees the same error as for a dead device, so code
  // that needs to tell the two apart has to look at its context.
  cancel();
  auto got = c.callRaw(ctx, dev.URL(), kOp, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), ErrUnreachable)) << got.error().message();
}

// Addresses that are not http or https, or whose host or port text is not
// plain, are refused before anything is written to a socket.
TEST(CallRaw, RefusesAddressesThatAreNotPlainHTTP) {
  Device dev([](const testdevice::RawRequest&) { return testdevice::OK(""); });
  // Cuts the digits between the last colon and the first slash after the seven characters of the
  // scheme part. With the colon at 11 and the slash at 16 it takes 16 - 11 - 1 = 4 characters.
  const std::string port =
      dev.URL().substr(dev.URL().rfind(':') + 1, dev.URL().find('/', 7) - dev.URL().rfind(':') - 1);
  // The expected errors follow one split. Text that parses as a URL but has no usable scheme or
  // host counts as unreachable; text that is malformed, or has a bad host or port, is a protocol
  // error.
  struct Case {
    std::string url;
    Error want;
  } cases[] = {
      {"ftp://127.0.0.1:" + port + "/x", ErrUnreachable},
      {"file:///etc/passwd", ErrUnreachable},
      {"rtsp://127.0.0.1:" + port + "/x", ErrUnreachable},
      {"127.0.0.1:" + port + "/onvif", ErrProtocol},  // not a URL at all
      {"127.0.0.1/onvif", ErrUnreachable},            // a bare path: no scheme
      {"http:///onvif", ErrUnreachable},
      {"", ErrUnreachable},
      {"http://127.0.0.1:99999/onvif", ErrProtocol},
      {"http://127.0.0.1:" + port + "0000/onvif", ErrProtocol},
      {"http://127.0.0.1:8x/onvif", ErrProtocol},
      {"http://127.0.0.1:-1/onvif", ErrProtocol},
      {"http://cam%0d%0aX:1/onvif", ErrProtocol},
      {"http://[::1/onvif", ErrProtocol},
      {"http://[zz::1]:" + port + "/onvif", ErrProtocol},
      {"http://127.0.0.1:" + port + "/a\r\nX-Injected: 1", ErrProtocol},
  };
  HTTPClient c(testdevice::LoopbackPolicy());
  for (const auto& tc : cases) {
    auto got = c.callRaw(platform::Context::Background(), tc.url, kOp, nullptr);
    ASSERT_FALSE(got.has_value()) << platform::Quote(tc.url);
    EXPECT_TRUE(platform::Is(got.error(), tc.want)) << platform::Quote(tc.url) << ": " << got.error().message();
  }
  // One device serves the whole table and several entries carry its live port, so a request that
  // slipped through would show up in this count.
  EXPECT_EQ(dev.Count(), 0u);
}

TEST(CallRaw, UserNamesWithLineBreaksAreNeverSent) {
  Device dev([](const testdevice::RawRequest&) { return testdevice::OK(""); });
  HTTPClient c(testdevice::LoopbackPolicy());
  // The address is valid, so the refusal has to come from building the envelope, which callRaw
  // does before it touches the network.
  Credentials creds{"admin\r\nX-Injected: 1", "pw"};
  auto got = c.callRaw(platform::Context::Background(), dev.URL(), kOp, &creds);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), ErrProtocol));
  EXPECT_EQ(dev.Count(), 0u);
}

}  // namespace
}  // namespace lw::onvif
