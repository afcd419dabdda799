/*
 * Compares the segment files under each pool with the rows of the recordings table, in both
 * directions, then turns unfinished files into indexed segments. Reconcile drives it: it judges
 * which pools are present, adds rows for files, removes rows without files, and repairs leftovers
 * last. The steps pass nothing to one another in memory except the list of present pools;
 * otherwise they meet in the file tree and the table. Trouble with a single file or row deletion
 * is logged and the pass goes on, and the two steps that walk directories treat an ended ctx as
 * shutdown. DiskToIndex and SalvagePart build their rows the same way, through Probe, ProbedRow
 * and Register.
 */
#include "internal/recording/scanner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "internal/media/mp4box.h"
#include "internal/media/probe.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/uuid.h"
#include "internal/recording/segment.h"
#include "internal/platform/strings.h"

namespace lw::recording {

using platform::Context;
using platform::Error;
using platform::Errorf;
using platform::Time;
namespace db = platform::db;
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// Serves both as the LIMIT of the queries in IndexToDisk and as its test for the last page. The
// two uses must stay equal: a page shorter than this ends the loop.
constexpr size_t kIndexPage = 2000;
constexpr size_t kMaxLoggedOutput = 4096;

// Lists one directory completely, then visits its entries and calls itself for subdirectories. A
// directory that cannot be opened is reported through fn and counts as done, so its siblings are
// still visited; the only error returned is that of ctx. The caller has already reported dir
// itself, so an unreadable directory reaches fn twice, the second time with the error.
Error WalkDir(const Context& ctx, const std::string& dir,
              const std::function<void(const std::string&, EntryType, const Error&)>& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    fn(dir, EntryType::kDir, OSError("open", dir, errno));
    return {};
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart, so it is cleared before each call. After a failure the entries read so far are still
    // visited.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) fn(dir, EntryType::kDir, OSError("readdirent", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(d);
  // The handle is closed before any descent, so a deep tree does not hold one descriptor per
  // level. Sorting compares names first, which makes the order independent of the file system.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, dtype] : entries) {
    if (ctx.Done()) return ctx.Err();
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    EntryType type = EntryType::kOther;
    unsigned char t = dtype;
    // Some file systems do not fill in d_type, so the type has to be asked for. lstat keeps a link
    // a link; stat would report its target, and a linked directory would then be entered.
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        fn(path, EntryType::kOther, OSError("lstat", path, errno));
        continue;
      }
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (t == DT_DIR) type = EntryType::kDir;
    else if (t == DT_REG) type = EntryType::kFile;
    else if (t == DT_LNK) type = EntryType::kSymlink;
    fn(path, type, {});
    if (type == EntryType::kDir) {
      // An error here means ctx ended, so it is passed up through every level and stops the whole
      // walk.
      if (Error e = WalkDir(ctx, path, fn)) return e;
    }
  }
  return {};
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Cuts a relative path at its slashes: "t/c/x.mp4" gives "t", "c" and "x.mp4". The parts are views
// into the caller's string, which must outlive them. An empty path gives no parts, and a doubled
// slash gives an empty part.
std::vector<std::string_view> SplitPath(std::string_view rel) {
  std::vector<std::string_view> parts;
  while (!rel.empty()) {
    size_t j = rel.find('/');
    parts.push_back(rel.substr(0, j));
    if (j == std::string_view::npos) break;
    rel.remove_prefix(j + 1);
  }
  return parts;
}

Time FromMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// A failed stat yields 0, which the caller cannot tell from an empty file.
int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string TrimSpace(std::string_view s) {
  s = platform::TrimSpace(s);
  // Keeps the end of the text, where a program's last messages stand: of 5000 bytes the first 904
  // are dropped.
  if (s.size() > kMaxLoggedOutput) s = s.substr(s.size() - kMaxLoggedOutput);
  return std::string(s);
}

// Uses lstat so that a dangling link also counts as existing: its name is taken even though its
// target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Error Walk(const Context& ctx, const std::string& root,
           const std::function<void(const std::string&, EntryType, const Error&)>& fn) {
  if (ctx.Done()) return ctx.Err();
  const std::string clean = CleanPath(root);
  struct stat st;
  // The root is looked up with stat, unlike the entries below it, so a root that is itself a link
  // to a directory is walked.
  if (::stat(clean.c_str(), &st) != 0) {
    fn(clean, EntryType::kOther, OSError("lstat", clean, errno));
    return {};
  }
  // A root that is not a directory is reported as the single entry of the walk.
  if (!S_ISDIR(st.st_mode)) {
    fn(clean, S_ISREG(st.st_mode) ? EntryType::kFile : EntryType::kOther, {});
    return {};
  }
  fn(clean, EntryType::kDir, {});
  return WalkDir(ctx, clean, fn);
}

Scanner::Scanner(std::shared_ptr<db::Pool> pool, std::vector<ScanPool> pools, std::string ffmpegBin,
                 std::string ffprobeBin, std::string quarantine, platform::Nanos lookback,
                 std::function<Time()> now)
    : pool_(std::move(pool)),
      pools_(std::move(pools)),
      ffmpegBin_(std::move(ffmpegBin)),
      ffprobeBin_(std::move(ffprobeBin)),
      quarantine_(std::move(quarantine)),
      lookback_(lookback),
      now_(now ? std::move(now) : std::function<Time()>(platform::Now)) {}

// A mount point without its mount is usually an existing but empty directory, so existence alone
// proves nothing. The first entry other than "." and ".." settles the answer, and whatever cannot
// be checked counts as absent, which keeps the pool's rows.
bool Scanner::PoolPresent(const ScanPool& pool) {
  if (pool.base_path.empty()) return false;
  struct stat st;
  if (::stat(pool.base_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(pool.base_path.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// A failing step does not stop the ones after it; errors are gathered with the step and pool they
// belong to. Repair comes last, so the segments it creates are not examined again in the same
// pass. Absent pools are still walked, which only logs their unreadable root or finds nothing.
Error Scanner::Reconcile(const Context& ctx) const {
  const Time windowStart = now_() - lookback_;
  std::vector<Error> errs;
  // Presence is judged before anything is written, so that files the pass
  // itself creates cannot make an empty (unmounted) pool look present.
  std::vector<std::string> present;
  for (const ScanPool& p : pools_) {
    if (PoolPresent(p)) present.push_back(p.id);
    else log::Warn("scanner: pool base path absent or empty, keeping its index rows", "pool_id", p.id, "path",
                   p.base_path);
  }
  for (const ScanPool& p : pools_)
    if (Error e = DiskToIndex(ctx, windowStart, p)) errs.push_back(Errorf("diskToIndex pool %s: %w", p.id, e));
  if (Error e = IndexToDisk(ctx, windowStart, present)) errs.push_back(Errorf("indexToDisk: %w", e));
  for (const ScanPool& p : pools_)
    if (Error e = RepairParts(ctx, p)) errs.push_back(Errorf("repairParts pool %s: %w", p.id, e));
  return platform::Join(errs);
}

// ---- files without a row ------------------------------------------------------------

Error Scanner::DiskToIndex(const Context& ctx, Time windowStart, const ScanPool& pool) const {
  const std::string root = CleanPath(pool.base_path);
  // The index rows of one camera inside the window, loaded when the walk
  // reaches the camera's files (they are grouped by directory), as
  // "<path>\n<start ms>".
  std::string cachedCamera;
  std::unordered_set<std::string> cachedRows;
  bool cacheValid = false;

  Error walkErr = Walk(ctx, root, [&](const std::string& path, EntryType type, const Error& err) {
    if (err) {
      log::Warn("scanner: walk entry error", "path", path, "err", err);
      return;
    }
    if (type == EntryType::kDir) return;
    // Files still being written and remux output lie under _inflight and are not finished
    // segments, even when their names end in ".mp4".
    if (!path.ends_with(".mp4") || Contains(path, "/_inflight/")) return;
    auto parsed = ParseSegmentName(root, path);
    if (!parsed.has_value()) return;

    struct stat st;
    // This lstat, not the type reported by the walk, decides on links and other non-regular files;
    // its size also goes into the new row.
    if (::lstat(path.c_str(), &st) != 0) {
      log::Warn("scanner: lstat failed", "path", path, "err", OSError("lstat", path, errno));
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      log::Warn("scanner: rejecting symlink", "path", path);
      return;
    }
    if (!S_ISREG(st.st_mode)) return;

    auto rel = RelPath(root, path);
    if (!rel.has_value()) return;
    auto parts = SplitPath(*rel);
    // The first path component is taken as the tenant, so a file lying directly in the pool root
    // has none.
    if (parts.size() < 2) return;
    if (!platform::IsUUID(parts[0])) {
      log::Warn("scanner: non-uuid tenant dir, skipping", "path", path);
      return;
    }
    const std::string tenantID(parts[0]);
    const Time start = FromMillis(parsed->StartMS);
    // Has to match the bound in the query below: an older file would never find its row among
    // those loaded and would be registered again on each pass.
    if (start < windowStart) return;

    if (!cacheValid || cachedCamera != parsed->CameraID) {
      // The cache is emptied and marked invalid before the query, so a failed query or a half-read
      // result is never used. The next file of the camera then asks again.
      cachedRows.clear();
      cacheValid = false;
      // Start times are reduced to whole milliseconds because that is what the file name carries:
      // a start_ts ending in .123456 s compares as 123.
      auto rows = pool_->Query(ctx,
                               "SELECT path, floor(extract(epoch FROM start_ts) * 1000)::bigint FROM recordings "
                               "WHERE camera_id = $1::uuid AND start_ts >= $2",
                               parsed->CameraID, windowStart);
      if (!rows.has_value()) {
        log::Warn("scanner: existence check failed", "path", path, "err", rows.error());
        return;
      }
      for (const db::Row& r : *rows) {
        std::string p;
        int64_t ms = 0;
        if (Error e = r.Scan(p, ms)) {
          log::Warn("scanner: existence check failed", "path", path, "err", e);
          return;
        }
        cachedRows.insert(p + "\n" + std::to_string(ms));
      }
      cachedCamera = parsed->CameraID;
      cacheValid = true;
    }
    // Path and start must both match. A row with the same path but another start does not count as
    // this file's row.
    if (cachedRows.count(path + "\n" + std::to_string(parsed->StartMS))) return;

    auto probe = media::Probe(ctx, ffprobeBin_, path);
    if (!probe.has_value()) {
      log::Warn("scanner: probe failed, leaving for later", "path", path, "err", probe.error());
      return;
    }
    const SegmentRow row =
        ProbedRow(tenantID, parsed->CameraID, pool.id, path, start, static_cast<int64_t>(st.st_size), *probe, "");
    if (Error e = Register(ctx, *pool_, row)) {
      log::Warn("scanner: register failed", "path", path, "err", e);
      return;
    }
    cachedRows.insert(path + "\n" + std::to_string(parsed->StartMS));
    log::Info("scanner: re-added segment to index", "camera_id", parsed->CameraID, "start_ts", start);
  });
  // Walk reports unreadable entries through the callback and itself fails
  // only when ctx ends: that is shutdown, not a failure of the step.
  if (walkErr) log::Info("scanner: diskToIndex walk cancelled (shutdown)", "err", walkErr);
  return {};
}

// ---- rows without a file ----------------------------------------------------------------

Error Scanner::IndexToDisk(const Context& ctx, Time windowStart, const std::vector<std::string>& presentPoolIDs) const {
  std::vector<std::string> poolIDs;
  for (const auto& id : presentPoolIDs)
    if (platform::IsUUID(id)) poolIDs.push_back(id);
  if (poolIDs.empty()) return {};

  // Camera, start and pool together name one row. They are also the sort order of the pages, so
  // the last key read tells where the next page begins.
  struct Key {
    std::string camera;
    Time start;
    std::string pool;
  };
  std::vector<Key> dead;
  std::optional<Key> last;
  for (;;) {
    platform::Result<db::Rows> rows;
    if (!last) {
      rows = pool_->Query(ctx,
                          "SELECT camera_id::text, start_ts, pool_id::text, path FROM recordings "
                          "WHERE start_ts >= $1 AND pool_id = ANY($2::uuid[]) "
                          "ORDER BY start_ts, camera_id, pool_id LIMIT $3",
                          windowStart, poolIDs, static_cast<int64_t>(kIndexPage));
    } else {
      // Continues after the last key instead of using an offset, so no row is skipped or read
      // twice when others come or go between pages. The tuple comparison must list the columns in
      // the order of ORDER BY.
      rows = pool_->Query(ctx,
                          "SELECT camera_id::text, start_ts, pool_id::text, path FROM recordings "
                          "WHERE start_ts >= $1 AND pool_id = ANY($2::uuid[]) "
                          "AND (start_ts, camera_id, pool_id) > ($4, $5::uuid, $6::uuid) "
                          "ORDER BY start_ts, camera_id, pool_id LIMIT $3",
                          windowStart, poolIDs, static_cast<int64_t>(kIndexPage), last->start, last->camera,
                          last->pool);
    }
    if (!rows.has_value()) return rows.error();
    for (const db::Row& r : *rows) {
      Key k;
      std::string path;
      if (Error e = r.Scan(k.camera, k.start, k.pool, path)) return e;
      struct stat st;
      // Only ENOENT marks the row as dead. A permission or I/O error says nothing about whether
      // the file exists, so the row stays.
      if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) dead.push_back(k);
      last = std::move(k);
    }
    // With 2100 rows the second page holds 100 and ends the loop; with exactly 2000 one more,
    // empty page is read.
    if (rows->size() < kIndexPage) break;
  }

  for (const Key& k : dead) {
    // Locks and holds are tested within the DELETE itself, so one set after the page was read
    // still counts. A hold matches when it overlaps the recording. The added microsecond gives a
    // row with end equal to start some length: a hold beginning at that very instant would
    // otherwise fail the strict comparison with its end.
    auto r = pool_->Exec(ctx,
                         "DELETE FROM recordings r WHERE camera_id = $1::uuid AND start_ts = $2 AND pool_id = $3::uuid"
                         " AND NOT locked AND NOT EXISTS (SELECT 1 FROM legal_holds h WHERE h.camera_id = r.camera_id"
                         " AND h.from_ts < GREATEST(r.end_ts, r.start_ts + interval '1 microsecond')"
                         " AND h.to_ts > r.start_ts)",
                         k.camera, k.start, k.pool);
    if (!r.has_value()) {
      log::Warn("scanner: delete dead row failed", "camera_id", k.camera, "err", r.error());
      continue;
    }
    if (*r == 0) {
      // Under a legal hold the row stays: it tells what was held.
      log::Warn("scanner: held copy's file is gone, keeping its row", "camera_id", k.camera, "start_ts", k.start,
                "pool_id", k.pool);
      continue;
    }
    log::Info("scanner: deleted dead index row", "camera_id", k.camera, "start_ts", k.start, "pool_id", k.pool);
  }
  return {};
}

// ---- unfinished segments ------------------------------------------------------------------

Error Scanner::RepairParts(const Context& ctx, const ScanPool& pool) const {
  const std::string root = CleanPath(pool.base_path);
  std::vector<std::string> parts, remuxes;
  Error walkErr = Walk(ctx, root, [&](const std::string& path, EntryType type, const Error& err) {
    if (err) {
      log::Warn("scanner: walk entry error (.part)", "path", path, "err", err);
      return;
    }
    if (type == EntryType::kDir) return;
    if (path.ends_with(".mp4.part")) parts.push_back(path);
    else if (path.ends_with(".remux.mp4")) remuxes.push_back(path);
  });
  // As above, a walk cut short means shutdown.
  if (walkErr) {
    log::Info("scanner: repairParts walk cancelled (shutdown)", "err", walkErr);
    return {};
  }
  for (const std::string& r : remuxes) {
    if (::unlink(r.c_str()) != 0) {
      if (errno != ENOENT)
        log::Warn("scanner: stale remux temp cleanup failed", "path", r, "err", OSError("remove", r, errno));
      continue;
    }
    log::Info("scanner: removed orphaned remux temp", "path", r);
  }
  for (const std::string& p : parts) {
    // Checked between files, so the remaining .part files stay untouched for the next pass.
    if (ctx.Done()) {
      log::Info("scanner: repairParts salvage cancelled (shutdown)", "err", ctx.Err());
      break;
    }
    SalvagePart(ctx, pool, p);
  }
  return {};
}

// Takes one .part through remux, probe, rename to its canonical name and registration. The
// original is removed only once the repaired segment stands under that name; before that, a failed
// repair moves it to quarantine instead. Tenant and camera are known only from the first two
// directories of the path, so these are verified first.
void Scanner::SalvagePart(const Context& ctx, const ScanPool& pool, const std::string& path) const {
  const std::string root = CleanPath(pool.base_path);
  auto rel = RelPath(root, path);
  if (!rel.has_value()) {
    log::Warn("scanner: .part rel failed", "path", path, "err", rel.error());
    return;
  }
  auto parts = SplitPath(*rel);
  if (parts.size() < 2) {
    log::Warn("scanner: .part path too shallow, quarantining", "path", path);
    QuarantinePart(root, path);
    return;
  }
  if (!platform::IsUUID(parts[0])) {
    log::Warn("scanner: .part non-uuid tenant, quarantining", "path", path);
    QuarantinePart(root, path);
    return;
  }
  // For a file placed directly in a tenant directory the second component is the file name, which
  // fails here.
  if (!platform::IsUUID(parts[1])) {
    log::Warn("scanner: .part non-uuid camera, quarantining", "path", path);
    QuarantinePart(root, path);
    return;
  }
  const std::string tenantID(parts[0]), cameraID(parts[1]);
  // Without a claim function each camera may be repaired. The guard below is created only after a
  // successful claim, so a refused one is never released.
  if (own_.claim && !own_.claim(cameraID)) {
    log::Info("scanner: camera records again, leaving its .part to its recorder and the next pass", "path", path);
    return;
  }
  // Gives the claim back on every return below. It holds references, so it must be declared after
  // cameraID in order to be destroyed before it.
  struct Release {
    const Ownership& own;
    const std::string& camera;
    ~Release() {
      if (own.release) own.release(camera);
    }
  } release{own_, cameraID};
  if (own_.before_repair) own_.before_repair(path);

  struct stat st;
  // Taken before the repair: the size and modification time used further down are those of the
  // original .part.
  if (::lstat(path.c_str(), &st) != 0) {
    log::Warn("scanner: .part lstat failed", "path", path, "err", OSError("lstat", path, errno));
    return;
  }
  // ffmpeg would read through the link to a file that may lie outside the pool. Quarantining
  // renames the link itself.
  if (S_ISLNK(st.st_mode)) {
    log::Warn("scanner: .part is a symlink, quarantining", "path", path);
    QuarantinePart(root, path);
    return;
  }

  // "x.mp4.part" becomes "x.mp4.remux.mp4" in the same directory. RepairParts looks for this
  // suffix when it clears away leftovers, so the two must change together.
  const std::string repaired = path.substr(0, path.size() - std::string_view(".part").size()) + ".remux.mp4";
  auto remux = [&](const std::string& input) {
    platform::Command cmd;
    cmd.program = ffmpegBin_;
    // Streams are copied without encoding. -nostdin and -y keep ffmpeg from waiting for an answer
    // when the output already exists.
    cmd.args = {"-nostdin", "-loglevel", "error", "-i", input, "-c", "copy", "-movflags", "+faststart", "-y", repaired};
    cmd.stderr_to_stdout = true;
    cmd.wait_delay = 2s;
    return platform::RunCapture(ctx, std::move(cmd), 64 * 1024, 64 * 1024);
  };
  platform::RunOutput run = remux(path);
  if (run.error && !ctx.Done()) {
    // A file cut off in its samples remuxes as it is, but one cut off inside
    // a fragment's header cannot be opened at all. The whole boxes before
    // the cut still hold every complete fragment: remux those.
    const int64_t whole = media::WholeBoxesLength(path);
    // If the whole boxes reach the end of the file, a second run would see the same input and fail
    // again; if there are none, nothing is left to remux.
    if (whole > 0 && whole < static_cast<int64_t>(st.st_size)) {
      log::Info("scanner: .part ends inside a box, remuxing the whole boxes before it", "path", path, "bytes",
                whole, "size", static_cast<int64_t>(st.st_size));
      // The subfile protocol shows ffmpeg only the bytes from 0 up to whole, so the original need
      // not be truncated.
      run = remux("subfile,,start,0,end," + std::to_string(whole) + ",,:" + path);
    }
  }
  // Past this point a failed repair drops its output and quarantines the
  // original.
  auto abandon = [&] {
    ::unlink(repaired.c_str());
    QuarantinePart(root, path);
  };
  if (run.error) {
    log::Warn("scanner: .part remux failed, quarantining", "path", path, "err", run.error, "ffmpeg",
              TrimSpace(run.output));
    abandon();
    return;
  }
  auto probe = media::Probe(ctx, ffprobeBin_, repaired);
  if (!probe.has_value()) {
    log::Warn("scanner: .part repaired-but-unprobeable, quarantining", "path", path, "err", probe.error());
    abandon();
    return;
  }

  // The in-flight name carries no start time: the file's last write stands
  // for it. A segment already stored under the same name (same camera and
  // millisecond) is never replaced: the start moves on by a millisecond.
  const Time mtime = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  int64_t startMS = platform::UnixMilli(mtime);
  std::string canonical = SegmentPath(root, tenantID, cameraID, startMS, 1);
  for (int i = 0; i < 1000 && Exists(canonical); ++i) canonical = SegmentPath(root, tenantID, cameraID, ++startMS, 1);
  // Computed after the loop, so that the row's start equals the time in the file name. DiskToIndex
  // compares the two.
  const Time start = FromMillis(startMS);

  if (Error e = MkdirAll(DirName(canonical), 0750)) {
    log::Warn("scanner: .part mkdir canonical failed, quarantining", "path", path, "err", e);
    abandon();
    return;
  }
  Error moved;
  // rename silently replaces an existing target, so a name still taken after the loop above is
  // turned into an error.
  if (Exists(canonical)) moved = OSError2("rename", repaired, canonical, EEXIST);
  else if (::rename(repaired.c_str(), canonical.c_str()) != 0) moved = OSError2("rename", repaired, canonical, errno);
  if (moved) {
    log::Warn("scanner: .part move-to-canonical failed, quarantining", "path", path, "err", moved);
    abandon();
    return;
  }
  // The size is read from the new file, since st describes the .part. The probe result still holds
  // because a rename does not change the content.
  const SegmentRow row = ProbedRow(tenantID, cameraID, pool.id, canonical, start, FileSize(canonical), *probe, "");
  if (Error e = Register(ctx, *pool_, row)) {
    log::Warn("scanner: .part register failed; canonical file kept for later index pass", "path", canonical, "err",
              e);
    ::unlink(path.c_str());
    return;
  }
  // If the .part stayed, the next pass would salvage it again, find the canonical name taken and
  // store a second copy one millisecond later.
  if (::unlink(path.c_str()) != 0)
    log::Warn("scanner: .part cleanup failed", "path", path, "err", OSError("remove", path, errno));
  log::Info("scanner: salvaged .part into segment", "camera_id", cameraID, "start_ts", start);
}

void Scanner::QuarantinePart(const std::string& root, const std::string& path) const {
  if (Error e = MkdirAll(quarantine_, 0750)) {
    log::Error("scanner: quarantine mkdir failed", "path", path, "err", e);
    return;
  }
  std::string name;
  if (auto rel = RelPath(root, path); rel.has_value()) {
    // Slashes become underscores, so that one flat directory can hold files of all cameras and the
    // name still shows the origin: "t/c/_inflight/x.mp4.part" becomes "t_c__inflight_x.mp4.part".
    name = *rel;
    std::replace(name.begin(), name.end(), '/', '_');
  } else {
    name = BaseName(path);
  }
  // An earlier file quarantined under the same name is kept.
  std::string dst = JoinPath({quarantine_, name});
  // The first free name wins: "x.part", then "x.part.1", "x.part.2" and so on.
  for (int i = 1; Exists(dst) && i < 1000; ++i) dst = JoinPath({quarantine_, name + "." + std::to_string(i)});
  if (::rename(path.c_str(), dst.c_str()) != 0) {
    log::Error("scanner: quarantine move failed", "path", path, "dst", dst, "err", OSError2("rename", path, dst, errno));
    return;
  }
  log::Warn("scanner: quarantined unrepairable .part", "from", path, "to", dst);
}

}  // namespace lw::recording
