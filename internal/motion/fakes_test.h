// Stand-ins for the tests of this package: vendor drivers (one with a
// scripted event stream) and a PullPoint device that reports motion when
// the test asks.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/motion/motion.h"
#include "internal/onvif/testdevice.h"
#include "internal/platform/channel.h"

namespace lw::motion {

using namespace std::chrono_literals;

// A driver without any event source.
class PlainDriver : public driver::Driver {
 public:
  explicit PlainDriver(std::string id) : id_(std::move(id)) {}
  Result<driver::Capabilities> Capabilities(const platform::Context&, const driver::DeviceEndpoint&,
                                            const driver::Credentials*) override {
    return driver::Capabilities{};
  }
  std::string ID() const override { return id_; }
  Result<driver::MatchResult> Match(const platform::Context&, const driver::DeviceEndpoint&,
                                    const driver::Credentials*) override {
    return driver::MatchResult{};
  }

 private:
  std::string id_;
};

// A vendor driver whose event source sends a scripted list and closes.
class FakeVendor : public PlainDriver, public driver::EventSource {
 public:
  FakeVendor(std::string id, std::vector<driver::Event> events)
      : PlainDriver(std::move(id)), events_(std::move(events)) {}
  Result<driver::EventStream> Subscribe(const platform::Context& ctx, const driver::DeviceEndpoint& ep,
                                        const driver::Credentials* creds) override {
    std::lock_guard lk(mu_);
    gotEP = ep;
    gotUser = creds ? creds->Username : "<none>";
    auto ch = std::make_shared<platform::Channel<driver::Event>>(1);
    std::thread([ch, ctx, events = events_] {
      for (const auto& e : events) ch->Send(ctx, e);
      ch->Close();
    }).detach();
    return ch;
  }
  std::mutex mu_;
  driver::DeviceEndpoint gotEP;
  std::string gotUser;

 private:
  std::vector<driver::Event> events_;
};

// A PullPoint device that reports motion on the next pull after Move().
class MotionDevice {
 public:
  std::string URL() const { return dev_.URL(); }
  void Move() { pending_ = true; }
  std::vector<std::string> Ops() const { return dev_.Ops(); }

 private:
  onvif::testdevice::Reply Answer(const onvif::testdevice::RawRequest& r) {
    std::string op = onvif::testdevice::OpName(r.body);
    if (op == "CreatePullPointSubscription")
      return onvif::testdevice::OK(
          "<tev:CreatePullPointSubscriptionResponse xmlns:tev=\"urn:e\" "
          "xmlns:wsa5=\"urn:a\">"
          "<tev:SubscriptionReference><wsa5:Address>" +
          dev_.URL("/sub/1") +
          "</wsa5:Address></tev:SubscriptionReference></"
          "tev:CreatePullPointSubscriptionResponse>");
    if (op == "PullMessages") {
      if (!pending_.exchange(false))
        std::this_thread::sleep_for(20ms);
      else
        return onvif::testdevice::OK(PullAnswer(true));
      return onvif::testdevice::OK(PullAnswer(false));
    }
    if (op == "Unsubscribe") return onvif::testdevice::OK("<wsnt:UnsubscribeResponse xmlns:wsnt=\"urn:n\"/>");
    return onvif::testdevice::Fault(500, "ter:ActionNotSupported");
  }
  static std::string PullAnswer(bool motion) {
    std::string n = motion ? "<wsnt:NotificationMessage xmlns:wsnt=\"urn:n\"><wsnt:Topic>"
                             "tns1:RuleEngine/CellMotionDetector/Motion</"
                             "wsnt:Topic><wsnt:Message><tt:Message>"
                             "<tt:Data><tt:SimpleItem Name=\"IsMotion\" "
                             "Value=\"true\"/></tt:Data></tt:Message>"
                             "</wsnt:Message></wsnt:NotificationMessage>"
                           : "";
    return "<tev:PullMessagesResponse xmlns:tev=\"urn:e\">" + n + "</tev:PullMessagesResponse>";
  }

  std::atomic<bool> pending_{false};
  onvif::testdevice::Device dev_{[this](const onvif::testdevice::RawRequest& r) { return Answer(r); }};
};

}  // namespace lw::motion
