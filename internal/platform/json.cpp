/*
 * Converts between text and Json values, with malformed input reported as an Error and not as an
 * exception. Parsing takes up to three passes: a bracket scan that refuses deep nesting before the
 * parser runs, a parse that signals failure through a discarded value, and, only after such a
 * failure, a SAX run that collects the message. Dumping is a single call that replaces bad bytes.
 */
#include "internal/platform/json.h"

namespace lw::platform {

namespace {

// The deepest nesting of objects and arrays in text, counting only brackets
// outside string literals. Stops counting once past limit.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string, so
      // the brackets in "\"[[" stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          max_depth = depth;
          // The result is then limit + 1, which is enough for the caller's comparison: with a
          // limit of 512 the scan ends at the 513th open bracket.
          if (max_depth > limit) return max_depth;
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return max_depth;
}

// Records the first parse error without throwing.
struct ErrorCatcher : nlohmann::json_sax<Json> {
  // Stays empty until parse_error runs; the other callbacks return true so that parsing goes on to
  // the error.
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = detail::JsonExceptionText(ex);
    return false;
  }
};

}  // namespace

namespace detail {
// nlohmann's what() text without its "[json.exception.parse_error.101] " tag.
std::string JsonExceptionText(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}
}  // namespace detail

Result<Json> ParseJson(std::string_view text) {
  if (NestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth)
    return Fail(Errorf("invalid JSON: nesting deeper than %d levels", kMaxJsonDepth));
  // With exceptions off, a failed parse yields a discarded value, which is distinct from a parsed
  // null.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  // Parse again, only on failure, to learn where and why.
  ErrorCatcher catcher;
  Json::sax_parse(text, &catcher);
  if (catcher.message.empty()) catcher.message = "syntax error";
  return Fail(Error::New("invalid JSON: " + catcher.message));
}

std::string DumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace lw::platform
