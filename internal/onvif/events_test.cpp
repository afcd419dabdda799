/*
 * Checks the motion subscription at two levels: the pure helpers on hand-made answers, and
 * HTTPClient::SubscribeMotion run end to end against a scripted local device. Small builders nest
 * into each other, from item to notification to pullAnswer, and the results become the script that
 * PullPointDevice hands out one reply per PullMessages. The tests then judge the client by what
 * the device recorded: which operations came, in what order and at which path. Since the loop runs
 * until something fails, a script ends in failures, an authentication refusal or a cancel.
 */
#include "internal/onvif/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/onvif/client.h"
#include "internal/onvif/testdevice.h"

namespace lw::onvif {
namespace {

using namespace std::chrono_literals;
using testdevice::Reply;

// Wraps the items in one notification under the given topic. The Source part carries an item of
// its own that the parser has to pass over. Topic and items go in unescaped, so callers must pass
// text that is already valid XML.
std::string notification(std::string_view topic, std::string_view items) {
  return "<wsnt:NotificationMessage xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
         "<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">" +
         std::string(topic) +
         "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"2026-01-01T00:00:00Z\"><tt:Source>"
         "<tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"vs0\"/></tt:Source><tt:Data>" +
         std::string(items) + "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

// One name and value pair; blanks in the value survive, which the " TRUE " case relies on.
std::string item(std::string_view name, std::string_view value) {
  return "<tt:SimpleItem Name=\"" + std::string(name) + "\" Value=\"" + std::string(value) + "\"/>";
}

// Takes any number of notifications already joined into one string. An empty string gives a
// well-formed answer without notifications, as a pull whose hold time ran out would.
std::string pullAnswer(const std::string& notifications) {
  return testdevice::Envelope(
      "<tev:PullMessagesResponse xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><tev:CurrentTime>"
      "2026-01-01T00:00:00Z</tev:CurrentTime><tev:TerminationTime>2026-01-01T00:01:00Z</tev:TerminationTime>" +
      notifications + "</tev:PullMessagesResponse>");
}

const std::string kCellMotion = "tns1:RuleEngine/CellMotionDetector/Motion";

// Each negative case breaks one condition at a time: the value, the item name, the topic, or the
// letter case of the latter two. "motion after a stop" has its only hit in the second item of the
// third notification, so a parser that stops at the first notification or the first item fails it.
TEST(ParseMotionNotification, ReportsOnlyMotionStarts) {
  struct Case {
    std::string name, notifications;
    bool want;
  } cases[] = {
      {"cell motion true", notification(kCellMotion, item("IsMotion", "true")), true},
      {"cell motion false", notification(kCellMotion, item("IsMotion", "false")), false},
      {"TRUE with blanks", notification(kCellMotion, item("IsMotion", " TRUE ")), true},
      {"one", notification(kCellMotion, item("IsMotion", "1")), true},
      {"yes is not truthy", notification(kCellMotion, item("IsMotion", "yes")), false},
      {"motion alarm State", notification("tns1:VideoSource/MotionAlarm", item("State", "true")), true},
      {"motion detector item", notification("tns1:MotionDetector", item("MotionAlarm", "true")), true},
      {"other item under a motion topic", notification(kCellMotion, item("Active", "true")), false},
      {"item name is case-sensitive", notification(kCellMotion, item("ismotion", "true")), false},
      {"tampering", notification("tns1:VideoSource/GlobalSceneChange/ImagingService", item("State", "true")), false},
      {"topic is case-sensitive", notification("tns1:RuleEngine/cellmotiondetector/motion", item("IsMotion", "true")),
       false},
      {"motion after a stop",
       notification(kCellMotion, item("IsMotion", "false")) +
           notification("tns1:Device/Trigger/DigitalInput", item("LogicalState", "true")) +
           notification(kCellMotion, item("Other", "x") + item("IsMotion", "true")),
       true},
      {"no notifications", "", false},
  };
  for (const auto& tc : cases) {
    auto got = parseMotionNotification(pullAnswer(tc.notifications));
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << tc.name;
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
  // The tags are never closed. Such a body must come back as an error and not as "no motion",
  // since the loop counts failed pulls.
  auto bad = parseMotionNotification("<env:Envelope><env:Body>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(platform::Is(bad.error(), ErrProtocol));
}

// Whole seconds are taken before the 2 is subtracted: 7900 ms gives 7 - 2 = 5. 1500 ms gives 1 - 2
// = -1, which is raised to 1, and 0 or a negative time-out counts as 5 s and gives 3.
TEST(PullHoldSeconds, FollowsTheRequestTimeout) {
  struct Case {
    std::chrono::nanoseconds timeout;
    int want;
  } cases[] = {{5s, 3}, {0s, 3}, {-1s, 3}, {2s, 1}, {1500ms, 1}, {3s, 1}, {7900ms, 5}, {60s, 58}};
  for (const auto& c : cases) EXPECT_EQ(pullHoldSeconds(c.timeout), c.want) << c.timeout.count();
}

// A PullPoint device: CreatePullPointSubscription answers with the address
// /sub/1 (or none), PullMessages takes its answers from a script (a failure
// once the script is used up), and Unsubscribe succeeds.
class PullPointDevice {
 public:
  // The create reply replaces the normal creation answer; left at its default, the device answers
  // with a subscription.
  PullPointDevice(std::vector<Reply> pulls, bool withAddress = true, Reply create = {})
      : pulls_(pulls.begin(), pulls.end()), withAddress_(withAddress), create_(std::move(create)) {}

  std::string URL() const { return dev_.URL(); }
  std::vector<testdevice::RawRequest> Requests() const { return dev_.Requests(); }
  std::vector<std::string> Ops() const { return dev_.Ops(); }
  // Counts from the device's own record at each call, so it can be polled from another thread
  // while a subscription runs.
  int Pulls() const {
    int n = 0;
    for (const auto& op : Ops()) n += op == "PullMessages";
    return n;
  }

 private:
  Reply Answer(const testdevice::RawRequest& r) {
    std::string op = testdevice::OpName(r.body);
    if (op == "CreatePullPointSubscription") {
      // Status 200 with an empty body means "no override", so that particular reply cannot be
      // scripted for the creation.
      if (create_.status != 200 || !create_.body.empty()) return create_;
      // The line breaks and blanks around the address are deliberate input: the client has to trim
      // them before it can reach /sub/1.
      std::string addr = withAddress_ ? "<wsa5:Address>\n  " + dev_.URL("/sub/1") + "  \n</wsa5:Address>" : "";
      return testdevice::OK(
          "<tev:CreatePullPointSubscriptionResponse xmlns:tev=\"urn:e\" xmlns:wsa5=\"urn:a\">"
          "<tev:SubscriptionReference>" +
          addr +
          "</tev:SubscriptionReference>"
          "<wsnt:CurrentTime xmlns:wsnt=\"urn:n\">2026-01-01T00:00:00Z</wsnt:CurrentTime>"
          "</tev:CreatePullPointSubscriptionResponse>");
    }
    if (op == "PullMessages") {
      std::lock_guard lk(mu_);
      // Thanks to this a script need not spell out its ending: after the last reply, five more
      // pulls fail and the client gives up.
      if (pulls_.empty()) return testdevice::Fault(500, "ter:InvalidArgVal");
      Reply next = pulls_.front();
      pulls_.pop_front();
      return next;
    }
    if (op == "Unsubscribe") return testdevice::OK("<wsnt:UnsubscribeResponse xmlns:wsnt=\"urn:n\"/>");
    return testdevice::Fault(500, "ter:ActionNotSupported");
  }

  std::mutex mu_;
  std::deque<Reply> pulls_;
  bool withAddress_;
  Reply create_;
  // Declared last, so the members its handler uses exist before the device starts and outlive it
  // on destruction.
  testdevice::Device dev_{[this](const testdevice::RawRequest& r) { return Answer(r); }};
};

// With the 2 s of pullBackoff, a test that runs through five failures would spend most of its time
// waiting.
ClientEnv fastRetries() {
  ClientEnv env;
  env.pull_backoff = 1ms;
  return env;
}

// One answer with n motion starts in it, to show that the callback counts pulls and not
// notifications.
Reply motion(int n = 1) {
  std::string all;
  for (int i = 0; i < n; ++i) all += notification(kCellMotion, item("IsMotion", "true"));
  return Reply{200, pullAnswer(all)};
}
Reply quiet() { return Reply{200, pullAnswer(notification(kCellMotion, item("IsMotion", "false")))}; }
// An ordinary failure: it adds to the count of consecutive failures without ending the
// subscription at once.
Reply failed() { return testdevice::Fault(500, "ter:InvalidArgVal"); }

// Pulls 1 to 4 succeed and pulls 5 to 9 fail, which reaches maxPullErrors. The tenth reply, a
// motion, must stay unused; were it pulled, calls would be 3.
TEST(SubscribeMotion, ReportsMotionPullsAndEndsAfterFiveFailuresWithUnsubscribe) {
  PullPointDevice dev({motion(), quiet(), motion(3), Reply{200, pullAnswer("")}, failed(), failed(), failed(), failed(),
                       failed(), motion()});
  HTTPClient c(testdevice::LoopbackPolicy(), fastRetries());
  int calls = 0;
  Error err =
      c.SubscribeMotion(platform::Context::Background(), dev.URL(), Credentials{"admin", "pw"}, [&] { ++calls; });
  EXPECT_TRUE(platform::Is(err, ErrProtocol)) << err.message();
  EXPECT_EQ(err.message(), "onvif: protocol error: http 500");
  EXPECT_EQ(calls, 2);  // one call per pull that saw motion, whatever the count

  auto reqs = dev.Requests();
  std::vector<std::string> ops = dev.Ops();
  // One creation, nine pulls and one unsubscribe. The check is fatal because the lines below index
  // into the lists.
  ASSERT_EQ(ops.size(), 1u + 9u + 1u);
  EXPECT_EQ(ops.front(), "CreatePullPointSubscription");
  EXPECT_EQ(ops.back(), "Unsubscribe");
  EXPECT_EQ(dev.Pulls(), 9);
  EXPECT_EQ(reqs[0].target, "/onvif/device_service");
  // Everything after the creation, the unsubscribe included, goes to the address the device handed
  // out.
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].target, "/sub/1");
  for (const auto& r : reqs) EXPECT_NE(r.body.find("<wsse:Username>admin</wsse:Username>"), std::string::npos);
  EXPECT_EQ(testdevice::BodyOf(reqs[0].body),
            "<tev:CreatePullPointSubscription xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\">"
            "<tev:InitialTerminationTime>PT60S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>");
  // PT3S is pullHoldSeconds for a request time-out of 5 s, and 10 is messageLimit.
  EXPECT_EQ(testdevice::BodyOf(reqs[1].body),
            "<tev:PullMessages xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><tev:Timeout>PT3S</tev:Timeout>"
            "<tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>");
  EXPECT_EQ(testdevice::BodyOf(reqs.back().body),
            "<wsnt:Unsubscribe xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"/>");
}

// Four failures, one success, then five failures make ten pulls. Without the reset the sixth pull
// would be the fifth failure and end the loop. The last reply has status 200 but is not XML, so an
// answer that cannot be decoded counts as a failure too.
TEST(SubscribeMotion, ASuccessResetsTheFailureCount) {
  PullPointDevice dev(
      {failed(), failed(), failed(), failed(), quiet(), failed(), failed(), failed(), failed(), Reply{200, "not xml"}});
  HTTPClient c(testdevice::LoopbackPolicy(), fastRetries());
  Error err = c.SubscribeMotion(platform::Context::Background(), dev.URL(), Credentials{}, [] {});
  EXPECT_TRUE(platform::Is(err, ErrProtocol)) << err.message();
  EXPECT_EQ(dev.Pulls(), 10);
  EXPECT_EQ(dev.Ops().back(), "Unsubscribe");
  // Empty user name and password: no security header at all.
  for (const auto& r : dev.Requests()) EXPECT_EQ(r.body.find("<s:Header>"), std::string::npos);
}

// The refusal may come as a bare 401 or as a fault under another status; both must map to ErrAuth
// after a single failed pull. The quiet pull before it shows that the subscription was running,
// and it is still unsubscribed.
TEST(SubscribeMotion, UnrecoverableFailuresEndAtOnce) {
  struct Case {
    std::string name;
    Reply pull;
  } cases[] = {{"401", Reply{401, ""}}, {"fault NotAuthorized", testdevice::Fault(400, "ter:NotAuthorized")}};
  for (const auto& tc : cases) {
    PullPointDevice dev({quiet(), tc.pull});
    HTTPClient c(testdevice::LoopbackPolicy(), fastRetries());
    Error err = c.SubscribeMotion(platform::Context::Background(), dev.URL(), Credentials{"u", ""}, [] {});
    EXPECT_EQ(err, ErrAuth) << tc.name << ": " << err.message();
    EXPECT_EQ(dev.Ops(),
              (std::vector<std::string>{"CreatePullPointSubscription", "PullMessages", "PullMessages", "Unsubscribe"}))
        << tc.name;
  }
}

// Without a subscription there is nothing to pull or to end, so the creation must be the only
// request.
TEST(SubscribeMotion, FailedCreationReturnsAtOnceWithoutUnsubscribe) {
  PullPointDevice dev({}, true, testdevice::Fault(500, "ter:ActionNotSupported"));
  HTTPClient c(testdevice::LoopbackPolicy(), fastRetries());
  Error err = c.SubscribeMotion(platform::Context::Background(), dev.URL(), Credentials{}, [] {});
  EXPECT_TRUE(platform::Is(err, ErrProtocol));
  EXPECT_EQ(dev.Ops(), (std::vector<std::string>{"CreatePullPointSubscription"}));

  // A blocked device is never contacted.
  HTTPClient guarded(egress::Policy{false, 5s, 5s, 1048576});
  err = guarded.SubscribeMotion(platform::Context::Background(), dev.URL(), Credentials{}, [] {});
  EXPECT_EQ(err, ErrBlocked);
  // Still the one request from the first half of the test.
  EXPECT_EQ(dev.Ops().size(), 1u);
}

// The answer has an empty SubscriptionReference, so pulls and unsubscribe fall back to the
// endpoint used for the creation. The loop ends through the five failures after the script runs
// out.
TEST(SubscribeMotion, WithoutAnAddressUsesTheEndpoint) {
  PullPointDevice dev({motion()}, /*withAddress=*/false);
  HTTPClient c(testdevice::LoopbackPolicy(), fastRetries());
  int calls = 0;
  Error err = c.SubscribeMotion(platform::Context::Background(), dev.URL(), Credentials{}, [&] { ++calls; });
  EXPECT_TRUE(err);
  EXPECT_EQ(calls, 1);
  for (const auto& r : dev.Requests()) EXPECT_EQ(r.target, "/onvif/device_service");
  EXPECT_EQ(dev.Ops().back(), "Unsubscribe");
}

// The unsubscribe must go out although the caller's context is already cancelled by then.
TEST(SubscribeMotion, CancelDuringTheWaitStillUnsubscribes) {
  PullPointDevice dev({failed()});
  ClientEnv env;
  env.pull_backoff = 30s;  // the wait must be cut short by the cancel
  HTTPClient c(testdevice::LoopbackPolicy(), env);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waits for the first pull to be recorded. After 60 s it gives up but still cancels below, so
    // the subscription returns and the join cannot hang.
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); dev.Pulls() < 1; std::this_thread::sleep_for(1ms))
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the device was never pulled";
        break;
      }
    // A recorded pull does not mean that the client has its answer yet; the pause lets it get into
    // the 30 s wait.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = c.SubscribeMotion(ctx, dev.URL(), Credentials{}, [] {});
  // Joined before the checks, since destroying a joinable std::thread terminates the program.
  canceller.join();
  EXPECT_EQ(err, platform::ErrCanceled) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(dev.Ops(), (std::vector<std::string>{"CreatePullPointSubscription", "PullMessages", "Unsubscribe"}));
}

// The callback sees 1 and then 2 recorded pulls. Had the next pull been sent before the callback
// ran, the numbers could be higher.
TEST(SubscribeMotion, CallbackRunsOnTheCallersThreadBeforeTheNextPull) {
  PullPointDevice dev({motion(), motion(), failed(), failed(), failed(), failed(), failed()});
  HTTPClient c(testdevice::LoopbackPolicy(), fastRetries());
  auto self = std::this_thread::get_id();
  std::vector<int> pullsSeen;
  c.SubscribeMotion(platform::Context::Background(), dev.URL(), Credentials{}, [&] {
    EXPECT_EQ(std::this_thread::get_id(), self);
    pullsSeen.push_back(dev.Pulls());
  });
  EXPECT_EQ(pullsSeen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace lw::onvif
