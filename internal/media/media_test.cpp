#include "internal/media/media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "internal/platform/json.h"
#include "internal/secret/secret.h"

namespace lw::media {
namespace {

using namespace std::chrono_literals;
using lw::platform::Is;
using lw::platform::ParseIP;

const egress::Policy kDaemon{false, egress::DefaultDialTimeout, egress::DefaultRequestTimeout,
                             egress::DefaultMaxBodyBytes};

// Answers from a table; a host not in it fails like an unknown name.
class tableResolver : public resolver {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;

  Result<std::vector<IPAddr>> LookupIP(const Context&, std::string_view network, std::string_view host) override {
    EXPECT_EQ(network, "ip");
    asked.emplace_back(host);
    auto it = answers.find(std::string(host));
    if (it == answers.end()) return platform::Fail(platform::Errorf("lookup %s: no such host", host));
    std::vector<IPAddr> out;
    for (const auto& a : it->second) out.push_back(ParseIP(a));
    return out;
  }
};

TEST(PinURL, PreparesStreamURLs) {
  tableResolver res;
  res.answers = {{"cam.local", {"10.0.0.5"}},
                 {"cam6.local", {"fd00::5", "10.0.0.6"}},
                 {"mapped.local", {"::ffff:10.0.0.7"}}};
  const Credentials login{"admin", "s3cret"};
  const Credentials tricky{"us@r:x", "p/w?#@:"};
  const Credentials noPassword{"viewer", ""};
  const Credentials noUser{"", "ignored"};
  struct Case {
    std::string raw;
    const Credentials* creds;
    std::string want;
  };
  const Case cases[] = {
      // Names are pinned to their first address; rtsp gets port 554 when none is given.
      {"rtsp://cam.local/live", &login, "rtsp://admin:s3cret@10.0.0.5:554/live"},
      {"rtsp://cam.local:8554/live?ch=1&sub=0", &login, "rtsp://admin:s3cret@10.0.0.5:8554/live?ch=1&sub=0"},
      {"  RTSP://cam.local/live  ", nullptr, "rtsp://10.0.0.5:554/live"},
      {"rtsp://cam6.local/s", nullptr, "rtsp://[fd00::5]:554/s"},
      {"rtsp://mapped.local/s", nullptr, "rtsp://10.0.0.7:554/s"},
      // rtsps keeps the name (and port as written) for TLS.
      {"rtsps://cam.local/live", &login, "rtsps://admin:s3cret@cam.local/live"},
      {"rtsps://cam.local:3322/live", nullptr, "rtsps://cam.local:3322/live"},
      // Literal hosts are left as written: no port added.
      {"rtsp://10.0.0.5/live", &login, "rtsp://admin:s3cret@10.0.0.5/live"},
      {"rtsp://[fd00::9]:8554/live", nullptr, "rtsp://[fd00::9]:8554/live"},
      // The login replaces any user part; without a user name it is removed.
      {"rtsp://old:pw@10.0.0.5/live", &login, "rtsp://admin:s3cret@10.0.0.5/live"},
      {"rtsp://old:pw@10.0.0.5/live", nullptr, "rtsp://10.0.0.5/live"},
      {"rtsp://old@cam.local/live", &noUser, "rtsp://10.0.0.5:554/live"},
      // The password is always written, also when empty; special characters
      // are escaped as user information.
      {"rtsp://10.0.0.5/live", &noPassword, "rtsp://viewer:@10.0.0.5/live"},
      {"rtsp://10.0.0.5/live", &tricky, "rtsp://us%40r%3Ax:p%2Fw%3F%23%40%3A@10.0.0.5/live"},
  };
  for (const Case& c : cases) {
    auto got = buildAndPinURL(Context::Background(), c.raw, c.creds, kDaemon, res);
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(PinURL, LiteralHostsAreNotResolved) {
  tableResolver res;
  ASSERT_TRUE(buildAndPinURL(Context::Background(), "rtsp://10.0.0.5/a", nullptr, kDaemon, res).has_value());
  ASSERT_TRUE(buildAndPinURL(Context::Background(), "rtsp://[fd00::1]/a", nullptr, kDaemon, res).has_value());
  EXPECT_TRUE(res.asked.empty());
}

TEST(PinURL, RefusesSchemesAndEmptyHosts) {
  tableResolver res;
  for (const char* raw : {"http://cam.local/live", "rtmp://cam.local/live", "file:///etc/passwd", "cam.local/live",
                          "", "rtsp:///live", "rtsp://:554/live", "rtsp:cam.local", "rtsp://cam.local:x/",
                          "rtsp://cam\x01.local/"}) {
    auto got = buildAndPinURL(Context::Background(), raw, nullptr, kDaemon, res);
    ASSERT_FALSE(got.has_value()) << raw;
    EXPECT_EQ(got.error(), ErrSchemeUnsupported) << raw;
  }
  EXPECT_TRUE(res.asked.empty());
}

TEST(PinURL, EveryAddressMustPassThePolicy) {
  tableResolver res;
  res.answers = {{"mixed.local", {"10.0.0.5", "127.0.0.1"}},
                 {"linklocal.local", {"169.254.169.254"}},
                 {"loop.local", {"127.0.0.1"}}};
  struct Case {
    std::string raw;
    bool allowLoopback;
  };
  const Case refused[] = {
      {"rtsp://mixed.local/live", false},  {"rtsps://mixed.local/live", false},
      {"rtsp://127.0.0.1/live", false},    {"rtsp://[::1]:554/live", false},
      {"rtsp://[::ffff:127.0.0.1]/", false}, {"rtsp://linklocal.local/", true},
      {"rtsp://169.254.1.1/", true},       {"rtsp://0.0.0.0/", true},
      {"rtsp://224.0.0.1/", true},
  };
  for (const Case& c : refused) {
    egress::Policy p = kDaemon;
    p.AllowLoopback = c.allowLoopback;
    auto got = buildAndPinURL(Context::Background(), c.raw, nullptr, p, res);
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_TRUE(Is(got.error(), egress::ErrBlocked)) << c.raw;
  }
  egress::Policy loopbackOK = kDaemon;
  loopbackOK.AllowLoopback = true;
  auto got = buildAndPinURL(Context::Background(), "rtsp://loop.local:8554/x", nullptr, loopbackOK, res);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "rtsp://127.0.0.1:8554/x");
}

TEST(PinURL, UnresolvableNames) {
  tableResolver res;
  res.answers = {{"empty.local", {}}};
  auto got = buildAndPinURL(Context::Background(), "rtsp://nowhere.local/live", nullptr, kDaemon, res);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrStreamUnreachable));
  EXPECT_EQ(got.error().message(), "media: stream unreachable: resolve nowhere.local: lookup nowhere.local: no such host");

  got = buildAndPinURL(Context::Background(), "rtsps://empty.local/live", nullptr, kDaemon, res);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrStreamUnreachable));
  EXPECT_EQ(got.error().message(), "media: stream unreachable: resolve empty.local: no records");
}

TEST(PinURL, SystemResolver) {
  // localhost resolves to loopback addresses only: refused by the daemon's
  // policy, pinned to a loopback address when loopback is allowed.
  auto got = PinURL(Context::Background(), "rtsp://localhost/live", nullptr, kDaemon);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), egress::ErrBlocked)) << got.error().message();

  egress::Policy loopbackOK = kDaemon;
  loopbackOK.AllowLoopback = true;
  got = PinURL(Context::Background(), "rtsp://localhost/live", nullptr, loopbackOK);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got == "rtsp://127.0.0.1:554/live" || *got == "rtsp://[::1]:554/live") << *got;

  // .invalid never resolves (RFC 6761).
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 10s);
  got = PinURL(ctx, "rtsp://camera.invalid/live", nullptr, kDaemon);
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrStreamUnreachable)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("media: stream unreachable: resolve camera.invalid: "))
      << got.error().message();
}

TEST(ClassifyCodec, Table) {
  struct Case {
    const char* name;
    Pipeline want;
  };
  const Case cases[] = {
      {"", PipelinePassthrough},          {"  ", PipelinePassthrough},         {"h264", PipelinePassthrough},
      {" H264 ", PipelinePassthrough},    {"AVC", PipelinePassthrough},         {"avc1", PipelinePassthrough},
      {"hevc", PipelineTranscode},        {"HEVC", PipelineTranscode},          {"h265", PipelineTranscode},
      {"av1", PipelineTranscode},         {"mjpeg", PipelineTranscode},         {"jpeg", PipelineTranscode},
      {"mpeg4", PipelineTranscode},       {"MPEG4Video", PipelineTranscode},    {"vp9", PipelineUnsupported},
      {"h.264", PipelineUnsupported},     {"h264 high", PipelineUnsupported},  {"avc2", PipelineUnsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyCodec(c.name), c.want) << '"' << c.name << '"';
  EXPECT_EQ(static_cast<int>(PipelinePassthrough), 0);
  EXPECT_EQ(static_cast<int>(PipelineTranscode), 1);
  EXPECT_EQ(static_cast<int>(PipelineUnsupported), 2);
}

TEST(TranscodeLimiter, CountsSlots) {
  auto l = NewTranscodeLimiter(2);
  EXPECT_TRUE(l->TryAcquire());
  EXPECT_TRUE(l->TryAcquire());
  EXPECT_FALSE(l->TryAcquire());
  l->Release();
  EXPECT_TRUE(l->TryAcquire());
  EXPECT_FALSE(l->TryAcquire());

  // Releases past zero do not bank slots.
  auto one = NewTranscodeLimiter(1);
  one->Release();
  one->Release();
  EXPECT_TRUE(one->TryAcquire());
  EXPECT_FALSE(one->TryAcquire());
}

TEST(TranscodeLimiter, ZeroOrLessIsUnlimitedAndAbsentAdmits) {
  for (int max : {0, -1}) {
    auto l = NewTranscodeLimiter(max);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(l->TryAcquire()) << max;
  }
  EXPECT_TRUE(TryAcquire(nullptr));
  Release(nullptr);
  auto l = NewTranscodeLimiter(1);
  EXPECT_TRUE(TryAcquire(l.get()));
  EXPECT_FALSE(TryAcquire(l.get()));
  Release(l.get());
  EXPECT_TRUE(TryAcquire(l.get()));
}

TEST(TranscodeLimiter, ConcurrentCallersNeverExceedTheBudget) {
  auto l = NewTranscodeLimiter(3);
  std::atomic<int> inside{0}, peak{0}, admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!l->TryAcquire()) continue;
        admitted++;
        int now = ++inside;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        --inside;
        l->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GT(admitted.load(), 0);
  // All slots are back.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l->TryAcquire());
  EXPECT_FALSE(l->TryAcquire());
}

TEST(DecodeSealedCredentials, RoundTripThroughTheBox) {
  auto box = secret::New("0123456789abcdef0123456789abcdef", 1);
  ASSERT_TRUE(box.has_value());
  platform::Json doc = platform::Json::object();
  doc["u"] = "admin";
  doc["p"] = "p\"ä:@/ss";
  auto sealed = box->Encrypt(platform::DumpJson(doc));
  ASSERT_TRUE(sealed.has_value());
  auto plain = box->Decrypt(sealed->ciphertext, sealed->nonce, sealed->version);
  ASSERT_TRUE(plain.has_value());
  auto creds = DecodeSealedCredentials(*plain);
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  EXPECT_EQ(creds->Username, "admin");
  EXPECT_EQ(creds->Password, "p\"ä:@/ss");
}

TEST(DecodeSealedCredentials, MissingKeysAndErrors) {
  struct Case {
    const char* plain;
    bool ok;
    const char* user;
    const char* pass;
  };
  const Case cases[] = {
      {R"({"u":"a","p":"b"})", true, "a", "b"},
      {R"({"p":"b","x":1,"u":"a"})", true, "a", "b"},
      {R"({"u":"a"})", true, "a", ""},
      {R"({})", true, "", ""},
      {R"({"u":null,"p":"b"})", true, "", "b"},
      {R"({"u":1,"p":"b"})", false, "", ""},
      {R"(["a","b"])", false, "", ""},
      {R"("ab")", false, "", ""},
      {R"({"u":"a")", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeSealedCredentials(c.plain);
    ASSERT_EQ(got.has_value(), c.ok) << c.plain;
    if (!c.ok) continue;
    EXPECT_EQ(got->Username, c.user) << c.plain;
    EXPECT_EQ(got->Password, c.pass) << c.plain;
  }
}

TEST(MediaSentinels, Texts) {
  EXPECT_EQ(ErrSchemeUnsupported.message(), "media: unsupported stream scheme");
  EXPECT_EQ(ErrStreamUnreachable.message(), "media: stream unreachable");
  EXPECT_EQ(ErrStreamUnauthorized.message(), "media: stream unauthorized");
  EXPECT_EQ(ErrSnapshotTimeout.message(), "media: snapshot timed out");
  EXPECT_EQ(ErrSnapshotUnavailable.message(), "media: snapshotter unavailable");
  EXPECT_EQ(ErrBadFrame.message(), "media: bad or empty frame");
}

}  // namespace
}  // namespace lw::media
