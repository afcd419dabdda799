#include "internal/live/live.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/media/snapshot.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"

namespace lw::live {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Errorf;
using platform::Fail;

const Error ErrLiveUnavailable = Error::New("live: unavailable");
const Error ErrLiveBusy = Error::New("live: capacity exhausted");
const Error ErrLiveStartTimeout = Error::New("live: start timeout");
const Error ErrStreamUnreachable = Error::New("live: stream unreachable");
const Error ErrSegmentNotFound = Error::New("live: segment not found");

namespace {

constexpr const char* kPlaylist = "index.m3u8";
constexpr const char* kSegmentPattern = "seg_%d.m4s";
constexpr size_t kStderrKeep = 8192;
constexpr auto kPollInterval = 25ms;
constexpr auto kStopWait = 3s;
constexpr auto kReapInterval = 2s;

// The writer for `ffmpeg`'s standard error: keeps the first `max` bytes ever
// written and drops the rest. The authentication check at start reads it.
class prefixBuffer {
 public:
  explicit prefixBuffer(size_t max) : max_(max) {}
  void Write(std::string_view chunk) {
    std::lock_guard lk(mu_);
    if (b_.size() < max_) b_.append(chunk.substr(0, max_ - b_.size()));
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return b_;
  }

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string b_;
};

// The names a session serves: ^(init\.mp4|seg_\d+\.m4s)$.
bool segmentName(std::string_view name) {
  if (name == "init.mp4") return true;
  constexpr std::string_view pre = "seg_", suf = ".m4s";
  if (name.size() <= pre.size() + suf.size() || !name.starts_with(pre) || !name.ends_with(suf)) return false;
  std::string_view digits = name.substr(pre.size(), name.size() - pre.size() - suf.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A span in seconds, in plain decimal with the fewest digits that read back
// as the same value: 1 s "1", 1.5 s "1.5", 250 ms "0.25".
std::string seconds(Nanos d) {
  double s = std::chrono::duration<double>(d).count();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The whole file, or false when it cannot be read.
bool readWhole(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Creates dir and its missing parents with mode 0750 (before the umask).
Error mkdirAll(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0750) == 0 || errno == EEXIST) continue;
    return Errorf("%s: %s", cur.string(), std::generic_category().message(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("%s: not a directory", dir.string());
  return nullptr;
}

// The whole seconds a playlist's target duration must be for a segment of
// `seconds`: its ceiling, allowing for ffmpeg writing a duration of whole
// frames a hair above the whole second.
int64_t targetFor(double seconds) {
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(seconds - 0.001)));
}

// Sets the playlist's #EXT-X-TARGETDURATION to at least every #EXTINF it
// lists and to `target`, which is raised to the value written.
void pinTargetDuration(std::string& playlist, std::atomic<int64_t>& target) {
  constexpr std::string_view kTarget = "#EXT-X-TARGETDURATION:", kInf = "#EXTINF:";
  int64_t need = target.load(std::memory_order_relaxed);
  size_t targetLine = std::string::npos, targetEnd = 0;
  for (size_t at = 0; at < playlist.size();) {
    size_t nl = playlist.find('\n', at);
    if (nl == std::string::npos) nl = playlist.size();
    std::string_view line(playlist.data() + at, nl - at);
    if (line.starts_with(kInf)) {
      double d = 0;
      std::string_view v = line.substr(kInf.size());
      auto r = std::from_chars(v.data(), v.data() + v.size(), d);
      if (r.ec == std::errc()) need = std::max(need, targetFor(d));
    } else if (line.starts_with(kTarget)) {
      targetLine = at + kTarget.size();
      targetEnd = nl;
    }
    at = nl + 1;
  }
  int64_t cur = target.load(std::memory_order_relaxed);
  while (cur < need && !target.compare_exchange_weak(cur, need, std::memory_order_relaxed)) {
  }
  need = std::max(need, cur);
  if (targetLine != std::string::npos) playlist.replace(targetLine, targetEnd - targetLine, std::to_string(need));
}

bool keyPartOK(const std::string& s) { return s.find('/') == std::string::npos && s.find('\0') == std::string::npos; }

}  // namespace

// ---- Key ---------------------------------------------------------------------

std::string Key::dir() const { return Tenant + "_" + Camera + "_" + Profile; }

// ---- Session -------------------------------------------------------------------

Session::~Session() {
  cancel_();
  if (waiter_.joinable()) waiter_.join();
}

Result<std::string> Session::Manifest() const {
  std::string out;
  if (!readWhole(dir_ / kPlaylist, out)) return Fail(ErrSegmentNotFound);
  pinTargetDuration(out, target_);
  return out;
}

Result<SegmentFile> Session::Segment(std::string_view name) const {
  if (!segmentName(name)) return Fail(ErrSegmentNotFound);
  SegmentFile f;
  if (!readWhole(dir_ / name, f.data)) return Fail(ErrSegmentNotFound);
  f.content_type = name == "init.mp4" ? "video/mp4" : "video/iso.segment";
  return f;
}

void Session::stop() {
  cancel_();
  if (!done_.WaitUntil(Clock::now() + kStopWait))
    platform::log::Error("live: session stop timed out waiting for ffmpeg to exit", "dir", dir_.string());
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (transcode_) std::call_once(released_, [this] { media::Release(limiter_.get()); });
}

// ---- Manager -------------------------------------------------------------------

// One start in progress; the callers that wait for it read the outcome once
// `finished` is set (under the manager's mutex).
struct Manager::Pending {
  bool finished = false;
  Error err;
  // The failure came from the starting caller's own context ending: the
  // callers waiting for it try again themselves.
  bool leaderCanceled = false;
};

Manager::Manager(egress::Policy policy, Config cfg) : policy_(policy), cfg_(std::move(cfg)) {
  if (cfg_.CacheDir.empty()) cfg_.CacheDir = "/var/cache/vms";
  if (cfg_.FFmpegBin.empty()) cfg_.FFmpegBin = "ffmpeg";
  if (cfg_.MaxSessions <= 0) cfg_.MaxSessions = 8;
  if (cfg_.SegmentDuration <= Nanos::zero()) cfg_.SegmentDuration = 1s;
  if (cfg_.IdleTimeout <= Nanos::zero()) cfg_.IdleTimeout = 30s;
  if (cfg_.StartTimeout <= Nanos::zero()) cfg_.StartTimeout = 10s;
  enc_ = EncParams{cfg_.EncoderFPS, cfg_.EncoderPreset, cfg_.EncoderTune, cfg_.EncoderProfile};
  now_ = [] { return Clock::now(); };
}

Manager::~Manager() { stopAll(); }

std::shared_ptr<Manager> NewManager(egress::Policy policy, Config cfg) {
  return std::make_shared<Manager>(policy, std::move(cfg));
}

void Manager::SetClock(std::function<Clock::time_point()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

Result<Acquired> Manager::Acquire(const Context& ctx, const Key& key, std::string_view rawURL,
                                  const media::Credentials* creds, media::Pipeline pipeline) {
  if (!keyPartOK(key.Tenant) || !keyPartOK(key.Camera) || !keyPartOK(key.Profile))
    return Fail(Errorf("%w: invalid stream key", ErrLiveUnavailable));

  std::unique_lock lk(mu_);
  std::shared_ptr<Session> dead;
  for (;;) {
    if (closed_) return Fail(Errorf("%w: shutting down", ErrLiveUnavailable));
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      if (!it->second->Exited()) {
        it->second->lastAccess_ = now_();
        return Acquired{it->second, false};
      }
      // Its ffmpeg has ended: this call replaces it, stopping it first.
      dead = it->second;
      sessions_.erase(it);
      ++retiring_[key];
      break;
    }
    auto pit = starting_.find(key);
    if (pit == starting_.end()) break;

    // Another call is starting this key's session: wait for its outcome.
    std::shared_ptr<Pending> pend = pit->second;
    lk.unlock();
    {
      auto reg = ctx.OnDone([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      lk.lock();
      cv_.wait(lk, [&] { return pend->finished || ctx.Done(); });
      lk.unlock();
    }  // the registration is released without the mutex held
    lk.lock();
    if (!pend->finished) return Fail(ctx.Err());
    if (pend->err && !pend->leaderCanceled) return Fail(pend->err);
    // Started (the loop finds it registered), or the starter gave up: look again.
  }

  if (sessions_.size() + starting_.size() >= static_cast<size_t>(cfg_.MaxSessions)) {
    if (dead) {
      lk.unlock();
      retire({{key, std::move(dead)}});
    }
    return Fail(ErrLiveBusy);
  }
  auto pend = std::make_shared<Pending>();
  starting_.emplace(key, pend);
  lk.unlock();

  auto started = lead(ctx, key, rawURL, creds, pipeline, std::move(dead));

  lk.lock();
  if (started.has_value() && closed_) {
    // Shutdown stopped every session while this one was starting.
    lk.unlock();
    (*started)->stop();
    started = Fail(Errorf("%w: shutting down", ErrLiveUnavailable));
    lk.lock();
  }
  starting_.erase(key);
  pend->finished = true;
  if (!started.has_value()) {
    pend->err = started.error();
    pend->leaderCanceled = ctx.Done();
    cv_.notify_all();
    return Fail(pend->err);
  }
  std::shared_ptr<Session> s = *started;
  s->lastAccess_ = now_();
  sessions_.emplace(key, s);
  cv_.notify_all();
  return Acquired{std::move(s), true};
}

Result<std::shared_ptr<Session>> Manager::lead(const Context& ctx, const Key& key, std::string_view rawURL,
                                               const media::Credentials* creds, media::Pipeline pipeline,
                                               std::shared_ptr<Session> dead) {
  if (dead) retire({{key, std::move(dead)}});

  LW_TRY(std::string pinned, media::PinURL(ctx, std::string(rawURL), creds, policy_));

  const bool transcode = pipeline == media::PipelineTranscode;
  // An absent budget admits every transcode and takes no slot.
  const bool slot = transcode && cfg_.Transcode != nullptr;
  if (transcode && !media::TryAcquire(cfg_.Transcode.get())) return Fail(ErrLiveBusy);

  // A session of this key that is still being stopped owns the directory
  // until its stop has deleted it.
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !retiring_.contains(key); });
  }

  auto started = startSession(fs::path(cfg_.CacheDir) / key.dir(), pinned, pipeline);
  if (!started.has_value()) {
    if (slot) media::Release(cfg_.Transcode.get());
    return started;
  }
  if (slot) {
    (*started)->transcode_ = true;
    (*started)->limiter_ = cfg_.Transcode;
  }
  return started;
}

std::vector<std::string> Manager::hlsArgs(const fs::path& dir, const std::string& pinned,
                                          media::Pipeline pipeline) const {
  std::vector<std::string> a = {"-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", pinned, "-an"};
  if (pipeline == media::PipelineTranscode) {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", enc_.Preset, "-tune", enc_.Tune, "-profile:v", enc_.Profile,
                       "-pix_fmt", "yuv420p", "-g", std::to_string(2 * enc_.FPS), "-r", std::to_string(enc_.FPS)});
  } else {
    a.insert(a.end(), {"-c:v", "copy"});
  }
  a.insert(a.end(), {"-f", "hls", "-hls_segment_type", "fmp4", "-hls_flags",
                     "delete_segments+independent_segments+temp_file", "-hls_time", seconds(cfg_.SegmentDuration),
                     "-hls_list_size", "6", "-hls_segment_filename", (dir / kSegmentPattern).string(),
                     (dir / kPlaylist).string()});
  return a;
}

Result<std::shared_ptr<Session>> Manager::startSession(const fs::path& dir, const std::string& pinned,
                                                       media::Pipeline pipeline) const {
  if (pipeline == media::PipelineTranscode && enc_.FPS <= 0)
    return Fail(Errorf("%w: transcode requires FPS > 0", ErrLiveUnavailable));

  // The directory belongs to this start alone (starts of a key are
  // serialised and wait for earlier stops): whatever an earlier run left in
  // it, such as a stale playlist after a crash, is cleared first so that
  // only this process's playlist counts as started.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (Error err = mkdirAll(dir)) return Fail(Errorf("%w: mkdir: %v", ErrLiveUnavailable, err));

  // The process runs under a scope of its own: a viewer who goes away does
  // not stop it.
  auto [procCtx, cancel] = platform::WithCancel(Context::Background());
  auto stderrBuf = std::make_shared<prefixBuffer>(kStderrKeep);
  platform::Command cmd;
  cmd.program = cfg_.FFmpegBin;
  cmd.args = hlsArgs(dir, pinned, pipeline);
  cmd.std_err = platform::Stdio::Writer([stderrBuf](std::string_view c) { stderrBuf->Write(c); });
  cmd.wait_delay = 2s;
  auto proc = platform::Process::Start(procCtx, std::move(cmd));
  if (!proc.has_value()) {
    cancel();
    fs::remove_all(dir, ec);
    if (platform::Is(proc.error(), platform::ErrNotFound)) return Fail(ErrLiveUnavailable);
    return Fail(Errorf("%w: start: %v", ErrLiveUnavailable, proc.error()));
  }

  std::shared_ptr<Session> s(new Session());
  s->dir_ = dir;
  // ffmpeg cuts a segment at the first keyframe at least the segment length
  // after its start. Transcoding places a keyframe every 2 s (-g twice the
  // frame rate), so a segment lasts the segment length rounded up to whole
  // keyframe intervals; a passed-through stream keeps the camera's
  // keyframes, whose interval is learnt from the segments themselves.
  const double segSeconds = std::chrono::duration<double>(cfg_.SegmentDuration).count();
  constexpr double kTranscodeKeyframeSeconds = 2;
  s->target_ = targetFor(pipeline == media::PipelineTranscode
                             ? std::ceil(segSeconds / kTranscodeKeyframeSeconds - 1e-9) * kTranscodeKeyframeSeconds
                             : segSeconds);
  s->cancel_ = cancel;
  auto [doneCtx, markDone] = platform::WithCancel(Context::Background());
  s->done_ = doneCtx;
  s->waiter_ = std::thread([p = std::make_shared<platform::Process>(std::move(*proc)), markDone] {
    (void)p->Wait();
    markDone();
  });

  const fs::path playlist = dir / kPlaylist;
  const auto deadline = Clock::now() + cfg_.StartTimeout;
  for (;;) {
    struct stat st{};
    if (::stat(playlist.c_str(), &st) == 0) return s;
    if (s->done_.WaitUntil(std::min(Clock::now() + kPollInterval, deadline))) {
      s->stop();
      if (media::IsAuthFailureOutput(stderrBuf->Text())) return Fail(media::ErrStreamUnauthorized);
      return Fail(ErrStreamUnreachable);
    }
    if (Clock::now() >= deadline) {
      s->stop();
      return Fail(ErrLiveStartTimeout);
    }
  }
}

std::shared_ptr<Session> Manager::Lookup(const Key& key) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second->Exited()) return nullptr;
  it->second->lastAccess_ = now_();
  return it->second;
}

void Manager::retire(std::vector<std::pair<Key, std::shared_ptr<Session>>> gone) {
  // Kill them all first so that their waits overlap.
  for (auto& [k, s] : gone) s->kill();
  for (auto& [k, s] : gone) s->stop();
  std::lock_guard lk(mu_);
  for (auto& [k, s] : gone)
    if (auto it = retiring_.find(k); it != retiring_.end() && --it->second <= 0) retiring_.erase(it);
  cv_.notify_all();
}

void Manager::retireWhere(const std::function<bool(const Key&, const Session&)>& pred) {
  std::vector<std::pair<Key, std::shared_ptr<Session>>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (pred(it->first, *it->second)) {
        ++retiring_[it->first];
        gone.emplace_back(it->first, std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!gone.empty()) retire(std::move(gone));
}

void Manager::ReapIdle() {
  std::optional<Clock::time_point> now;  // read once, under the lock
  retireWhere([&](const Key&, const Session& s) {
    if (!now) now = now_();
    return *now - s.lastAccess_ > cfg_.IdleTimeout || s.Exited();
  });
}

void Manager::StopCamera(std::string_view tenant, std::string_view camera) {
  retireWhere([&](const Key& k, const Session&) { return k.Tenant == tenant && k.Camera == camera; });
}

void Manager::stopAll() {
  std::vector<std::pair<Key, std::shared_ptr<Session>>> gone;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [k, s] : sessions_) {
      ++retiring_[k];
      gone.emplace_back(k, std::move(s));
    }
    sessions_.clear();
  }
  if (!gone.empty()) retire(std::move(gone));
}

void Manager::Run(const Context& ctx) {
  while (ctx.Sleep(kReapInterval)) ReapIdle();
  stopAll();
}

}  // namespace lw::live
