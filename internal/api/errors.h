// The JSON envelopes of every API answer.
//
// Success: {"data": <value>}. Failure: {"error": {"code", "message",
// "details"?}}. Both are written in one piece without a line end, with
// Content-Type "application/json; charset=utf-8"; "<", ">" and "&" inside
// strings are written as \u003c, \u003e and \u0026. A value that JSON cannot
// carry (a non-finite number) turns the answer into a 500 with the fixed
// fallback body. Records keep their fields in declared order (Json keeps
// insertion order); maps are built with their keys in ascending order
// (SortedObject helps).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http.h"
#include "internal/platform/json.h"

namespace lw::api {

using platform::Error;
using platform::Json;

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The body written when an envelope cannot be encoded (69 bytes).
inline constexpr std::string_view kFallbackErrorBody =
    R"({"error":{"code":"internal_error","message":"internal server error"}})";

// The envelope text {"data": data}, or nothing when data holds a value JSON
// cannot carry.
std::optional<std::string> encodeSuccess(const Json& data);
// The envelope text {"error": {...}}; "details" is left out when `details` is
// null or an empty object. The keys of `details` are written in ascending
// order.
std::optional<std::string> encodeError(std::string_view code, std::string_view message, const Json& details);

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string escapeHTML(std::string jsonText);

// Writes a success envelope with the status.
void WriteJSON(platform::http::Response& w, int status, const Json& data);
// Writes an envelope already encoded (by encodeSuccess or pieced together
// from its output) with the status; no body writes the 500 fallback.
void WriteEncoded(platform::http::Response& w, int status, const std::optional<std::string>& body);
// Writes an error envelope with the status. Every JSON error answer of the
// middlewares and handlers goes through it.
void WriteError(platform::http::Response& w, int status, std::string_view code, std::string_view message,
                const Json& details = Json());

// A copy of the object `j` with its members in ascending key order (one
// level); other values are returned unchanged.
Json SortedObject(const Json& j);

}  // namespace lw::api
