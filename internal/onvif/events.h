// Motion through an ONVIF PullPoint subscription: create the subscription,
// pull its notifications in a loop, report every pull that carried a motion
// start, and unsubscribe on the way out. The loop is
// HTTPClient::SubscribeMotion (client.h); the pieces it is made of are here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::onvif {

// Notifications asked for per pull.
inline constexpr int messageLimit = 10;
// The wait after a failed pull.
inline constexpr std::chrono::nanoseconds pullBackoff = std::chrono::seconds(2);
// Consecutive failed pulls that end the subscription.
inline constexpr int maxPullErrors = 5;

// A notification topic is about motion when it contains one of
// "CellMotionDetector/Motion", "MotionAlarm" or "MotionDetector".
bool topicIsMotion(std::string_view topic);

// "1" or "true", ignoring case and surrounding white space.
bool isTruthy(std::string_view value);

// Failures that end a subscription at once: the device refused the
// credentials, or its address is blocked.
bool isUnrecoverable(const platform::Error& err);

// Whether a PullMessages answer reports motion: some notification under a
// motion topic has an IsMotion, State or MotionAlarm item that is truthy.
// An answer that does not decode is the protocol error.
platform::Result<bool> parseMotionNotification(std::string_view body);

// The PullMessages hold time in whole seconds for a request time-out: the
// time-out's whole seconds minus 2, at least 1 (0 or less counts as 5 s).
int pullHoldSeconds(std::chrono::nanoseconds requestTimeout);

}  // namespace lw::onvif
