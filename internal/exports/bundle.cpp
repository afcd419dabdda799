// Evidence bundles: one clip per camera and merged window, packed with a
// "manifest.csv" that accounts for every requested item into one stored ZIP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/exports/exports.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/playback/fsutil.h"
#include "internal/playback/playback.h"

namespace lw::exports {

namespace log = platform::log;
using platform::Errorf;
using platform::Fail;
using platform::Json;

namespace {

int digit(char c) { return c - '0'; }

// "20250301T100000Z" of the instant in UTC.
std::string compactUTC(Time t) {
  std::string s = platform::FormatRFC3339(t);  // 2025-03-01T10:00:00Z
  std::string out;
  for (char c : s)
    if (c != '-' && c != ':') out += c;
  return out;
}

std::string csvField(std::string_view f) {
  bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!f.empty() && (f.front() == ' ' || f.front() == '\t'));
  if (!quote) return std::string(f);
  std::string out = "\"";
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Error zipError(zip_t* za, std::string_view what) {
  return Errorf("zip %s: %s", what, zip_strerror(za));
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t le64(const unsigned char* p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

constexpr uint32_t kEndSig = 0x06054b50;       // end of central directory
constexpr uint32_t kEnd64Sig = 0x06064b50;     // ZIP64 end of central directory
constexpr uint32_t kLocator64Sig = 0x07064b50;  // ZIP64 end of central directory locator
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint16_t kZip64Extra = 0x0001;

// The local header offset of the central directory entry at `e` (its
// fixed part and the variable fields after it lie within `end`): the 32-bit
// field, or, when that is saturated, the one in the entry's ZIP64 extra
// field, which holds the sizes first when their fields are saturated too.
std::optional<uint64_t> localHeaderOffset(const unsigned char* e, const unsigned char* end) {
  const uint32_t local = le32(e + 42);
  if (local != 0xFFFFFFFF) return local;
  const unsigned char* x = e + 46 + le16(e + 28);
  const unsigned char* xend = x + le16(e + 30);
  if (xend > end) return std::nullopt;
  while (x + 4 <= xend) {
    const uint16_t id = le16(x), len = le16(x + 2);
    if (x + 4 + len > xend) return std::nullopt;
    if (id == kZip64Extra) {
      size_t at = 0;
      if (le32(e + 24) == 0xFFFFFFFF) at += 8;  // uncompressed size
      if (le32(e + 20) == 0xFFFFFFFF) at += 8;  // compressed size
      if (at + 8 > len) return std::nullopt;
      return le64(x + 4 + at);
    }
    x += 4 + len;
  }
  return std::nullopt;
}

// Sets the DOS date and time of every entry, in the central directory and in
// the local headers, to zero. libzip keeps modification times as time_t and
// cannot write a zero DOS date itself. Only header fields change: the
// entries' data and CRCs stay as written. An archive over 4 GiB or with more
// than 65,535 entries keeps the central directory's place, size and count,
// and the entries' local header offsets, in its ZIP64 records.
Error zeroEntryTimes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return playback::SysError("open", path, errno);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return playback::SysError("stat", path, errno);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // The end-of-central-directory record lies in the last 22 + 65535 bytes,
  // the ZIP64 locator right before it.
  const off_t tail_len = std::min<off_t>(st.st_size, 22 + 65535 + 20);
  std::string tail(static_cast<size_t>(tail_len), '\0');
  if (::pread(fd, tail.data(), tail.size(), st.st_size - tail_len) != static_cast<ssize_t>(tail.size()))
    return playback::SysError("read", path, errno);
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  ssize_t eocd = -1;
  for (ssize_t i = static_cast<ssize_t>(tail.size()) - 22; i >= 0; --i)
    if (le32(t + i) == kEndSig) {
      eocd = i;
      break;
    }
  if (eocd < 0) return Errorf("zip %s: no end of central directory", path);
  uint64_t entries = le16(t + eocd + 10);
  uint64_t cd_size = le32(t + eocd + 12);
  uint64_t cd_off = le32(t + eocd + 16);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
    if (eocd < 20 || le32(t + eocd - 20) != kLocator64Sig) return Errorf("zip %s: no ZIP64 locator", path);
    const uint64_t end64 = le64(t + eocd - 20 + 8);
    unsigned char rec[56];
    if (end64 > file_size - sizeof rec ||
        ::pread(fd, rec, sizeof rec, static_cast<off_t>(end64)) != static_cast<ssize_t>(sizeof rec))
      return Errorf("zip %s: ZIP64 end record out of reach", path);
    if (le32(rec) != kEnd64Sig) return Errorf("zip %s: bad ZIP64 end record", path);
    entries = le64(rec + 32);
    cd_size = le64(rec + 40);
    cd_off = le64(rec + 48);
  }
  if (cd_off > file_size || cd_size > file_size - cd_off) return Errorf("zip %s: bad central directory", path);
  std::string cd(static_cast<size_t>(cd_size), '\0');
  if (::pread(fd, cd.data(), cd.size(), static_cast<off_t>(cd_off)) != static_cast<ssize_t>(cd.size()))
    return playback::SysError("read", path, errno);
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  const unsigned char* end = p + cd.size();
  const unsigned char zero[4] = {0, 0, 0, 0};
  size_t at = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (at + 46 > cd.size() || le32(p + at) != kCentralSig) return Errorf("zip %s: bad central directory", path);
    const size_t len = 46 + size_t{le16(p + at + 28)} + le16(p + at + 30) + le16(p + at + 32);
    if (at + len > cd.size()) return Errorf("zip %s: bad central directory", path);
    const std::optional<uint64_t> local = localHeaderOffset(p + at, end);
    if (!local || *local > file_size - 30) return Errorf("zip %s: bad local header offset", path);
    if (::pwrite(fd, zero, 4, static_cast<off_t>(cd_off + at + 12)) != 4 ||
        ::pwrite(fd, zero, 4, static_cast<off_t>(*local + 10)) != 4)
      return playback::SysError("write", path, errno);
    at += len;
  }
  return {};
}

}  // namespace

Result<zonedTime> parseZoned(std::string_view text) {
  LW_TRY(Time t, platform::ParseRFC3339(text));
  zonedTime z{t, 0};
  if (char last = text.back(); last != 'Z' && last != 'z' && text.size() >= 6) {
    std::string_view off = text.substr(text.size() - 6);  // "+hh:mm", checked by the parser
    int minutes = (digit(off[1]) * 10 + digit(off[2])) * 60 + digit(off[4]) * 10 + digit(off[5]);
    z.offset_seconds = off[0] == '-' ? -minutes * 60 : minutes * 60;
  }
  return z;
}

std::string formatZoned(const zonedTime& z, bool fraction) {
  const Time shifted = z.t + std::chrono::seconds(z.offset_seconds);
  std::string out = fraction ? platform::FormatRFC3339Nano(shifted) : platform::FormatRFC3339(shifted);
  if (z.offset_seconds == 0) return out;
  out.pop_back();  // the "Z" of the shifted clock reading
  const int minutes = std::abs(z.offset_seconds) / 60;
  return out + fmt::format("{}{:02}:{:02}", z.offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string fmtTS(const std::optional<zonedTime>& z) {
  if (!z || z->t == Time{}) return "";
  return formatZoned(*z, false);
}

Result<std::vector<bundleItem>> parseBundleItems(std::string_view raw) {
  std::vector<bundleItem> out;
  if (raw.empty()) return out;
  LW_TRY(Json j, platform::ParseJson(raw));
  if (!j.is_array()) return Fail(Error::New("bundle items: not an array"));
  for (const Json& e : j) {
    if (!e.is_object()) return Fail(Error::New("bundle items: element is not an object"));
    auto text = [&](const char* key) -> std::string {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    bundleItem it;
    it.camera_id = text("camera_id");
    it.label = text("label");
    LW_TRY(it.ts, parseZoned(text("ts")));
    LW_TRY(it.from, parseZoned(text("from")));
    LW_TRY(it.to, parseZoned(text("to")));
    out.push_back(std::move(it));
  }
  return out;
}

std::map<std::string, std::vector<mergedWindow>> mergeWindows(const std::vector<bundleItem>& items) {
  struct idxWin {
    zonedTime from, to;
    int idx;
  };
  std::map<std::string, std::vector<idxWin>> by_cam;
  for (size_t i = 0; i < items.size(); ++i)
    by_cam[items[i].camera_id].push_back(idxWin{items[i].from, items[i].to, static_cast<int>(i)});
  std::map<std::string, std::vector<mergedWindow>> out;
  for (auto& [cam, wins] : by_cam) {
    std::stable_sort(wins.begin(), wins.end(), [](const idxWin& a, const idxWin& b) { return a.from.t < b.from.t; });
    std::vector<mergedWindow>& merged = out[cam];
    for (const idxWin& w : wins) {
      if (!merged.empty() && !(w.from.t > merged.back().to.t)) {
        if (w.to.t > merged.back().to.t) merged.back().to = w.to;
        merged.back().item_idx.push_back(w.idx);
      } else {
        merged.push_back(mergedWindow{w.from, w.to, {w.idx}});
      }
    }
  }
  return out;
}

Error writeManifestCSV(std::ostream& out, const std::vector<manifestRow>& rows) {
  out << "index,camera_id,requested_ts,window_start,window_end,status,reason,clip_file\n";
  for (const manifestRow& r : rows) {
    out << r.index << ',' << csvField(r.camera_id) << ',' << csvField(fmtTS(r.requested_ts)) << ','
        << csvField(fmtTS(r.window_start)) << ',' << csvField(fmtTS(r.window_end)) << ',' << csvField(r.status)
        << ',' << csvField(r.reason) << ',' << csvField(r.clip_file) << '\n';
    if (!out) return Error::New("manifest: write failed");
  }
  out.flush();
  if (!out) return Error::New("manifest: write failed");
  return {};
}

Error writeBundleZip(const std::string& archivePath, const std::vector<clipEntry>& clips,
                     const std::vector<manifestRow>& rows) {
  int zerr = 0;
  zip_t* za = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err = Errorf("zip open %s: %s", archivePath, zip_error_strerror(&e));
    zip_error_fini(&e);
    return err;
  }
  // A stored entry, mode 0644 (its time is zeroed after the archive is written).
  auto add = [&](const std::string& name, zip_source_t* src) -> Error {
    if (!src) return zipError(za, "source " + name);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return zipError(za, "add " + name);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0)
      return zipError(za, "entry " + name);
    // Extracted, every entry is a regular file that only its owner writes.
    if (zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) != 0)
      return zipError(za, "entry " + name);
    return {};
  };
  // The clip files are read while the archive is written at close, so
  // nothing of them is held in memory.
  for (const clipEntry& c : clips) {
    if (Error err = add(c.name, zip_source_file(za, c.path.c_str(), 0, -1))) {
      zip_discard(za);
      return err;
    }
  }
  std::ostringstream manifest;
  if (Error err = writeManifestCSV(manifest, rows)) {
    zip_discard(za);
    return err;
  }
  const std::string body = manifest.str();
  if (Error err = add("manifest.csv", zip_source_buffer(za, body.data(), body.size(), 0))) {
    zip_discard(za);
    return err;
  }
  if (zip_close(za) != 0) {
    Error err = zipError(za, "close");
    zip_discard(za);
    return err;
  }
  if (::chmod(archivePath.c_str(), 0600) != 0) return playback::SysError("chmod", archivePath, errno);
  return zeroEntryTimes(archivePath);
}

void Manager::processBundle(const claimedJob& job) {
  const Context& ctx = life_ctx_;
  auto fail = [&](std::string_view reason) { (void)markFailed(ctx, *pool_, job.id, reason); };
  auto items = parseBundleItems(job.items);
  if (!items) {
    fail("internal_error");
    log::Warn("export: bundle parse items failed", "id", job.id, "err", items.error());
    return;
  }
  const std::string work = playback::JoinPath(export_dir_, job.id + ".bundle.tmp");
  if (Error err = playback::MkdirAll(work, 0750)) {
    fail("internal_error");
    log::Warn("export: bundle tmpdir failed", "id", job.id, "err", err);
    return;
  }
  struct removeAll {
    const std::string& dir;
    ~removeAll() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } work_guard{work};

  std::vector<manifestRow> rows;
  rows.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    manifestRow r;
    r.index = static_cast<int>(i) + 1;
    r.camera_id = (*items)[i].camera_id;
    r.requested_ts = (*items)[i].ts;
    rows.push_back(std::move(r));
  }

  // One attempt per merged window, in the archive's order: camera ids in
  // ascending byte order, then window start.
  struct attempt {
    const std::string* cam = nullptr;
    const mergedWindow* w = nullptr;
    std::string skip;  // the reason when the window failed before its clip was started
    std::vector<segRow> segs;
    std::vector<std::string> paths, codecs;
    bool transcode = false;
    std::string list, clip;  // in the work directory, named by the window's place
    Error err;               // the clip's
  };
  const std::map<std::string, std::vector<mergedWindow>> merged = mergeWindows(*items);
  std::vector<attempt> attempts;
  for (const auto& [cam, windows] : merged)
    for (const mergedWindow& w : windows) attempts.push_back(attempt{&cam, &w});

  // The windows' segments, one window after another.
  const std::vector<std::string> search = roots();
  for (size_t i = 0; i < attempts.size() && !ctx.Done(); ++i) {
    attempt& a = attempts[i];
    auto segs = selectSegments(ctx, *pool_, job.tenant_id, *a.cam, a.w->from.t, a.w->to.t);
    if (!segs) {
      a.skip = "internal_error";
      log::Warn("export: bundle selectSegments failed", "id", job.id, "cam", *a.cam, "err", segs.error());
      continue;
    }
    if (segs->empty()) {
      a.skip = "no_recordings_in_window";
      continue;
    }
    const clipPlan plan = planClip(*segs);
    if (plan.unsupported) {
      a.skip = "unsupported_codec";
      continue;
    }
    for (const segRow& s : *segs) {
      auto p = playback::ContainedPath(search, s.path);
      if (!p) {
        a.skip = "internal_error";
        break;
      }
      a.paths.push_back(std::move(*p));
      a.codecs.push_back(s.codec);
    }
    if (!a.skip.empty()) continue;
    // A clip's number is known only once the clips before it have been
    // made (a window that fails does not use one up), so the work files are
    // named by the window's place and the clip's name is given at the end.
    char num[32];
    std::snprintf(num, sizeof num, "%03zu", i + 1);
    a.list = playback::JoinPath(work, std::string("window-") + num + ".list");
    a.clip = playback::JoinPath(work, std::string("window-") + num + ".mp4");
    if (Error err = writeConcatList(a.list, a.paths)) {
      a.skip = "internal_error";
      continue;
    }
    a.segs = std::move(*segs);
    a.transcode = plan.transcode;
  }

  // The clips, side by side within the manager's budgets: each kind of run
  // is started in window order as its budget frees a slot, copies and
  // encodes apart so that a window waiting for an encode holds up no copy.
  // Every run ends before this goes on; the end of the manager's scope
  // kills the running ones and starts no more.
  auto runAll = [&](bool transcode) {
    std::vector<std::thread> running;
    fairSlots& slots = slotsFor(transcode);
    for (attempt& a : attempts) {
      if (!a.skip.empty() || a.list.empty() || a.transcode != transcode) continue;
      if (Error err = slots.Acquire(ctx, job.tenant_id, job.requested_by)) {
        a.err = err;
        continue;
      }
      auto run = [this, &a, &slots, &ctx] {
        a.err = makeClip(ctx, ffmpeg_bin_, a.paths, a.codecs, a.list, a.clip, a.transcode, enc_,
                         clipTimeout(a.w->to.t - a.w->from.t));
        slots.Release();
      };
      try {
        running.emplace_back(run);
      } catch (const std::system_error&) {  // no thread to be had: this one makes the clip
        run();
      }
    }
    for (std::thread& t : running) t.join();
  };
  {
    std::optional<std::thread> encodes;
    if (std::any_of(attempts.begin(), attempts.end(), [](const attempt& a) { return a.transcode; })) {
      try {
        encodes.emplace(runAll, true);
      } catch (const std::system_error&) {  // no thread to be had: the encodes follow the copies
      }
    }
    runAll(false);
    if (encodes) encodes->join();
    else runAll(true);
  }
  // Cut short: the row stays "running" for the next start to settle, and
  // nothing of the job is left behind.
  if (ctx.Done()) return;

  int clip_no = 0;
  std::optional<Time> covered_start, covered_end;
  std::vector<clipEntry> clips;
  for (const attempt& a : attempts) {
    auto mark = [&](std::string_view status, std::string_view reason, const std::string& clip) {
      for (int idx : a.w->item_idx) {
        manifestRow& r = rows[static_cast<size_t>(idx)];
        r.window_start = a.w->from;
        r.window_end = a.w->to;
        r.status = status;
        r.reason = reason;
        r.clip_file = clip;
      }
    };
    if (!a.skip.empty()) {
      mark("skipped", a.skip, "");
      continue;
    }
    if (a.err) {
      mark("skipped", "transcode_failed", "");
      log::Warn("export: bundle clip ffmpeg failed", "id", job.id, "cam", *a.cam, "err", a.err);
      continue;
    }
    const int n = clip_no + 1;
    char num[16];
    std::snprintf(num, sizeof num, "%03d", n);
    const std::string name =
        std::string("clip-") + num + "-" + a.cam->substr(0, 8) + "-" + compactUTC(a.w->from.t) + ".mp4";
    clip_no = n;
    clips.push_back(clipEntry{name, a.clip});
    mark("included", "", name);
    if (!covered_start || a.segs.front().start < *covered_start) covered_start = a.segs.front().start;
    if (!covered_end || a.segs.back().end > *covered_end) covered_end = a.segs.back().end;
  }
  if (clips.empty()) return fail("no_clips_produced");

  const std::string tmp = playback::JoinPath(export_dir_, job.id + ".tmp.zip");
  const std::string final_path = playback::JoinPath(export_dir_, job.id + ".zip");
  if (Error err = writeBundleZip(tmp, clips, rows)) {
    ::unlink(tmp.c_str());
    fail("internal_error");
    log::Warn("export: bundle zip failed", "id", job.id, "err", err);
    return;
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    Error err = playback::SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    fail("internal_error");
    log::Warn("export: bundle rename failed", "id", job.id, "err", err);
    return;
  }
  int64_t size = 0;
  if (struct stat st {}; ::stat(final_path.c_str(), &st) == 0) size = st.st_size;
  if (Error err = markCompleted(ctx, *pool_, job.id, final_path, size, "bundle", *covered_start, *covered_end,
                                platform::Now() + ttl_))
    log::Warn("export: bundle markCompleted failed", "id", job.id, "err", err);
}

}  // namespace lw::exports
