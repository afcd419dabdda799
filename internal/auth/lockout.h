// Login lockout: failed logins counted per identity in Redis.
//
// One key per identity, "<prefix>:lockout:<id>", holding the number of
// failures; the key expires a fixed window after the first failure (later
// failures do not extend it). An identity is locked while its count is at or
// above the threshold. Every Redis failure counts as locked: a counter that
// cannot be read or written must not open the door to unlimited guessing.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/redis.h"

namespace lw::auth {

class Lockout {
 public:
  // The window is fixed at 15 minutes.
  Lockout(std::shared_ptr<platform::RedisClient> rdb, std::string prefix, int threshold);

  // Counts one failure; locked is true once the count has reached the
  // threshold. On a Redis error: (true, error).
  std::pair<bool, platform::Error> RecordFailure(const platform::Context& ctx, std::string_view id) const;
  // (count >= threshold, nil); no key: (false, nil); a Redis error or a
  // stored value that is not an integer: (true, error).
  std::pair<bool, platform::Error> IsLocked(const platform::Context& ctx, std::string_view id) const;
  // Forgets the identity's failures.
  platform::Error Reset(const platform::Context& ctx, std::string_view id) const;
  // The same, telling whether any failure was counted.
  platform::Result<bool> Clear(const platform::Context& ctx, std::string_view id) const;

  // The Redis key of an identity.
  std::string key(std::string_view id) const;
  std::chrono::nanoseconds window() const { return window_; }

 private:
  std::shared_ptr<platform::RedisClient> rdb_;
  std::string prefix_;
  int threshold_;
  std::chrono::nanoseconds window_;
};

}  // namespace lw::auth
