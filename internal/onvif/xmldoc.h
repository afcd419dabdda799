// Reading ONVIF answers: a parsed XML document whose elements are found by
// paths of local names ("Body>GetProfilesResponse>Profiles"), namespace
// prefixes and declarations ignored, with typed reads that follow one set of
// rules for every operation:
//   text     the element's own character data, unchanged;
//   integer  a decimal integer, surrounding white space allowed, empty text 0;
//   float    a decimal number, surrounding white space allowed, empty text 0;
//   boolean  1 t T TRUE true True / 0 f F FALSE false False;
// an absent element gives the zero value (or no value for optional reads).
// A value that does not parse is a decoding failure; so is a body that is not
// a well-formed XML document. Used only inside this package.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace lw::onvif::xml {

using platform::Error;
using platform::Result;

// One element, or none (a path that matched nothing).
class Node {
 public:
  Node() = default;
  explicit Node(pugi::xml_node n) : n_(n) {}

  bool present() const { return static_cast<bool>(n_); }
  // The first element at path below this one, or none.
  Node At(std::string_view path) const;
  // Every element at path below this one, in document order.
  std::vector<Node> All(std::string_view path) const;
  // The element's own character data (CDATA included); empty when absent.
  std::string Text() const;
  // The attribute with this local name; empty when absent.
  std::string Attr(std::string_view name) const;

 private:
  pugi::xml_node n_;
};

// A parsed answer. The root is the document's element (the envelope); paths
// start below it.
class Doc {
 public:
  // Fails with the parser's message for an empty or malformed body.
  static Result<std::shared_ptr<Doc>> Parse(std::string_view body);
  Node Root() const { return Node(doc_.document_element()); }

 private:
  pugi::xml_document doc_;
};

// Typed reads at a path below a node. The first value that does not parse is
// kept in err(); later reads still run and give zero values.
class Reader {
 public:
  std::string Text(const Node& n, std::string_view path);
  // Also fails for a value outside the range of int.
  int Int(const Node& n, std::string_view path);
  double Float(const Node& n, std::string_view path);
  bool Bool(const Node& n, std::string_view path);
  // Absent when the element is absent.
  std::optional<double> OptFloat(const Node& n, std::string_view path);

  const Error& err() const { return err_; }

 private:
  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  Error err_;
};

// The typed parsers themselves (the text of one element).
Result<int64_t> ParseInt(std::string_view text);
Result<double> ParseFloat(std::string_view text);
Result<bool> ParseBool(std::string_view text);

}  // namespace lw::onvif::xml
