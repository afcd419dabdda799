/*
 * Answers a request from an open file: it settles the status and headers first, then streams the
 * bytes asked for. ServeFile turns a path into a descriptor and a modification time and passes
 * both to ServeContent, which checks the preconditions before it looks at Range. ParseRange turns
 * that header into byte ranges and MergeRanges joins those that touch, so CopyRange reads each
 * wanted byte once. Headers must be complete before WriteHeader, since the body follows straight
 * after it.
 */
#include "internal/platform/http_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <random>
#include <vector>

#include "internal/platform/strings.h"

namespace lw::platform::http {

namespace {

// Size of the one buffer ServeContent allocates per answer; CopyRange reads up to this much at a
// time, so the buffer passed to it must not be smaller.
constexpr size_t kBlock = 64 * 1024;
// The most ranges (after merging) answered as parts; more get the whole file.
constexpr size_t kMaxRanges = 16;

// ParseRange only adds ranges that lie inside the file: start is at least 0, length at least 1,
// and start + length at most the size. The header arithmetic and CopyRange rely on this.
struct ByteRange {
  int64_t start, length;
};

// kWhole means the header is to be ignored, kRanges that at least one range was stored,
// kUnsatisfiable that the answer is 416, for bad syntax as well as for ranges outside the file.
enum class RangeOutcome { kWhole, kRanges, kUnsatisfiable };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> ParseDigits(std::string_view s) {
  // Eighteen digits at most reach 999999999999999999, which fits in int64_t, so from_chars cannot
  // overflow and later sums of a start and a length stay in range.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use, so "12a" is caught by comparing p with
  // the end; it also accepts a minus sign, hence the test for n < 0.
  if (ec != std::errc() || p != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// Reads a Range header against a representation of `size` bytes.
RangeOutcome ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  size_t eq = header.find('=');
  if (eq == std::string_view::npos) return RangeOutcome::kUnsatisfiable;
  if (!EqualFold(Trim(header.substr(0, eq)), "bytes")) return RangeOutcome::kWhole;  // a unit we do not serve
  std::string_view rest = header.substr(eq + 1);
  bool saw_spec = false;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view spec = Trim(rest.substr(0, comma));
    // Empty list members are skipped, so "bytes=0-1,,4-5" reads as two ranges.
    if (!spec.empty()) {
      saw_spec = true;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kUnsatisfiable;
      std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
      if (first.empty()) {
        // Suffix range: the last N bytes.
        auto n = ParseDigits(last);
        if (!n) return RangeOutcome::kUnsatisfiable;
        // "-0" is well formed but selects nothing, as does any suffix of an empty file. No range
        // is added, and the header fails only if no other member adds one.
        if (*n > 0 && size > 0) {
          // With 26 bytes, "-3" gives start 23 and length 3, while "-100" is cut to start 0 and
          // length 26.
          int64_t len = std::min(*n, size);
          out.push_back(ByteRange{size - len, len});
        }
      } else {
        auto start = ParseDigits(first);
        if (!start) return RangeOutcome::kUnsatisfiable;
        int64_t end = size - 1;
        if (!last.empty()) {
          auto e = ParseDigits(last);
          // A reversed or unreadable end rejects the whole header, even when ranges before it were
          // good.
          if (!e || *e < *start) return RangeOutcome::kUnsatisfiable;
          // The end is inclusive and is cut to the last byte: "20-100" of 26 bytes gives end 25
          // and so length 6.
          end = std::min(*e, size - 1);
        }
        // A range that starts past the end satisfies nothing.
        if (*start < size) out.push_back(ByteRange{*start, end - *start + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!saw_spec) return RangeOutcome::kWhole;  // "bytes=" names no range at all
  if (out.empty()) return RangeOutcome::kUnsatisfiable;
  return RangeOutcome::kRanges;
}

// Coalesces overlapping and adjacent ranges; each merged range keeps the
// place of the earliest of its members, so the parts come in the order the
// client asked for them.
void MergeRanges(std::vector<ByteRange>& ranges) {
  if (ranges.size() < 2) return;
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indexes are sorted instead of the ranges, because each index is also the place in the request,
  // which is needed again for the final order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  struct Merged {
    ByteRange r;
    size_t first;  // the earliest place among its members
  };
  std::vector<Merged> merged;
  for (size_t i : order) {
    const ByteRange& r = ranges[i];
    // The sum is the first byte after the merged range, so <= also joins neighbours: 3-4 has start
    // 3 and length 2, and 5-6 starts at exactly 5.
    if (!merged.empty() && r.start <= merged.back().r.start + merged.back().r.length) {
      Merged& m = merged.back();
      // The maximum matters when the new range lies inside the merged one: 2-3 after 0-9 must
      // leave the length at 10.
      m.r.length = std::max(m.r.start + m.r.length, r.start + r.length) - m.r.start;
      m.first = std::min(m.first, i);
    } else {
      merged.push_back(Merged{r, i});
    }
  }
  // Back to request order. For "50-59,10-19,0-9" the last two merge into 0-19 with place 1, so
  // 50-59 with place 0 still comes first.
  std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) { return a.first < b.first; });
  ranges.clear();
  for (const Merged& m : merged) ranges.push_back(m.r);
}

// True when a list of entity tags (If-Match, If-None-Match) holds "*": the
// only member that can match a file that has no entity tag.
bool HasStar(const std::vector<std::string_view>& values) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      if (Trim(v.substr(0, comma)) == "*") return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Streams `length` bytes from `offset`; stops early when the file is shorter
// than it was or the client has gone.
void CopyRange(int fd, int64_t offset, int64_t length, Response& resp, char* buf) {
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kBlock));
    // pread takes its own offset and leaves the descriptor's file position alone, so ranges can be
    // read in any order.
    ssize_t n = pread(fd, buf, want, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file. The headers have gone out by now, so neither this nor a read
    // error can change the status any more.
    if (n <= 0) return;
    if (resp.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    offset += n;
    length -= n;
  }
}

std::string Boundary() {
  // One generator per thread needs no lock and is seeded once, on the thread's first multipart
  // answer.
  thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b(32, '0');
  uint64_t a = rng(), c = rng();
  for (int i = 0; i < 16; ++i) {
    // Each of the two 64-bit numbers fills 16 hex digits, four bits at a time from the low end.
    b[i] = kHex[(a >> (i * 4)) & 15];
    b[16 + i] = kHex[(c >> (i * 4)) & 15];
  }
  return b;
}

void NotModified(Response& resp) {
  // These headers describe a body, and the caller may have set them before the preconditions were
  // checked; a 304 has no body.
  resp.Headers().Del("Content-Type");
  resp.Headers().Del("Content-Length");
  resp.Headers().Del("Content-Encoding");
  resp.WriteHeader(304);
}

}  // namespace

void ServeContent(Request& req, Response& resp, int fd, std::chrono::system_clock::time_point modtime) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    WriteText(resp, 500, "500 Internal Server Error");
    return;
  }
  const int64_t size = st.st_size;
  const bool has_time = modtime != std::chrono::system_clock::time_point();
  // HTTP dates carry whole seconds. Without rounding down, a file changed at 1700000000.5 would
  // look newer than the Last-Modified date it was sent with, and the client's copy would never
  // count as current.
  const int64_t mod = std::chrono::floor<std::chrono::seconds>(modtime.time_since_epoch()).count();
  Header& out = resp.Headers();
  if (has_time) out.Set("Last-Modified", FormatHTTPDate(mod));

  const Header& in = req.Headers();
  const std::string_view method = req.Method();
  const bool get_or_head = method == "GET" || method == "HEAD";

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  if (in.Has("If-Match")) {
    if (!HasStar(in.Values("If-Match"))) {
      WriteText(resp, 412, "412 precondition failed");
      return;
    }
  } else if (has_time && in.Has("If-Unmodified-Since")) {
    auto t = ParseHTTPDate(in.Get("If-Unmodified-Since"));
    // A date that does not parse leaves t empty, and the condition is then ignored.
    if (t && mod > *t) {
      WriteText(resp, 412, "412 precondition failed");
      return;
    }
  }
  // The presence of If-None-Match alone switches off If-Modified-Since, even when its tags match
  // nothing.
  if (in.Has("If-None-Match")) {
    if (HasStar(in.Values("If-None-Match"))) {
      if (get_or_head) NotModified(resp);
      else WriteText(resp, 412, "412 precondition failed");
      return;
    }
  } else if (get_or_head && has_time && in.Has("If-Modified-Since")) {
    auto t = ParseHTTPDate(in.Get("If-Modified-Since"));
    if (t && mod <= *t) {
      NotModified(resp);
      return;
    }
  }

  out.Set("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  std::string_view range = in.Get("Range");
  if (method == "GET" && !range.empty()) {
    bool honour = true;
    if (std::string_view ir = Trim(in.Get("If-Range")); !ir.empty()) {
      if (ir.front() == '"' || ir.starts_with("W/")) {
        honour = false;  // an entity tag: we have none, so it cannot match
      } else {
        auto t = ParseHTTPDate(ir);
        // Equality is required, not "no newer than": the client wants to join these bytes to a
        // part it holds of exactly this state of the file.
        honour = has_time && t && *t == mod;
      }
    }
    if (honour) {
      switch (ParseRange(range, size, ranges)) {
        case RangeOutcome::kWhole:
          ranges.clear();
          break;
        case RangeOutcome::kUnsatisfiable:
          out.Set("Content-Range", "bytes */" + std::to_string(size));
          WriteText(resp, 416, "416 requested range not satisfiable");
          return;
        case RangeOutcome::kRanges:
          break;
      }
      int64_t sum = 0;
      for (const auto& r : ranges) sum += r.length;
      // The sum is taken before merging, so repeated bytes count each time: 0-20 and 5-25 of 26
      // bytes make 42, and the whole file is sent.
      if (sum > size) ranges.clear();  // asks for more than the whole: send the whole
      MergeRanges(ranges);
      if (ranges.size() > kMaxRanges) ranges.clear();  // too many pieces: send the whole
    }
  }

  const bool head = method == "HEAD";
  // Ranges are only filled for GET, so HEAD always ends in the first branch below and the null
  // buffer is never read into.
  auto buf = head ? nullptr : std::make_unique<char[]>(kBlock);
  if (ranges.empty()) {
    out.Set("Content-Length", std::to_string(size));
    resp.WriteHeader(200);
    if (!head) CopyRange(fd, 0, size, resp, buf.get());
    return;
  }
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    out.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                 "/" + std::to_string(size));
    out.Set("Content-Length", std::to_string(r.length));
    resp.WriteHeader(206);
    CopyRange(fd, r.start, r.length, resp, buf.get());
    return;
  }

  // Several ranges: one multipart/byteranges body whose length is known up
  // front, so it is sent with a Content-Length.
  const std::string boundary = Boundary();
  // Copied now because Content-Type is replaced by the multipart type below, while each part
  // repeats the file's own type.
  const std::string content_type(out.Get("Content-Type"));
  std::vector<std::string> part_heads;
  part_heads.reserve(ranges.size());
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    // The line break before a delimiter belongs to the delimiter, not to the data of the part
    // before it; the first part has nothing to end.
    std::string h = i == 0 ? "--" : "\r\n--";
    h += boundary;
    h += "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
         "/" + std::to_string(size) + "\r\n";
    if (!content_type.empty()) h += "Content-Type: " + content_type + "\r\n";
    h += "\r\n";
    // All part headers are built before anything is sent, since their sizes count towards
    // Content-Length together with the data and the closing delimiter.
    total += static_cast<int64_t>(h.size()) + r.length;
    part_heads.push_back(std::move(h));
  }
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(closing.size());
  out.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  out.Set("Content-Length", std::to_string(total));
  resp.WriteHeader(206);
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (resp.Write(part_heads[i])) return;
    CopyRange(fd, ranges[i].start, ranges[i].length, resp, buf.get());
  }
  (void)resp.Write(closing);
}

void ServeFile(Request& req, Response& resp, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a component in the middle of the path is not a directory, so nothing can
    // exist under it.
    if (errno == ENOENT || errno == ENOTDIR) WriteText(resp, 404, "404 page not found");
    else if (errno == EACCES || errno == EPERM) WriteText(resp, 403, "403 Forbidden");
    else WriteText(resp, 500, "500 Internal Server Error");
    return;
  }
  // Closes the descriptor on every return below, as ServeContent leaves it open.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    WriteText(resp, 500, "500 Internal Server Error");
    return;
  }
  // Opening a directory read-only succeeds, so it has to be recognised here.
  if (S_ISDIR(st.st_mode)) {
    WriteText(resp, 404, "404 page not found");
    return;
  }
  // Seconds and nanoseconds are joined at the clock's own precision. A file stamped exactly at the
  // epoch is served as one whose time is unknown.
  auto modtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  ServeContent(req, resp, fd, modtime);
}

}  // namespace lw::platform::http
