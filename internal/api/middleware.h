// The middlewares that wrap every request before routing (request id,
// security headers, panic recovery) and the request-context keys of the API.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"


namespace lw::api {

namespace http = platform::http;

// The keys under which the API keeps per-request values in the request's
// context. Keys compare by address, so no other package's key can collide.
using ctxKey = platform::ContextKey;
inline constexpr ctxKey ctxRequestID{"request_id"};
inline constexpr ctxKey ctxPrincipal{"principal"};
inline constexpr ctxKey ctxAuthzResolved{"authz_resolved"};

// The longest request id kept from a client, in bytes.
inline constexpr size_t maxRequestIDLen = 128;

// True when a client's request id may be kept: 1 to 128 bytes, each in
// 0x21..0x7E.
bool validRequestID(std::string_view id);

// Keeps the client's "X-Request-Id" when valid, else makes a new random
// UUID; sets the response header and stores the id in the request context
// before calling next.
http::Handler RequestID(http::Handler next);

// The request id stored by RequestID, or empty text.
std::string RequestIDFrom(const platform::Context& ctx);

// Sets the five fixed security headers on every answer before calling next.
http::Handler SecurityHeaders(http::Handler next);

// A middleware that turns an exception escaping the next handler into a 500
// internal_error answer and one error record "panic recovered" (attributes
// request_id and panic). The server's abort signal (http::AbortHandler)
// passes unchanged.
http::Middleware Recover(platform::Logger log);

// A middleware for one route: every answer with status 500 is
// logged as one error record "internal error answered" with the request id,
// method, route pattern and the error noted by noteInternalError while the
// handler ran (else the answer's status). An exception escaping the guards
// or the handler passes on to Recover, which logs and answers it.
http::Middleware LogServerErrors(platform::Logger log, std::string method, std::string pattern);

// Notes the error behind the 500 answer being written on this thread, for
// LogServerErrors; the latest note counts.
void noteInternalError(const platform::Error& err);

}  // namespace lw::api
