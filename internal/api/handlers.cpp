/*
 * Turns request text into checked values, and results and errors into HTTP answers. The parsers
 * come in two kinds: parseWindow, parseTimeParam and parseIntParam just report a failure, while
 * parseUUIDParam, parseLimit, uuidParams and windowParams have the 400 written too, so their
 * caller must return without answering again. Store errors pass through writeMappedError, which
 * takes the first matching table line or the fallback. Raw bytes leave through writeMedia when
 * they are in memory and through serveStoredFile when they are on disk.
 */
#include "internal/api/handlers.h"
#include "internal/api/ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "internal/api/ids.h"
#include "internal/api/middleware.h"
#include "internal/platform/clientdetails.h"
#include "internal/platform/http_file.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/uuid.h"

namespace lw::api {

// Errors are matched by identity, so code must compare with this object; another Error::New with
// the same text would not match.
const Error ErrCrossTenant = Error::New("cross-tenant access denied");

std::string clientIP(const http::Request& r) {
  auto hp = platform::SplitHostPort(r.RemoteAddr());
  return hp ? std::move(hp->host) : std::string();
}

camera::Actor actorFrom(const http::Request& r, const auth::Principal& p) {
  return camera::Actor{.user_id = p.user_id, .ip = clientIP(r)};
}

const auth::Principal& principalOrEmpty(const platform::Context& ctx) {
  // A static object, because the function returns a reference: a local one would be gone before
  // the caller could read it.
  static const auth::Principal empty;
  const auth::Principal* p = PrincipalFrom(ctx);
  return p ? *p : empty;
}

// Built from the table line, so a direct answer and a mapped store error read the same.
void cameraNotFound(http::Response& w) {
  WriteError(w, cameraNotFoundAnswer.status, cameraNotFoundAnswer.code, cameraNotFoundAnswer.message);
}

void writeCameraSettingsReadError(http::Response& w, const Error& err, bool afterWrite) {
  static constexpr errorAnswer notFound[] = {cameraNotFoundAnswer};
  // After a write the table is empty, so even a camera-not-found error becomes the 500 and is
  // noted as an internal error.
  writeMappedError(w, err, afterWrite ? std::span<const errorAnswer>() : std::span<const errorAnswer>(notFound),
                   internalErrorAnswer);
}

void writeMedia(http::Response& w, std::string_view contentType, std::string_view cacheControl,
                std::string_view body) {
  w.Headers().Set("Content-Type", contentType);
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.Headers().Set("Cache-Control", cacheControl);
  w.WriteHeader(200);
  (void)w.Write(body);  // a client that went away is not reported
}

bool isUUIDText(std::string_view s) { return platform::ParseUUIDAnyForm(s).has_value(); }

std::optional<std::string> parseUUIDParam(http::Response& w, const http::Request& r) {
  std::string_view id = r.PathValue("id");
  // This test must come before idOrNil, which turns unreadable text into the nil UUID instead of
  // failing.
  if (!isUUIDText(id)) {
    WriteError(w, 400, "invalid_id", "id must be a uuid");
    return std::nullopt;
  }
  return idOrNil(id);
}

std::optional<std::pair<platform::Time, platform::Time>> parseWindow(const http::Values& query) {
  std::string_view from_text = query.Get("from"), to_text = query.Get("to");
  if (from_text.empty() || to_text.empty()) return std::nullopt;
  auto from = platform::ParseRFC3339(from_text);
  auto to = platform::ParseRFC3339(to_text);
  // The two parse checks come first so that neither empty result is dereferenced. Instants are
  // compared, not text, and equal ones are refused because [from, to) would be empty.
  if (!from || !to || !(*from < *to)) return std::nullopt;
  return std::make_pair(*from, *to);
}

void windowInvalid(http::Response& w) {
  WriteError(w, 422, "window_invalid", "from and to must be RFC3339 with from before to");
}

timeParam parseTimeParam(std::string_view v) {
  if (v.empty()) return {};
  auto t = platform::ParseRFC3339(v);
  if (!t) return {.time = std::nullopt, .ok = false};
  return {.time = *t, .ok = true};
}

std::optional<int64_t> parseIntParam(std::string_view v) {
  // std::from_chars takes a minus but no plus, so a leading plus is removed by hand. Without the
  // second check "+-5" would then parse as -5.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Overflow sets ec; trailing text leaves end short of the last character, as in "1.5", where
  // parsing stops at the point.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> parseLimit(http::Response& w, const http::Request& r) {
  std::string_view v = r.QueryValue("limit");
  if (v.empty()) return int64_t{0};
  auto n = parseIntParam(v);
  if (!n) WriteError(w, 400, "invalid_argument", "limit must be an integer");
  // No range is applied: -3 and 10000 are returned as given, and "limit=" counts as absent.
  return n;
}

void invalidCursor(http::Response& w) { WriteError(w, 400, "invalid_cursor", "invalid cursor"); }

std::optional<std::vector<std::string>> uuidParams(http::Response& w, const http::Request& r,
                                                   std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    // queryID has already answered when it gives nothing, so the loop just stops. On success
    // out[i] belongs to names[i].
    auto id = queryID(w, r, name);
    if (!id) return std::nullopt;
    out.push_back(std::move(*id));
  }
  return out;
}

// Unlike parseWindow, this does not check that from lies before to. When from is good and to is
// bad, from has already been overwritten by the time false is returned.
bool windowParams(http::Response& w, const http::Request& r, platform::Time& from, platform::Time& to) {
  for (auto [name, field] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    timeParam t = parseTimeParam(r.QueryValue(name));
    if (!t.ok) {
      WriteError(w, 400, "invalid_argument", std::string(name) + " must be RFC3339");
      return false;
    }
    if (t.time) *field = *t.time;
  }
  return true;
}

Json storedJSON(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto j = platform::ParseJson(raw);
  // A document that fails to parse becomes null, so a caller cannot tell it from a stored null.
  return j ? std::move(*j) : Json(nullptr);
}

void writeMappedError(http::Response& w, const Error& err, std::span<const errorAnswer> table,
                      const errorAnswer& fallback) {
  for (const errorAnswer& a : table) {
    if (a.err && platform::Is(err, *a.err)) {
      // What the refusing layer says about what was refused and what is
      // allowed, when it says anything.
      WriteError(w, a.status, a.code, a.message, platform::ClientDetailsOf(err));
      return;
    }
  }
  // The cause is noted just for an unmatched error with a 500 fallback; the client sees nothing
  // but the fallback's text.
  if (fallback.status == 500) noteInternalError(err);
  WriteError(w, fallback.status, fallback.code, fallback.message);
}

storedFile serveStoredFile(http::Request& r, http::Response& w, const std::string& path,
                           const std::function<void(http::Response&)>& headers) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? storedFile::kGone : storedFile::kFailed;
  // Closes the descriptor on every way out, including an exception from headers, and not before
  // ServeContent has finished with it.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  // The check uses the open descriptor and not the path, so it judges the very file that will be
  // sent. A directory can be opened read-only but fails here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return storedFile::kFailed;
  auto modtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Called after the last check, so on kGone and kFailed the response is untouched and the caller
  // can still write its own error.
  headers(w);
  http::ServeContent(r, w, fd, modtime);
  return storedFile::kServed;
}

}  // namespace lw::api
