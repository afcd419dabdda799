/*
 * Checks how the generic ONVIF driver picks stream profiles, relays motion events, and reads and
 * writes device settings, down to the order of its requests and the wording of its errors. Generic
 * is built from a capability client, a motion subscriber and a settings client, plus a clock, and
 * a test passes null for the roles it does not exercise. The fakes return what the test stored in
 * them and record what they were handed, so a test can check both the result and the requests
 * behind it. Settings tests start from fullDevice or from a bare FakeSettings, whose reads fail
 * until set. Two tests run the driver over the real ONVIF HTTP client instead.
 */
#include "internal/driver/generic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/onvif/testdevice.h"

namespace lw::driver {
namespace {

using namespace std::chrono;
using lw::platform::Fail;
using lw::platform::Time;

// Builds the instant from UTC calendar fields with no time zone applied, so expected values do not
// depend on the machine's zone. The separate milliseconds allow half-second clocks, which the
// drift rounding cases need.
Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, milliseconds ms = 0ms) {
  return Time(sys_days(year_month_day(year(y), month(mo), day(d))).time_since_epoch() + hours(h) + minutes(mi) +
              seconds(s) + ms);
}

// The fixed "current time" handed to Generic as its clock. Expected drifts and event times are
// worked out against it, so changing it means changing the device clocks in the tests too.
const Time kNow = utc(2026, 3, 1, 8, 0, 0);

Context bg() { return Context::Background(); }

// A settings client whose every answer is set by the test; unset operations
// fail with an error that names them. Calls are logged as "Op address".
struct FakeSettings : onvifSettingsClient {
  // Wraps ErrUnreachable, so a failure can be matched by kind and still tells which request
  // produced it: for GetNTP the text is "egress: unreachable: GetNTP failed".
  static Error failure(const char* op) { return lw::platform::Errorf("%w: %s failed", onvif::ErrUnreachable, op); }

  Result<onvif::SystemDateTime> sdt = Fail(failure("GetSystemDateAndTime"));
  Result<onvif::NTPInfo> ntp = Fail(failure("GetNTP"));
  Result<onvif::Service> svc = Fail(failure("GetServiceAddrs"));
  Result<std::vector<std::string>> sources = Fail(failure("GetVideoSources"));
  Result<onvif::ImagingValues> imgValues = Fail(failure("GetImagingSettings"));
  Result<onvif::ImagingOptions> imgOptions = Fail(failure("GetImagingOptions"));
  Result<std::vector<onvif::EncoderConfig>> encoders = Fail(failure("GetVideoEncoderConfigurations"));
  // Keyed by encoder token, so one encoder can have limits while the options request of another
  // fails within the same run.
  std::map<std::string, onvif::EncoderOptions> encoderOptions;  // others fail
  Result<onvif::NetworkInfo> net = Fail(failure("GetNetworkInfo"));
  // A default Error means success, so writes are accepted unless a test sets one of these, while
  // the reads above fail by default.
  Error setImagingErr, setNTPErr, setTimeErr;
  std::map<std::string, Error> setEncoderErr;

  // The interface methods are const, so the recorded state has to be mutable. The order of entries
  // is the order of requests, which several tests compare exactly.
  mutable std::vector<std::string> calls;
  // Keeps the pointers as passed, not copies: they may be dereferenced only while the credentials
  // object is still alive. A null entry means the request was sent without credentials.
  mutable std::vector<const onvif::Credentials*> credsSeen;
  mutable std::vector<onvif::SystemDateTimeSet> timesSet;
  mutable std::vector<std::string> ntpSet;
  mutable std::vector<onvif::ImagingValues> imagingSet;
  mutable std::vector<onvif::EncoderConfig> encodersSet;

  void log(std::string op, std::string_view addr, const onvif::Credentials* c) const {
    calls.push_back(op + " " + std::string(addr));
    credsSeen.push_back(c);
  }

  Result<onvif::ImagingOptions> GetImagingOptions(const Context&, std::string_view a, std::string_view src,
                                                  const onvif::Credentials* c) const override {
    log("GetImagingOptions(" + std::string(src) + ")", a, c);
    return imgOptions;
  }
  Result<onvif::ImagingValues> GetImagingSettings(const Context&, std::string_view a, std::string_view src,
                                                  const onvif::Credentials* c) const override {
    log("GetImagingSettings(" + std::string(src) + ")", a, c);
    return imgValues;
  }
  Result<onvif::NTPInfo> GetNTP(const Context&, std::string_view a, const onvif::Credentials* c) const override {
    log("GetNTP", a, c);
    return ntp;
  }
  Result<onvif::NetworkInfo> GetNetworkInfo(const Context&, std::string_view a,
                                            const onvif::Credentials* c) const override {
    log("GetNetworkInfo", a, c);
    return net;
  }
  Result<onvif::Service> GetServiceAddrs(const Context&, std::string_view a,
                                         const onvif::Credentials* c) const override {
    log("GetServiceAddrs", a, c);
    return svc;
  }
  Result<onvif::SystemDateTime> GetSystemDateAndTime(const Context&, std::string_view a,
                                                     const onvif::Credentials* c) const override {
    log("GetSystemDateAndTime", a, c);
    return sdt;
  }
  Result<std::vector<onvif::EncoderConfig>> GetVideoEncoderConfigurations(const Context&, std::string_view a,
                                                                          const onvif::Credentials* c) const override {
    log("GetVideoEncoderConfigurations", a, c);
    return encoders;
  }
  Result<onvif::EncoderOptions> GetVideoEncoderOptions(const Context&, std::string_view a, std::string_view token,
                                                       const onvif::Credentials* c) const override {
    log("GetVideoEncoderOptions(" + std::string(token) + ")", a, c);
    auto it = encoderOptions.find(std::string(token));
    // Reached for a token with no entry, after the request was logged, so a failed options request
    // still shows up in calls.
    if (it == encoderOptions.end()) return Fail(failure("GetVideoEncoderOptions"));
    return it->second;
  }
  Result<std::vector<std::string>> GetVideoSources(const Context&, std::string_view a,
                                                   const onvif::Credentials* c) const override {
    log("GetVideoSources", a, c);
    return sources;
  }
  Error SetImagingSettings(const Context&, std::string_view a, std::string_view src, const onvif::Credentials* c,
                           const onvif::ImagingValues& v) const override {
    log("SetImagingSettings(" + std::string(src) + ")", a, c);
    // The values are recorded before the stored error is returned, so a refused write also counts
    // as an attempt. An empty imagingSet therefore means that no write was tried at all. The other
    // setters work the same way.
    imagingSet.push_back(v);
    return setImagingErr;
  }
  Error SetNTP(const Context&, std::string_view a, const onvif::Credentials* c,
               std::string_view server) const override {
    log("SetNTP", a, c);
    ntpSet.emplace_back(server);
    return setNTPErr;
  }
  Error SetSystemDateAndTime(const Context&, std::string_view a, const onvif::Credentials* c,
                             const onvif::SystemDateTimeSet& s) const override {
    log("SetSystemDateAndTime", a, c);
    timesSet.push_back(s);
    return setTimeErr;
  }
  Error SetVideoEncoderConfiguration(const Context&, std::string_view a, const onvif::Credentials* c,
                                     const onvif::EncoderConfig& cfg) const override {
    log("SetVideoEncoderConfiguration(" + cfg.Token + ")", a, c);
    encodersSet.push_back(cfg);
    // Errors are looked up by token, so a single encoder can be made to refuse its write while the
    // others accept theirs.
    auto it = setEncoderErr.find(cfg.Token);
    return it == setEncoderErr.end() ? Error() : it->second;
  }
};

// Returns one prepared answer and keeps the last address and credentials it was given. An empty
// url after a test shows that no capability request was made.
struct FakeCaps : onvifCapClient {
  Result<onvif::Capabilities> answer;
  mutable std::string url;
  mutable std::optional<onvif::Credentials> creds;
  Result<onvif::Capabilities> FetchCapabilities(const Context&, std::string_view deviceURL,
                                                const onvif::Credentials* c) const override {
    url = deviceURL;
    // Copies the credentials so they can be checked after the call, and turns null into nullopt.
    // Since each call overwrites the field, a later call without credentials clears what an
    // earlier one left.
    creds = c ? std::optional(*c) : std::nullopt;
    return answer;
  }
};

const DeviceEndpoint kEP{"10.0.0.5", "10.0.0.5", "http://dev/onvif/device_service", "rtsp://10.0.0.5/"};
// The media and imaging addresses differ from the device address in kEP, so the call log shows
// which service a request was sent to.
const std::string kMedia = "http://dev/media";
const std::string kImaging = "http://dev/imaging";

// Leaves the capability and motion roles null, so only the settings methods may be used on the
// result. The caller keeps its own pointer to the fake to inspect it afterwards.
std::shared_ptr<Generic> withSettings(std::shared_ptr<FakeSettings> s) {
  return std::make_shared<Generic>(nullptr, nullptr, std::move(s), [] { return kNow; });
}

onvif::MediaProfile profile(std::string token, std::string codec, int w, int h) {
  onvif::MediaProfile p;
  p.Token = std::move(token);
  p.Codec = std::move(codec);
  p.Width = w;
  p.Height = h;
  p.FPS = 25;
  p.BitrateKbps = 2048;
  // Reads p.Token because the token parameter has already been moved from and can no longer be
  // relied on to hold the text.
  p.RTSPURI = "rtsp://dev/" + p.Token;
  return p;
}

TEST(Generic, MatchClaimsNothingAndSendsNothing) {
  auto caps = std::make_shared<FakeCaps>();
  Generic g(caps, nullptr, nullptr);
  // Only the capability role is filled in, and it has to stay untouched: Match answers from fixed
  // values, with a confidence of 0 and no vendor or model, and FakeCaps still has an empty url
  // afterwards.
  auto m = g.Match(bg(), kEP, nullptr);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->DriverID, "generic");
  EXPECT_EQ(m->Vendor, "");
  EXPECT_EQ(m->Model, "");
  EXPECT_EQ(m->Confidence, 0);
  EXPECT_EQ(caps->url, "");
  EXPECT_EQ(g.ID(), "generic");
}

TEST(Generic, CapabilitiesReportTheThreeBestProfiles) {
  auto caps = std::make_shared<FakeCaps>();
  onvif::Capabilities dev;
  dev.Device = {"Acme", "X1", "1.0", "SN1"};
  dev.Service.Media = kMedia;
  dev.Service.Imaging = kImaging;
  // The profiles are given out of size order on purpose. By pixel count big has 2073600, mid
  // 921600, small 230400 and tiny 76800, so big, mid and small become main, sub and tertiary. The
  // profile without a codec or size and the smallest video profile are left out.
  dev.Profiles = {profile("small", "h264", 640, 360), profile("audio", "", 0, 0), profile("big", "h264", 1920, 1080),
                  profile("mid", "h264", 1280, 720), profile("tiny", "h264", 320, 240)};
  caps->answer = dev;
  Generic g(caps, nullptr, nullptr);
  Credentials creds{"admin", "pw"};
  auto got = g.Capabilities(bg(), kEP, &creds);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(caps->url, kEP.ONVIFURL);
  ASSERT_TRUE(caps->creds.has_value());
  EXPECT_EQ(caps->creds->Username, "admin");
  EXPECT_EQ(caps->creds->Password, "pw");

  ASSERT_EQ(got->Profiles.size(), 3u);
  std::vector<std::string> kinds, tokens;
  for (const auto& p : got->Profiles) kinds.push_back(p.Kind), tokens.push_back(p.Token);
  EXPECT_EQ(kinds, (std::vector<std::string>{"main", "sub", "tertiary"}));
  EXPECT_EQ(tokens, (std::vector<std::string>{"big", "mid", "small"}));
  EXPECT_EQ(got->Codecs, (std::vector<std::string>{"h264", "h264", "h264"}));
  const StreamProfile& main = got->Profiles[0];
  EXPECT_EQ(main.Codec, "h264");
  EXPECT_EQ(main.Width, 1920);
  EXPECT_EQ(main.Height, 1080);
  EXPECT_EQ(main.FPS, 25);
  EXPECT_EQ(main.BitrateKbps, 2048);
  EXPECT_EQ(main.RTSPURI, "rtsp://dev/big");
  // All four service keys are present even when the device names no address for them; a missing
  // service is an empty string and not a missing key.
  EXPECT_EQ(got->Services, (std::map<std::string, std::string>{
                               {"media", kMedia}, {"ptz", ""}, {"events", ""}, {"imaging", kImaging}}));
  EXPECT_EQ(got->Native, (std::map<std::string, std::string>{
                             {"manufacturer", "Acme"}, {"model", "X1"}, {"firmware", "1.0"}, {"serial", "SN1"}}));
  EXPECT_FALSE(got->PTZ);

  // Absent credentials stay absent.
  ASSERT_TRUE(g.Capabilities(bg(), kEP, nullptr).has_value());
  EXPECT_FALSE(caps->creds.has_value());
}

TEST(Generic, CapabilitiesOverTheONVIFClient) {
  // Uses the real client to show that address checks made below the driver come back through
  // Capabilities as errors a caller can match. Neither address here is one the policy lets the
  // client reach.
  auto g = NewGeneric(std::make_shared<onvif::HTTPClient>(egress::Policy{false, 5s, 5s, 1048576}));
  DeviceEndpoint ep = kEP;
  ep.ONVIFURL = "";
  auto got = g->Capabilities(bg(), ep, nullptr);
  ASSERT_FALSE(got.has_value());
  // Is looks through wrapping, so the error matches ErrBlocked while its message carries the added
  // detail about the scheme.
  EXPECT_TRUE(lw::platform::Is(got.error(), onvif::ErrBlocked));
  EXPECT_EQ(got.error().message(), "egress: blocked: bad onvif url scheme");

  // An ONVIF URL on the host itself is refused by the egress policy.
  ep.ONVIFURL = "http://127.0.0.1:1/onvif/device_service";
  got = g->Capabilities(bg(), ep, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), onvif::ErrBlocked);
}

// A subscriber that reports `motions` pulls with motion, then gives up.
struct FakeSubscriber : onvifMotionSubscriber {
  int motions = 0;
  // Makes SubscribeMotion report motion without pause until its context ends, which keeps it busy
  // while the consumer has stopped reading.
  bool untilCancelled = false;
  // Guards endpoint and creds. SubscribeMotion runs on a different thread from the test, since
  // Subscribe hands back a stream while the subscriber is still looping.
  mutable std::mutex mu;
  mutable std::string endpoint;
  mutable onvif::Credentials creds;
  // Atomic so that the test can read it without taking mu while the subscriber's thread sets it.
  mutable std::atomic<bool> returned{false};
  Error SubscribeMotion(const Context& ctx, std::string_view ep, onvif::Credentials c,
                        const std::function<void()>& onMotion) const override {
    {
      // The lock covers only the two assignments and is released before onMotion is called, so a
      // callback that takes long or blocks does not hold up a test that wants to read the fields.
      std::lock_guard lk(mu);
      endpoint = ep;
      creds = c;
    }
    for (int i = 0; i < motions; ++i) onMotion();
    while (untilCancelled && !ctx.Done()) onMotion();
    // Set after the last onMotion call, so seeing it true proves that the loops are over and no
    // further motion will be reported.
    returned = true;
    // A cancelled run reports the context's own error. Otherwise the subscriber gives up with
    // ErrAuth, the way the finite runs end.
    return ctx.Done() ? ctx.Err() : Error(onvif::ErrAuth);
  }
};

TEST(Generic, SubscribeDeliversMotionEventsThenCloses) {
  auto sub = std::make_shared<FakeSubscriber>();
  sub->motions = 3;
  Generic g(nullptr, sub, nullptr, [] { return kNow; });
  Credentials creds{"viewer", "pw"};
  auto stream = g.Subscribe(bg(), kEP, &creds);
  ASSERT_TRUE(stream.has_value());
  int n = 0;
  // Recv gives an empty result once the stream is closed and drained, and that alone ends the
  // loop. The three motions arrive as three events stamped by the injected clock, and the ErrAuth
  // that ends the subscription is not delivered as an event.
  while (auto ev = (*stream)->Recv(bg())) {
    EXPECT_EQ(ev->Kind, "motion");
    EXPECT_TRUE(ev->Active);
    EXPECT_EQ(ev->TS, kNow);
    EXPECT_TRUE(ev->Raw.empty());
    ++n;
  }
  EXPECT_EQ(n, 3);
  EXPECT_TRUE((*stream)->Closed());
  // The recorded fields are read under the mutex because they were written on the subscriber's
  // thread.
  std::lock_guard lk(sub->mu);
  EXPECT_EQ(sub->endpoint, kEP.ONVIFURL);
  EXPECT_EQ(sub->creds.Username, "viewer");
  EXPECT_EQ(sub->creds.Password, "pw");
}

TEST(Generic, SubscribeWithoutCredentialsPassesEmptyOnes) {
  auto sub = std::make_shared<FakeSubscriber>();
  Generic g(nullptr, sub, nullptr);
  auto stream = g.Subscribe(bg(), kEP, nullptr);
  ASSERT_TRUE(stream.has_value());
  EXPECT_FALSE((*stream)->Recv(bg()).has_value());  // closes without an event
  std::lock_guard lk(sub->mu);
  // SubscribeMotion takes credentials by value and so cannot be told "none" with a null pointer;
  // absent credentials reach it as empty strings.
  EXPECT_EQ(sub->creds.Username, "");
  EXPECT_EQ(sub->creds.Password, "");
}

TEST(Generic, SubscribeEndsWhenTheContextEndsEvenWithAnUnreadEvent) {
  auto sub = std::make_shared<FakeSubscriber>();
  sub->untilCancelled = true;  // motion on every pull; the consumer stops reading
  Generic g(nullptr, sub, nullptr);
  auto [ctx, cancel] = lw::platform::WithCancel(bg());
  auto stream = g.Subscribe(ctx, kEP, nullptr);
  ASSERT_TRUE(stream.has_value());
  // Reading one event first makes sure the subscriber is running before the context is cancelled.
  // After this nobody reads, so at least one more event can be waiting when the cancel arrives.
  ASSERT_TRUE((*stream)->Recv(bg()).has_value());
  cancel();
  // The stream closes on another thread, so the test polls for it. The five-second limit turns a
  // stream that never closes into a failed check instead of an endless wait.
  auto deadline = steady_clock::now() + 5s;
  while (!(*stream)->Closed() && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE((*stream)->Closed());
  // Checked after Closed on purpose: the stream may report itself closed only when SubscribeMotion
  // has already returned, so no callback can run against a closed stream.
  EXPECT_TRUE(sub->returned);
}

TEST(Generic, RolesLeftEmptyAreUnsupported) {
  // A null role is a supported way to build the driver: methods that depend on it answer
  // ErrUnsupported instead of using the pointer.
  Generic g(nullptr, nullptr, nullptr);
  auto s = g.Subscribe(bg(), kEP, nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), ErrUnsupported);
  auto d = g.GetDeviceSettings(bg(), kEP, nullptr);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), ErrUnsupported);
  DeviceSettingsPatch p;
  // An empty but present time section makes the patch ask for something, so the ErrUnsupported
  // below comes from the missing role or address and not from an empty patch. The same patch is
  // used again further down.
  p.Time = TimePatch{};
  EXPECT_EQ(g.ApplyDeviceSettings(bg(), kEP, nullptr, p), ErrUnsupported);

  // An endpoint without an ONVIF address: no request at all.
  auto fake = std::make_shared<FakeSettings>();
  DeviceEndpoint noURL = kEP;
  noURL.ONVIFURL = "";
  auto gs = withSettings(fake);
  d = gs->GetDeviceSettings(bg(), noURL, nullptr);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), ErrUnsupported);
  EXPECT_EQ(gs->ApplyDeviceSettings(bg(), noURL, nullptr, p), ErrUnsupported);
  EXPECT_TRUE(fake->calls.empty());
}

// The result is (v - min) / (max - min) * 100, rounded and held within 0 to 100. For 128 in 0 to
// 255 that is 50.2, so 50; 101 in 0 to 200 is 50.5, which rounds up to 51; 300 in 0 to 255 is
// about 117.6 and is cut to 100. A range that is absent, empty or reversed gives no value, which
// also avoids dividing by zero.
TEST(Normalize, DeviceValuesToTheHundredScale) {
  struct Case {
    double v;
    std::optional<onvif::FloatRange> r;
    std::optional<int> want;
  } cases[] = {
      {50, onvif::FloatRange{0, 100}, 50},
      {0.5, onvif::FloatRange{0, 1}, 50},
      {128, onvif::FloatRange{0, 255}, 50},
      {127.5, onvif::FloatRange{0, 255}, 50},
      {300, onvif::FloatRange{0, 255}, 100},
      {-20, onvif::FloatRange{0, 255}, 0},
      {101, onvif::FloatRange{0, 200}, 51},
      {0, onvif::FloatRange{-100, 100}, 50},
      {10, onvif::FloatRange{10, 10}, std::nullopt},
      {10, onvif::FloatRange{20, 10}, std::nullopt},
      {10, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.v, c.r), c.want) << c.v;
}

// The reverse of normalize: n is first held within 0 to 100, then min + n / 100 * (max - min) is
// rounded to four decimals. In the range 0 to 0.0001, 33 gives 0.000033 and rounds to 0, while 67
// gives 0.000067 and rounds to 0.0001. An empty range such as 10 to 10 yields its only value
// instead of failing.
TEST(Denormalize, HundredScaleToDeviceUnits) {
  struct Case {
    int n;
    onvif::FloatRange r;
    double want;
  } cases[] = {
      {50, {0, 255}, 127.5}, {33, {0, 1}, 0.33}, {150, {0, 255}, 255}, {-5, {0, 255}, 0},    {1, {0, 1}, 0.01},
      {33, {0, 0.1}, 0.033}, {7, {10, 10}, 10},  {50, {-1, 1}, 0},     {33, {0, 0.0001}, 0}, {67, {0, 0.0001}, 0.0001},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(denormalize(c.n, c.r), c.want) << c.n;
}

// A device that answers every read, with a few gaps that tests rely on: its clock runs 2.5 seconds
// ahead of kNow, sharpness has a value but no range, and enc1 has no entry in encoderOptions, so
// its options request fails. A fresh object is made per call, so tests can alter it freely.
std::shared_ptr<FakeSettings> fullDevice() {
  auto f = std::make_shared<FakeSettings>();
  f->sdt = onvif::SystemDateTime{utc(2026, 3, 1, 8, 0, 2, 500ms), true, "CET-1CEST", true};
  f->ntp = onvif::NTPInfo{false, "pool.ntp.org"};
  f->svc = onvif::Service{kMedia, "", "", kImaging};
  // Two sources are listed so that tests can show that only the first, vs0, is used for imaging.
  f->sources = std::vector<std::string>{"vs0", "vs1"};
  onvif::ImagingValues v;
  v.Brightness = 128;
  v.Contrast = 0.5;
  v.Saturation = 40;
  v.Sharpness = 3;
  f->imgValues = v;
  onvif::ImagingOptions o;
  o.Brightness = onvif::FloatRange{0, 255};
  o.Contrast = onvif::FloatRange{0, 1};
  o.Saturation = onvif::FloatRange{0, 100};
  f->imgOptions = o;  // no sharpness range
  onvif::EncoderConfig h264;
  h264.Token = "enc0";
  h264.Name = "Main";
  h264.Encoding = "H264";
  h264.Width = 1920, h264.Height = 1080, h264.FPS = 25, h264.BitrateKbps = 4096, h264.GovLength = 50;
  h264.Quality = 4.5;
  h264.H264Profile = "High";
  onvif::EncoderConfig jpeg;
  jpeg.Token = "enc1";
  jpeg.Name = "Snap";
  jpeg.Encoding = "JPEG";
  jpeg.Width = 640, jpeg.Height = 480, jpeg.FPS = 5;
  f->encoders = std::vector<onvif::EncoderConfig>{h264, jpeg};
  f->encoderOptions["enc0"] = onvif::EncoderOptions{{{1920, 1080}, {1280, 720}}, 1, 30, 1, 150, 64, 16384};
  f->net = onvif::NetworkInfo{true, "10.0.0.5", 24, "10.0.0.1", {"10.0.0.53"}, "00:11:22:33:44:55"};
  return f;
}

TEST(GenericSettings, ReadsEverySectionTheDeviceAnswers) {
  auto f = fullDevice();
  auto g = withSettings(f);
  Credentials creds{"admin", "pw"};
  auto got = g->GetDeviceSettings(bg(), kEP, &creds);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  ASSERT_TRUE(got->Time.has_value());
  EXPECT_EQ(got->Time->DeviceTime, utc(2026, 3, 1, 8, 0, 2, 500ms));
  EXPECT_EQ(got->Time->DriftSeconds, 3);  // 2.5 s rounds away from zero
  EXPECT_EQ(got->Time->Timezone, "CET-1CEST");
  EXPECT_TRUE(got->Time->NTPEnabled);
  EXPECT_EQ(got->Time->NTPServer, "pool.ntp.org");

  ASSERT_TRUE(got->Imaging.has_value());
  // The raw 128 of 0 to 255 and 0.5 of 0 to 1 both come out as 50, so the caller sees one scale
  // whatever units the device uses. Sharpness was read as 3 but cannot be scaled without a range,
  // so it is left empty.
  EXPECT_EQ(got->Imaging->Brightness, 50);
  EXPECT_EQ(got->Imaging->Contrast, 50);
  EXPECT_EQ(got->Imaging->Saturation, 40);
  EXPECT_FALSE(got->Imaging->Sharpness.has_value());

  ASSERT_EQ(got->Encoding.size(), 2u);
  const EncodingProfile& e0 = got->Encoding[0];
  EXPECT_EQ(e0.Token, "enc0");
  EXPECT_EQ(e0.Name, "Main");
  EXPECT_EQ(e0.Codec, "h264");
  EXPECT_EQ(e0.Width, 1920);
  EXPECT_EQ(e0.GOP, 50);
  EXPECT_EQ(e0.Resolutions, (std::vector<std::string>{"1920x1080", "1280x720"}));
  EXPECT_EQ(e0.MinFPS, 1);
  EXPECT_EQ(e0.MaxFPS, 30);
  EXPECT_EQ(e0.MinGOP, 1);
  EXPECT_EQ(e0.MaxGOP, 150);
  EXPECT_EQ(e0.MinBitrate, 64);
  EXPECT_EQ(e0.MaxBitrate, 16384);
  const EncodingProfile& e1 = got->Encoding[1];
  EXPECT_EQ(e1.Codec, "jpeg");          // the device's name lower-cased, not the capabilities' "mjpeg"
  EXPECT_TRUE(e1.Resolutions.empty());  // its options request failed: no limits, no error
  EXPECT_EQ(e1.MaxFPS, 0);

  ASSERT_TRUE(got->Network.has_value());
  EXPECT_TRUE(got->Network->DHCP);
  EXPECT_EQ(got->Network->IP, "10.0.0.5");
  EXPECT_EQ(got->Network->Prefix, 24);
  EXPECT_EQ(got->Network->Gateway, "10.0.0.1");
  EXPECT_EQ(got->Network->DNS, (std::vector<std::string>{"10.0.0.53"}));
  EXPECT_EQ(got->Network->MAC, "00:11:22:33:44:55");
  EXPECT_TRUE(got->Network->ReadOnly);
  EXPECT_FALSE(got->OSD.has_value());
  EXPECT_TRUE(got->Advanced.empty());
  EXPECT_EQ(got->Driver, "");

  const std::string dev = kEP.ONVIFURL;
  // The exact log fixes both order and routing. The service addresses are asked for once and serve
  // both the imaging and the encoding reads, and they must come first because those reads go to
  // the addresses they return. Clock, NTP and network requests go to the device address itself.
  EXPECT_EQ(f->calls,
            (std::vector<std::string>{"GetSystemDateAndTime " + dev, "GetNTP " + dev, "GetServiceAddrs " + dev,
                                      "GetVideoSources " + kMedia, "GetImagingSettings(vs0) " + kImaging,
                                      "GetImagingOptions(vs0) " + kImaging, "GetVideoEncoderConfigurations " + kMedia,
                                      "GetVideoEncoderOptions(enc0) " + kMedia,
                                      "GetVideoEncoderOptions(enc1) " + kMedia, "GetNetworkInfo " + dev}));
  for (const auto* c : f->credsSeen) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Username, "admin");
  }
}

TEST(GenericSettings, ClockDriftAndMissingClock) {
  auto f = fullDevice();
  f->sdt = onvif::SystemDateTime{utc(2026, 3, 1, 7, 59, 57, 500ms), false, "", false};
  auto got = withSettings(f)->GetDeviceSettings(bg(), kEP, nullptr);
  ASSERT_TRUE(got.has_value());
  // Drift is device time minus local time. 07:59:57.5 against 08:00:00 is -2.5 seconds, which
  // rounds away from zero to -3, mirroring the +2.5 that becomes 3 in fullDevice.
  EXPECT_EQ(got->Time->DriftSeconds, -3);
  EXPECT_FALSE(got->Time->NTPEnabled);

  f->sdt = onvif::SystemDateTime{std::nullopt, true, "UTC", false};
  got = withSettings(f)->GetDeviceSettings(bg(), kEP, nullptr);
  ASSERT_TRUE(got.has_value());
  // A device that reports its mode but no time still gets a time section. Drift is then 0 because
  // there is nothing to compare, so a reader must check DeviceTime before trusting the 0.
  EXPECT_FALSE(got->Time->DeviceTime.has_value());
  EXPECT_EQ(got->Time->DriftSeconds, 0);
}

TEST(GenericSettings, PartialDocumentsWinOverErrors) {
  // Only the clock answers (GetNTP fails too): a document with only time, no error.
  auto f = std::make_shared<FakeSettings>();
  f->sdt = onvif::SystemDateTime{utc(2026, 3, 1, 8, 0, 0), false, "", false};
  auto got = withSettings(f)->GetDeviceSettings(bg(), kEP, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Time.has_value());
  // A failed GetNTP costs only the server name; the rest of the time section stays.
  EXPECT_EQ(got->Time->NTPServer, "");
  EXPECT_FALSE(got->Imaging || got->Network);
  EXPECT_TRUE(got->Encoding.empty());

  // Nothing answers: the first error met, the clock's.
  auto silent = std::make_shared<FakeSettings>();
  got = withSettings(silent)->GetDeviceSettings(bg(), kEP, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "egress: unreachable: GetSystemDateAndTime failed");
  // Requests that depend on a failed answer are skipped: no GetNTP without a clock, and no media
  // or imaging requests without service addresses. The network request depends on neither, so it
  // is still sent.
  EXPECT_EQ(silent->calls,
            (std::vector<std::string>{"GetSystemDateAndTime " + kEP.ONVIFURL, "GetServiceAddrs " + kEP.ONVIFURL,
                                      "GetNetworkInfo " + kEP.ONVIFURL}));

  // Services named but empty lists everywhere, nothing else answers: no
  // section and no error met beyond the clock's.
  auto empty = std::make_shared<FakeSettings>();
  empty->svc = onvif::Service{kMedia, "", "", kImaging};
  // An empty list is a successful answer, so it adds no error of its own, yet it also yields no
  // section. With nothing to return, the driver falls back on the first error it met.
  empty->sources = std::vector<std::string>{};
  empty->encoders = std::vector<onvif::EncoderConfig>{};
  got = withSettings(empty)->GetDeviceSettings(bg(), kEP, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "egress: unreachable: GetSystemDateAndTime failed");
}

TEST(GenericSettings, ImagingIsLeftOutWhenEitherImagingRequestFails) {
  auto f = fullDevice();
  // The values alone cannot be put on the hundred scale without their ranges, so a failed options
  // request drops the whole section. The other sections are unaffected and the read still
  // succeeds.
  f->imgOptions = Fail(onvif::ErrAuth);
  auto got = withSettings(f)->GetDeviceSettings(bg(), kEP, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Imaging.has_value());
  EXPECT_TRUE(got->Time.has_value());
}

// Gives failed assertions something readable to print when there is no error at all.
std::string applyText(const Error& err) { return err ? err.message() : std::string("<nil>"); }

TEST(GenericApply, OSDAndAdvancedAreNotSupported) {
  auto f = fullDevice();
  DeviceSettingsPatch p;
  p.OSD = OSDPatch{};
  p.OSD->DeviceName = "cam";
  p.Advanced["ircut"] = "auto";
  Error err = withSettings(f)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
  // As yields a null pointer when the error is not a SectionErrors, hence the check before
  // Sections is read.
  const SectionErrors* se = lw::platform::As<SectionErrors>(err);
  ASSERT_NE(se, nullptr) << applyText(err);
  // Sections is an ordered map, so "advanced" comes before "osd" here and in the joined message,
  // whatever order the patch was filled in.
  EXPECT_EQ(se->Sections, (std::map<std::string, std::string>{{"advanced", "not supported by the generic ONVIF driver"},
                                                              {"osd", "not supported by the generic ONVIF driver"}}));
  EXPECT_EQ(err.message(),
            "device settings apply failed: advanced: not supported by the generic ONVIF driver; "
            "osd: not supported by the generic ONVIF driver");
  EXPECT_TRUE(f->calls.empty());
}

TEST(GenericApply, Time) {
  const Time deviceClock = utc(2026, 3, 1, 7, 0, 0);
  struct Case {
    std::string name;
    TimePatch patch;
    // The clock the fake device reports, which is also the fallback when the patch gives no time
    // of its own. Empty stands for a device that reports none.
    std::optional<Time> deviceTime;
    std::vector<std::string> wantNTP;
    onvif::SystemDateTimeSet wantSet;
  };
  TimePatch manualWins;
  manualWins.DeviceTime = utc(2026, 5, 6, 7, 8, 9);
  // Contradicts the manual time on purpose. The manual time takes precedence and the mode is
  // written as not NTP, since a clock run by NTP would not keep a time set by hand.
  manualWins.NTPEnabled = true;
  TimePatch serverOnly;
  serverOnly.NTPServer = "ntp.example.org";
  TimePatch zoneOnly;
  zoneOnly.Timezone = "UTC0";
  zoneOnly.NTPEnabled = false;
  // An empty server name counts as "nothing to set": SetNTP is skipped, but the clock is still
  // written once with the device's own mode and zone.
  TimePatch emptyServer;
  emptyServer.NTPServer = "";
  Case cases[] = {
      {"manual time wins over ntp", manualWins, deviceClock, {}, {false, true, "CET-1", utc(2026, 5, 6, 7, 8, 9)}},
      {"server only keeps the device's state",
       serverOnly,
       deviceClock,
       {"ntp.example.org"},
       {true, true, "CET-1", deviceClock}},
      {"zone and mode; device without a clock gets the current time",
       zoneOnly,
       std::nullopt,
       {},
       {false, true, "UTC0", kNow}},
      {"an empty server is not sent", emptyServer, deviceClock, {}, {true, true, "CET-1", deviceClock}},
  };
  for (const auto& tc : cases) {
    // A new fake for each case keeps the records apart, so exactly one entry in timesSet means
    // exactly one write for this case.
    auto f = std::make_shared<FakeSettings>();
    f->sdt = onvif::SystemDateTime{tc.deviceTime, true, "CET-1", true};
    DeviceSettingsPatch p;
    p.Time = tc.patch;
    Error err = withSettings(f)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
    EXPECT_FALSE(err) << tc.name << ": " << applyText(err);
    EXPECT_EQ(f->ntpSet, tc.wantNTP) << tc.name;
    ASSERT_EQ(f->timesSet.size(), 1u) << tc.name;
    const auto& s = f->timesSet[0];
    EXPECT_EQ(s.NTP, tc.wantSet.NTP) << tc.name;
    EXPECT_EQ(s.DaylightSavings, tc.wantSet.DaylightSavings) << tc.name;
    EXPECT_EQ(s.TZ, tc.wantSet.TZ) << tc.name;
    // The time is compared only when the clock is set by hand; in NTP mode the test leaves the
    // value sent open.
    if (!s.NTP) {
      EXPECT_EQ(s.UTC, tc.wantSet.UTC) << tc.name;
    }
    if (!tc.wantNTP.empty()) {
      // Entry 0 is the read of the current clock, so the server is set right after it and before
      // the clock is written. That order matters when NTP is switched on: the server is in place
      // by then.
      EXPECT_EQ(f->calls[1], "SetNTP " + kEP.ONVIFURL) << tc.name;
    }
  }
}

TEST(GenericApply, TimeFailures) {
  // The server cannot be set: the clock is not written.
  auto f = std::make_shared<FakeSettings>();
  f->sdt = onvif::SystemDateTime{utc(2026, 1, 1, 0, 0, 0), true, "", false};
  // The section message is a fixed sentence chosen by the kind of error, here ErrProtocol. The
  // detail "http 500" does not appear in it.
  f->setNTPErr = lw::platform::Errorf("%w: http 500", onvif::ErrProtocol);
  DeviceSettingsPatch p;
  p.Time = TimePatch{};
  p.Time->NTPServer = "ntp.example.org";
  Error err = withSettings(f)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
  EXPECT_EQ(err.message(), "device settings apply failed: time: unexpected response from the device");
  EXPECT_TRUE(f->timesSet.empty());

  // The clock cannot be read: nothing is written.
  auto g = std::make_shared<FakeSettings>();
  // The clock is read before anything is written because the write sends the full set of time
  // fields and needs the current ones for those the patch leaves out. A failed read therefore
  // stops both writes.
  g->sdt = Fail(onvif::ErrAuth);
  err = withSettings(g)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
  EXPECT_EQ(err.message(), "device settings apply failed: time: the device rejected the credentials");
  EXPECT_TRUE(g->ntpSet.empty());
  EXPECT_TRUE(g->timesSet.empty());
}

TEST(GenericApply, ImagingConvertsToDeviceUnits) {
  auto f = fullDevice();
  onvif::ImagingOptions o;
  o.Brightness = onvif::FloatRange{0, 255};
  o.Contrast = onvif::FloatRange{0, 255};
  o.Saturation = onvif::FloatRange{0, 1};
  f->imgOptions = o;  // no sharpness range
  DeviceSettingsPatch p;
  // Brightness 50 in 0 to 255 becomes 127.5, contrast 150 is held at 100 and becomes 255, and
  // saturation 33 in 0 to 1 becomes 0.33. The sharpness of 70 has no range to convert into.
  p.Imaging = ImagingPatch{50, 150, 33, 70};
  Error err = withSettings(f)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
  EXPECT_FALSE(err) << applyText(err);
  ASSERT_EQ(f->imagingSet.size(), 1u);
  const auto& v = f->imagingSet[0];
  EXPECT_EQ(v.Brightness, 127.5);
  EXPECT_EQ(v.Contrast, 255.0);
  EXPECT_EQ(v.Saturation, 0.33);
  EXPECT_FALSE(v.Sharpness.has_value());  // no range: dropped without error
  EXPECT_EQ(f->calls.back(), "SetImagingSettings(vs0) " + kImaging);

  // Only sharpness, which the device has no range for: nothing is written.
  auto g = fullDevice();
  DeviceSettingsPatch sharp;
  sharp.Imaging = ImagingPatch{};
  // Once the only requested value is dropped nothing is left to send, so the driver skips the
  // write and still reports success.
  sharp.Imaging->Sharpness = 40;
  EXPECT_FALSE(withSettings(g)->ApplyDeviceSettings(bg(), kEP, nullptr, sharp));
  EXPECT_TRUE(g->imagingSet.empty());
}

TEST(GenericApply, ImagingFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeSettings&)> setup;
    std::string want;
  } cases[] = {
      {"no imaging service",
       [](FakeSettings& f) {
         f.svc = onvif::Service{kMedia, "", "", ""};
       },
       "not supported by the device"},
      {"no video source", [](FakeSettings& f) { f.sources = std::vector<std::string>{}; },
       "not supported by the device"},
      {"login refused", [](FakeSettings& f) { f.svc = Fail(onvif::ErrAuth); }, "the device rejected the credentials"},
      {"blocked", [](FakeSettings& f) { f.imgOptions = Fail(onvif::ErrBlocked); },
       "device endpoint resolves to a blocked address"},
      {"set refused",
       [](FakeSettings& f) { f.setImagingErr = lw::platform::Errorf("%w: http 400", onvif::ErrProtocol); },
       "unexpected response from the device"},
  };
  // Each case breaks one step of an otherwise complete device. The patch also holds a time section
  // to show that sections fail on their own: the error map names only "imaging", and the clock is
  // still written once.
  for (const auto& tc : cases) {
    auto f = fullDevice();
    // Runs before Generic is used, because the fake hands out whatever its fields hold at the
    // moment of the request.
    tc.setup(*f);
    DeviceSettingsPatch p;
    p.Imaging = ImagingPatch{10, std::nullopt, std::nullopt, std::nullopt};
    p.Time = TimePatch{};
    p.Time->Timezone = "UTC0";
    Error err = withSettings(f)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
    const SectionErrors* se = lw::platform::As<SectionErrors>(err);
    ASSERT_NE(se, nullptr) << tc.name;
    EXPECT_EQ(se->Sections, (std::map<std::string, std::string>{{"imaging", tc.want}})) << tc.name;
    EXPECT_EQ(f->timesSet.size(), 1u) << tc.name << ": the time section still runs";
  }
}

TEST(GenericApply, EncodingOverlaysEntriesInOrder) {
  auto f = fullDevice();
  DeviceSettingsPatch p;
  EncodingPatch e0;
  e0.Token = "enc0";
  e0.Codec = "h265";
  // This size is not in the list of resolutions that fullDevice gives for enc0, and it still
  // reaches the device as asked.
  e0.Width = 2560;
  e0.Height = 1440;
  e0.FPS = 20;
  e0.BitrateKbps = 8192;
  e0.GOP = 40;
  EncodingPatch e1;
  e1.Token = "enc1";
  e1.FPS = 2;
  p.Encoding = {e0, e1};
  Error err = withSettings(f)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
  EXPECT_FALSE(err) << applyText(err);
  ASSERT_EQ(f->encodersSet.size(), 2u);
  const auto& w0 = f->encodersSet[0];
  EXPECT_EQ(w0.Token, "enc0");
  // The patch names codecs in lower case and the device in upper case, so "h265" is written as
  // "H265". Fields the patch leaves out keep the values read from the device.
  EXPECT_EQ(w0.Encoding, "H265");
  EXPECT_EQ(w0.Width, 2560);
  EXPECT_EQ(w0.Height, 1440);
  EXPECT_EQ(w0.FPS, 20);
  EXPECT_EQ(w0.BitrateKbps, 8192);
  EXPECT_EQ(w0.GovLength, 40);
  EXPECT_EQ(w0.Name, "Main");  // everything else as read
  EXPECT_EQ(w0.Quality, 4.5);
  EXPECT_EQ(w0.H264Profile, "High");
  const auto& w1 = f->encodersSet[1];
  // A patch with only a frame rate changes nothing else: codec and size come from the
  // configuration read before. Sending them along matters because the write carries a whole
  // configuration and not just the changes.
  EXPECT_EQ(w1.Encoding, "JPEG");
  EXPECT_EQ(w1.FPS, 2);
  EXPECT_EQ(w1.Width, 640);
  EXPECT_EQ(f->calls.back(), "SetVideoEncoderConfiguration(enc1) " + kMedia);
}

TEST(GenericApply, EncodingStopsAtTheFirstFailingEntry) {
  auto f = fullDevice();
  DeviceSettingsPatch p;
  EncodingPatch ok, unknown, later;
  // A token with no other field is still a valid entry. It writes the configuration back as read,
  // which is enough to show that this entry was handled before the failing one.
  ok.Token = "enc0";
  unknown.Token = "missing \"x\"";
  later.Token = "enc1";
  p.Encoding = {ok, unknown, later};
  Error err = withSettings(f)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
  const SectionErrors* se = lw::platform::As<SectionErrors>(err);
  ASSERT_NE(se, nullptr) << applyText(err);
  // The token is quoted and its inner quotes are escaped, so the end of the name stays clear even
  // when it contains quotes itself.
  EXPECT_EQ(se->Sections.at("encoding"), "unknown encoder token \"missing \\\"x\\\"\"");
  ASSERT_EQ(f->encodersSet.size(), 1u);  // the entry before stays applied, the one after is not tried
  EXPECT_EQ(f->encodersSet[0].Token, "enc0");

  auto g = fullDevice();
  // With no media address there is nowhere to send encoder requests, so the section fails as
  // unsupported by the device before any token is looked up.
  g->svc = onvif::Service{"", "", "", kImaging};
  p.Encoding = {ok};
  err = withSettings(g)->ApplyDeviceSettings(bg(), kEP, nullptr, p);
  EXPECT_EQ(err.message(), "device settings apply failed: encoding: not supported by the device");
}

// End to end over the ONVIF client: an MPEG-4 encoder is refused before any
// write reaches the device, while the time section is applied.
TEST(GenericApply, MPEG4EncoderOverTheONVIFClient) {
  using onvif::testdevice::OK;
  // Declared before the device because the handler captures it by reference. It can be filled in
  // only after the device exists and has a URL, and that is in time since no request is made
  // before ApplyDeviceSettings.
  std::string media;
  onvif::testdevice::Device dev([&](const onvif::testdevice::RawRequest& r) {
    std::string op = onvif::testdevice::OpName(r.body);
    if (op == "GetCapabilities")
      return OK("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>" + media +
                "</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>");
    if (op == "GetVideoEncoderConfigurations")
      return OK(
          "<trt:GetVideoEncoderConfigurationsResponse><trt:Configurations token=\"m4\"><tt:Name>M</tt:Name>"
          "<tt:Encoding>MPEG4</tt:Encoding></trt:Configurations></trt:GetVideoEncoderConfigurationsResponse>");
    if (op == "GetSystemDateAndTime")
      return OK(
          "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
          "<tt:DaylightSavings>false</tt:DaylightSavings></tds:SystemDateAndTime>"
          "</tds:GetSystemDateAndTimeResponse>");
    if (op == "SetSystemDateAndTime") return OK("<tds:SetSystemDateAndTimeResponse/>");
    // Operations not listed above get a fault. An unplanned request would then show up both in the
    // error and in the list of operations.
    return onvif::testdevice::Fault(500, "ter:ActionNotSupported");
  });
  media = dev.URL("/onvif/media");
  // The test device listens on this host, which an ordinary egress policy refuses, so the client
  // needs the loopback policy to reach it.
  auto g = NewGeneric(std::make_shared<onvif::HTTPClient>(onvif::testdevice::LoopbackPolicy()));
  DeviceEndpoint ep{"", "", dev.URL(), ""};
  DeviceSettingsPatch p;
  EncodingPatch e;
  e.Token = "m4";
  e.FPS = 10;
  p.Encoding = {e};
  p.Time = TimePatch{};
  p.Time->Timezone = "UTC0";
  Credentials creds{"admin", "pw"};
  Error err = g->ApplyDeviceSettings(bg(), ep, &creds, p);
  EXPECT_EQ(err.message(), "device settings apply failed: encoding: unexpected response from the device");
  // The time section runs first and completes its read and write. The encoding section then stops
  // after reading the configurations: no SetVideoEncoderConfiguration follows, so the MPEG4
  // encoder stays as it was.
  EXPECT_EQ(dev.Ops(), (std::vector<std::string>{"GetSystemDateAndTime", "SetSystemDateAndTime", "GetCapabilities",
                                                 "GetVideoEncoderConfigurations"}));
  // The user name has to be in the body of each request, reads included, which shows that the
  // credentials pass through the driver and the client to the device.
  for (const auto& r : dev.Requests())
    EXPECT_NE(r.body.find("<wsse:Username>admin</wsse:Username>"), std::string::npos);
}

}  // namespace
}  // namespace lw::driver
