// URL parsing and percent-encoding.
//
// The rules are those of Go's net/url and net packages (RFC 3986 with Go's
// choices), so that addresses built or read here match what cameras, feeds
// and clients of the other tools produce: QueryEscape writes a space as "+",
// PathEscape escapes "/" while EscapePath keeps it, user information escapes
// "@", "/", "?" and ":". Splitting and joining "host:port" text lives in
// netaddr.h.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::platform {

// Escapes text for use inside a URL query: a space becomes "+", every byte
// other than letters, digits and "-_.~" becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// Reverses QueryEscape: "+" becomes a space, %XX its byte. A malformed escape
// fails with `invalid URL escape "%zz"` (the escape as found, at most three
// bytes).
Result<std::string> QueryUnescape(std::string_view s);

// Escapes text for use as one path segment: like a query component but
// ":@&=+$" stay and a space is %20; "/", ";", "," and "?" are escaped.
std::string PathEscape(std::string_view s);

// Escapes a whole path: only "?" among the reserved characters is escaped, so
// "/" separates segments as written. "*" alone stays "*".
std::string EscapePath(std::string_view path);

// The user information of a URL: the user name and, in the second form, ":"
// and the password, each with "@", "/", "?" and ":" (and everything outside
// the unreserved and sub-delimiter characters) percent-encoded.
std::string EscapeUserInfo(std::string_view user);
std::string EscapeUserInfo(std::string_view user, std::string_view password);

// A parsed URL. Text fields hold decoded values; `host` is the authority's
// host and optional port as written, brackets of an IPv6 literal included
// ("[::1]:5432"); Hostname() and Port() split it.
struct URL {
  std::string scheme;        // lower-cased
  std::string opaque;        // the rest of "scheme:rest" when rest does not start with "/"
  std::string user;          // decoded user name
  std::string password;      // decoded password
  bool has_user = false;     // user information present (even "@" alone)
  bool has_password = false;  // a ":" was present in the user information
  std::string host;          // host or host:port, decoded
  std::string path;          // decoded path
  std::string raw_path;      // the path as written when it differs from EscapePath(path)
  bool omit_host = false;    // "scheme:/path": no authority at all
  bool force_query = false;  // a lone "?" at the end
  std::string raw_query;     // the query, still encoded, without "?"
  std::string fragment;      // decoded fragment, without "#"
  std::string raw_fragment;  // the fragment as written when it differs from the default encoding

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or empty when there is none.
  std::string Port() const;
  // The path in encoded form: raw_path when it is a valid encoding of path,
  // else EscapePath(path).
  std::string EscapedPath() const;
  // The fragment in encoded form, chosen like EscapedPath.
  std::string EscapedFragment() const;
  // The URL reassembled in its canonical encoded form.
  std::string String() const;
};

// Parses an absolute or relative URL. Failures read
// `parse "<url>": <cause>`, for example
//   parse "http://h:x/": invalid port ":x" after host
//   parse "%": invalid URL escape "%"
//   parse "http://a\nb": net/url: invalid control character in URL
Result<URL> ParseURL(std::string_view raw);

}  // namespace lw::platform
