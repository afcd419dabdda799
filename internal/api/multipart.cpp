/*
 * Splits a multipart/form-data body, held whole in memory, into its parts. The boundary is taken
 * from the content type, then the body is walked from delimiter to delimiter, and parseHeaderValue
 * reads both the content type and each part's Content-Disposition. Anything malformed refuses the
 * whole form, so a caller never gets a partial list.
 */
#include "internal/api/multipart.h"

#include "internal/platform/strings.h"

namespace lw::api {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value ("form-data; name=\"a\"; filename=b"):
// the value before the first ";" and each name=value after it, quoted
// values unescaped. Nothing on a malformed parameter.
struct headerValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  // The first of several parameters with the same name wins. The pointer is valid only while this
  // headerValue lives.
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (platform::EqualFold(k, name)) return &v;
    return nullptr;
  }
};

std::optional<headerValue> parseHeaderValue(std::string_view s) {
  headerValue out;
  size_t semi = s.find(';');
  out.value = std::string(trim(s.substr(0, semi)));
  // The npos check matters: npos + 1 wraps to 0 and would parse the value again as a parameter.
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  while (!trim(s).empty()) {
    s = trim(s);
    size_t eq = s.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string key(trim(s.substr(0, eq)));
    s.remove_prefix(eq + 1);
    s = trim(s);
    std::string val;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        // A backslash makes the next character literal, so "a\"b" gives a"b and the inner quote
        // does not end the value.
        if (s[i] == '\\' && i + 1 < s.size()) {
          val += s[++i];
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          val += s[i];
        }
      }
      if (!closed) return std::nullopt;
      s.remove_prefix(i + 1);
      s = trim(s);
      // Only a semicolon or the end may follow a closing quote.
      if (!s.empty() && s.front() != ';') return std::nullopt;
    } else {
      size_t end = s.find(';');
      val = std::string(trim(s.substr(0, end)));
      // The semicolon stays in s, so that the line after both branches removes it in either case.
      s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    if (!s.empty() && s.front() == ';') s.remove_prefix(1);
    out.params.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

std::optional<std::vector<formPart>> parseMultipartForm(std::string_view contentType, std::string_view body) {
  auto ct = parseHeaderValue(contentType);
  if (!ct || !platform::EqualFold(ct->value, "multipart/form-data")) return std::nullopt;
  const std::string* b = ct->param("boundary");
  // RFC 2046 limits a boundary to 70 characters.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  const std::string delim = "--" + *b;
  // The line break before a delimiter belongs to the delimiter, so it is not counted as part of
  // the data.
  const std::string next = "\r\n" + delim;

  // The preamble ends with the first delimiter at the start of a line.
  size_t pos;
  if (body.starts_with(delim)) {
    pos = delim.size();
  } else {
    size_t at = body.find(next);
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + next.size();
  }
  std::vector<formPart> parts;
  for (;;) {
    std::string_view rest = body.substr(pos);
    // Whatever follows the closing delimiter is ignored.
    if (rest.starts_with("--")) return parts;  // the closing delimiter
    // Transport padding, then the line end of the delimiter line.
    size_t eol = rest.find("\r\n");
    // Also catches a longer boundary: with boundary ab, the line --abc leaves "c" and is refused.
    if (eol == std::string_view::npos || !trim(rest.substr(0, eol)).empty()) return std::nullopt;
    pos += eol + 2;
    size_t end = body.find(next, pos);
    // A body cut off before its next delimiter is refused.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = body.substr(pos, end - pos);
    pos = end + next.size();

    size_t hdrEnd = part.find("\r\n\r\n");
    std::string_view headers, data;
    // A part without headers gets this far but is refused below, as it has no Content-Disposition.
    if (part.starts_with("\r\n")) {
      data = part.substr(2);
    } else if (hdrEnd != std::string_view::npos) {
      headers = part.substr(0, hdrEnd);
      // The first blank line ends the headers; later ones belong to the data.
      data = part.substr(hdrEnd + 4);
    } else {
      return std::nullopt;
    }
    formPart fp;
    fp.data = data;
    bool disposition = false;
    while (!headers.empty()) {
      size_t e = headers.find("\r\n");
      std::string_view line = headers.substr(0, e);
      headers = e == std::string_view::npos ? std::string_view() : headers.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
      if (platform::EqualFold(key, "Content-Disposition")) {
        auto cd = parseHeaderValue(value);
        if (!cd || !platform::EqualFold(cd->value, "form-data")) return std::nullopt;
        const std::string* name = cd->param("name");
        if (!name) return std::nullopt;
        fp.name = *name;
        if (const std::string* fn = cd->param("filename")) fp.filename = *fn;
        disposition = true;
      } else if (platform::EqualFold(key, "Content-Type")) {
        fp.content_type = std::string(value);
      }
    }
    if (!disposition) return std::nullopt;
    parts.push_back(std::move(fp));
  }
}

}  // namespace lw::api
