// Export work shared by tenant, then by user: the order in which queued jobs
// are claimed and the order in which waiting ffmpeg runs get a slot. Both
// go round-robin: the tenant served longest ago (or never) comes first, and
// within a tenant the user served longest ago; one user's own work keeps
// its order. So a tenant that fills the queue, or a bundle of many clips,
// delays the others by one turn at most, not by all of its work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::exports {

// Who was served when: a tick per turn given, remembered per tenant and per
// (tenant, user) for the last kRemembered turns. Anyone whose last turn is
// older is forgotten and reads as never served: they were served longest
// ago anyway, so the order stays, and the memory stays bounded however many
// users come and go. Not safe for concurrent use on its own.
class turns {
 public:
  // The tick of the tenant's (the user's) last turn; 0 for never.
  uint64_t tenantLast(const std::string& tenant) const;
  uint64_t userLast(const std::string& tenant, const std::string& user) const;
  // Gives the tenant and user a turn now.
  void serve(const std::string& tenant, const std::string& user);

  static constexpr uint64_t kRemembered = 4096;

 private:
  uint64_t tick_ = 0;
  std::map<std::string, uint64_t> tenants_;
  std::map<std::pair<std::string, std::string>, uint64_t> users_;
};

// A counting budget whose free slots go to the waiters in round-robin order
// of tenant, then user, then arrival.
class fairSlots {
 public:
  explicit fairSlots(int capacity) : free_(capacity < 1 ? 1 : capacity) {}
  fairSlots(const fairSlots&) = delete;
  fairSlots& operator=(const fairSlots&) = delete;

  // Takes a slot, waiting for its turn; the context's error when it ends
  // first (no slot is then held).
  platform::Error Acquire(const platform::Context& ctx, const std::string& tenant, const std::string& user);
  // Gives a slot back; the next waiter in turn takes it.
  void Release();
  // Callers waiting now.
  size_t waiting() const;

 private:
  struct waiter {
    std::string tenant, user;
    uint64_t seq = 0;
    bool granted = false;
  };
  // Hands free slots to waiters in turn; called with mu_ held.
  void grant();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  uint64_t seq_ = 0;
  std::list<waiter> waiting_;
  turns turns_;
};

}  // namespace lw::exports
