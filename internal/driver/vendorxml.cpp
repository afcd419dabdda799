/*
 * Parses a device's XML with pugixml and copies it into a plain tree that no longer depends on the
 * parser's document. Namespace prefixes are dropped on the way, so lookups go by local name alone.
 * An error and a partial tree can come back together, so callers need to look at both err and
 * present.
 */
#include "internal/driver/vendorxml.h"

#include <charconv>
#include <pugixml.hpp>

#include "internal/platform/strings.h"

namespace lw::driver {

namespace {

std::string_view localName(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

void build(const pugi::xml_node& n, xmlElem& out, int depth) {
  out.name = std::string(localName(n.name()));
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      // Pieces around child elements are joined: a, a child, then c gives "ac", without the
      // child's own text.
      out.text += c.value();
    } else if (c.type() == pugi::node_element && depth + 1 < kMaxXMLDepth) {
      // The root is depth 0; elements at kMaxXMLDepth or deeper are dropped without an error,
      // which bounds the recursion.
      out.kids.emplace_back();
      build(c, out.kids.back(), depth + 1);
    }
  }
}

}  // namespace

// The first match among direct children wins; the pointer refers into this element's own kids.
const xmlElem* xmlElem::child(std::string_view local) const {
  for (const auto& k : kids)
    if (k.name == local) return &k;
  return nullptr;
}

std::string xmlElem::childText(std::string_view local) const {
  const xmlElem* c = child(local);
  return c ? c->text : std::string();
}

xmlParsed parseVendorXML(std::string_view body) {
  xmlParsed out;
  pugi::xml_document doc;
  // Whitespace-only character data is kept out; the text of an element with
  // content keeps its blanks.
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) out.err = lw::platform::Errorf("XML syntax error at offset %d: %s", static_cast<int64_t>(r.offset),
                                          std::string(r.description()));
  pugi::xml_node root = doc.document_element();
  if (root) {
    out.present = true;
    build(root, out.root, 0);
  } else if (!out.err) {
    out.err = lw::platform::Error::New("XML: no root element");
  }
  return out;
}

bool xmlInt(std::string_view text, int& out) {
  out = 0;
  text = lw::platform::TrimSpace(text);
  // Blank text counts as a successful 0; only malformed or out-of-range text returns false.
  if (text.empty()) return true;
  // from_chars accepts a minus sign but not a plus.
  if (text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) {
    // For "12px" from_chars has already stored 12, so it is cleared.
    out = 0;
    return false;
  }
  return true;
}

}  // namespace lw::driver
