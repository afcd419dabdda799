/*
 * Turns the text of a request body into a Json document and converts its values into typed fields,
 * with errors that carry the path of the field at fault. The size is checked first, then
 * domBuilder collects the parser's events into a tree, and the assign overloads copy values out as
 * the header's record templates ask for them. While an error travels back out of nested records
 * and arrays, inField and inElement each put their step in front of its path, and writeDecodeError
 * turns the outcome into an answer.
 */
#include "internal/api/decode.h"

#include <cmath>
#include <limits>

#include "internal/api/errors.h"

namespace lw::api {

using platform::Errorf;

// writeDecodeError picks its 413 by this error; errEmptyBody gets the general 400.
const Error errBodyTooLarge = Error::New("http: request body too large");
const Error errEmptyBody = Error::New("EOF");

namespace {

// Builds the document from parser events, bounding the nesting depth.
class domBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit domBuilder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  // Creates the member as null, or finds the existing one when a key repeats, so the last value
  // wins: {"a":1,"a":2} gives 2.
  bool key(string_t& k) override {
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = platform::detail::JsonExceptionText(ex);
    return false;
  }

  const std::string& error() const { return error_; }
  bool tooDeep() const { return too_deep_; }

 private:
  // Puts a value where the parser stands: at the root, at the end of the open array, or in the
  // member last named by key(). The returned address lets open() fill a container in place.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // Only open containers count, so exactly kMaxJsonDepth nested ones pass and the next is
    // refused; returning false stops the parser.
    if (stack_.size() >= static_cast<size_t>(platform::kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  Json& root_;
  // The open containers, outermost first. The pointers stay valid because a parent gains no
  // element while a child of it is open.
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::string error_;
  bool too_deep_ = false;
};

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

std::string_view typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace

platform::Result<Json> parseFirstJSONValue(std::string_view text) {
  if (blank(text)) return platform::Fail(errEmptyBody);
  Json root;
  domBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return platform::Fail(Error::New(platform::detail::JsonExceptionText(e)));
  }
  if (!ok) {
    // A depth stop comes from the builder, not from a syntax error, so error_ is empty then and
    // the flag has to be asked first.
    if (builder.tooDeep()) return platform::Fail(Error::New("json: nesting too deep"));
    return platform::Fail(Error::New(builder.error().empty() ? "json: invalid value" : builder.error()));
  }
  return root;
}

namespace jsondecode {

Error typeError(const Json& j, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into a value of type %s", typeName(j), want);
}

namespace {

// Works from the inside out: "start" becomes "[2].start" and then "windows[2].start". A dot is
// added only before a name, not before an index.
Error withPath(const Error& err, std::string prefix) {
  if (const badField* inner = platform::As<badField>(err)) {
    if (!inner->path.starts_with('[')) prefix += '.';
    prefix += inner->path;
  }
  return Error::WithDetail(badField{std::move(prefix)}, err.message(), {err});
}

}  // namespace

Error inField(const Error& err, std::string_view key) { return withPath(err, std::string(key)); }

Error inElement(const Error& err, size_t index) { return withPath(err, "[" + std::to_string(index) + "]"); }

Error assign(const Json& j, std::string& out) {
  // Null counts as success and leaves out as it was, so a default or earlier value survives.
  if (j.is_null()) return {};
  if (!j.is_string()) return typeError(j, "string");
  const auto& s = j.get_ref<const std::string&>();
  // No text the system keeps may hold a NUL character.
  if (s.find('\0') != std::string::npos) return Errorf("json: a string holds a NUL character");
  out = s;
  return {};
}

Error assign(const Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return typeError(j, "bool");
  out = j.get<bool>();
  return {};
}

Error assign(const Json& j, double& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return typeError(j, "number");
  out = j.get<double>();
  return {};
}

// Takes null as a value too, unlike the overloads above.
Error assign(const Json& j, Json& out) {
  out = j;
  return {};
}

// The parser stores non-negative literals as unsigned and negative ones as signed, so both forms
// are handled. For an 8-bit field, 300 takes the unsigned branch and fails against hi = 127, while
// -200 fails against lo = -128. A fraction, even 1.0, is a float and is refused.
Error assignInt(const Json& j, long long& out, long long lo, long long hi) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    long long v = j.get<long long>();
    if (v < lo || v > hi) return typeError(j, "integer in range");
    out = v;
    return {};
  }
  if (j.is_number_unsigned()) {
    unsigned long long v = j.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(hi)) return typeError(j, "integer in range");
    out = static_cast<long long>(v);
    return {};
  }
  return typeError(j, "integer");
}

// A negative literal is stored as signed, so -1 fails the type test before any range check.
Error assignUint(const Json& j, unsigned long long& out, unsigned long long hi) {
  if (j.is_number_unsigned()) {
    unsigned long long v = j.get<unsigned long long>();
    if (v > hi) return typeError(j, "integer in range");
    out = v;
    return {};
  }
  return typeError(j, "unsigned integer");
}

}  // namespace jsondecode

Error checkJSONBody(platform::http::Request& r) {
  if (r.BodyTooLarge() || r.Body().size() > maxJSONBody) return errBodyTooLarge;
  return {};
}

void writeDecodeError(platform::http::Response& w, const Error& err) {
  if (platform::Is(err, errBodyTooLarge)) {
    WriteError(w, 413, "request_too_large", "request body too large");
    return;
  }
  // Stays null for errors without a path, such as bad syntax, an empty body or a top-level value
  // that is not an object.
  Json details;
  if (const badField* f = platform::As<badField>(err)) details = Json{{"field", f->path}};
  WriteError(w, 400, "invalid_request", "malformed body or unknown field", details);
}

}  // namespace lw::api
