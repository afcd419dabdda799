/*
 * Turns stored recordings into an HLS playlist and into the MP4 files that its entries point at.
 * FillInitSections measures the header of each row's file, and BuildManifest then writes the rows
 * out in the order given, so the measuring has to come first for any map to appear. When a player
 * asks for one entry, SegmentFile checks the recorded path against the allowed roots and returns
 * either the file itself or an H.264 copy made by ffmpeg and kept in the transcode cache. Coalesce
 * stands apart and merges segments into ranges and gaps.
 */
#include "internal/playback/playback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/media/media.h"
#include "internal/media/mp4box.h"
#include "internal/platform/process.h"
#include "internal/playback/cache.h"
#include "internal/playback/fsutil.h"

namespace lw::playback {

using platform::Context;
using platform::Error;
using platform::Errorf;
using platform::Fail;

// Callers tell these apart with platform::Is, which still matches after a %w wrap adds detail;
// SegmentFile depends on that for ErrPathEscapesRoot.
const Error ErrPlaybackUnavailable = Error::New("playback unavailable");
const Error ErrWindowInvalid = Error::New("invalid playback window");
const Error ErrWindowTooLarge = Error::New("playback window too large");
const Error ErrRecordingNotFound = Error::New("recording not found");
const Error ErrSegmentGone = Error::New("recording file gone");
const Error ErrPathEscapesRoot = Error::New("recording path escapes root");
const Error ErrTranscodeBusy = Error::New("transcode at capacity");
const Error ErrTranscodeFailed = Error::New("transcode failed");
const Error ErrUnsupportedCodec = Error::New("unsupported codec");

namespace {

constexpr std::string_view kContentType = "video/mp4";
// The longest one transcode of one recording may take.
constexpr auto kTranscodeLimit = std::chrono::seconds(60);
// ffmpeg runs at log level "error": its output is short; more is dropped.
constexpr size_t kMaxTranscodeOutput = 64 << 10;

// The real path of `path`, or the errno of the failure.
std::pair<std::string, int> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, so it is copied and then freed here.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {std::string(), errno};
  std::string out(r);
  std::free(r);
  return {std::move(out), 0};
}

// True when `file` (absolute, resolved) is `root` or lies below it.
bool Within(const std::string& root, const std::string& file) {
  // The root "/" needs its own case because it already ends in the separator that the last check
  // looks for after the prefix.
  if (root == "/") return !file.empty() && file.front() == '/';
  if (file.size() < root.size() || file.compare(0, root.size(), root) != 0) return false;
  // A bare prefix match is not enough: with root "/pool", the file "/pool2/a.mp4" passes the
  // comparison above but has '2' where a '/' must stand.
  return file.size() == root.size() || file[root.size()] == '/';
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so 24 bytes hold any value and n is
  // never a truncated length.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// Returns the length of the ftyp and moov boxes that open a fragmented MP4, or 0 when the file
// can't be opened, isn't a regular file or has another layout. The box after moov must start the
// media part: with an ftyp of 24 bytes and a moov of 700, the header at offset 724 has to be moof,
// styp or sidx, and the result is 724. An MP4 with mdat there gives 0.
int64_t InitSectionBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st{};
  int64_t out = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    media::BoxHeader ftyp{}, moov{}, next{};
    if (media::ReadBoxHeader(fd, 0, size, ftyp) && ftyp.Is("ftyp") && media::ReadBoxHeader(fd, ftyp.size, size, moov) &&
        moov.Is("moov") && media::ReadBoxHeader(fd, ftyp.size + moov.size, size, next) &&
        (next.Is("moof") || next.Is("styp") || next.Is("sidx")))
      out = static_cast<int64_t>(ftyp.size + moov.size);
  }
  ::close(fd);
  return out;
}

// ---- BuildManifest ---------------------------------------------------------------

platform::Result<std::string> BuildManifest(const std::vector<ManifestRow>& rows, std::string_view segment_url_base) {
  // Starting from 0 means that no rows, or only zero durations, end up at the minimum target of 1.
  // A longest duration of 2000 ms gives 2, and 2001 ms gives 3.
  int64_t longest = 0;
  for (const ManifestRow& r : rows) longest = std::max(longest, r.duration_ms);
  // The ceiling of the longest duration in whole seconds, at least 1.
  int64_t target = longest > 0 ? longest / 1000 + (longest % 1000 != 0 ? 1 : 0) : 0;
  if (target <= 0) target = 1;

  // Trailing slashes go because a '/' is added before each id below, so "segment/" and "segment"
  // give the same addresses.
  std::string_view base = segment_url_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  std::string out;
  out.reserve(128 + rows.size() * (2 * base.size() + 160));
  out += "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:";
  AppendInt(out, target);
  out += "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const ManifestRow& r = rows[i];
    // One row without an id fails the whole playlist, as its address would name no recording.
    if (r.recording_id.empty()) return Fail(Errorf("manifest row %d: empty recording id", i));
    char dur[64];
    int n = std::snprintf(dur, sizeof dur, "#EXTINF:%.3f,\n", static_cast<double>(r.duration_ms) / 1000.0);
    // Each recording is a separate file whose timestamps and codec settings need not continue
    // those of the one before, so the player is told to start afresh at every entry.
    out += "#EXT-X-DISCONTINUITY\n";
    if (r.init_bytes > 0) {
      // The file's own initialisation section, so that players need not
      // find it inside the segment.
      out += "#EXT-X-MAP:URI=\"";
      out.append(base);
      out += '/';
      out += r.recording_id;
      out += kSegmentExtension;
      out += "\",BYTERANGE=\"";
      // BYTERANGE is length@offset: init_bytes of 724 gives "724@0", the first 724 bytes of the
      // same file that the entry plays.
      AppendInt(out, r.init_bytes);
      out += "@0\"\n";
    }
    out.append(dur, static_cast<size_t>(n));
    out.append(base);
    out += '/';
    out += r.recording_id;
    out += kSegmentExtension;
    out += '\n';
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

// ---- Coalesce ----------------------------------------------------------------------

Result Coalesce(const std::vector<Seg>& segs, platform::Nanos tolerance) {
  // Segments must come in start order, since each is compared only with the last range. With a
  // tolerance of 1 s and one mode, 0-2 s, 2-4 s and 7-9 s become the ranges 0-4 and 7-9 with a gap
  // from 4 to 7.
  Result out;
  for (const Seg& s : segs) {
    if (out.ranges.empty()) {
      out.ranges.push_back(Range{s.start, s.end, s.mode, s.size_bytes});
      continue;
    }
    Range& last = out.ranges.back();
    // Negative when the segment overlaps the last range, which then counts as no gap.
    const platform::Nanos hole = s.start - last.end;
    if (hole > tolerance) {
      out.gaps.push_back(Gap{last.end, s.start});
      out.ranges.push_back(Range{s.start, s.end, s.mode, s.size_bytes});
    } else if (s.mode == last.mode) {
      // A segment lying wholly inside the range must not pull its end back.
      if (s.end > last.end) last.end = s.end;
      last.size_bytes += s.size_bytes;
    } else {
      // A change of mode starts a new range even without a hole, and no gap is recorded.
      out.ranges.push_back(Range{s.start, s.end, s.mode, s.size_bytes});
    }
  }
  return out;
}

// ---- ContainedPath -------------------------------------------------------------------

platform::Result<std::string> ContainedPath(const std::vector<std::string>& roots, std::string_view path) {
  const std::string given(path);
  // Links are resolved in both the file and the roots before comparing, so a link inside a root
  // that leads elsewhere is refused. A file that can't be resolved, even one that is just missing,
  // also reports ErrPathEscapesRoot; SegmentFile sorts that case out.
  auto [resolved, err] = RealPath(given);
  if (err != 0) return Fail(Errorf("%w: resolve %q: %v", ErrPathEscapesRoot, given, platform::ErrnoText(err)));
  for (const std::string& root : roots) {
    // An empty root names no directory (it must not mean "here").
    if (root.empty()) continue;
    auto [real_root, root_err] = RealPath(CleanPath(root));
    // A root that can't be resolved is passed over, so the remaining ones still get their turn.
    if (root_err != 0) continue;
    if (Within(real_root, resolved)) return resolved;
  }
  return Fail(Errorf("%w: %q not within configured roots", ErrPathEscapesRoot, given));
}

// ---- Service -------------------------------------------------------------------------

Service::Service(Options opts)
    : roots_(std::move(opts.roots)),
      roots_source_(std::move(opts.roots_source)),
      ffmpeg_bin_(opts.ffmpeg_bin.empty() ? "ffmpeg" : std::move(opts.ffmpeg_bin)),
      limiter_(std::move(opts.limiter)),
      max_window_(opts.max_window),
      encoder_{opts.encoder_preset.empty() ? "veryfast" : std::move(opts.encoder_preset),
               opts.encoder_tune.empty() ? "zerolatency" : std::move(opts.encoder_tune),
               opts.encoder_profile.empty() ? "baseline" : std::move(opts.encoder_profile)} {
  // The cache directory with its links resolved, or as given when it does
  // not exist yet.
  auto [real, err] = RealPath(opts.cache_dir);
  cache_ = std::make_unique<TranscodeCache>(err == 0 ? real : opts.cache_dir, opts.max_cache_bytes);
}

Service::~Service() = default;

const std::string& Service::CacheDir() const { return cache_->dir(); }

// Only looks at files that already exist and starts no transcode. A row left at 0 is still listed
// by BuildManifest, just without a map.
void Service::FillInitSections(std::vector<ManifestRow>& rows) const {
  for (ManifestRow& r : rows) {
    switch (media::ClassifyCodec(r.codec)) {
      case media::PipelinePassthrough:
        r.init_bytes = InitSectionBytes(r.path);
        break;
      case media::PipelineTranscode:
        r.init_bytes = InitSectionBytes(cache_->FinishedPath(r.recording_id));
        break;
      default:
        r.init_bytes = 0;
    }
  }
}

std::vector<std::string> Service::Roots() const {
  std::vector<std::string> roots = roots_;
  // The source is asked on every call, so a root it adds or drops counts from the next segment
  // request.
  if (roots_source_) {
    std::vector<std::string> more = roots_source_();
    roots.insert(roots.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return roots;
}

platform::Result<ServedFile> Service::SegmentFile(const Context& ctx, const SegmentRef& ref) {
  platform::Result<std::string> src = ContainedPath(Roots(), ref.path);
  if (!src) {
    if (platform::Is(src.error(), ErrPathEscapesRoot)) {
      struct stat st{};
      // Tells a deleted recording from a refused path. lstat doesn't follow links, so a link whose
      // target is missing still exists here and keeps the ErrPathEscapesRoot answer.
      if (::lstat(ref.path.c_str(), &st) != 0 && errno == ENOENT) return Fail(ErrSegmentGone);
    }
    return Fail(src.error());
  }

  switch (media::ClassifyCodec(ref.codec)) {
    case media::PipelinePassthrough:
      return ServedFile{*src, std::string(kContentType)};
    case media::PipelineTranscode:
      break;
    default:
      return Fail(ErrUnsupportedCodec);
  }

  // The slot is taken before the cache is consulted and held until this
  // call returns.
  if (!media::TryAcquire(limiter_.get())) return Fail(ErrTranscodeBusy);
  // Gives the slot back on every way out below, including a failed transcode.
  struct SlotGuard {
    media::TranscodeLimiter* limiter;
    ~SlotGuard() { media::Release(limiter); }
  } slot{limiter_.get()};

  const std::string& source = *src;
  platform::Result<CachedFile> copy = cache_->GetOrFill(
      ctx, ref.recording_id,
      [this, &source](const Context& fill_ctx, const std::string& tmp) { return Transcode(fill_ctx, source, tmp); });
  if (!copy) return Fail(copy.error());
  // The cache's lease travels with the path, so it lasts as long as the caller keeps the
  // ServedFile.
  return ServedFile{copy->path, std::string(kContentType), std::move(copy->lease)};
}

Error Service::Transcode(const Context& ctx, const std::string& src, const std::string& dst) const {
  auto [run_ctx, cancel] = platform::WithTimeout(ctx, kTranscodeLimit);
  platform::Command cmd;
  cmd.program = ffmpeg_bin_;
  // The copy has no sound (-an). The movflags put ftyp and moov ahead of the first fragment, the
  // layout InitSectionBytes looks for. "-f mp4" fixes the format whatever dst is called, and -y
  // lets ffmpeg overwrite an existing dst, as -nostdin leaves it no way to ask.
  cmd.args = {"-nostdin",   "-hide_banner",
              "-loglevel",  "error",
              "-i",         src,
              "-an",        "-c:v",
              "libx264",    "-preset",
              encoder_.preset, "-tune",
              encoder_.tune,   "-profile:v",
              encoder_.profile, "-pix_fmt",
              "yuv420p",    "-movflags",
              "+frag_keyframe+empty_moov+default_base_moof",
              "-f",         "mp4",
              "-y",         dst};
  // ffmpeg's messages go to stderr; merging them into the output puts them in the error returned
  // below.
  cmd.stderr_to_stdout = true;
  cmd.wait_delay = std::chrono::seconds(2);
  platform::RunOutput out = platform::RunCapture(run_ctx, std::move(cmd), kMaxTranscodeOutput);
  cancel();
  if (out.error) return Errorf("%w: ffmpeg: %v: %s", ErrTranscodeFailed, out.error, out.output);
  return {};
}

platform::Result<std::shared_ptr<Service>> NewService(Options opts) {
  if (opts.cache_dir.empty()) return Fail(Error::New("playback: CacheDir must not be empty"));
  return std::make_shared<Service>(std::move(opts));
}

}  // namespace lw::playback
