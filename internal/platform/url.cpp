#include "internal/platform/url.h"

#include <algorithm>

#include "internal/platform/strings.h"

namespace lw::platform {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool ShouldEscape(unsigned char c, Mode mode) {
  // Unreserved: letters and digits.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters are allowed in a registered name; ":" and "[ ]" belong
    // to the port and IPv6 literal syntax. "< > \"" are never produced by a
    // valid host, and escaping them would make the result unparseable.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }

  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          // The path is handled as a whole, so only "?" would change its meaning.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          // ":" separates user and password when the information is read back.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }

  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // Check every escape first, so that a failure reports the first bad one.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
        return Fail(EscapeError(s.substr(i, std::min<size_t>(3, s.size() - i))));
      // A host may only escape non-ASCII bytes, and "%25" for the "%" that
      // introduces an IPv6 zone.
      if (mode == Mode::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Fail(EscapeError(s.substr(i, 3)));
      if (mode == Mode::kZone) {
        // A zone may escape only what it could also write directly.
        unsigned char v = static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost))
          return Fail(EscapeError(s.substr(i, 3)));
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode))
        return Fail(Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether s is already a valid encoding in the given mode: no byte that the
// mode would escape, except the sub-delimiters that may stay as written.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']':
        break;
      case '%':
        break;  // checked by Unescape
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c < ' ' || c == 0x7f;
  });
}

// Splits "host:port" leniently, as URL.Hostname and URL.Port do.
std::pair<std::string_view, std::string_view> SplitURLHostPort(std::string_view hostport) {
  std::string_view host = hostport, port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal, "[fe80::1]", "[fe80::1%25en0]" or "[::1]:80".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port))
      return Fail(Errorf("invalid port %q after host", colon_port));
    // "%25" starts the zone, which may use escapes that a host may not.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      LW_TRY(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      LW_TRY(std::string h2, Unescape(host.substr(zone, i - zone), Mode::kZone));
      LW_TRY(std::string h3, Unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port))
      return Fail(Errorf("invalid port %q after host", colon_port));
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  u.has_user = true;
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return user.error();
  u.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.error();
    u.password = std::move(*password);
    u.has_password = true;
  }
  return Error();
}

// Splits off a scheme ("http:"): letters first, then letters, digits, "+",
// "-" and "."; anything else before a ":" means there is no scheme.
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Error();
    }
    break;
  }
  rest = raw;
  return Error();
}

Error SetPath(std::string_view p, URL& u) {
  LW_TRY(u.path, Unescape(p, Mode::kPath));
  if (Escape(u.path, Mode::kPath) == p)
    u.raw_path.clear();
  else
    u.raw_path.assign(p);
  return Error();
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  if (ContainsCTL(raw)) return Fail(Error::New("net/url: invalid control character in URL"));
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  LW_CHECK(GetScheme(raw, u.scheme, rest));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme ("mailto:a@b") is kept opaque.
      u.opaque.assign(rest);
      return u;
    }
    // In a relative reference the first segment cannot hold a colon, or it
    // would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Fail(Error::New("first path segment in URL cannot contain colon"));
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    LW_CHECK(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  LW_CHECK(SetPath(rest, u));
  return u;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

std::string EscapePath(std::string_view path) {
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string EscapeUserInfo(std::string_view user) { return Escape(user, Mode::kUserPassword); }

std::string EscapeUserInfo(std::string_view user, std::string_view password) {
  return Escape(user, Mode::kUserPassword) + ":" + Escape(password, Mode::kUserPassword);
}

std::string URL::Hostname() const { return std::string(SplitURLHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitURLHostPort(host).second); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  return EscapePath(path);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!(omit_host && host.empty() && !has_user)) {
        if (!host.empty() || !path.empty() || has_user) out += "//";
        if (has_user) {
          out += has_password ? EscapeUserInfo(user, password) : EscapeUserInfo(user);
          out += '@';
        }
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a
      // scheme: "./" keeps it a path.
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  auto u = ParseWithoutFragment(without_fragment);
  if (!u) return Fail(Errorf("parse %q: %w", without_fragment, u.error()));
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return u;
  auto decoded = Unescape(frag, Mode::kFragment);
  if (!decoded) return Fail(Errorf("parse %q: %w", raw, decoded.error()));
  u->fragment = std::move(*decoded);
  if (Escape(u->fragment, Mode::kFragment) != frag) u->raw_fragment.assign(frag);
  return u;
}

}  // namespace lw::platform
