// Reading the XML answers of the vendor interfaces: a small tree of
// elements by local name (namespace prefixes and declarations ignored),
// with the character data of each element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace lw::driver {

struct xmlElem {
  std::string name;  // local name
  std::string text;  // the element's own character data (CDATA included)
  std::vector<xmlElem> kids;

  // The first child with this local name, or null.
  const xmlElem* child(std::string_view local) const;
  // That child's text, or empty.
  std::string childText(std::string_view local) const;
};

// The most element levels kept; deeper elements are dropped.
inline constexpr int kMaxXMLDepth = 32;

struct xmlParsed {
  bool present = false;  // a root element was read (also from a broken document)
  xmlElem root;
  lw::platform::Error err;  // the parser's complaint; what came before it is kept
};

xmlParsed parseVendorXML(std::string_view body);

// A decimal integer with blanks around it allowed; empty text is 0. False
// when the text is not such a number (out reset to 0).
bool xmlInt(std::string_view text, int& out);

}  // namespace lw::driver
