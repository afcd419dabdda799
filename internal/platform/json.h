// JSON documents: nlohmann's ordered_json, which keeps object keys in the
// order they were inserted, so records serialise with their fields in
// declaration order.
//
// Records convert with explicit, hand-written functions found by ADL in the
// record's namespace:
//
//   void to_json(Json& j, const Camera& c) {
//     j = Json::object();
//     j["id"] = c.id;          // keys in the record's field order
//     j["name"] = c.name;
//   }
//   void from_json(const Json& j, Camera& c) {
//     c.id = j.at("id").get<std::string>();
//     if (auto it = j.find("name"); it != j.end()) it->get_to(c.name);
//   }
//
// (NLOHMANN_DEFINE_TYPE_* macros are avoided: they fix the key set to the
// member names and hide absent-field handling.) from_json may throw
// nlohmann's exceptions; DecodeJson catches them at one boundary and turns
// them into an Error. Text from outside goes through ParseJson, never through
// Json::parse directly, so that bad input is an Error and not an exception.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::platform {

using Json = nlohmann::ordered_json;

// Objects and arrays nested deeper than this are refused by ParseJson (deep
// nesting would otherwise exhaust the stack when the document is written).
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON text (surrounding white space allowed, nothing after the
// value). Never throws: malformed text, invalid UTF-8 and nesting beyond
// kMaxJsonDepth give an Error whose text begins "invalid JSON: ".
Result<Json> ParseJson(std::string_view text);

// Compact text of j. Never throws: invalid UTF-8 in strings is written as
// U+FFFD.
std::string DumpJson(const Json& j);

namespace detail {
std::string JsonExceptionText(const std::exception& e);
}

// Converts j to T with its from_json; a type mismatch or a missing key gives
// an Error with nlohmann's explanation instead of an exception.
template <class T>
Result<T> DecodeJson(const Json& j) {
  try {
    return j.get<T>();
  } catch (const nlohmann::ordered_json::exception& e) {
    return Fail(Error::New(detail::JsonExceptionText(e)));
  }
}

// ParseJson followed by DecodeJson<T>.
template <class T>
Result<T> DecodeJson(std::string_view text) {
  LW_TRY(Json j, ParseJson(text));
  return DecodeJson<T>(j);
}

}  // namespace lw::platform
