/*
 * Serves finished files from a directory and runs the caller's fill function when a file is absent
 * or empty. GetOrFill first tries for a hit, then makes one caller per key the leader; the leader
 * runs DoFill, which writes a temporary file, renames it and evicts, while the others wait on the
 * shared FillCall. Each path handed out carries a lease counted in the Shelf, and eviction skips
 * names with a count. The table, call and shelf mutexes are taken one after another, not nested.
 */
#include "internal/playback/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/playback/fsutil.h"

namespace lw::playback {

using platform::Context;
using platform::Error;
using platform::Errorf;
using platform::Fail;

namespace {

bool NonEmptyFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// The last element of a key used as a file name, as a path's base name:
// trailing slashes dropped, then everything after the last slash.
std::string KeyName(const std::string& key) {
  // "a/b//" gives "b". The key "/" keeps its one slash in the loop and then comes out empty, which
  // UsableName refuses.
  std::string_view k = key;
  while (k.size() > 1 && k.back() == '/') k.remove_suffix(1);
  if (auto slash = k.rfind('/'); slash != std::string_view::npos) k.remove_prefix(slash + 1);
  return std::string(k);
}

bool UsableName(const std::string& name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

std::string_view Extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

TranscodeCache::TranscodeCache(std::string dir, int64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes), shelf_(std::make_shared<Shelf>()) {
  shelf_->dir = dir_;
  shelf_->max_bytes = max_bytes_;
}

// The pointer is null, yet shared_ptr still runs the deleter when the last copy goes, and that
// lowers the count. The captured shelf stays alive until then. A lease must not end while
// shelf->mu is held, as the deleter locks it.
std::shared_ptr<void> TranscodeCache::Lease(const std::shared_ptr<Shelf>& shelf, const std::string& name) {
  {
    std::lock_guard lock(shelf->mu);
    ++shelf->readers[name];
  }
  return std::shared_ptr<void>(nullptr, [shelf, name](void*) {
    std::lock_guard lock(shelf->mu);
    auto it = shelf->readers.find(name);
    // The entry has to go at zero, because eviction asks whether the name is present, not what its
    // count is.
    if (it != shelf->readers.end() && --it->second <= 0) shelf->readers.erase(it);
    // The last reader of a file that eviction passed over is done.
    if (!shelf->readers.contains(name) && shelf->passed_over.contains(name)) shelf->EvictLocked("");
  });
}

std::string TranscodeCache::FinishedPath(const std::string& key) const { return JoinPath(dir_, KeyName(key) + ".mp4"); }

platform::Result<CachedFile> TranscodeCache::GetOrFill(const Context& ctx, const std::string& key,
                                                       const FillFn& fill) {
  if (!UsableName(KeyName(key))) return Fail(Errorf("cache key %q is not a file name", key));
  std::string finished = FinishedPath(key);
  {
    // The lease first: once it is held, no eviction removes the file.
    std::shared_ptr<void> lease = Lease(shelf_, BaseName(finished));
    if (NonEmptyFile(finished)) return CachedFile{finished, std::move(lease)};
  }

  std::shared_ptr<FillCall> call;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(key);
    if (it != in_flight_.end()) {
      call = it->second;
    } else {
      call = std::make_shared<FillCall>();
      in_flight_.emplace(key, call);
      leader = true;
    }
  }

  if (!leader) {
    // Wake up when the caller's own context ends, too.
    platform::Registration reg = ctx.OnDone([call] {
      // Without this lock the wake-up could fall between the waiter's check of its condition and
      // its sleep, and be lost.
      std::lock_guard lock(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done || ctx.Done(); });
    // Tested before the context, so a finished fill wins even when the caller's context has ended
    // too.
    if (call->done) {
      if (call->err) return Fail(call->err);
      return call->file;
    }
    return Fail(ctx.Err());
  }

  platform::Result<CachedFile> out = Fail(Error::New("cache fill did not finish"));
  // A standard exception becomes an error so that the steps below still run; otherwise the key
  // would stay in flight and its waiters would not be told.
  try {
    out = DoFill(ctx, key, fill);
  } catch (const std::exception& e) {
    out = Fail(Errorf("cache fill: %s", e.what()));
  }
  {
    std::lock_guard lock(call->mu);
    if (out) call->file = *out;
    else call->err = out.error();
  }
  {
    std::lock_guard lock(mu_);
    // Removed only after DoFill has published or failed. A request that missed the file earlier
    // but gets to the table after this leads a new fill, and DoFill's second look finds the file.
    in_flight_.erase(key);
  }
  {
    std::lock_guard lock(call->mu);
    call->done = true;
  }
  call->cv.notify_all();
  return out;
}

platform::Result<CachedFile> TranscodeCache::DoFill(const Context& ctx, const std::string& key, const FillFn& fill) {
  if (Error err = MkdirAll(dir_, 0750)) return Fail(Errorf("cache mkdir: %w", err));
  std::string finished = FinishedPath(key);
  // Held before the rename, so an eviction run for another key cannot take the new file before it
  // is returned.
  std::shared_ptr<void> lease = Lease(shelf_, BaseName(finished));
  // Another process, or an earlier fill, may have published it meanwhile.
  if (NonEmptyFile(finished)) return CachedFile{finished, std::move(lease)};

  std::string tmpl = JoinPath(dir_, KeyName(key) + ".XXXXXX.tmp");
  // The 4 is the length of ".tmp"; the X's before it are replaced in place, so tmpl then holds the
  // real path.
  int fd = ::mkstemps(tmpl.data(), 4);  // mode 0600
  if (fd < 0) return Fail(Errorf("cache temp: %w", SysError("open", tmpl, errno)));
  ::close(fd);
  const std::string& tmp = tmpl;

  if (Error err = fill(ctx, tmp)) {
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  if (::rename(tmp.c_str(), finished.c_str()) != 0) {
    Error err = SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(Errorf("cache publish: %w", err));
  }
  {
    std::lock_guard lock(shelf_->mu);
    shelf_->EvictLocked(finished);
  }
  return CachedFile{finished, std::move(lease)};
}

void TranscodeCache::Shelf::EvictLocked(const std::string& keep) {
  passed_over.clear();
  if (max_bytes <= 0) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  struct Entry {
    std::string name;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  int64_t total = 0;
  const int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || Extension(name) == ".tmp") continue;
    entries.push_back({std::string(name), static_cast<int64_t>(st.st_size), st.st_mtim});
    total += st.st_size;
  }
  if (total > max_bytes) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
      if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
      return a.name < b.name;
    });
    // keep is a full path after a publish but empty when a lease ends; then only names with
    // readers are spared.
    const std::string keep_name = keep.empty() ? std::string() : BaseName(keep);
    for (const Entry& e : entries) {
      if (total <= max_bytes) break;
      if (e.name == keep_name) continue;
      if (readers.contains(e.name)) {
        passed_over.insert(e.name);
        continue;
      }
      // A failed removal leaves total as it was, so the loop goes on to the next oldest file.
      if (::unlinkat(dfd, e.name.c_str(), 0) == 0) total -= e.size;
    }
    // Enough other files went, so the end of a lease need not start another eviction.
    if (total <= max_bytes) passed_over.clear();
  }
  ::closedir(d);
}

}  // namespace lw::playback
