// Export jobs: the row operations, the clip building blocks, the manager's
// loop and workers, and the clip export itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <tuple>

#include "internal/exports/exports.h"
#include "internal/media/media.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/playback/fsutil.h"
#include "internal/playback/index.h"
#include "internal/playback/playback.h"

namespace lw::exports {

namespace log = platform::log;
namespace db = platform::db;
using namespace std::chrono_literals;
using platform::Errorf;
using platform::Fail;

const Error ErrExportUnavailable = Error::New("export unavailable");
const Error ErrExportNotFound = Error::New("export not found");
const Error ErrExportNotReady = Error::New("export not ready");
const Error ErrExportFileGone = Error::New("export file gone");
// Kept apart from playback's error of the same name: ResolveArtifact catches that one and answers
// with this or with ErrExportFileGone.
const Error ErrPathEscapesRoot = Error::New("export path escapes root");

namespace {

// The fallback for jobs queued without a Notify, and the retry after a failed claim: a worker that
// gave up sleeps until the next token.
constexpr Nanos kPollEvery = 30s;

// The overlapping rows in start order, online copies before offline ones
// (a pool counts as online unless a disks row marks it offline). The lower
// bound on start_ts keeps the scan on the (camera_id, start_ts) index:
// segments are never longer than playback's look-back.
constexpr std::string_view kSelectSegmentsSQL =
    "SELECT r.path, r.start_ts, r.end_ts, r.codec FROM recordings r"
    " WHERE r.camera_id = $2 AND r.tenant_id = $1 AND r.start_ts < $4 AND r.end_ts > $3 AND r.start_ts >= $5"
    " ORDER BY r.start_ts, (r.pool_id IN (SELECT d.pool_id FROM disks d WHERE d.status = 'offline'))";

// For example " HEVC " gives "hevc". The casts to unsigned char matter: isspace and tolower are
// undefined for negative char values.
std::string lowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- Rows ------------------------------------------------------------------------------

Error markCompleted(const Context& ctx, db::Pool& pool, const std::string& id, const std::string& path, int64_t size,
                    std::string_view codec, Time coveredStart, Time coveredEnd, Time expires) {
  LW_TRY(int64_t n, pool.Exec(ctx,
                              "UPDATE exports SET state = 'completed', path = $2, size_bytes = $3, codec = $4,"
                              " covered_start_ts = $5, covered_end_ts = $6, completed_at = now(), expires_at = $7"
                              " WHERE id = $1",
                              id, path, size, codec, coveredStart, coveredEnd, expires));
  // No updated row means the id no longer exists, since the state is not part of the condition.
  if (n == 0) return Errorf("export %s: markCompleted updated no rows", id);
  return {};
}

Error markFailed(const Context& ctx, db::Pool& pool, const std::string& id, std::string_view reason) {
  LW_TRY(int64_t n, pool.Exec(ctx,
                              "UPDATE exports SET state = 'failed', error = $2, completed_at = now() WHERE id = $1",
                              id, reason));
  if (n == 0) return Errorf("export %s: markFailed updated no rows", id);
  return {};
}

// Fails each running row, whoever claimed it, so it must finish before this manager's workers
// start or it would fail their fresh claims.
Error recoverOrphans(const Context& ctx, db::Pool& pool) {
  auto n = pool.Exec(ctx,
                     "UPDATE exports SET state = 'failed', error = 'interrupted by restart', completed_at = now()"
                     " WHERE state = 'running'");
  return n ? Error() : n.error();
}

// ---- Clip building blocks ------------------------------------------------------------------

Result<std::vector<segRow>> selectSegments(const Context& ctx, db::Pool& pool, const std::string& tenantID,
                                           const std::string& cameraID, Time from, Time to) {
  // Overlap is strict at both ends: a window of 10:00:02 to 10:00:04 selects a segment from
  // 10:00:00 to 10:00:05, but one ending exactly at 10:00:02 is left out.
  LW_TRY(db::Rows rows,
         pool.Query(ctx, kSelectSegmentsSQL, tenantID, cameraID, from, to, from - playback::SegmentLookback));
  std::vector<segRow> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    segRow s;
    LW_CHECK(r.Scan(s.path, s.start, s.end, s.codec));
    // The query puts copies with equal starts next to each other, online first, so the one kept is
    // online whenever such a copy exists.
    if (!out.empty() && out.back().start == s.start) continue;  // another copy of the same segment
    out.push_back(std::move(s));
  }
  return out;
}

bool isH265(std::string_view codec) {
  const std::string c = lowerTrim(codec);
  return c == "h265" || c == "hevc";
}

// One H.265 segment is enough to re-encode the whole clip. Both flags can end up set, so callers
// must test unsupported before they act on transcode.
clipPlan planClip(const std::vector<segRow>& segs) {
  clipPlan p;
  for (const segRow& s : segs) {
    if (media::ClassifyCodec(s.codec) == media::PipelinePassthrough) continue;
    if (isH265(s.codec)) p.transcode = true;
    else p.unsupported = true;
  }
  return p;
}

Error writeConcatList(const std::string& listPath, const std::vector<std::string>& paths) {
  std::string body;
  for (const std::string& p : paths) {
    // The list is line-based: a line break inside a path would end its
    // entry and start a directive of the caller's choosing.
    if (p.find_first_of("\r\n") != std::string::npos) return Errorf("concat list: path %q holds a line break", p);
    body += "file '";
    // Nothing can be escaped inside single quotes, so a quote in the path closes the string, adds
    // an escaped quote and opens it again: a'b becomes 'a'\''b'.
    for (char c : p) {
      if (c == '\'') body += "'\\''";
      else body += c;
    }
    body += "'\n";
  }
  // The mode given to open applies only when the file is created; the fchmod gives a leftover file
  // from an earlier run the same permissions.
  int fd = ::open(listPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return playback::SysError("open", listPath, errno);
  ::fchmod(fd, 0600);
  size_t off = 0;
  // A write may take only part of the buffer, so the loop goes on from off until all is written;
  // an interrupted call is simply repeated.
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return playback::SysError("write", listPath, e);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return playback::SysError("close", listPath, errno);
  return {};
}

std::vector<std::string> clipArgs(const std::string& listPath, const std::string& outPath, bool transcode,
                                  const encoder& enc) {
  // "-safe 0" lets the list name absolute paths, which the concat demuxer otherwise refuses.
  std::vector<std::string> a = {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0",
                                "-i", listPath};
  if (transcode) {
    a.insert(a.end(), {"-an", "-c:v", "libx264", "-preset", enc.preset, "-tune", enc.tune, "-profile:v", enc.profile,
                       "-pix_fmt", "yuv420p"});
  } else {
    a.insert(a.end(), {"-c", "copy"});
  }
  // faststart moves the MP4 index to the front, so playback can begin before the whole file has
  // arrived. "-y" overwrites a leftover output instead of failing on it.
  a.insert(a.end(), {"-movflags", "+faststart", "-f", "mp4", "-y", outPath});
  return a;
}

// Parts are MPEG-TS, which joins well by stream copy. Whatever changes here applies to all parts
// alike; differing encoder settings between parts would break the join in makeClip.
std::vector<std::string> partArgs(const std::string& listPath, const std::string& partPath, const encoder& enc) {
  return {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", listPath, "-an",
          "-c:v", "libx264", "-preset", enc.preset, "-tune", enc.tune, "-profile:v", enc.profile, "-pix_fmt",
          "yuv420p", "-f", "mpegts", "-y", partPath};
}

namespace {

Error runFFmpeg(const Context& ctx, const std::string& ffmpeg, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = ffmpeg;
  cmd.args = std::move(args);
  // ffmpeg writes its messages to stderr; merging it into the captured output puts them in the
  // returned error.
  cmd.stderr_to_stdout = true;
  platform::RunOutput out = platform::RunCapture(ctx, std::move(cmd), 1 << 20);
  if (out.error) return Errorf("ffmpeg clip: %v: %s", out.error, out.output);
  return {};
}

}  // namespace

Error runClip(const Context& ctx, const std::string& ffmpeg, const std::string& listPath, const std::string& outPath,
              bool transcode, const encoder& enc, Nanos timeout) {
  auto [run_ctx, cancel] = platform::WithTimeout(ctx, timeout);
  Error err = runFFmpeg(run_ctx, ffmpeg, clipArgs(listPath, outPath, transcode, enc));
  cancel();
  return err;
}

// paths and codecs run in parallel, one codec per path. For a plain copy listPath must already
// hold the segments; for a transcode it is overwritten here with the list of parts. A failed run
// may leave outPath behind, which is the caller's to remove.
Error makeClip(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& paths,
               const std::vector<std::string>& codecs, const std::string& listPath, const std::string& outPath,
               bool transcode, const encoder& enc, Nanos timeout) {
  if (!transcode) return runClip(ctx, ffmpeg, listPath, outPath, false, enc, timeout);
  // The concat demuxer keeps the first file's decoder for every file, so
  // segments of different codecs cannot be decoded through one list. Each
  // run of consecutive segments of one codec is encoded through a list of
  // its own into an H.264 part, all parts with the same encoder settings;
  // the parts then join by stream copy.
  auto [run_ctx, cancel] = platform::WithTimeout(ctx, timeout);
  // The one timeout above covers all the encodes and the final join together, not each ffmpeg run.
  std::vector<std::string> parts, lists;
  Error err;
  // Codecs h264, h264, hevc, h264 give the runs [0,2), [2,3) and [3,4), so three parts. Only
  // neighbours are grouped, because the parts must join in time order. The first error ends the
  // loop.
  for (size_t i = 0; i < paths.size() && !err;) {
    size_t j = i + 1;
    while (j < paths.size() && lowerTrim(codecs[j]) == lowerTrim(codecs[i])) ++j;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".part-%05zu", parts.size());
    // Both names are recorded before the files exist, so the cleanup below also catches what a
    // failed step left half written.
    lists.push_back(outPath + suffix + ".list");
    parts.push_back(outPath + suffix + ".ts");
    err = writeConcatList(lists.back(), std::vector<std::string>(paths.begin() + static_cast<ptrdiff_t>(i),
                                                                 paths.begin() + static_cast<ptrdiff_t>(j)));
    if (!err) err = runFFmpeg(run_ctx, ffmpeg, partArgs(lists.back(), parts.back(), enc));
    i = j;
  }
  if (!err) err = writeConcatList(listPath, parts);
  if (!err) err = runFFmpeg(run_ctx, ffmpeg, clipArgs(listPath, outPath, false, enc));
  cancel();
  // Reached on success and on failure alike; unlinking a part that was never written does no harm.
  for (const std::string& p : parts) ::unlink(p.c_str());
  for (const std::string& l : lists) ::unlink(l.c_str());
  return err;
}

// Three times the window, but at least two minutes: a 5 second window gets 2 minutes, a 10 minute
// one gets 30. The two rules meet at 40 seconds.
Nanos clipTimeout(Nanos window) { return std::max<Nanos>(window * 3, std::chrono::minutes(2)); }

bool withinRoot(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  // Relative paths are taken from the current directory, so a relative export root and an absolute
  // artifact path can still be compared.
  auto absolute = [](std::string_view p) {
    if (!p.empty() && p.front() == '/') return playback::CleanPath(p);
    std::error_code ec;
    return playback::JoinPath(std::filesystem::current_path(ec).string(), p);
  };
  const std::string p = absolute(path), r = absolute(root);
  if (p == r) return true;
  // The added slash makes the match end at a directory boundary: /data/exports2 is not within
  // /data/exports. A root of "/" already ends in one, and "//" would match nothing.
  return p.starts_with(r == "/" ? r : r + "/");
}

Result<int> sweepExpired(const Context& ctx, db::Pool& pool, const std::string& exportRoot) {
  LW_TRY(db::Rows rows, pool.Query(ctx,
                                   "SELECT id::text, COALESCE(path, '') FROM exports"
                                   " WHERE state = 'completed' AND expires_at IS NOT NULL AND expires_at < now()"));
  struct ent {
    std::string id, path;
  };
  std::vector<ent> due;
  due.reserve(rows.size());
  for (const db::Row& r : rows) {
    ent e;
    LW_CHECK(r.Scan(e.id, e.path));
    due.push_back(std::move(e));
  }
  int n = 0;
  for (const ent& e : due) {
    // The file goes before the row changes: if the update then fails, the row stays completed and
    // the next sweep takes it again. A path outside the export root is left on disk, though its
    // row still expires.
    if (!e.path.empty() && withinRoot(e.path, exportRoot)) ::unlink(e.path.c_str());
    auto upd = pool.Exec(ctx, "UPDATE exports SET state = 'expired', path = NULL WHERE id = $1", e.id);
    if (!upd) return Fail(upd.error());
    ++n;
  }
  return n;
}

// ---- The manager ---------------------------------------------------------------------------

Manager::Manager(Options o)
    : pool_(std::move(o.pool)),
      roots_(std::move(o.roots)),
      roots_source_(std::move(o.roots_source)),
      export_dir_(std::move(o.export_dir)),
      ffmpeg_bin_(o.ffmpeg_bin.empty() ? "ffmpeg" : std::move(o.ffmpeg_bin)),
      workers_(o.max_concurrent < 1 ? 1 : o.max_concurrent),
      ttl_(o.ttl),
      sweep_every_(o.sweep_interval),
      max_window_(o.max_window),
      enc_{std::move(o.encoder_preset), std::move(o.encoder_tune), std::move(o.encoder_profile)},
      encode_slots_(workers_),
      copy_slots_(workers_ * kCopyClipsPerWorker) {
  // Independent of the context given to Run: workers' queries and ffmpeg runs live until Run stops
  // or the manager is destroyed.
  std::tie(life_ctx_, life_cancel_) = platform::WithCancel(Context::Background());
}

Manager::~Manager() { life_cancel_(); }

// Shared ownership is required, because Run hands each worker thread a reference through
// shared_from_this.
std::shared_ptr<Manager> NewManager(Options opts) { return std::make_shared<Manager>(std::move(opts)); }

// The flag keeps a call that comes before Run waits, or during a sweep, from being lost. Several
// calls before the loop looks count as one.
void Manager::Notify() {
  std::lock_guard lk(mu_);
  notified_ = true;
  cv_.notify_all();
}

std::vector<std::string> Manager::roots() const {
  std::vector<std::string> out = roots_;
  // Asked on each call, so roots that change while the manager runs are seen by the next job.
  if (roots_source_)
    for (std::string& r : roots_source_()) out.push_back(std::move(r));
  return out;
}

Result<std::string> Manager::ResolveArtifact(std::string_view path) const {
  auto resolved = playback::ContainedPath({export_dir_}, path);
  if (!resolved) {
    if (!platform::Is(resolved.error(), playback::ErrPathEscapesRoot)) return Fail(resolved.error());
    struct stat st {};
    // Resolution can also fail because the file is missing, which is told apart here. lstat does
    // not follow links, so a link whose target is gone still exists and is reported as an escape.
    if (::lstat(std::string(path).c_str(), &st) != 0 && errno == ENOENT) return Fail(ErrExportFileGone);
    return Fail(ErrPathEscapesRoot);
  }
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 && errno == ENOENT) return Fail(ErrExportFileGone);
  return *resolved;
}

// Set rather than added to, so wakes during busy times do not pile up: with 2 workers, three calls
// in a row leave 2 tokens, not 6.
void Manager::wakeWorkers() {
  // Called with mu_ held.
  tokens_ = workers_;
  cv_.notify_all();
}

Error Manager::Run(const Context& ctx) {
  LW_CHECK(playback::MkdirAll(export_dir_, 0750));
  if (Error err = recoverOrphans(ctx, *pool_)) log::Warn("export: boot orphan recovery failed", "err", err);

  // Detached, so Run returns without waiting for them; the reference each one holds keeps the
  // manager alive until its worker has returned.
  for (int i = 0; i < workers_; ++i) std::thread([self = shared_from_this()] { self->worker(); }).detach();

  bool ended = false;
  // Declared after ended, so it is destroyed first, and undoing a registration waits for a running
  // callback: none can touch ended once it is gone.
  auto reg = ctx.OnDone([this, &ended] {
    std::lock_guard lk(mu_);
    ended = true;
    cv_.notify_all();
  });
  const Nanos sweep_every = sweep_every_ > Nanos::zero() ? sweep_every_ : std::chrono::minutes(15);
  auto next_sweep = platform::Clock::now() + sweep_every;
  auto next_poll = platform::Clock::now() + kPollEvery;
  std::unique_lock lk(mu_);
  // Picks up jobs that were already queued at start, without waiting for a Notify or the first
  // poll.
  wakeWorkers();
  while (!ended) {
    cv_.wait_until(lk, std::min(next_sweep, next_poll), [&] { return ended || notified_; });
    if (ended) break;
    const auto now = platform::Clock::now();
    if (notified_) {
      notified_ = false;
      wakeWorkers();
    }
    if (now >= next_poll) {
      wakeWorkers();
      next_poll = now + kPollEvery;
    }
    if (now >= next_sweep) {
      next_sweep = now + sweep_every;
      // The sweep queries the database and deletes files; holding mu_ meanwhile would block Notify
      // and the workers.
      lk.unlock();
      auto n = sweepExpired(ctx, *pool_, export_dir_);
      if (!n) log::Warn("export: sweep failed", "err", n.error());
      else if (*n > 0) log::Info("export: swept expired artifacts", "count", *n);
      lk.lock();
    }
  }
  // Changed under mu_, so a worker cannot test the condition, miss the change and then sleep
  // through the final notify.
  stopping_ = true;
  lk.unlock();
  // Ends the waits for a slot and cancels the context that claims and ffmpeg runs use.
  life_cancel_();
  cv_.notify_all();
  return {};
}

void Manager::worker() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || tokens_ > 0; });
      if (stopping_) return;
      --tokens_;
    }
    // One token lets a worker drain the queue: it claims job after job until none is left, so a
    // single wake serves any number of queued jobs.
    for (;;) {
      // claim_turns_ is not safe for concurrent use, so claims go one at a time. The lock is
      // released before the job is processed, so a long clip does not hold up other workers'
      // claims.
      auto job = [&] {
        std::lock_guard lk(claim_mu_);
        return claimNext(life_ctx_, *pool_, claim_turns_);
      }();
      if (!job) {
        if (!life_ctx_.Done()) log::Warn("export: claim failed", "err", job.error());
        break;
      }
      if (!*job) break;
      process(**job);
    }
  }
}

Error Manager::makeClipInBudget(const claimedJob& job, const std::vector<std::string>& paths,
                                const std::vector<std::string>& codecs, const std::string& listPath,
                                const std::string& outPath, bool transcode, Nanos timeout) {
  // Encodes and stream copies draw on separate budgets, so cheap copies do not queue behind long
  // encodes.
  fairSlots& slots = slotsFor(transcode);
  // On an error no slot is held, so returning here is right. Once it succeeds, each path must
  // reach Release or the budget shrinks for good.
  LW_CHECK(slots.Acquire(life_ctx_, job.tenant_id, job.requested_by));
  // The timeout starts only now, so time spent waiting for a slot does not count against it.
  Error err = makeClip(life_ctx_, ffmpeg_bin_, paths, codecs, listPath, outPath, transcode, enc_, timeout);
  slots.Release();
  return err;
}

void Manager::process(const claimedJob& job) {
  if (job.kind == "bundle") processBundle(job);
  else processClip(job);
}

void Manager::processClip(const claimedJob& job) {
  const Context& ctx = life_ctx_;
  auto fail = [&](std::string_view reason) { (void)markFailed(ctx, *pool_, job.id, reason); };
  auto segs = selectSegments(ctx, *pool_, job.tenant_id, job.camera_id, job.from, job.to);
  if (!segs) {
    fail("internal_error");
    log::Warn("export: select segments failed", "id", job.id, "err", segs.error());
    return;
  }
  if (segs->empty()) return fail("no_recordings_in_window");
  const clipPlan plan = planClip(*segs);
  if (plan.unsupported) return fail("unsupported_codec");

  // Read once, so all segments of the job are checked against the same set of roots.
  const std::vector<std::string> search = roots();
  std::vector<std::string> paths, codecs;
  paths.reserve(segs->size());
  for (const segRow& s : *segs) {
    auto p = playback::ContainedPath(search, s.path);
    if (!p) {
      fail("internal_error");
      log::Warn("export: segment path escapes root", "id", job.id, "path", s.path);
      return;
    }
    paths.push_back(std::move(*p));
    codecs.push_back(s.codec);
  }

  const std::string list = playback::JoinPath(export_dir_, job.id + ".list");
  if (Error err = writeConcatList(list, paths)) {
    ::unlink(list.c_str());
    fail("internal_error");
    log::Warn("export: write concat list failed", "id", job.id, "err", err);
    return;
  }
  // Removes the list on each return below. It holds a reference, so list must stay declared before
  // it.
  struct removeList {
    const std::string& p;
    ~removeList() { ::unlink(p.c_str()); }
  } list_guard{list};

  // Written under a temporary name in the same directory, so the rename is atomic and the final
  // name never shows a half-written clip.
  const std::string tmp = playback::JoinPath(export_dir_, job.id + ".tmp.mp4");
  const std::string final_path = playback::JoinPath(export_dir_, job.id + ".mp4");
  if (Error err = makeClipInBudget(job, paths, codecs, list, tmp, plan.transcode, clipTimeout(job.to - job.from))) {
    ::unlink(tmp.c_str());
    fail("transcode_failed");
    log::Warn("export: ffmpeg failed", "id", job.id, "err", err);
    return;
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    Error err = playback::SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    fail("internal_error");
    log::Warn("export: rename artifact failed", "id", job.id, "err", err);
    return;
  }
  // A failed stat does not fail the export: the clip is in place, and the row then records size 0.
  int64_t size = 0;
  if (struct stat st {}; ::stat(final_path.c_str(), &st) == 0) size = st.st_size;
  else log::Warn("export: stat artifact failed", "id", job.id, "err", playback::SysError("stat", final_path, errno));
  // Segments are joined whole, so the covered range can be wider than the window: 10:00:02 to
  // 10:00:04 over a segment from 10:00:00 to 10:00:05 records the latter. With gaps at the edges
  // it can be narrower.
  if (Error err = markCompleted(ctx, *pool_, job.id, final_path, size, "h264", segs->front().start,
                                segs->back().end, platform::Now() + ttl_))
    log::Warn("export: markCompleted failed", "id", job.id, "err", err);
}

}  // namespace lw::exports
