// The permission resolver: turns a caller into its granted codes and camera
// scope, behind a 30 s cache that a process-wide version invalidates.
//
// Cache key: user id, tenant id and the sorted role names (sites and
// session play no part). An entry is used while its version equals the
// current authorization version and it is younger than the time-to-live.
// Grants and denials are cached; a resolution that failed is not, so the
// next request tries again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/api/authz.h"
#include "internal/platform/db.h"

namespace lw::api {

// Advances with every role or user change made through the Store; a cached
// resolution stored under an older version is not used again.
extern std::atomic<uint64_t> authzVersion;
void bumpAuthzVersion();

// The cache key of a caller: user id, 0x00, tenant id, 0x00, the role names
// in ascending byte order joined by 0x1F.
std::string cacheKey(const auth::Principal& p);

struct cacheEntry {
  uint64_t version = 0;             // the version read when the resolution began
  platform::Clock::time_point at;   // when it was stored
  resolvedPtr res;
};

class dbResolver : public authzResolver {
 public:
  using ClockFn = std::function<platform::Clock::time_point()>;

  // `clock` defaults to the steady clock.
  explicit dbResolver(std::shared_ptr<platform::db::Pool> pool, ClockFn clock = {});

  platform::Result<resolvedPtr> resolve(const platform::Context& ctx, const auth::Principal& p) override;

  // Reads the resolution from the database (no cache).
  virtual platform::Result<resolvedPtr> load(const platform::Context& ctx, const auth::Principal& p);

  std::chrono::nanoseconds ttl = std::chrono::seconds(30);

 protected:
  std::shared_ptr<platform::db::Pool> pool_;

 private:
  ClockFn clock_;
  std::shared_mutex mu_;  // every request reads the cache; a load writes it
  std::unordered_map<std::string, cacheEntry> byUser_;
};

std::shared_ptr<dbResolver> newDBResolver(std::shared_ptr<platform::db::Pool> pool);

}  // namespace lw::api
