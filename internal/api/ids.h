// Identifiers from clients, decided in one place: an id that is not a UUID
// names nothing. Path ids and body ids that are not UUIDs are read as the nil
// UUID, which no row has, so every route answers them with its own
// not-found or validation error; query filters answer 400 invalid_argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"

namespace lw::api {

namespace http = platform::http;

// The canonical lower-case form of an id that passes isUUIDText; the nil
// UUID for any other text.
std::string idOrNil(std::string_view text);

// Drops the later repeats of an entry, keeping the first of each in place:
// an id or code listed twice counts once.
void dropRepeats(std::vector<std::string>& list);

// Route middleware for `pattern`: every path parameter named "id" or ending
// in "_id" or "Id" is replaced by idOrNil of its value. Null when the
// pattern has no such parameter.
platform::http::Middleware pathIDs(std::string_view pattern);

// The query parameter `name` as a canonical id, empty when absent; nullopt
// after answering 400 invalid_argument "<name> must be a uuid" when it is
// not one.
// A middleware that refuses query text that no text the system keeps or
// searches may hold, with 400 invalid_argument: a decoded key or value that
// holds a NUL character ("query parameters must not hold a NUL character")
// or is not valid UTF-8 ("query parameters must be valid UTF-8"; the
// database refuses such bytes).
http::Handler refuseBadQueryText(http::Handler next);

std::optional<std::string> queryID(platform::http::Response& w, const platform::http::Request& r,
                                   std::string_view name);

}  // namespace lw::api
