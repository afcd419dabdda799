// JSON text written straight into a string, for answers too large to build
// as a document first (the camera list). The bytes are exactly those the
// envelope writer (errors.h) produces for the same values: the same string
// escapes, "<", ">" and "&" as \u003c, \u003e and \u0026, and invalid UTF-8
// replaced the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/http.h"

namespace lw::api {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUTF8(std::string_view s);

// Appends s as a JSON string literal, quotes included.
void appendJSONString(std::string& out, std::string_view s);
// Appends `"key":` for a key that needs no escaping.
inline void appendJSONKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}
inline void appendJSONBool(std::string& out, bool v) { out += v ? "true" : "false"; }
void appendJSONInt(std::string& out, int64_t v);

// Writes a success answer whose whole envelope text ({"data":...}) the
// caller built with the functions above.
void writeJSONText(platform::http::Response& w, int status, std::string_view envelope);

}  // namespace lw::api
