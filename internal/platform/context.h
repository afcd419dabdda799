// Cancellation, deadlines and request-scoped values for every blocking call.
//
// A Context is a cheap shared handle. WithCancel, WithTimeout and WithDeadline
// derive children that end when their parent ends, when cancelled, or at
// their deadline. OnDone registers a callback that runs once when the context
// ends (used to abort a database query, close a socket or kill a child
// process); the registration is undone when the returned handle is destroyed.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/error.h"

namespace lw::platform {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

namespace detail {
struct CancelState;
}

// Undoes an OnDone registration when destroyed (or on Release).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Release();
      state_ = std::move(o.state_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }
  void Release();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

// A key for WithValue; compare by address. Declare one static per value kind.
struct ContextKey {
  const char* name;
};

class Context {
 public:
  // The root context: never ends, has no deadline and no values.
  static Context Background();

  // True once the context has ended, or its deadline has passed (even
  // before the timer that cancels it has run).
  bool Done() const;
  // nil while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The time left until the deadline, if there is one (may be <= 0).
  std::optional<Nanos> Remaining() const;

  // Sleeps for d; true when the full time passed, false when the context
  // ended first. A loop that ticks on an interval uses this.
  bool Sleep(Nanos d) const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `until` is reached; true when ended.
  bool WaitUntil(Clock::time_point until) const;

  // Runs fn once when the context ends; at once (on this thread) when it has
  // already ended. Keep the Registration alive as long as fn may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // A child carrying one more value.
  Context WithValue(const ContextKey& key, std::any value) const;
  // The nearest value stored under key, or nullptr.
  const std::any* Value(const ContextKey& key) const;
  template <class T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* a = Value(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  struct Node;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Ends the context it came with (ErrCanceled); calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Nanos timeout);

// A ticker loop: runs fn at once, then once each time interval elapses,
// until ctx ends. Runs never overlap; one that outlasts the interval is
// followed by at most one more at once.
void RunEvery(const Context& ctx, Nanos interval, const std::function<void()>& fn);

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace lw::platform
