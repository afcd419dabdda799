#include "internal/recording/writer.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/media/media.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/recording/segment.h"
#include "internal/platform/strings.h"

namespace lw::recording {

using platform::Errorf;
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopWait = 3s;
// How long ffmpeg gets to close the segment in flight after SIGINT before it
// is killed.
constexpr auto kFinishGrace = 5s;
// A finished segment whose flush fails (descriptors or the disk briefly
// unavailable) is tried again after these pauses before it is left to the
// boot scanner.
constexpr std::chrono::milliseconds kSyncRetries[] = {200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms};
// How long Stop waits for the placer to place and index the segments
// ffmpeg listed last.
constexpr auto kPlaceWait = 15s;
constexpr size_t kMaxLine = 64 * 1024;
// How far the stream clock may wander from the monotonic clock before
// segment times are anchored again on the time a list line arrives, and how
// far the wall clock may move against the monotonic clock before it is
// taken as stepped and read afresh.
constexpr auto kDriftBound = 200ms;
// Listed segments waiting for the placer; past this the output reader
// waits for it (placements stuck for many segments).
constexpr size_t kMaxQueued = 256;
// How long the recorder's ffmpeg waits for the camera to send anything
// before it gives up on the stream (in microseconds, as ffmpeg takes it).
constexpr int64_t kInputTimeoutMicros = 5'000'000;

using platform::IsASCIISpace;

constexpr std::string_view Trim(std::string_view s) { return platform::TrimSpace(s); }

std::optional<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ffmpeg's own in-flight names: <camera id>_<ten digits>.mp4.part.
bool IsFFmpegPartName(std::string_view name, std::string_view cameraID) {
  constexpr std::string_view kSuffix = ".mp4.part";
  if (!name.starts_with(cameraID) || !name.ends_with(kSuffix)) return false;
  std::string_view mid = name.substr(cameraID.size(), name.size() - cameraID.size() - kSuffix.size());
  if (mid.size() < 2 || mid.front() != '_') return false;
  mid.remove_prefix(1);
  for (char c : mid)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

struct Writer::State {
  WriterConfig cfg;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool done = false;        // ffmpeg ended and was reaped
  bool scanDone = false;    // the list ended and every segment listed was placed
  bool stderrDone = false;  // the error reader finished
  bool slotHeld = false;
  bool interrupted = false;  // SIGINT sent: ffmpeg is closing its segment
  platform::CancelFunc cancel;
  std::optional<platform::Process> proc;
  Time startWall{};

  // Touched only by the output reader once started.
  SegmentClock clock;
  // Touched only by the placer once started.
  int64_t seq = 0;
  std::string affinity;

  // Segments listed and timed, waiting for the placer (under mu).
  struct Listed {
    std::string part;
    Time start, end;
  };
  std::deque<Listed> queued;
  bool listEnded = false;  // the output reader finished

  void ReleaseSlot() {
    bool release = false;
    {
      std::lock_guard lk(mu);
      release = std::exchange(slotHeld, false);
    }
    if (release) media::Release(cfg.limiter.get());
  }

  Time Now() const { return cfg.now ? cfg.now() : platform::Now(); }

  void MoveAsideLeftovers();
  void ScanStdout(std::shared_ptr<platform::PipeReader> out);
  void PlaceListed();
  void DrainStderr(std::shared_ptr<platform::PipeReader> err);
  Error PlaceSegment(const std::string& partPath, Time start, Time end, int64_t seq);
};

// The threads of one writer; kept outside the shared state so that the
// state can die on any thread.
struct Writer::Threads {
  std::thread waiter, scanner, placer, stderrReader;
};

// ---- construction, start and stop ----------------------------------------------------

Writer::Writer(WriterConfig cfg) : st_(std::make_shared<State>()) { st_->cfg = std::move(cfg); }

Writer::~Writer() { Stop(); }

void Writer::SetAffinity(std::string poolID) { st_->affinity = std::move(poolID); }

Time Writer::StartWall() const {
  std::lock_guard lk(st_->mu);
  return st_->startWall;
}

bool Writer::Exited() const {
  std::lock_guard lk(st_->mu);
  return st_->done;
}

void Writer::State::MoveAsideLeftovers() {
  DIR* d = ::opendir(cfg.inflight_dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (IsFFmpegPartName(name, cfg.camera_id)) names.emplace_back(name);
  }
  ::closedir(d);
  const int64_t stamp = platform::UnixMilli(platform::Now());
  for (const std::string& name : names) {
    const std::string from = cfg.inflight_dir + "/" + name;
    const std::string stem = name.substr(0, name.size() - std::string_view(".mp4.part").size());
    std::string to;
    struct stat st;
    for (int n = 0;; ++n) {
      to = cfg.inflight_dir + "/" + stem + "-" + std::to_string(stamp);
      if (n > 0) to.append("-").append(std::to_string(n));
      to.append(".mp4.part");
      if (::lstat(to.c_str(), &st) != 0) break;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      log::Warn("recording: move unfinished segment aside failed", "camera_id", cfg.camera_id, "path", from,
                "err", OSError2("rename", from, to, errno));
      continue;
    }
    log::Info("recording: moved unfinished segment aside for the scanner", "camera_id", cfg.camera_id, "from",
              from, "to", to);
  }
}

Error Writer::Start(const Context& ctx) {
  State& s = *st_;
  if (s.cfg.codec_target == "h264") {
    if (!media::TryAcquire(s.cfg.limiter.get())) return ErrRecordTranscodeBusy;
    std::lock_guard lk(s.mu);
    s.slotHeld = true;
  }
  if (Error e = MkdirAll(s.cfg.inflight_dir, 0750)) {
    s.ReleaseSlot();
    return Errorf("recording: mkdir inflight: %w", e);
  }
  s.MoveAsideLeftovers();

  const std::string pattern = s.cfg.inflight_dir + "/" + s.cfg.camera_id + "_%010d.mp4.part";
  auto [child, cancel] = platform::WithCancel(ctx);
  platform::Command cmd;
  cmd.program = s.cfg.ffmpeg_bin;
  cmd.args = RecordArgs(s.cfg.pinned_url, pattern, s.cfg.seg_seconds, s.cfg.codec_target, s.cfg.enc);
  cmd.std_out = platform::Stdio::Pipe();
  cmd.std_err = platform::Stdio::Pipe();
  cmd.wait_delay = 2s;
  auto proc = platform::Process::Start(child, std::move(cmd));
  if (!proc.has_value()) {
    cancel();
    s.ReleaseSlot();
    if (platform::Is(proc.error(), platform::ErrNotFound))
      return Errorf("recording: ffmpeg not found: %w", proc.error());
    return Errorf("recording: start: %w", proc.error());
  }
  auto out = proc->Stdout();
  auto err = proc->Stderr();
  {
    std::lock_guard lk(s.mu);
    s.proc.emplace(std::move(*proc));
    s.startWall = s.Now();
    s.cancel = cancel;
    s.started = true;
  }

  auto threads = std::make_unique<Threads>();
  std::shared_ptr<State> st = st_;
  auto startThread = [&](std::function<void()> fn) {
    return s.cfg.start_thread ? s.cfg.start_thread(std::move(fn)) : std::thread(std::move(fn));
  };
  try {
    threads->scanner = startThread([st, out] { st->ScanStdout(out); });
    threads->placer = startThread([st] { st->PlaceListed(); });
    threads->stderrReader = startThread([st, err] { st->DrainStderr(err); });
    threads->waiter = startThread([st] {
      st->proc->Wait();
      bool notify = false;
      {
        std::lock_guard lk(st->mu);
        st->done = true;
        notify = !st->stopping;
      }
      st->cv.notify_all();
      if (notify && st->cfg.on_exit) st->cfg.on_exit();
    });
  } catch (const std::system_error& e) {
    // No thread to be had: ffmpeg is ended, the threads that did start end
    // with its pipes, and the writer is left as if never started.
    {
      std::lock_guard lk(s.mu);
      s.stopping = true;
    }
    cancel();
    if (!threads->waiter.joinable()) (void)s.proc->Wait();
    for (std::thread* t : {&threads->waiter, &threads->scanner, &threads->placer, &threads->stderrReader})
      if (t->joinable()) t->join();
    {
      std::lock_guard lk(s.mu);
      s.started = false;
    }
    s.ReleaseSlot();
    return Error::New(std::string("recording: start: ") + e.what());
  }
  {
    std::lock_guard lk(threads_mu_);
    threads_ = std::move(threads);
  }
  return {};
}

void Writer::Stop() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (!s.started) return;
  s.stopping = true;
  // SIGINT makes ffmpeg close the segment in flight and list it, so that the
  // output reader places and indexes it. It is sent once: ffmpeg takes a
  // repeated signal as a demand to break off its input and output.
  if (!s.done && !std::exchange(s.interrupted, true)) s.proc->Signal(SIGINT);
  if (!s.cv.wait_for(lk, kFinishGrace, [&] { return s.done; }))
    log::Warn("recording: ffmpeg did not finish its segment in time, killing it", "camera_id", s.cfg.camera_id);
  lk.unlock();
  s.cancel();
  lk.lock();
  if (!s.cv.wait_for(lk, kStopWait, [&] { return s.done; }))
    log::Error("recording: writer stop timed out waiting for ffmpeg to exit", "camera_id", s.cfg.camera_id);
  if (!s.cv.wait_for(lk, kPlaceWait, [&] { return s.scanDone; }))
    log::Error("recording: writer stop timed out waiting for stdout scanner", "camera_id", s.cfg.camera_id);
  // The error pipe ends with the child (at most the 2 s grace later).
  s.cv.wait_for(lk, kStopWait, [&] { return s.stderrDone; });
  const bool allDone = s.done && s.scanDone && s.stderrDone;
  lk.unlock();
  s.ReleaseSlot();

  std::unique_ptr<Threads> threads;
  {
    std::lock_guard tl(threads_mu_);
    threads = std::move(threads_);
  }
  if (!threads) return;
  for (std::thread* t : {&threads->waiter, &threads->scanner, &threads->placer, &threads->stderrReader}) {
    if (!t->joinable()) continue;
    // A thread that has not finished keeps the state alive on its own.
    if (allDone && t->get_id() != std::this_thread::get_id()) t->join();
    else t->detach();
  }
}

Error Writer::PlaceSegment(const std::string& partPath, Time start, Time end, int64_t seq) {
  return st_->PlaceSegment(partPath, start, end, seq);
}

// ---- the output reader and the placer -------------------------------------------------------

// Each line is timed as it is read, whatever the placer is doing: a
// placement may flush, copy to a mirror on a network pool and retry for
// seconds, and the next segment's times must not move with it.
void Writer::State::ScanStdout(std::shared_ptr<platform::PipeReader> out) {
  platform::LineReader lines(out, platform::Context::Background(), kMaxLine);
  for (;;) {
    if (!lines.Next()) {
      // An overlong line is skipped; reading goes on with the next one.
      if (platform::Is(lines.Err(), platform::ErrLineTooLong)) continue;
      break;
    }
    const Time arrival = Now();
    const platform::Clock::time_point arrivalMono = platform::Clock::now();
    auto parsed = ParseSegmentLine(lines.Line());
    if (!parsed) continue;
    if (parsed->name.empty() || parsed->name == "." || parsed->name == ".." ||
        parsed->name.find('/') != std::string::npos) {
      log::Warn("recording: ffmpeg reported non-basename segment, skipping", "name", parsed->name);
      continue;
    }
    const auto [start, end] = clock.Place(arrival, arrivalMono, parsed->start, parsed->end);
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return queued.size() < kMaxQueued; });
      queued.push_back(Listed{cfg.inflight_dir + "/" + parsed->name, start, end});
    }
    cv.notify_all();
  }
  {
    std::lock_guard lk(mu);
    listEnded = true;
  }
  cv.notify_all();
}

// Places the listed segments in their order; done once the list has ended
// and every segment listed is placed.
void Writer::State::PlaceListed() {
  for (;;) {
    Listed next;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !queued.empty() || listEnded; });
      if (queued.empty()) break;
      next = std::move(queued.front());
      queued.pop_front();
    }
    cv.notify_all();
    if (!PlaceSegment(next.part, next.start, next.end, seq + 1)) ++seq;
  }
  {
    std::lock_guard lk(mu);
    scanDone = true;
  }
  cv.notify_all();
}

void Writer::State::DrainStderr(std::shared_ptr<platform::PipeReader> err) {
  platform::LineReader lines(err, platform::Context::Background(), kMaxLine);
  for (;;) {
    if (!lines.Next()) {
      if (platform::Is(lines.Err(), platform::ErrLineTooLong)) continue;
      break;
    }
    log::Warn("recording: ffmpeg", "camera_id", cfg.camera_id, "msg", RedactStreamLogins(lines.Line()));
  }
  {
    std::lock_guard lk(mu);
    stderrDone = true;
  }
  cv.notify_all();
}

Error Writer::State::PlaceSegment(const std::string& partPath, Time start, Time end, int64_t number) {
  Error synced = FsyncFile(partPath);
  for (auto pause : kSyncRetries) {
    if (!synced) break;
    struct stat st;
    if (::lstat(partPath.c_str(), &st) != 0 && errno == ENOENT) break;  // gone: nothing to retry
    log::Warn("recording: fsync segment failed, retrying", "part", partPath, "err", synced);
    std::this_thread::sleep_for(pause);
    synced = FsyncFile(partPath);
  }
  if (synced) {
    log::Warn("recording: fsync segment failed, leaving .part for scanner", "part", partPath, "err", synced);
    return synced;
  }
  auto placed = cfg.placer->Place(affinity, cfg.redundant);
  if (!placed.has_value()) {
    log::Error("recording: no eligible pool, leaving .part for scanner", "camera_id", cfg.camera_id, "err",
               placed.error());
    return placed.error();
  }
  // The pools are held from here until the copies are indexed, so that a
  // pool is not removed under a segment moving onto it.
  struct Lease {
    Placer& placer;
    std::vector<Placement> held;
    ~Lease() {
      for (const Placement& p : held) placer.Release(p);
    }
  } lease{*cfg.placer, {*placed}};
  PoolTarget primary = placed->primary;
  std::optional<PoolTarget> mirror = placed->mirror;
  const int64_t startMS = platform::UnixMilli(start);
  std::string path = SegmentPath(primary.base_path, cfg.tenant_id, cfg.camera_id, startMS, number);
  if (Error first = PlaceFile(partPath, path)) {
    if (cfg.mark_degraded) cfg.mark_degraded(primary.pool_id, first.message());
    auto again = cfg.placer->Place("", cfg.redundant);
    if (again.has_value()) lease.held.push_back(*again);
    if (!again.has_value() || again->primary.pool_id == primary.pool_id) {
      log::Error("recording: placement failed, no failover target", "camera_id", cfg.camera_id, "err", first);
      return first;
    }
    std::string failoverPath =
        SegmentPath(again->primary.base_path, cfg.tenant_id, cfg.camera_id, startMS, number);
    if (Error e = PlaceFile(partPath, failoverPath)) {
      log::Error("recording: failover placement failed", "camera_id", cfg.camera_id, "err", e);
      return e;
    }
    primary = again->primary;
    mirror = again->mirror;
    path = std::move(failoverPath);
  }
  affinity = primary.pool_id;
  if (cfg.index) cfg.index(path, primary.pool_id, start, end);
  if (mirror) {
    const std::string mirrorPath = SegmentPath(mirror->base_path, cfg.tenant_id, cfg.camera_id, startMS, number);
    if (Error e = CopyFile(path, mirrorPath)) {
      log::Warn("recording: mirror copy failed, single-copy", "camera_id", cfg.camera_id, "err", e);
      if (cfg.mirror_degraded) cfg.mirror_degraded(cfg.tenant_id, cfg.camera_id);
    } else if (cfg.index) {
      cfg.index(mirrorPath, mirror->pool_id, start, end);
    }
  }
  return {};
}

// ---- pure helpers ---------------------------------------------------------------------------

std::vector<std::string> RecordArgs(std::string_view url, std::string_view pattern, int segSeconds,
                                    std::string_view codecTarget, const EncParams& enc) {
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout",
                                   std::to_string(kInputTimeoutMicros), "-i", std::string(url), "-map", "0:v:0"};
  if (codecTarget == "h264") {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", enc.preset, "-tune", enc.tune, "-profile:v",
                             enc.profile, "-pix_fmt", "yuv420p", "-r", std::to_string(enc.fps), "-g",
                             std::to_string(2 * enc.fps), "-force_key_frames",
                             "expr:gte(t,n_forced*" + std::to_string(segSeconds) + ")"});
  } else {
    args.insert(args.end(), {"-c", "copy"});
  }
  args.insert(args.end(), {"-f", "segment", "-segment_time", std::to_string(segSeconds), "-reset_timestamps", "1",
                           "-segment_format", "mp4", "-segment_format_options",
                           "movflags=+frag_keyframe+empty_moov+default_base_moof", "-segment_list", "pipe:1",
                           "-segment_list_type", "csv", std::string(pattern)});
  return args;
}

std::pair<Time, Time> SegmentClock::Place(Time arrival, platform::Clock::time_point arrivalMono, double listStart,
                                          double listEnd) {
  // ffmpeg lists a segment as it closes it, when the first packet of the
  // next one arrives: the line's arrival is the segment's end. The list's
  // own times count from the first packet ffmpeg wrote, which came after
  // connecting and probing, so they are tied to the monotonic clock by
  // where the list's time 0 falls on it, kept while the two clocks agree
  // (the segments then meet exactly) and taken afresh when they drift apart:
  // a stall, a camera clock running fast or slow, or a line read late.
  const auto zero =
      arrivalMono - std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(listEnd));
  if (!anchored_ || zero > zero_ + kDriftBound || zero < zero_ - kDriftBound) zero_ = zero;
  // The wall clock is only the anchor: read against the monotonic clock, and
  // read again when it has stepped.
  const platform::Nanos wallOffset = arrival.time_since_epoch() - arrivalMono.time_since_epoch();
  if (!anchored_ || wallOffset > wallOffset_ + kDriftBound || wallOffset < wallOffset_ - kDriftBound)
    wallOffset_ = wallOffset;
  anchored_ = true;
  const Time base = Time(zero_.time_since_epoch() + wallOffset_);
  Time start = AddSeconds(base, listStart);
  Time end = AddSeconds(base, listEnd);
  // A segment that overlaps its predecessor keeps its times: that one was
  // placed late (its line was read late, or the camera sent what it had
  // buffered in a burst), this one is where its footage is. Only its start
  // stays after the predecessor's, so that each has a start of its own.
  // Across a step of the wall clock the two stand on different wall times
  // and are left as they are.
  if (last_ && last_->wallOffset == wallOffset_ && start <= last_->start) {
    start = last_->start + std::chrono::milliseconds(1);
    if (end < start) end = start;
  }
  last_ = Last{start, end, wallOffset_};
  return {start, end};
}

std::optional<SegmentLine> ParseSegmentLine(std::string_view line) {
  line = Trim(line);
  std::vector<std::string_view> fields;
  size_t i = 0;
  for (;;) {
    size_t comma = line.find(',', i);
    fields.push_back(line.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    if (comma == std::string_view::npos) break;
    i = comma + 1;
    if (fields.size() > 3) return std::nullopt;
  }
  if (fields.size() != 3) return std::nullopt;
  auto start = ParseFloat(fields[1]);
  auto end = ParseFloat(fields[2]);
  if (!start || !end) return std::nullopt;
  return SegmentLine{std::string(fields[0]), *start, *end};
}

std::string RedactStreamLogins(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  auto lowerAt = [&](size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(text[pos + k])) != word[k]) return false;
    return true;
  };
  while (i < text.size()) {
    size_t schemeLen = lowerAt(i, "rtsps://") ? 8 : lowerAt(i, "rtsp://") ? 7 : 0;
    if (schemeLen == 0) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, schemeLen));
    i += schemeLen;
    // The authority runs to the first path, query or fragment character,
    // white space or quote; the user information ends at its last '@'.
    size_t end = i;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && !IsASCIISpace(text[end]) &&
           text[end] != '"' && text[end] != '\'' && text[end] != '<' && text[end] != '>')
      ++end;
    std::string_view authority = text.substr(i, end - i);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    i = end;
  }
  return out;
}

}  // namespace lw::recording
