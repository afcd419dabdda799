// Snapshots: one JPEG still of a camera's stream, captured once per camera
// at a time and served again for a short while, every picture handed out
// audited.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/camera/video.h"
#include "internal/media/snapshot.h"

namespace lw::camera {

using platform::Clock;
using platform::Nanos;

// A capture in progress. Guarded by the cache's mutex.
struct snapshotCache::inflight {
  std::condition_variable cv;  // the capture ended, or a waiter's context ended
  bool done = false;
  Result<std::shared_ptr<const std::string>> res = Fail(Error());
  // Callers still waiting for the outcome, the one running it included.
  int waiting = 1;
  // Ends the capture's context.
  platform::CancelFunc cancel;
};

void snapshotCache::leave(const std::shared_ptr<inflight>& f) {
  platform::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    if (f->done || --f->waiting > 0) return;
    stop = f->cancel;
  }
  stop();
}

Result<std::shared_ptr<const std::string>> snapshotCache::wait(const Context& ctx, const std::shared_ptr<inflight>& f) {
  // Registered without the lock held: the callback runs at once when ctx has
  // already ended, and it takes the lock to wake this waiter.
  platform::Registration woken = ctx.OnDone([this, f] {
    std::lock_guard lock(mu_);
    f->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  f->cv.wait(lock, [&] { return f->done || ctx.Done(); });
  if (f->done) return f->res;
  lock.unlock();
  leave(f);
  return Fail(ctx.Err());
}

Result<std::shared_ptr<const std::string>> snapshotCache::get(const Context& ctx, const std::string& key, Nanos ttl,
                                                              const captureFunc& capture) {
  std::shared_ptr<inflight> f;
  bool runner = false;
  platform::Context captureCtx = platform::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (auto it = cached_.find(key); it != cached_.end() && now() - it->second.at < ttl) return it->second.jpeg;
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      f = it->second;
      ++f->waiting;
    } else {
      f = std::make_shared<inflight>();
      std::tie(captureCtx, f->cancel) = platform::WithCancel(platform::Context::Background());
      inflight_.emplace(key, f);
      runner = true;
    }
  }
  if (!runner) return wait(ctx, f);

  // This caller runs the capture under the capture's own context. When its
  // client goes away it counts itself out like any waiter, and the capture
  // stops only when nobody waits any more.
  Result<std::shared_ptr<const std::string>> res = Fail(Error());
  {
    platform::Registration gone = ctx.OnDone([this, f] { leave(f); });
    Result<std::string> shot = Fail(Error());
    // A capture that throws must still end for its waiters and free the key.
    try {
      shot = capture(captureCtx);
    } catch (const std::exception& e) {
      shot = Fail(platform::Errorf("%w: capture: %s", media::ErrSnapshotUnavailable, e.what()));
    } catch (...) {
      shot = Fail(platform::Errorf("%w: capture failed", media::ErrSnapshotUnavailable));
    }
    if (shot)
      res = std::make_shared<const std::string>(std::move(*shot));
    else
      res = Fail(shot.error());
  }
  {
    std::lock_guard lock(mu_);
    inflight_.erase(key);
    if (res) cached_.insert_or_assign(key, picture{.jpeg = *res, .at = now()});
    f->res = res;
    f->done = true;
  }
  f->cv.notify_all();
  f->cancel();  // releases the capture context
  if (ctx.Done()) return Fail(ctx.Err());
  return res;
}

int snapshotCache::waiting(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(key);
  return it == inflight_.end() ? 0 : it->second->waiting;
}

Result<MediaFile> Store::Snapshot(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                  const Actor& actor) {
  if (!opt_.snapshot) return Fail(media::ErrSnapshotUnavailable);
  LW_TRY(streamSource src, loadStreamSource(ctx, *opt_.pool, tenantID, cameraID));
  std::string url = pickStreamPath(src.profiles, src.rtsp_url);
  if (url.empty()) return Fail(ErrNoStreamPath);
  LW_TRY(std::optional<media::Credentials> login, streamLogin(*this, ctx, tenantID, cameraID));

  std::string key = std::string(tenantID) + ":" + std::string(cameraID);
  std::shared_ptr<media::Snapshotter> snapper = opt_.snapshot;
  LW_TRY(std::shared_ptr<const std::string> jpeg, snap_cache_.get(ctx, key, snap_ttl_, [&](const Context& captureCtx) {
    media::SnapshotRequest req{.RawURL = url, .Creds = login ? &*login : nullptr};
    return snapper->Snapshot(captureCtx, req);
  }));
  LW_CHECK(appendCameraAction(ctx, opt_.audit.get(), tenantID, actor, "camera.snapshot", cameraID));
  return MediaFile{.data = *jpeg, .content_type = "image/jpeg"};
}

}  // namespace lw::camera
