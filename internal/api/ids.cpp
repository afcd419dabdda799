/*
 * Brings ids that clients send into one lower-case spelling and screens query text before a
 * handler sees it. idOrNil does the rewriting for both routes in: pathIDs overwrites path
 * parameters and lets the request go on even when an id was bad, while queryID reads one filter
 * and answers 400 itself. refuseBadQueryText works on the whole query and calls the next handler
 * only when nothing was refused. The middlewares keep nothing between requests beyond the names
 * and handler they captured.
 */
#include "internal/api/ids.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/api/authz.h"
#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/api/jsontext.h"

namespace lw::api {

namespace http = platform::http;

std::string idOrNil(std::string_view text) {
  if (!isUUIDText(text)) return std::string(nilUUID);
  // The digits of the hyphenated form inside "urn:uuid:" or a pair of
  // enclosing characters, or of the bare forms.
  if (text.size() == 45) text = text.substr(9);
  else if (text.size() == 38) text = text.substr(1, 36);
  std::string hex;
  hex.reserve(32);
  // Keeping only hex digits drops the hyphens. The prefix has to be cut before this, because the
  // "d" in "urn:uuid:" is itself a hex digit and would end up in front of the id.
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    // 32 digits plus these four hyphens give the 8-4-4-4-12 form of 36 characters.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

// Entries are compared as exact text, so two spellings of one id both stay unless they were made
// canonical first.
void dropRepeats(std::vector<std::string>& list) {
  if (list.size() < 2) return;
  std::unordered_set<std::string> seen;
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!seen.insert(list[i]).second) continue;
    // For a, b, a, c the second a leaves out at 2, c moves down to slot 2 and the list shrinks to
    // three. The set holds its own copies, so moving the entry does not disturb it, and the check
    // avoids moving a string onto itself.
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.resize(out);
}

namespace {

bool isIDParam(std::string_view name) {
  return name == "id" || name.ends_with("_id") || name.ends_with("Id");
}

}  // namespace

http::Middleware pathIDs(std::string_view pattern) {
  std::vector<std::string> names;
  for (size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open + 1)) {
    size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    if (isIDParam(name)) names.emplace_back(name);
  }
  if (names.empty()) return nullptr;
  return [names = std::move(names)](http::Handler next) -> http::Handler {
    // Each wrapped handler gets its own copy of the names, so it does not depend on the middleware
    // object staying alive.
    return [names, next = std::move(next)](http::Request& r, http::Response& w) {
      for (const auto& name : names) {
        std::string_view v = r.PathValue(name);
        if (platform::IsUUID(v) && std::none_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
          continue;  // already canonical
        r.SetPathValue(name, idOrNil(v));
      }
      next(r, w);
    };
  };
}

namespace {

// Whether the raw query could decode to a NUL or to bytes outside ASCII:
// "%00", an escape of a byte from 0x80 up, or such a byte as it stands. A
// query without any is plain ASCII and needs no closer look.
bool mayHoldBadText(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) return true;
    if (c != '%' || i + 2 >= raw.size()) continue;
    const char hi = raw[i + 1], lo = raw[i + 2];
    if (hi == '0' && lo == '0') return true;
    if ((hi >= '8' && hi <= '9') || (hi >= 'a' && hi <= 'f') || (hi >= 'A' && hi <= 'F')) return true;
  }
  return false;
}

}  // namespace

http::Handler refuseBadQueryText(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    // The scan of the raw text may raise a false alarm but misses no bad byte: "%C3%A9" sends the
    // query on to the decoded check, which accepts it as valid UTF-8.
    if (mayHoldBadText(r.RawQuery())) {
      for (const auto& [k, v] : r.Query()) {
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
          return WriteError(w, 400, "invalid_argument", "query parameters must not hold a NUL character");
        if (!validUTF8(k) || !validUTF8(v))
          return WriteError(w, 400, "invalid_argument", "query parameters must be valid UTF-8");
      }
    }
    next(r, w);
  };
}

std::optional<std::string> queryID(http::Response& w, const http::Request& r, std::string_view name) {
  std::string_view v = r.QueryValue(name);
  // An empty string means no filter was given; nullopt means the answer is already written and the
  // caller must just return.
  if (v.empty()) return std::string();
  if (!isUUIDText(v)) {
    WriteError(w, 400, "invalid_argument", std::string(name) + " must be a uuid");
    return std::nullopt;
  }
  return idOrNil(v);
}

}  // namespace lw::api
