// The cache of transcoded recordings: one finished file per key, named by the
// key's last path element followed by ".mp4", directly in the cache
// directory.
//
// A fill writes a temporary file "<key>.<random>.tmp" (mode 0600) in the same
// directory and publishes it by renaming, so a finished name always holds a
// whole file. Within one process at most one fill runs per key; requests for
// a key being filled wait for that fill and share its outcome. Files outlive
// the process and are found again by name. After every publish the oldest
// finished files (by modification time; a cache hit does not touch it) are
// removed until the total size is within the cap again, never the file just
// published and never a file handed out whose lease is still held: a
// request keeps its CachedFile until it has sent the file, and when the
// last lease of a file that eviction had to pass over ends, eviction runs
// again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::playback {

// A finished file handed to a request. Eviction leaves the file alone while
// any copy of `lease` lives.
struct CachedFile {
  std::string path;
  std::shared_ptr<void> lease;
};

class TranscodeCache {
 public:
  // Writes the cached content into the file at the given path (which exists,
  // empty) under the given context.
  using FillFn = std::function<platform::Error(const platform::Context& ctx, const std::string& path)>;

  // `max_bytes`: cap on the total size of finished files; zero or less
  // means no cap.
  TranscodeCache(std::string dir, int64_t max_bytes);

  const std::string& dir() const { return dir_; }

  // The path of the finished file of `key`, filling it with `fill` when it
  // is absent or empty. A caller that finds a fill of the same key in
  // progress waits for it and gets its path or error, or its own context's
  // error when that ends first. A failed fill leaves no file behind; the
  // next call tries again.
  platform::Result<CachedFile> GetOrFill(const platform::Context& ctx, const std::string& key, const FillFn& fill);

  // The finished file's path for a key.
  std::string FinishedPath(const std::string& key) const;

 private:
  struct FillCall {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    CachedFile file;
    platform::Error err;
  };
  // The finished files and who reads them; shared with the leases, which
  // may outlive the cache.
  struct Shelf {
    std::string dir;
    int64_t max_bytes = 0;
    std::mutex mu;  // guards readers and passed_over, and is held through an eviction
    std::unordered_map<std::string, int> readers;  // by file name
    // The files in use that the last eviction passed over while it could
    // not bring the total within the cap.
    std::unordered_set<std::string> passed_over;
    // Removes the oldest finished files not in use, and not `keep`, until
    // the total is within the cap. Called with mu held.
    void EvictLocked(const std::string& keep);
  };

  // A lease on the finished file of that name.
  static std::shared_ptr<void> Lease(const std::shared_ptr<Shelf>& shelf, const std::string& name);
  platform::Result<CachedFile> DoFill(const platform::Context& ctx, const std::string& key, const FillFn& fill);

  std::string dir_;
  int64_t max_bytes_;
  std::shared_ptr<Shelf> shelf_;
  std::mutex mu_;  // guards in_flight_ only
  std::unordered_map<std::string, std::shared_ptr<FillCall>> in_flight_;
};

}  // namespace lw::playback
