/*
 * Parses an answer into a pugixml tree and reads it by paths of local names. Doc::Parse builds the
 * tree, Node::At and Node::All search it through the recursive walk, and Reader combines such a
 * search with ParseInt, ParseFloat or ParseBool. A Node is only a handle into the tree and doesn't
 * keep it alive, so the Doc must outlive the nodes taken from it. Reader turns a failed parse into
 * a zero value plus a stored error, which the caller must check after its reads.
 */
#include "internal/onvif/xmldoc.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "internal/platform/strings.h"

namespace lw::onvif::xml {

namespace {

// Cuts the prefix, so "env:Body" gives "Body". The result points into the given name and is valid
// only as long as that is.
std::string_view localName(const char* name) {
  std::string_view s(name);
  size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// Splits "a>b>c" into its first step and the rest.
std::pair<std::string_view, std::string_view> firstStep(std::string_view path) {
  size_t gt = path.find('>');
  // The last step comes back with an empty rest, which tells walk that a match at this level is a
  // result.
  if (gt == std::string_view::npos) return {path, {}};
  return {path.substr(0, gt), path.substr(gt + 1)};
}

// Walks every branch that matches path, in document order. The callback
// returns false to stop the walk; walk returns false when it was stopped.
template <class F>
bool walk(pugi::xml_node n, std::string_view path, F& visit) {
  auto [step, rest] = firstStep(path);
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || localName(c.name()) != step) continue;
    if (rest.empty()) {
      if (!visit(c)) return false;
    } else if (!walk(c, rest, visit)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Node Node::At(std::string_view path) const {
  if (!n_) return {};
  pugi::xml_node found;
  auto visit = [&](pugi::xml_node c) {
    found = c;
    // Returning false ends the walk at every level, so the first match in document order stands.
    // If nothing matches, found stays null and the Node counts as absent.
    return false;
  };
  walk(n_, path, visit);
  return Node(found);
}

std::vector<Node> Node::All(std::string_view path) const {
  std::vector<Node> out;
  if (!n_) return out;
  auto visit = [&](pugi::xml_node c) {
    out.emplace_back(c);
    return true;
  };
  walk(n_, path, visit);
  return out;
}

std::string Node::Text() const {
  std::string out;
  // Only direct children are read, so text inside nested elements is left out. A null node has no
  // children and gives an empty string.
  for (pugi::xml_node c = n_.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

std::string Node::Attr(std::string_view name) const {
  for (pugi::xml_attribute a = n_.first_attribute(); a; a = a.next_attribute()) {
    std::string_view full(a.name());
    // Namespace declarations are not attributes of the element's own.
    if (full == "xmlns" || full.starts_with("xmlns:")) continue;
    // Prefixes are ignored, so if two attributes share a local name, the first one wins.
    if (localName(a.name()) == name) return a.value();
  }
  return {};
}

Result<std::shared_ptr<Doc>> Doc::Parse(std::string_view body) {
  auto d = std::make_shared<Doc>();
  if (platform::TrimSpace(body).empty()) return platform::Fail(Error::New("unexpected end of input"));
  // Whitespace-only character data is kept so that text reads are unchanged.
  unsigned opts = pugi::parse_default | pugi::parse_ws_pcdata;
  // The parser works on its own copy of the bytes, so body need not outlive this call.
  pugi::xml_parse_result res = d->doc_.load_buffer(body.data(), body.size(), opts, pugi::encoding_utf8);
  if (!res)
    return platform::Fail(
        platform::Errorf("XML syntax error at offset %d: %s", static_cast<int64_t>(res.offset), res.description()));
  if (!d->doc_.document_element()) return platform::Fail(Error::New("no root element"));
  return d;
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view t = platform::TrimSpace(text);
  // An empty element counts as zero and is not an error.
  if (t.empty()) return int64_t{0};
  std::string_view digits = t;
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // The end pointer must reach the end of the text: "12px" stops at the p and is refused. An
  // overflowing number is still consumed whole, so it passes this test and gets the range error
  // below.
  if (digits.empty() || digits.front() == '+' || ec == std::errc::invalid_argument ||
      p != digits.data() + digits.size())
    return platform::Fail(platform::Errorf("parsing %q: invalid integer", t));
  if (ec == std::errc::result_out_of_range)
    return platform::Fail(platform::Errorf("parsing %q: value out of range", t));
  return v;
}

Result<double> ParseFloat(std::string_view text) {
  std::string_view t = platform::TrimSpace(text);
  if (t.empty()) return 0.0;
  std::string_view num = t;
  if (num.front() == '+') num.remove_prefix(1);
  double v = 0;
  // The general format takes both fixed and exponent notation but no hexadecimal prefix: "0x10"
  // stops at the x and is refused.
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  if (num.empty() || num.front() == '+' || ec == std::errc::invalid_argument || p != num.data() + num.size())
    return platform::Fail(platform::Errorf("parsing %q: invalid number", t));
  if (ec == std::errc::result_out_of_range)
    return platform::Fail(platform::Errorf("parsing %q: value out of range", t));
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  std::string_view t = platform::TrimSpace(text);
  if (t.empty()) return false;
  // The spellings are compared exactly, so mixed forms such as "TrUe" fall through to the error.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (t == yes) return true;
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
    if (t == no) return false;
  return platform::Fail(platform::Errorf("parsing %q: invalid boolean", t));
}

std::string Reader::Text(const Node& n, std::string_view path) { return n.At(path).Text(); }

int Reader::Int(const Node& n, std::string_view path) {
  Node e = n.At(path);
  if (!e.present()) return 0;
  std::string text = e.Text();
  auto v = ParseInt(text);
  if (!v) {
    fail(v.error());
    return 0;
  }
  // ParseInt works in 64 bits, so 99999999999 gets this far and must be refused before the cast
  // narrows it.
  if (*v < INT_MIN || *v > INT_MAX) {
    fail(platform::Errorf("parsing %q: value out of range", std::string(platform::TrimSpace(text))));
    return 0;
  }
  return static_cast<int>(*v);
}

// An absent element and a bad value both give 0.0 here; only the bad value sets err().
double Reader::Float(const Node& n, std::string_view path) { return OptFloat(n, path).value_or(0.0); }

std::optional<double> Reader::OptFloat(const Node& n, std::string_view path) {
  Node e = n.At(path);
  if (!e.present()) return std::nullopt;
  auto v = ParseFloat(e.Text());
  if (!v) {
    fail(v.error());
    // A bad value gives 0.0 and not an empty optional, so an empty result means only that the
    // element is absent.
    return 0.0;
  }
  return *v;
}

bool Reader::Bool(const Node& n, std::string_view path) {
  Node e = n.At(path);
  if (!e.present()) return false;
  auto v = ParseBool(e.Text());
  if (!v) {
    // The stored error is what tells this false from a real one.
    fail(v.error());
    return false;
  }
  return *v;
}

}  // namespace lw::onvif::xml
