// What every request handler shares: who calls, on whose behalf it acts,
// path and query parameter helpers, paging parameters and table-driven error
// answers.
//
// The shape of a handler: take the Principal from the context (an empty one
// when absent), take the tenant from it (never from the path, query or
// body), read the path and query parameters, decode the body when the route
// takes one (readJSONBody answers a failure), validate what the Store does not,
// call one Store operation with the request's context, map its error with
// the family's table (first match wins; anything unmatched is the family's
// 500, whose cause is never shown), and write the answer once.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/authz.h"
#include "internal/api/errors.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/time.h"

namespace lw::api {

// "cross-tenant access denied"; answered as camera_not_found, never shown.
extern const Error ErrCrossTenant;

// The host part of the connection's peer address (an IPv6 host without its
// brackets); empty text when the address cannot be split. Forwarding headers
// are not consulted.
std::string clientIP(const http::Request& r);

// The Actor of a Store call: the principal's user id and clientIP(r).
camera::Actor actorFrom(const http::Request& r, const auth::Principal& p);

// The caller's Principal, or an empty one (no user, no tenant) when absent.
const auth::Principal& principalOrEmpty(const platform::Context& ctx);

// Anything that names a tenant.
template <class P>
concept Principalish = requires(const P& p) {
  { p.Tenant() } -> std::convertible_to<std::string_view>;
};

// nil when the two tenant ids are equal byte for byte, else ErrCrossTenant.
template <Principalish P>
Error EnforceTenant(const P& p, std::string_view tenantID) {
  return std::string_view(p.Tenant()) == tenantID ? Error() : ErrCrossTenant;
}

// 404 camera_not_found "no camera with that id in this tenant".
void cameraNotFound(http::Response& w);

// The type of an HLS playlist.
inline constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegurl";

// A 200 answer of raw bytes (a playlist, a media file, an image) instead of
// the JSON envelope: their type, exact length and caching rule.
void writeMedia(http::Response& w, std::string_view contentType, std::string_view cacheControl,
                std::string_view body);

// How serveStoredFile ended; on kGone and kFailed nothing was written.
enum class storedFile { kServed, kGone, kFailed };

// Opens the file at `path` and, when it is a regular file, calls `headers`
// (for its type, name and caching rule) and streams it with byte ranges and
// date preconditions against its modification time. kGone when it does not
// exist, kFailed when it cannot be opened, read or is not a regular file.
storedFile serveStoredFile(http::Request& r, http::Response& w, const std::string& path,
                           const std::function<void(http::Response&)>& headers);

// The identifier test of parseUUIDParam and of ids in queries and bodies:
// 36 characters with hyphens at positions 9, 14, 19 and 24 and hexadecimal
// digits elsewhere; 32 hexadecimal digits; 38 characters whose inner 36 are
// the hyphenated form; or "urn:uuid:" (any letter case) and the hyphenated
// form. Either letter case of the digits.
bool isUUIDText(std::string_view s);

// The path parameter `id` in its canonical form when it passes isUUIDText;
// otherwise answers 400 invalid_id "id must be a uuid" and gives nullopt.
std::optional<std::string> parseUUIDParam(http::Response& w, const http::Request& r);

// The [from, to) window of the query parameters `from` and `to`: both
// present, both RFC 3339, from strictly before to; nullopt otherwise (the
// caller answers 422 window_invalid).
std::optional<std::pair<platform::Time, platform::Time>> parseWindow(const http::Values& query);
// 422 window_invalid "from and to must be RFC3339 with from before to".
void windowInvalid(http::Response& w);

struct timeParam {
  std::optional<platform::Time> time;  // none for empty text
  bool ok = true;                      // false when the text does not parse
};
// An optional RFC 3339 time: empty text is success with no time.
timeParam parseTimeParam(std::string_view v);

// A decimal integer as a query parameter accepts it (an optional sign, then
// digits, 64-bit range); nullopt when it does not parse.
std::optional<int64_t> parseIntParam(std::string_view v);

// The optional `limit` query parameter of the paged lists: 0 when absent;
// a value that does not parse answers 400 invalid_argument "limit must be
// an integer" and gives nullopt.
std::optional<int64_t> parseLimit(http::Response& w, const http::Request& r);

// 400 invalid_cursor "invalid cursor".
void invalidCursor(http::Response& w);

// The query parameters `names` (such as `camera_id`) that must be UUIDs when
// given, each in its canonical form (empty text when absent), in the order
// named; the first that is not a UUID answers 400 invalid_argument "<name>
// must be a uuid" and gives nullopt.
std::optional<std::vector<std::string>> uuidParams(http::Response& w, const http::Request& r,
                                                   std::initializer_list<std::string_view> names);

// The optional `from` and `to` query parameters, each judged in turn: one
// that is not RFC 3339 answers 400 invalid_argument "<name> must be
// RFC3339" and gives false; an absent one leaves its time unchanged.
bool windowParams(http::Response& w, const http::Request& r, platform::Time& from, platform::Time& to);

// A stored JSON document as a value; null when empty or unreadable.
Json storedJSON(std::string_view raw);

// An optional value, null when absent.
template <class T>
Json optJSON(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// One JSON value per item, in order.
template <class T, class F>
Json listJSON(const std::vector<T>& items, F&& fn) {
  Json list = Json::array();
  for (const T& item : items) list.push_back(fn(item));
  return list;
}

// One line of a family's error table: an error compared by identity
// (through any wrapping) and its answer.
struct errorAnswer {
  const Error* err;
  int status;
  std::string_view code;
  std::string_view message;
};

// The answer of the first line whose error `err` is or wraps; none matches:
// `fallback` (status, code and message of the family's 500).
void writeMappedError(http::Response& w, const Error& err, std::span<const errorAnswer> table,
                      const errorAnswer& fallback);

// The usual fallback: 500 internal_error "internal server error".
inline constexpr errorAnswer internalErrorAnswer{nullptr, 500, "internal_error", "internal server error"};

// The table line of camera::ErrCameraNotFound, the answer of cameraNotFound.
inline constexpr errorAnswer cameraNotFoundAnswer{&camera::ErrCameraNotFound, 404, "camera_not_found",
                                                  "no camera with that id in this tenant"};

// A failed read of a camera's stored settings: the camera's not-found
// answer, or 500. A read-back after a stored change has no not-found answer
// of its own (afterWrite).
void writeCameraSettingsReadError(http::Response& w, const Error& err, bool afterWrite);

}  // namespace lw::api
