/*
 * Watches a device for motion by polling an ONVIF pull point. SubscribeMotion creates the
 * subscription, then pulls in a loop on the calling thread; the topic and item filters reduce each
 * answer to one bool, so one callback stands for a whole batch of notifications. The loop ends
 * only with an error: the context's, an unrecoverable one, or the last of too many failures in a
 * row. Once the subscription has been created, every return sends an unsubscribe.
 */
#include "internal/onvif/events.h"

#include <cctype>

#include "internal/onvif/client.h"
#include "internal/onvif/xmldoc.h"
#include "internal/platform/strings.h"

namespace lw::onvif {

namespace {

constexpr std::string_view kMotionTopics[] = {"CellMotionDetector/Motion", "MotionAlarm", "MotionDetector"};
constexpr std::string_view kMotionItemNames[] = {"IsMotion", "State", "MotionAlarm"};

constexpr std::string_view kCreatePullPoint =
    "<tev:CreatePullPointSubscription xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\">"
    "<tev:InitialTerminationTime>PT60S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>";
constexpr std::string_view kUnsubscribe = "<wsnt:Unsubscribe xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"/>";

}  // namespace

bool topicIsMotion(std::string_view topic) {
  // A case-sensitive substring test, so prefixes and parent topics do not matter:
  // tns1:RuleEngine/CellMotionDetector/Motion matches the first entry.
  for (std::string_view t : kMotionTopics)
    if (topic.find(t) != std::string_view::npos) return true;
  return false;
}

bool isTruthy(std::string_view value) {
  const std::string v = platform::ToLower(platform::TrimSpace(value));
  return v == "1" || v == "true";
}

bool isUnrecoverable(const Error& err) { return platform::Is(err, ErrAuth) || platform::Is(err, ErrBlocked); }

Result<bool> parseMotionNotification(std::string_view body) {
  auto doc = xml::Doc::Parse(body);
  if (!doc) return platform::Fail(platform::Errorf("%w: %v", ErrProtocol, doc.error()));
  for (const xml::Node& msg : (*doc)->Root().All("Body>PullMessagesResponse>NotificationMessage")) {
    if (!topicIsMotion(msg.At("Topic").Text())) continue;
    for (const xml::Node& item : msg.All("Message>Message>Data>SimpleItem")) {
      std::string name = item.Attr("Name");
      bool motionItem = false;
      for (std::string_view n : kMotionItemNames) motionItem = motionItem || name == n;
      // One true item in a motion message settles the whole answer. An item such as State=false is
      // passed over, so the end of motion gives the same result as an empty answer.
      if (motionItem && isTruthy(item.Attr("Value"))) return true;
    }
  }
  return false;
}

int pullHoldSeconds(std::chrono::nanoseconds requestTimeout) {
  if (requestTimeout <= std::chrono::nanoseconds::zero()) requestTimeout = DefaultRequestTimeout;
  // The device should answer an idle pull before the request itself times out, hence two seconds
  // less: 10 s gives 8, while 2.9 s truncates to 2, leaves 0 and is raised to 1.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(requestTimeout).count() - 2;
  return whole < 1 ? 1 : static_cast<int>(whole);
}

Result<std::string> HTTPClient::createPullPoint(const Context& ctx, std::string_view endpoint,
                                                const Credentials* creds) const {
  std::string address;
  LW_CHECK(call(ctx, endpoint, kCreatePullPoint, creds, [&](const xml::Node& root) {
    address = std::string(
        platform::TrimSpace(root.At("Body>CreatePullPointSubscriptionResponse>SubscriptionReference>Address").Text()));
    return Error();
  }));
  return address;
}

Result<bool> HTTPClient::pullMessages(const Context& ctx, std::string_view subRef, const Credentials* creds) const {
  std::string body = "<tev:PullMessages xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><tev:Timeout>PT" +
                     std::to_string(pullHoldSeconds(policy_.RequestTimeout)) + "S</tev:Timeout><tev:MessageLimit>" +
                     std::to_string(messageLimit) + "</tev:MessageLimit></tev:PullMessages>";
  LW_TRY(std::string answer, callRaw(ctx, subRef, body, creds));
  return parseMotionNotification(answer);
}

void HTTPClient::unsubscribe(std::string_view subRef, const Credentials* creds) const {
  // Sent even after the caller's context has ended, under a deadline of its own.
  std::chrono::nanoseconds limit =
      policy_.RequestTimeout > std::chrono::nanoseconds::zero() ? policy_.RequestTimeout : DefaultRequestTimeout;
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), limit);
  (void)callRaw(ctx, subRef, kUnsubscribe, creds);
  cancel();
}

Error HTTPClient::SubscribeMotion(const Context& ctx, std::string_view endpoint, Credentials creds,
                                  const std::function<void()>& onMotion) const {
  const Credentials* c = (creds.Username.empty() && creds.Password.empty()) ? nullptr : &creds;

  auto created = createPullPoint(ctx, endpoint, c);
  if (!created) return created.error();
  // When the answer names no subscription address, the endpoint itself is polled and later
  // unsubscribed.
  const std::string subRef = created->empty() ? std::string(endpoint) : *created;

  // Borrows subRef and the login, so it must be declared after them: destruction runs in reverse
  // order and both are still alive when it sends.
  struct Unsubscriber {
    const HTTPClient* client;
    const std::string& ref;
    const Credentials* creds;
    ~Unsubscriber() { client->unsubscribe(ref, creds); }
  } onExit{this, subRef, c};

  int failures = 0;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto pulled = pullMessages(ctx, subRef, c);
    if (pulled) {
      failures = 0;
      if (*pulled && onMotion) onMotion();
      continue;
    }
    // A pull that fails once the context has ended reports the context's error and is not counted
    // as a failure.
    if (ctx.Done()) return ctx.Err();
    if (isUnrecoverable(pulled.error())) return pulled.error();
    // Only consecutive failures add up, since a successful pull sets the counter back to zero.
    if (++failures >= maxPullErrors) return pulled.error();
    if (!ctx.Sleep(env_.pull_backoff)) return ctx.Err();
  }
}

}  // namespace lw::onvif
