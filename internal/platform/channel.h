// A queue between threads with Go channel semantics for event streams.
//
// A channel is bounded (Send waits while it holds `capacity` items) or
// unbounded. Close marks the end of the stream: later sends fail, receivers
// still get every item sent before the close, then nothing (closed and
// drained). Share a channel between its producers and consumers through a
// std::shared_ptr.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/context.h"

namespace lw::platform {

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

template <class T>
class Channel {
 public:
  // capacity: the most items held at once (0 is taken as 1), or kUnbounded.
  explicit Channel(size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Adds v, waiting while the channel is full. False when the channel is (or
  // becomes) closed before v was added.
  bool Send(T v) { return Send(Context::Background(), std::move(v)); }

  // As Send, but also gives up (false) when ctx ends first.
  bool Send(const Context& ctx, T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (q_.size() < capacity_) {
        Push(std::move(v));
        return true;
      }
    }
    if (ctx.Done()) return false;
    Registration reg = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < capacity_ || ctx.Done(); });
    if (closed_ || q_.size() >= capacity_) return false;
    Push(std::move(v));
    return true;
  }

  // Adds v only when there is room right now.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    Push(std::move(v));
    return true;
  }

  // The next item, waiting for one. nullopt when the channel is closed and
  // drained, or when ctx ends first (tell the two apart with ctx.Done()).
  std::optional<T> Recv(const Context& ctx) {
    {
      std::lock_guard lk(mu_);
      if (!q_.empty()) return Pop();
      if (closed_) return std::nullopt;
    }
    if (ctx.Done()) return std::nullopt;
    Registration reg = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    if (q_.empty()) return std::nullopt;
    return Pop();
  }

  // The next item if one is waiting.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return Pop();
  }

  // Ends the stream; waiting senders fail and waiting receivers wake. Items
  // already queued can still be received. Closing again does nothing.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  // Called with mu_ held.
  void Push(T v) {
    q_.push_back(std::move(v));
    not_empty_.notify_one();
  }
  std::optional<T> Pop() {
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void WakeAll() {
    std::lock_guard lk(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace lw::platform
