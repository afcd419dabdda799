// Raw-text editing of ISAPI documents: elements are found and their text
// replaced in the document as received, so every byte the daemon does not
// touch goes back to the device unchanged.
#include <pugixml.hpp>

#include "internal/driver/hikvision.h"
#include "internal/platform/strings.h"

namespace lw::driver {

// Returns the offset just past the opening tag, where the content starts, or -1. It scans text and
// does not parse: in "<a><b>x</b></a>" the search for b finds "<b" at 3, sees the bracket at 5 and
// returns 6.
long findXMLOpen(std::string_view doc, std::string_view tag) {
  std::string needle = "<" + std::string(tag);
  size_t from = 0;
  for (;;) {
    size_t at = doc.find(needle, from);
    if (at == std::string_view::npos) return -1;
    size_t after = at + needle.size();
    if (after >= doc.size()) return -1;
    char c = doc[after];
    if (c == '>') return static_cast<long>(after + 1);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      size_t gt = doc.find('>', after);
      if (gt == std::string_view::npos) return -1;
      // A self-closing element has no content to return, so the search goes on behind it for a
      // later one with the same name.
      if (doc[gt - 1] == '/') {
        from = gt + 1;
        continue;
      }
      return static_cast<long>(gt + 1);
    }
    // The name only began with the tag, as TextOverlayList does for TextOverlay, or was directly
    // followed by a slash. Continuing after the match guarantees progress.
    from = after;
  }
}

namespace {

// The content span [begin, end) of the first element <tag>, or nullopt.
std::optional<std::pair<size_t, size_t>> contentSpan(std::string_view doc, std::string_view tag) {
  long open = findXMLOpen(doc, tag);
  if (open < 0) return std::nullopt;
  // Takes the first closing tag after the content starts, so callers need elements that do not
  // contain another of the same name.
  size_t close = doc.find("</" + std::string(tag) + ">", static_cast<size_t>(open));
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{static_cast<size_t>(open), close};
}

}  // namespace

// Returns the raw text with entities still escaped. A missing element and an empty one both give
// an empty string.
std::string getXMLTag(std::string_view doc, std::string_view tag) {
  auto span = contentSpan(doc, tag);
  if (!span) return "";
  return std::string(doc.substr(span->first, span->second - span->first));
}

// Inserts val exactly as given, so free text has to be escaped beforehand. When the flag is false,
// the returned text is an unchanged copy.
std::pair<std::string, bool> setXMLTag(std::string_view doc, std::string_view tag, std::string_view val) {
  auto span = contentSpan(doc, tag);
  if (!span) return {std::string(doc), false};
  std::string out;
  out.reserve(doc.size() + val.size());
  out.append(doc.substr(0, span->first));
  out.append(val);
  out.append(doc.substr(span->second));
  return {std::move(out), true};
}

std::string getXMLTagInSection(std::string_view doc, std::string_view section, std::string_view tag) {
  auto span = contentSpan(doc, section);
  if (!span) return "";
  // Searching only the section's content keeps a tag of the same name elsewhere in the document
  // from being found.
  return getXMLTag(doc.substr(span->first, span->second - span->first), tag);
}

std::pair<std::string, bool> setXMLTagInSection(std::string_view doc, std::string_view section,
                                                std::string_view tag, std::string_view val) {
  auto span = contentSpan(doc, section);
  if (!span) return {std::string(doc), false};
  // The edit works on a slice, and its result is put back using offsets of the original document,
  // so the new value may be shorter or longer than the old one.
  auto [inner, found] = setXMLTag(doc.substr(span->first, span->second - span->first), tag, val);
  if (!found) return {std::string(doc), false};
  std::string out;
  out.append(doc.substr(0, span->first));
  out.append(inner);
  out.append(doc.substr(span->second));
  return {std::move(out), true};
}

// Accepts one optional sign and the range -2147483647 to 2147483647. The limit is tested on the
// digits before the sign is applied, so -2147483648 gives no result.
std::optional<int> parseIntTag(std::string_view doc, std::string_view tag) {
  std::string t = getXMLTag(doc, tag);
  std::string_view v = lw::platform::TrimSpace(t);
  if (v.empty()) return std::nullopt;
  bool neg = false;
  if (v.front() == '+' || v.front() == '-') {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (!isNumeric(v)) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    n = n * 10 + (c - '0');
    // Checking after each digit keeps n small enough that the next multiplication cannot overflow
    // 64 bits, however long the input is.
    if (n > INT32_MAX) return std::nullopt;
  }
  return static_cast<int>(neg ? -n : n);
}

std::string xmlEscapeDrv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Inside the cases, continue belongs to the while loop and skips the decoding below; only
    // bytes that reach default go on to it.
    switch (c) {
      case '&': out += "&amp;"; i++; continue;
      case '<': out += "&lt;"; i++; continue;
      case '>': out += "&gt;"; i++; continue;
      case '"': out += "&#34;"; i++; continue;
      case '\'': out += "&#39;"; i++; continue;
      case '\t': out += "&#x9;"; i++; continue;
      case '\n': out += "&#xA;"; i++; continue;
      case '\r': out += "&#xD;"; i++; continue;
      default: break;
    }
    if (c < 0x80) {
      if (c < 0x20) out += kReplacement;  // control characters XML does not allow
      else out += static_cast<char>(c);
      i++;
      continue;
    }
    // A UTF-8 sequence: its length, checked continuation bytes, no overlong
    // forms, no surrogates, nothing beyond U+10FFFF.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C3 A9
    // that is 0x03, then 0x03 << 6 | 0x29 = 0xE9. A length of 0 marks a byte that cannot start a
    // sequence.
    uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // 0xFFFE and 0xFFFF encode correctly in UTF-8, but XML does not allow them as characters.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF))
      ok = false;
    if (!ok) {
      out += kReplacement;
      // Advances by one byte only, so a good sequence right after a bad byte is still recognized.
      i++;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string xmlUnescapeDrv(std::string_view s) {
  // Parsed as the content of a wrapper element; anything that is not
  // well-formed content leaves the text as it is.
  std::string wrapped = "<x>" + std::string(s) + "</x>";
  pugi::xml_document doc;
  // Without parse_ws_pcdata, pugixml drops text made up of blanks alone, and such a value would
  // come back empty.
  auto r = doc.load_buffer(wrapped.data(), wrapped.size(),
                           pugi::parse_default | pugi::parse_ws_pcdata,
                           pugi::encoding_utf8);
  if (!r) return std::string(s);
  pugi::xml_node x = doc.document_element();
  std::string out;
  // Plain text and CDATA sections arrive as separate nodes, so their values are joined in order.
  for (pugi::xml_node c = x.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    else return std::string(s);  // markup inside: not plain character data
  }
  return out;
}

// Reads the attributes of the first "<tag " in the text; the blank in the search keeps longer
// names out. Values must not contain blanks, since the text is split there: opt="1920,1280" stays
// whole. The result is empty when the tag is missing or carries no attributes.
std::optional<std::map<std::string, std::string>> hikTagAttrs(std::string_view doc, std::string_view tag) {
  size_t at = doc.find("<" + std::string(tag) + " ");
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + tag.size() + 2;
  size_t gt = doc.find('>', start);
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view text = doc.substr(start, gt - start);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && lw::platform::IsASCIISpace(text[i])) i++;
    size_t j = i;
    while (j < text.size() && !lw::platform::IsASCIISpace(text[j])) j++;
    std::string_view piece = text.substr(i, j - i);
    i = j;
    size_t eq = piece.find('=');
    // Also catches the empty piece left by trailing blanks.
    if (eq == std::string_view::npos) continue;
    std::string_view v = piece.substr(eq + 1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // A repeated attribute name keeps its last value.
    out[std::string(piece.substr(0, eq))] = std::string(v);
  }
  return out;
}

}  // namespace lw::driver
