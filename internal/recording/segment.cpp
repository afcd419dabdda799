/*
 * Names segment files, puts them in place on disk and records them in the recordings table.
 * SegmentPath and ParseSegmentName are two directions of one naming scheme, built on path helpers
 * that work on text and never touch the disk. PlaceFile creates the target directory and renames
 * the file, or copies and removes it when source and target are on different file systems.
 * ProbedRow then derives the index row that Register inserts. File operations return an Error that
 * tests false on success and keeps the errno for ErrnoOf.
 */
#include "internal/recording/segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <charconv>
#include <cstring>

#include "internal/platform/log.h"

namespace lw::recording {

using platform::ErrnoText;
using platform::Errorf;
using platform::Fail;
namespace log = platform::log;

namespace {

// The segment file name: camera id (36 characters of hexadecimal digits and
// hyphens), start in milliseconds, sequence number.
const RE2& SegRE() {
  // Compiled once, on first use. The digit groups have no upper length, so a matching name can
  // still hold a number too large for int64_t; ParseDecimal reports that.
  static const RE2 re(R"(^([0-9a-fA-F-]{36})_(\d+)_(\d+)\.mp4$)");
  return re;
}

// A type of its own, so that ErrnoOf can find the code among an error's details.
struct Errno {
  int code = 0;
};

Result<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing %q: value out of range", s));
  if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(Errorf("parsing %q: invalid syntax", s));
  return v;
}

int Close(int fd) {
  // close is not retried on EINTR: the descriptor is gone either way.
  return ::close(fd);
}

}  // namespace

// ---- errors -------------------------------------------------------------------

Error OSError(std::string_view op, std::string_view path, int err) {
  return Error::WithDetail(Errno{err}, platform::Sprintf("%s %s: %s", op, path, ErrnoText(err)));
}

Error OSError2(std::string_view op, std::string_view src, std::string_view dst, int err) {
  return Error::WithDetail(Errno{err}, platform::Sprintf("%s %s %s: %s", op, src, dst, ErrnoText(err)));
}

int ErrnoOf(const Error& err) {
  const Errno* e = platform::As<Errno>(err);
  // 0 means that no errno is attached; it equals no errno constant, so IsNotExist is then false.
  return e ? e->code : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

// ---- paths --------------------------------------------------------------------

std::string CleanPath(std::string_view p) {
  // Works on the text alone and follows no symbolic links: "a/link/.." becomes "a" wherever the
  // link points.
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdot = 0;  // leading ".." elements of a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only real names can be cancelled, never the leading ".." elements: "../../a/.." gives
      // "../..". In a rooted path a ".." at the top is dropped, so "/../a" gives "/a".
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s;
  if (rooted) s = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  if (s.empty()) s = ".";
  return s;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (std::string_view e : elems) {
    // Empty elements add no slash, so an empty first element does not make the result absolute. If
    // all are empty the result is "", not ".".
    if (e.empty()) continue;
    if (!s.empty()) s += '/';
    s += e;
  }
  if (s.empty()) return "";
  return CleanPath(s);
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that the parent of "/a" comes out as "/" and not as ".".
  return CleanPath(p.substr(0, slash + 1));
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Drops the elements both paths share, climbs out of what is left of the base, then descends into
// the rest of the target: from "/r/a/b" to "/r/c" gives "../../c".
Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  // Without this, "." would count as a directory to climb out of, and "x" relative to "." would
  // become "../x".
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targRooted = !targ.empty() && targ[0] == '/';
  if (baseRooted != targRooted)
    return Fail(Errorf("Rel: can't make %s relative to %s", targpath, basepath));

  auto split = [](std::string_view v) {
    std::vector<std::string_view> parts;
    if (!v.empty() && v[0] == '/') v.remove_prefix(1);
    while (!v.empty()) {
      size_t j = v.find('/');
      parts.push_back(v.substr(0, j));
      if (j == std::string_view::npos) break;
      v.remove_prefix(j + 1);
    }
    return parts;
  };
  std::vector<std::string_view> b = split(base), t = split(targ);
  size_t n = 0;
  while (n < b.size() && n < t.size() && b[n] == t[n]) ++n;
  // A ".." left in the base stands for a directory whose name is unknown, so there is no way to
  // write the path back into it.
  for (size_t k = n; k < b.size(); ++k)
    if (b[k] == "..") return Fail(Errorf("Rel: can't make %s relative to %s", targpath, basepath));
  std::string out;
  for (size_t k = n; k < b.size(); ++k) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t k = n; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// ---- names ----------------------------------------------------------------------

std::string SegmentPath(std::string_view base, std::string_view tenantID, std::string_view cameraID,
                        int64_t startMS, int64_t seq) {
  const Time start{std::chrono::milliseconds(startMS)};
  char seqText[32];
  // Padding to ten digits (42 becomes 0000000042) keeps names with the same start in sequence
  // order when sorted as text; longer numbers are not cut.
  std::snprintf(seqText, sizeof seqText, "%010" PRId64, seq);
  std::string name = platform::Sprintf("%s_%d_%s.mp4", cameraID, startMS, seqText);
  return JoinPath({base, tenantID, cameraID, platform::FormatDate(start), name});
}

Result<Parsed> ParseSegmentName(std::string_view base, std::string_view path) {
  std::string cleanBase = CleanPath(base);
  std::string cleanPath = CleanPath(path);
  auto rel = RelPath(cleanBase, cleanPath);
  // Tests for ".." as a whole element, because a name such as "..x" lies inside the root. Only the
  // file name is parsed after this; the directories between are not compared with it.
  if (!rel.has_value() || *rel == ".." || rel->starts_with("../"))
    return Fail(Errorf("path %q outside root %q", path, base));
  std::string name = BaseName(cleanPath);
  std::string cam, startText, seqText;
  if (!RE2::FullMatch(name, SegRE(), &cam, &startText, &seqText))
    return Fail(Errorf("not a segment filename: %q", name));
  auto start = ParseDecimal(startText);
  if (!start.has_value()) return Fail(Errorf("bad start ms: %w", start.error()));
  auto seq = ParseDecimal(seqText);
  if (!seq.has_value()) return Fail(Errorf("bad seq: %w", seq.error()));
  return Parsed{std::move(cam), *start, *seq};
}

// ---- files ------------------------------------------------------------------------

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OSError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Ends the recursion: "." and "/" are their own parents and are not created here.
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process may have made the directory since the stat above, which counts as
    // success as long as it is a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OSError("mkdir", path, err);
  }
  return {};
}

// Syncing a file does not by itself make its directory entry durable, so this runs after a file is
// created or renamed. Failures are only logged; callers carry on as if it had worked.
void FsyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log::Warn("recording: open dir for fsync failed", "dir", path, "err", OSError("open", path, errno));
    return;
  }
  if (::fsync(fd) != 0)
    log::Warn("recording: fsync dir failed", "dir", path, "err", OSError("sync", path, errno));
  Close(fd);
}

Error FsyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OSError("open", path, errno);
  Error result;
  if (::fsync(fd) != 0) result = OSError("sync", path, errno);
  // Close comes first in the condition so that it runs in every case, while an earlier sync error
  // is the one kept.
  if (Close(fd) != 0 && !result) result = OSError("close", path, errno);
  return result;
}

Error CopyFile(const std::string& src, const std::string& dst) {
  if (Error e = MkdirAll(DirName(dst), 0750)) return e;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OSError("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    Error e = OSError("open", dst, errno);
    Close(in);
    return e;
  }
  // The caller builds the Error before this runs, so close and unlink cannot overwrite the errno
  // it reports. A partial target is removed.
  auto fail = [&](Error e) {
    Close(out);
    ::unlink(dst.c_str());
    Close(in);
    return e;
  };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OSError("read", src, errno));
    }
    if (n == 0) break;
    const char* p = buf.data();
    // write may take fewer bytes than asked for, so the loop advances until the block is used up.
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(OSError("write", dst, errno));
      }
      p += w;
      n -= w;
    }
  }
  // The data must reach the disk before success is returned, because CopyThenRemove deletes the
  // source next.
  if (::fsync(out) != 0) return fail(OSError("sync", dst, errno));
  // The fail helper cannot be used here: it would close the descriptor again, and another thread
  // may have been given that number by then.
  if (Close(out) != 0) {
    Error e = OSError("close", dst, errno);
    ::unlink(dst.c_str());
    Close(in);
    return e;
  }
  FsyncDir(DirName(dst));
  Close(in);
  return {};
}

Error CopyThenRemove(const std::string& src, const std::string& dst) {
  if (Error e = CopyFile(src, dst)) return e;
  // If this fails the complete target stays, so both files exist although an error is returned.
  if (::unlink(src.c_str()) != 0) return OSError("remove", src, errno);
  return {};
}

Error PlaceFile(const std::string& src, const std::string& dst) {
  std::string dir = DirName(dst);
  if (Error e = MkdirAll(dir, 0750)) return e;
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    int err = errno;
    // EXDEV means the paths are on different file systems, which rename cannot cross.
    if (err == EXDEV) return CopyThenRemove(src, dst);
    return OSError2("rename", src, dst, err);
  }
  FsyncDir(dir);
  return {};
}

// ---- index ------------------------------------------------------------------------

Time AddSeconds(Time start, double seconds) {
  // The fraction survives to the nanosecond, and anything smaller is cut off: 1.5 becomes
  // 1500000000.
  return start + std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

SegmentRow ProbedRow(std::string tenantID, std::string cameraID, std::string poolID, std::string path, Time start,
                     int64_t sizeBytes, const media::ProbeResult& probe, std::string mode) {
  // Values are given by position and must follow the field order of SegmentRow. End and duration
  // both come from the probed length, but the duration is cut to whole milliseconds: 4.0049
  // seconds gives 4004.
  return SegmentRow{std::move(tenantID),
                    std::move(cameraID),
                    std::move(poolID),
                    std::move(path),
                    start,
                    AddSeconds(start, probe.DurationSeconds),
                    static_cast<int64_t>(probe.DurationSeconds * 1000),
                    sizeBytes,
                    probe.Codec,
                    0,
                    1,
                    std::move(mode)};
}

// Inserting the same camera, start and pool again changes nothing and still succeeds, so a
// repeated call is harmless, but the caller cannot tell whether a row was added.
Error Register(const Context& ctx, platform::db::Querier& q, const SegmentRow& row) {
  static constexpr std::string_view kInsert =
      "INSERT INTO recordings (id, tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, "
      "size_bytes, codec, container, keyframe_offset_ms, keyframe_count, mode) "
      "VALUES (gen_random_uuid(), $1::uuid, $2::uuid, $3::uuid, $4, $5, $6, $7, $8, $9, 'fmp4', $10, $11, $12) "
      "ON CONFLICT (camera_id, start_ts, pool_id) DO NOTHING";
  const std::string_view mode = row.Mode.empty() ? std::string_view("continuous") : std::string_view(row.Mode);
  auto r = q.Exec(ctx, kInsert, row.TenantID, row.CameraID, row.PoolID, row.Path, row.StartTS, row.EndTS,
                  row.DurationMS, row.SizeBytes, row.Codec, row.KeyframeOffsetMS, row.KeyframeCount, mode);
  if (!r.has_value()) return r.error();
  return {};
}

}  // namespace lw::recording
