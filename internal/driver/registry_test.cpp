/*
 * Scripted fake drivers check detection, registration and the routing done by Bound. FakeDriver
 * answers Match from a function given by the test and counts the calls, which shows who was asked.
 * The drivers built on it add optional interfaces and write each call they receive to a shared
 * CallLog, so a test can compare the exact order and target of the calls. The timing tests use
 * real threads and sleeps, with lower bounds slightly under the nominal time and generous upper
 * ones.
 */
#include "internal/driver/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>

namespace lw::driver {
namespace {

using namespace std::chrono_literals;
using lw::platform::Clock;
using lw::platform::Fail;
using lw::platform::Registration;

// A driver whose Match is scripted; it counts its calls.
class FakeDriver : public Driver {
 public:
  using MatchFn = std::function<Result<MatchResult>(const Context&)>;
  // Without a function the driver declines: Match then answers a default MatchResult, which cannot
  // beat the generic driver.
  FakeDriver(std::string id, MatchFn fn = nullptr) : id_(std::move(id)), fn_(std::move(fn)) {}

  // Puts the driver's own id in the answer, so a test can tell which driver a Bound asked.
  Result<lw::driver::Capabilities> Capabilities(const Context&, const DeviceEndpoint&, const Credentials*) override {
    return lw::driver::Capabilities{.Native = {{"driver", id_}}};
  }
  std::string ID() const override { return id_; }
  Result<MatchResult> Match(const Context& ctx, const DeviceEndpoint&, const Credentials*) override {
    calls++;
    if (!fn_) return MatchResult{};
    return fn_(ctx);
  }

  // Atomic because Match runs on a thread started by Detect while the test reads the count from
  // its own.
  std::atomic<int> calls{0};

 private:
  std::string id_;
  MatchFn fn_;
};

// Builds a Match that gives the same answer on each call; the arguments are captured by copy, so
// they outlive this function. Claims(10, "Axis") answers model "m-Axis" and an empty driver id,
// which Detect has to fill in.
FakeDriver::MatchFn Claims(int confidence, std::string vendor = "", std::string id = "") {
  return [=](const Context&) -> Result<MatchResult> {
    return MatchResult{.DriverID = id, .Vendor = vendor, .Model = "m-" + vendor, .Confidence = confidence};
  };
}
// Builds a Match that ends in an error, which Detect has to treat like a decline.
FakeDriver::MatchFn Fails() {
  return [](const Context&) -> Result<MatchResult> { return Fail(Error::New("device said no")); };
}

// Records which contract of which driver a Bound call reached.
struct CallLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

// Adds pan and tilt control to the fake. Each call is logged before err_ is returned, so a failing
// call leaves its trace too; the default Error{} stands for success.
class PTZDriver : public FakeDriver, public PTZController {
 public:
  PTZDriver(std::string id, CallLog& log, Error err = {}) : FakeDriver(std::move(id)), log_(log), err_(err) {}
  Error ContinuousMove(const Context&, const DeviceEndpoint&, const Credentials*, const PTZVector& v) override {
    // std::to_string prints six decimals, so a Pan of 0.5 is logged as "0.500000".
    log_.Add(ID() + ".move " + std::to_string(v.Pan));
    return err_;
  }
  Error GotoPreset(const Context&, const DeviceEndpoint&, const Credentials*, const std::string& p) override {
    log_.Add(ID() + ".preset " + p);
    return err_;
  }
  Error Stop(const Context&, const DeviceEndpoint&, const Credentials*) override {
    log_.Add(ID() + ".stop");
    return err_;
  }

 private:
  CallLog& log_;
  Error err_;
};

// Offers every optional interface, and answers err, when set, from all of those operations. With
// it a test can show that a Bound stays with its driver even where the generic one could have
// served the call.
class FullDriver : public PTZDriver, public EventSource, public SettingsProvider {
 public:
  // The log and error are kept a second time because PTZDriver's members of the same names are
  // private to it.
  FullDriver(std::string id, CallLog& log, Error err = {}) : PTZDriver(id, log, err), log_(log), err_(err) {}
  Result<EventStream> Subscribe(const Context&, const DeviceEndpoint&, const Credentials*) override {
    log_.Add(ID() + ".events");
    if (err_) return Fail(err_);
    return std::make_shared<lw::platform::Channel<Event>>(1);
  }
  Error ApplyDeviceSettings(const Context&, const DeviceEndpoint&, const Credentials*,
                            const DeviceSettingsPatch&) override {
    log_.Add(ID() + ".apply");
    return err_;
  }
  Result<DeviceSettings> GetDeviceSettings(const Context&, const DeviceEndpoint&, const Credentials*) override {
    log_.Add(ID() + ".get");
    if (err_) return Fail(err_);
    return DeviceSettings{.Driver = ID()};
  }

 private:
  CallLog& log_;
  Error err_;
};

// The generic driver: events and settings, no PTZ.
class GenericDriver : public FakeDriver, public EventSource, public SettingsProvider {
 public:
  explicit GenericDriver(CallLog& log) : FakeDriver("generic"), log_(log) {}
  Result<EventStream> Subscribe(const Context&, const DeviceEndpoint&, const Credentials*) override {
    log_.Add("generic.events");
    return std::make_shared<lw::platform::Channel<Event>>(1);
  }
  Error ApplyDeviceSettings(const Context&, const DeviceEndpoint&, const Credentials*,
                            const DeviceSettingsPatch&) override {
    log_.Add("generic.apply");
    return {};
  }
  Result<DeviceSettings> GetDeviceSettings(const Context&, const DeviceEndpoint&, const Credentials*) override {
    log_.Add("generic.get");
    return DeviceSettings{};
  }

 private:
  CallLog& log_;
};

// The registration order used by the table below, and so its tie-break: hikvision beats each of
// the others at equal confidence, and axis beats vivotek.
const std::vector<std::string> kVendorOrder = {"hikvision", "dahua", "axis", "hanwha", "uniview", "vivotek"};

// Each case builds its own registry with all six vendors; only the answers differ, so position in
// kVendorOrder and confidence alone decide the winner.
TEST(Detect, PicksTheStrictlyHighestConfidenceInRegistrationOrder) {
  struct Case {
    const char* name;
    std::map<std::string, FakeDriver::MatchFn> answers;  // absent vendors decline
    MatchResult want;
  };
  std::vector<Case> cases = {
      {"tie goes to the earlier driver",
       {{"hikvision", Claims(10, "Hikvision")}, {"axis", Claims(10, "Axis")}},
       {"hikvision", "Hikvision", "m-Hikvision", 10}},
      {"higher confidence wins whatever the order",
       {{"dahua", Claims(8, "Dahua")}, {"hanwha", Claims(10, "Hanwha")}},
       {"hanwha", "Hanwha", "m-Hanwha", 10}},
      {"a late 8 loses to an early 8",
       {{"axis", Claims(8, "Axis")}, {"vivotek", Claims(8, "Vivotek")}},
       {"axis", "Axis", "m-Axis", 8}},
      {"errors and declines leave the generic driver",
       {{"hikvision", Fails()}, {"dahua", Claims(0, "Dahua")}, {"axis", Claims(-3, "Axis")}},
       {"generic", "", "", 0}},
      {"an empty driver id is recorded under the vendor's own",
       {{"uniview", Claims(8, "Uniview", "")}},
       {"uniview", "Uniview", "m-Uniview", 8}},
      {"an error never wins over a lower claim",
       {{"hikvision", Fails()}, {"vivotek", Claims(8, "Vivotek")}},
       {"vivotek", "Vivotek", "m-Vivotek", 8}},
  };
  CallLog log;
  for (auto& tc : cases) {
    // The same objects are held twice: the registry wants Driver pointers, while the call counts
    // can be reached only through FakeDriver.
    std::vector<std::shared_ptr<FakeDriver>> fakes;
    std::vector<std::shared_ptr<Driver>> vendors;
    for (const auto& id : kVendorOrder) {
      auto it = tc.answers.find(id);
      fakes.push_back(std::make_shared<FakeDriver>(id, it == tc.answers.end() ? nullptr : it->second));
      vendors.push_back(fakes.back());
    }
    Registry reg(std::make_shared<GenericDriver>(log), vendors);
    MatchResult got = reg.Detect(Context::Background(), DeviceEndpoint{.IP = "10.0.0.5"}, nullptr);
    EXPECT_EQ(got.DriverID, tc.want.DriverID) << tc.name;
    EXPECT_EQ(got.Vendor, tc.want.Vendor) << tc.name;
    EXPECT_EQ(got.Model, tc.want.Model) << tc.name;
    EXPECT_EQ(got.Confidence, tc.want.Confidence) << tc.name;
    // Every vendor is asked exactly once, even when an earlier one claims 10: detection does not
    // stop at a high claim.
    for (auto& f : fakes) EXPECT_EQ(f->calls.load(), 1) << tc.name << " " << f->ID();
  }
}

// With no vendors Detect returns before starting a thread, and the generic driver's own Match is
// not called either.
TEST(Detect, WithoutVendorsAnswersGenericWithoutAsking) {
  CallLog log;
  auto generic = std::make_shared<GenericDriver>(log);
  Registry reg(generic, {});
  MatchResult got = reg.Detect(Context::Background(), {}, nullptr);
  EXPECT_EQ(got.DriverID, "generic");
  EXPECT_EQ(got.Confidence, 0);
  EXPECT_EQ(generic->calls.load(), 0);
}

TEST(Detect, RunsMatchesAtOnceAndCutsSlowOnesAtTheDeadline) {
  CallLog log;
  // Two probes that only answer once both are running: they succeed only
  // when detection runs them side by side.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Makes a probe that counts itself in and waits until two have arrived or its context ends. Run
  // one after the other, the first would wait out its deadline alone and fail, so hikvision could
  // not answer.
  auto meet = [&](int confidence) {
    return [&, confidence](const Context& ctx) -> Result<MatchResult> {
      Registration reg = ctx.OnDone([&] { cv.notify_all(); });
      std::unique_lock lk(mu);
      arrived++;
      cv.notify_all();
      cv.wait(lk, [&] { return arrived >= 2 || ctx.Done(); });
      if (arrived < 2) return Fail(ctx.Err());
      // The id is left empty, so the "dahua" expected below comes from Detect filling in the
      // driver's own id.
      return MatchResult{.Confidence = confidence};
    };
  };
  // One that waits for its context: cut at the deadline.
  auto slow = std::make_shared<FakeDriver>("vivotek", [](const Context& ctx) -> Result<MatchResult> {
    ctx.Wait();
    return Fail(ctx.Err());
  });
  Registry reg(std::make_shared<GenericDriver>(log), {std::make_shared<FakeDriver>("hikvision", meet(8)),
                                                       std::make_shared<FakeDriver>("dahua", meet(10)), slow});
  // Cuts vivotek after 300 ms. The other two answer much sooner, but Detect joins all tasks, so
  // the whole call lasts about as long as the deadline.
  reg.SetMatchTimeout(300ms);
  auto start = Clock::now();
  MatchResult got = reg.Detect(Context::Background(), {}, nullptr);
  auto took = Clock::now() - start;
  EXPECT_EQ(got.DriverID, "dahua");
  EXPECT_EQ(got.Confidence, 10);
  // The lower bound gives 10 ms of slack for timer granularity; the upper one only shows that the
  // wait ended, without relying on a fast machine.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);

  // Cancelling the caller's context reaches every probe, even without a
  // deadline of the registry's own.
  reg.SetMatchTimeout(0s);
  // Must go back to 0: the 2 left from the first run would let each probe pass without meeting the
  // other.
  arrived = 0;
  auto [ctx, cancel] = lw::platform::WithCancel(Context::Background());
  // Detect blocks this thread until vivotek returns, so the cancel has to come from another one.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  start = Clock::now();
  got = reg.Detect(ctx, {}, nullptr);
  took = Clock::now() - start;
  t.join();
  // Cancelling does not discard answers already given: dahua's 10 was stored long before the
  // cancel at 200 ms and still wins.
  EXPECT_EQ(got.DriverID, "dahua");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
}

// A deadline only signals the context and cannot stop a Match that never looks at it. This one
// sleeps 400 ms past a 100 ms limit; Detect waits for it and still accepts the late claim.
TEST(Detect, WaitsForAMatchThatIgnoresItsDeadline) {
  CallLog log;
  auto stubborn = std::make_shared<FakeDriver>("hikvision", [](const Context&) -> Result<MatchResult> {
    std::this_thread::sleep_for(400ms);
    return MatchResult{.Vendor = "Hikvision", .Confidence = 10};
  });
  Registry reg(std::make_shared<GenericDriver>(log), {stubborn});
  reg.SetMatchTimeout(100ms);
  auto start = Clock::now();
  MatchResult got = reg.Detect(Context::Background(), {}, nullptr);
  EXPECT_GE(Clock::now() - start, 390ms);
  EXPECT_EQ(got.DriverID, "hikvision");
}

// The duplicates claim 10 against the first driver's 8, so either would win if it had been
// registered. Their zero call counts show that they were dropped, not merely outvoted.
TEST(Registry, RegisterKeepsTheFirstDriverUnderAnId) {
  CallLog log;
  auto first = std::make_shared<FakeDriver>("axis", Claims(8, "first"));
  auto second = std::make_shared<FakeDriver>("axis", Claims(10, "second"));
  auto fake_generic = std::make_shared<FakeDriver>("generic", Claims(10, "impostor"));
  Registry reg(std::make_shared<GenericDriver>(log), {first});
  reg.Register(second);
  reg.Register(fake_generic);
  MatchResult got = reg.Detect(Context::Background(), {}, nullptr);
  EXPECT_EQ(got.Vendor, "first");
  EXPECT_EQ(second->calls.load(), 0);
  EXPECT_EQ(fake_generic->calls.load(), 0);
  EXPECT_FALSE(reg.Resolve("generic").Native());
}

// EXPECT_DEATH runs the statement in a child process and matches the text against its stderr, so
// the abort does not end the test run. GoogleTest runs suites whose names end in DeathTest first,
// before other tests have started threads.
TEST(RegistryDeathTest, RequiresAGenericDriver) {
  EXPECT_DEATH(NewRegistry(nullptr, {}), "driver: NewRegistry requires a non-nil generic driver");
}

// "generic" is found in the map while "" and "nosuch" fall through to the default; all three must
// give the same Bound.
TEST(Resolve, UnknownAndEmptyIdsGiveTheGenericDriver) {
  CallLog log;
  Registry reg(std::make_shared<GenericDriver>(log), {std::make_shared<FakeDriver>("axis")});
  for (std::string_view id : {"", "nosuch", "generic"}) {
    Bound b = reg.Resolve(id);
    EXPECT_FALSE(b.Native()) << id;
    EXPECT_EQ(b.DriverID(), "generic") << id;
  }
  Bound axis = reg.Resolve("axis");
  EXPECT_TRUE(axis.Native());
  EXPECT_EQ(axis.DriverID(), "axis");
  auto caps = axis.Capabilities(Context::Background(), {}, nullptr);
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->Native.at("driver"), "axis");
}

// One log is shared by all three drivers, so the single comparison further down checks both who
// was reached and in which order.
TEST(Bound, RoutesEachOperationToTheDriverThatOffersIt) {
  CallLog log;
  Registry reg(std::make_shared<GenericDriver>(log),
               {std::make_shared<PTZDriver>("axis", log), std::make_shared<FullDriver>("hikvision", log)});
  const Context bg = Context::Background();
  DeviceEndpoint ep{.IP = "10.0.0.5"};

  // Axis: PTZ of its own; events and settings through the generic driver.
  Bound axis = reg.Resolve("axis");
  // An Error tests true when set, so EXPECT_FALSE means that the call succeeded; calls returning a
  // Result are checked with has_value() instead.
  EXPECT_FALSE(axis.PTZMove(bg, ep, nullptr, {.Pan = 0.5}));
  EXPECT_FALSE(axis.PTZGotoPreset(bg, ep, nullptr, "3"));
  EXPECT_FALSE(axis.PTZStop(bg, ep, nullptr));
  EXPECT_TRUE(axis.Events(bg, ep, nullptr).has_value());
  EXPECT_TRUE(axis.GetDeviceSettings(bg, ep, nullptr).has_value());
  EXPECT_FALSE(axis.ApplyDeviceSettings(bg, ep, nullptr, {}));

  // Hikvision offers everything itself.
  Bound hik = reg.Resolve("hikvision");
  EXPECT_FALSE(hik.PTZStop(bg, ep, nullptr));
  EXPECT_TRUE(hik.Events(bg, ep, nullptr).has_value());
  auto doc = hik.GetDeviceSettings(bg, ep, nullptr);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Driver, "hikvision");
  EXPECT_FALSE(hik.ApplyDeviceSettings(bg, ep, nullptr, {}));

  // Ten calls, ten entries: nothing was tried on a second driver. The generic driver appears only
  // for the three operations that axis lacks, and not at all for hikvision.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"axis.move 0.500000", "axis.preset 3", "axis.stop", "generic.events",
                                                 "generic.get", "generic.apply", "hikvision.stop", "hikvision.events",
                                                 "hikvision.get", "hikvision.apply"}));

  // The generic driver has no PTZ: unsupported, without reaching anyone.
  log.calls.clear();
  Bound generic = reg.Resolve("");
  EXPECT_TRUE(Is(generic.PTZMove(bg, ep, nullptr, {}), ErrUnsupported));
  EXPECT_TRUE(Is(generic.PTZStop(bg, ep, nullptr), ErrUnsupported));
  EXPECT_TRUE(Is(generic.PTZGotoPreset(bg, ep, nullptr, "1"), ErrUnsupported));
  EXPECT_TRUE(log.calls.empty());
}

// The generic driver could serve events and settings here, so a fallback would turn those failures
// into successes. Getting the very same error back shows that the result is passed on unchanged.
TEST(Bound, AFailingBoundDriverNeverFallsBack) {
  CallLog log;
  const Error down = Error::New("device down");
  Registry reg(std::make_shared<GenericDriver>(log), {std::make_shared<FullDriver>("dahua", log, down)});
  Bound b = reg.Resolve("dahua");
  const Context bg = Context::Background();
  EXPECT_EQ(b.PTZMove(bg, {}, nullptr, {}), down);
  auto ev = b.Events(bg, {}, nullptr);
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error(), down);
  auto doc = b.GetDeviceSettings(bg, {}, nullptr);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(), down);
  EXPECT_EQ(b.ApplyDeviceSettings(bg, {}, nullptr, {}), down);
  // rfind with position 0 can match only at the start, so 0 means that the entry begins with
  // "dahua.".
  for (const auto& c : log.calls) EXPECT_EQ(c.rfind("dahua.", 0), 0u) << c;
}

// Plain FakeDrivers on both sides implement only Driver, so each lookup of an interface ends in
// null.
TEST(Bound, WithoutAnyProviderFailsUnsupported) {
  // A generic driver that offers nothing optional.
  Registry reg(std::make_shared<FakeDriver>("generic"), {std::make_shared<FakeDriver>("uniview")});
  Bound b = reg.Resolve("uniview");
  const Context bg = Context::Background();
  auto ev = b.Events(bg, {}, nullptr);
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error(), ErrUnsupported);
  auto doc = b.GetDeviceSettings(bg, {}, nullptr);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(), ErrUnsupported);
  EXPECT_EQ(b.ApplyDeviceSettings(bg, {}, nullptr, {}), ErrUnsupported);
  // Pins the wording as well, so changing the message means changing this test.
  EXPECT_EQ(ErrUnsupported.message(), "driver: capability unsupported");
}

}  // namespace
}  // namespace lw::driver
