/*
 * Turns request targets, query strings and header lists into values a handler can read, and turns
 * what a handler writes into the bytes of an HTTP/1.x answer. A Request splits its target into a
 * decoded path, segments and a raw query. A Response moves one way: the status is fixed, body
 * bytes gather in a buffer, Head picks how the end of the body is marked, and SendBuffered or
 * Finish hands the bytes to the sink. That choice lives in fields shared by those methods, so Head
 * has to run before the first body byte leaves. The date functions supply the Date header and read
 * such dates back.
 */
#include "internal/platform/http.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

#include "internal/platform/strings.h"

namespace lw::platform::http {

const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");
const Error ErrConnectionClosed = Error::New("http: connection closed");

namespace {

// Past this many buffered body bytes the answer starts and streams.
constexpr size_t kFlushAt = 64 * 1024;

// RFC 9110 token characters, the only ones allowed in a header name.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both cases; "@" and "[" land
  // just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating zero of its list, so a zero byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::optional<int64_t> ParseContentLength(std::string_view v) {
  // Eighteen digits always fit in an int64_t, so longer text is refused before any conversion.
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use; comparing the end pointer refuses text
  // such as "12x" instead of reading it as 12.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// The Date header value, formatted once per second per thread.
const std::string& CurrentDate() {
  // Each thread has its own cache, so no lock is needed. The returned reference is to that cache,
  // whose text changes when a later call on the same thread sees another second.
  thread_local int64_t cached_sec = -1;
  thread_local std::string cached;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now != cached_sec) {
    cached = FormatHTTPDate(now);
    cached_sec = now;
  }
  return cached;
}

void AppendHex(std::string& out, size_t n) {
  char tmp[20];
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, n, 16);
  out.append(tmp, p);
}

}  // namespace

// ---- Header -----------------------------------------------------------------

std::string_view Header::Get(std::string_view name) const {
  // The returned view points into the stored field, so it holds only until the header is changed.
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

// Overwrites the first match in place and removes later ones, so position and stored spelling
// survive: with A:1, B:2, a:3, setting "a" to 9 leaves A:9, B:2.
void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// ---- Query values -------------------------------------------------------------

std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2 fails
      // it, while "%41" passes and yields "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values Values::Parse(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Advancing before the checks below lets every "continue" move on to the next pair.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // The split comes before decoding, so an escaped "&" or "=" stays part of its key or value:
    // "a%26b=1" gives the key "a&b". Without "=", the whole pair is the key and the value is
    // empty.
    auto key = Unescape(pair.substr(0, eq), true);
    auto val = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !val) continue;
    v.pairs_.emplace_back(std::move(*key), std::move(*val));
  }
  return v;
}

std::string_view Values::Get(std::string_view key) const {
  for (const auto& p : pairs_)
    if (p.first == key) return p.second;
  return {};
}

std::vector<std::string_view> Values::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& p : pairs_)
    if (p.first == key) out.emplace_back(p.second);
  return out;
}

bool Values::Has(std::string_view key) const {
  for (const auto& p : pairs_)
    if (p.first == key) return true;
  return false;
}

// ---- Request ----------------------------------------------------------------

Result<Request> Request::New(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method_ = std::string(method);
  if (!r.SetTarget(target)) return Fail(Errorf("http: invalid request target %q", target));
  r.body_ = std::move(body);
  return r;
}

bool Request::SetTarget(std::string_view target) {
  target_ = std::string(target);
  // Everything derived from an earlier target is dropped first, including the cached query, which
  // would otherwise keep answering for the old one.
  segments_.clear();
  path_.clear();
  raw_query_.clear();
  query_.reset();
  std::string_view t = target;
  // The asterisk form names no path, so it gets no segments.
  if (t == "*") {
    path_ = "*";
    return true;
  }
  // Absolute form ("http://host/path"): keep only the path and query.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      if (slash == std::string_view::npos) {
        t = "/";
      } else if (t[slash] == '?') {
        raw_query_ = std::string(t.substr(slash + 1));
        t = "/";
      } else {
        t.remove_prefix(slash);
      }
      break;
    }
  }
  if (t.empty() || t[0] != '/') return false;
  size_t q = t.find('?');
  if (q != std::string_view::npos) {
    raw_query_ = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  // Each segment is decoded on its own, so an escaped "/" stays inside its
  // segment for routing.
  path_.reserve(t.size());
  // The leading "/" is skipped, and each later one starts another segment, empty ones included:
  // "/" gives one empty segment, "/a/" gives "a" and an empty one.
  std::string_view rest = t.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    path_.push_back('/');
    // Segments are kept as offsets, not views, because path_ is still growing and may move its
    // storage. "/a%2Fb" ends as path "/a/b" with a single segment at offset 1, length 3.
    uint32_t off = static_cast<uint32_t>(path_.size());
    if (raw.find('%') == std::string_view::npos) {
      path_.append(raw);
    } else {
      // A "+" in a path is an ordinary character, so it is not turned into a blank here.
      auto dec = Unescape(raw, false);
      if (!dec) return false;
      path_.append(*dec);
    }
    segments_.push_back(Segment{off, static_cast<uint32_t>(path_.size() - off)});
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

const Values& Request::Query() const {
  // The result is cached in a mutable field, so even this const method writes to the request on
  // its first call.
  if (!query_) query_ = Values::Parse(raw_query_);
  return *query_;
}

std::string_view Request::PathValue(std::string_view name) const {
  // Searched from the back, so the latest SetPathValue for a name wins, and any such value hides a
  // router parameter of the same name.
  for (auto it = extra_values_.rbegin(); it != extra_values_.rend(); ++it)
    if (it->first == name) return it->second;
  for (const auto& p : params_)
    if (p.name == name) return std::string_view(path_).substr(p.off, p.len);
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  extra_values_.emplace_back(std::string(name), std::move(value));
}

// ---- Response ---------------------------------------------------------------

bool Response::BodyAllowed() const {
  // An unset status counts as 200, which is what Write, Flush and Finish will make it.
  int s = status_ == 0 ? 200 : status_;
  return !(s == 204 || s == 304 || (s >= 100 && s < 200));
}

void Response::WriteHeader(int status) {
  // Interim 1xx codes are ignored too, so they do not use up the one status this answer can have.
  if (status_ != 0 || status < 200 || status > 999) return;
  status_ = status;
}

Error Response::Write(std::string_view data) {
  if (failed_) return ErrConnectionClosed;
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed()) return ErrBodyNotAllowed;
  if (data.empty()) return {};
  // Once the header is out, declared_ holds the length that was sent. Before that the handler can
  // still change Content-Length, so it is read afresh on each call.
  std::optional<int64_t> limit = declared_;
  if (!committed_) {
    if (auto cl = header_.Get("Content-Length"); !cl.empty()) limit = ParseContentLength(cl);
  }
  // A write that would pass the limit is refused whole: with a length of 10 and 8 bytes accepted,
  // a 3-byte write adds nothing.
  if (limit && written_ + static_cast<int64_t>(data.size()) > *limit) return ErrContentLength;
  written_ += static_cast<int64_t>(data.size());
  // For a HEAD request the bytes are counted but not kept, so Head can still work out a
  // Content-Length from written_.
  if (head_) return {};
  buf_.append(data);
  if (sink_ != nullptr && buf_.size() >= kFlushAt) return SendBuffered();
  return {};
}

Error Response::Flush() {
  if (sink_ == nullptr) return {};
  if (failed_) return ErrConnectionClosed;
  if (status_ == 0) WriteHeader(200);
  return SendBuffered();
}

std::string Response::Head(bool final_write) {
  int status = status_ == 0 ? 200 : status_;
  // The framing is decided below, so a Transfer-Encoding set by the handler must not contradict
  // it.
  header_.Del("Transfer-Encoding");
  std::optional<int64_t> cl;
  if (auto v = header_.Get("Content-Length"); !v.empty()) {
    cl = ParseContentLength(v);
    if (!cl) header_.Del("Content-Length");
  }
  bool framing_close = false;
  if (!BodyAllowed()) {
    header_.Del("Content-Length");
  } else if (final_write) {
    if (head_) {
      // With nothing written the length is left out, since a zero could misstate what a GET would
      // return.
      if (!cl && written_ > 0) header_.Set("Content-Length", std::to_string(written_));
    } else if (cl) {
      declared_ = cl;
      // The client would wait for the missing bytes on a connection kept open; closing it ends the
      // wait.
      if (written_ < *cl) framing_close = true;  // the body falls short of its length
    } else {
      header_.Set("Content-Length", std::to_string(buf_.size()));
    }
  } else if (cl) {
    declared_ = cl;
  } else if (!head_) {
    // The total is not known yet. HTTP/1.1 marks the end with chunks; HTTP/1.0 has no chunks, so
    // closing the connection marks it.
    if (version_ >= 11) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    } else {
      close_delimited_ = true;
      framing_close = true;
    }
  }
  bool close = framing_close || (sink_ != nullptr && sink_->MustClose()) ||
               EqualFold(header_.Get("Connection"), "close");
  // Replaced by the decision just made, so the header sent always agrees with close_. HTTP/1.0
  // closes by default and has to be told "keep-alive".
  header_.Del("Connection");
  if (close) header_.Add("Connection", "close");
  else if (version_ < 11) header_.Add("Connection", "keep-alive");
  if (!header_.Has("Date")) header_.Add("Date", CurrentDate());
  close_ = close;

  std::string out;
  out.reserve(256);
  out.append(version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
  for (const auto& [name, value] : header_) {
    // A field with an invalid name is skipped without an error. The empty check is needed because
    // all_of is true for an empty name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) continue;
    out.append(name);
    out.append(": ");
    // A line break inside a value would start a header of the client's
    // choosing: it is sent as a blank.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }
  out.append("\r\n");
  committed_ = true;
  return out;
}

Error Response::SendBuffered() {
  Error err;
  if (!committed_) {
    // Head must come before the test of chunked_, because it is what sets that field.
    std::string head = Head(false);
    // An empty chunk would be read as the end of the body, so a flush with nothing buffered sends
    // the header alone. Sizes are hexadecimal: 65536 bytes are announced as "10000".
    if (chunked_ && !buf_.empty()) {
      std::string size;
      AppendHex(size, buf_.size());
      size.append("\r\n");
      err = sink_->WriteNow({head, size, buf_, "\r\n"});
    } else {
      err = sink_->WriteNow({head, buf_});
    }
  } else if (!buf_.empty()) {
    if (chunked_) {
      std::string size;
      AppendHex(size, buf_.size());
      size.append("\r\n");
      err = sink_->WriteNow({size, buf_, "\r\n"});
    } else {
      err = sink_->WriteNow({buf_});
    }
  }
  // WriteNow returns only when the parts are written or have failed, so the buffer its views point
  // to can be emptied here, on failure as well.
  buf_.clear();
  if (err) {
    // The failure is permanent: later Write and Flush calls return at once, and Finish only
    // closes.
    failed_ = true;
    return ErrConnectionClosed;
  }
  return {};
}

void Response::Finish() {
  if (sink_ == nullptr) {
    if (status_ == 0) WriteHeader(200);
    return;
  }
  if (failed_) {
    sink_->WriteLast({}, {}, {}, true);
    return;
  }
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    // Nothing has gone out yet, so the full length is known. Head reads buf_.size(), so it must
    // run before the buffer is moved away.
    std::string head = Head(true);
    std::string body;
    if (BodyAllowed() && !head_) body = std::move(buf_);
    sink_->WriteLast(std::move(head), std::move(body), {}, close_);
    return;
  }
  if (chunked_) {
    std::string size;
    if (!buf_.empty()) {
      AppendHex(size, buf_.size());
      size.append("\r\n");
    }
    // The leading line break ends the last data chunk; without one only the zero chunk is sent. It
    // is chosen before buf_ is moved in the call below.
    std::string tail = buf_.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
    sink_->WriteLast(std::move(size), std::move(buf_), std::move(tail), close_);
    return;
  }
  // A sent Content-Length can no longer be corrected. If 100 bytes were declared and 60 written,
  // closing tells the client that the body is over.
  bool short_body = declared_ && written_ < *declared_;
  sink_->WriteLast({}, std::move(buf_), {}, close_ || close_delimited_ || short_body);
}

void Response::Reset() {
  // Bytes already sent cannot be taken back, so a started answer stays as it is. Otherwise only
  // state is cleared; the caller still has to write the new answer.
  if (committed_) return;
  header_.Clear();
  buf_.clear();
  status_ = 0;
  written_ = 0;
  declared_.reset();
}

void WriteText(Response& resp, int status, std::string_view text) {
  resp.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  resp.Headers().Set("X-Content-Type-Options", "nosniff");
  // A length left from an earlier body would make the Write below fail or misframe the text. A
  // status set earlier still stands, since WriteHeader keeps the first.
  resp.Headers().Del("Content-Length");
  resp.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)resp.Write(body);
}

// ---- Status texts and dates ---------------------------------------------------

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // An unlisted code is still sent, with an empty reason phrase after its number.
    default: return "";
  }
}

namespace {
// The order matches tm_wday and tm_mon, both counted from zero. FormatHTTPDate passes data() to
// "%s", which works because the entries are whole, zero-terminated literals.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> ParseNum(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<int> MonthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (m == kMonths[i]) return static_cast<int>(i);
  return std::nullopt;
}

// "08:49:37" into seconds of the day.
std::optional<int> ParseClock(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = ParseNum(s.substr(0, 2)), m = ParseNum(s.substr(3, 2)), sec = ParseNum(s.substr(6, 2));
  // Second 60 is allowed for leap seconds; 23:59:60 gives 86400, the same as the next midnight.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

std::optional<int64_t> ToUnix(int year, int month, int day, int secs) {
  if (day < 1 || day > 31) return std::nullopt;
  // struct tm counts years from 1900 and months from zero, as MonthIndex does. timegm reads the
  // fields as UTC, so the machine's time zone plays no part.
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  time_t t = timegm(&tm);
  return static_cast<int64_t>(t) + secs;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // Runs of blanks give no empty fields, so the padded day in "Nov  6" does not change the field
    // count that ParseHTTPDate relies on.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  // The names come from the tables above rather than strftime, so the process locale cannot alter
  // them.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  // The three forms split into 6, 4 and 5 fields, which tells them apart. The weekday is checked
  // for its shape only, not against the date.
  auto f = Fields(s);
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT" && f[1].size() == 2 &&
      f[3].size() == 4) {
    auto day = ParseNum(f[1]), mon = MonthIndex(f[2]), year = ParseNum(f[3]);
    auto secs = ParseClock(f[4]);
    // 06 Nov 1994 is day 9075 since 1970, and 08:49:37 is 31777 seconds, so the result is 9075 *
    // 86400 + 31777 = 784111777.
    if (day && mon && year && secs) return ToUnix(*year, *mon, *day, *secs);
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (f.size() == 4 && f[0].size() > 1 && f[0].back() == ',' && f[3] == "GMT" && f[1].size() == 9 &&
      f[1][2] == '-' && f[1][6] == '-') {
    auto day = ParseNum(f[1].substr(0, 2)), mon = MonthIndex(f[1].substr(3, 3)), yy = ParseNum(f[1].substr(7, 2));
    auto secs = ParseClock(f[2]);
    if (!day || !mon || !yy || !secs) return std::nullopt;
    // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    int year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    return ToUnix(year, *mon, *day, *secs);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (f.size() == 5 && f[0].size() == 3 && f[4].size() == 4) {
    // This form puts the month before the day and the year last, and names no zone; it is read as
    // UTC like the others.
    auto mon = MonthIndex(f[1]), day = ParseNum(f[2]), year = ParseNum(f[4]);
    auto secs = ParseClock(f[3]);
    if (day && mon && year && secs) return ToUnix(*year, *mon, *day, *secs);
  }
  return std::nullopt;
}

}  // namespace lw::platform::http
