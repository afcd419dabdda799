/*
 * Builds the handler wrappers of the API: each takes the next handler and returns a closure that
 * works before or after calling it. RequestID puts the id into the request context, and the log
 * records of Recover and LogServerErrors read it back through RequestIDFrom, so without it they
 * carry an empty id. The text behind a 500 travels through a thread-local pointer from
 * noteInternalError to LogServerErrors, so it must be noted on the thread that runs the handler.
 */
#include "internal/api/middleware.h"

#include <exception>
#include <utility>

#include "internal/api/errors.h"
#include "internal/platform/uuid.h"

namespace lw::api {

bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > maxRequestIDLen) return false;
  // Spaces, control bytes, DEL and bytes from 0x80 up are refused, so a kept id cannot break a
  // header or log line.
  for (unsigned char c : id)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

http::Handler RequestID(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    std::string_view given = r.Headers().Get("X-Request-Id");
    std::string id = validRequestID(given) ? std::string(given) : platform::NewFastUUIDString();
    // Must come before the next line, which moves the id away.
    w.Headers().Set("X-Request-Id", id);
    r.SetCtx(r.Ctx().WithValue(ctxRequestID, std::move(id)));
    next(r, w);
  };
}

std::string RequestIDFrom(const platform::Context& ctx) {
  const std::string* id = ctx.ValueAs<std::string>(ctxRequestID);
  return id ? *id : std::string();
}

http::Handler SecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    http::Header& h = w.Headers();
    h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains; preload");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    next(r, w);
  };
}

http::Middleware Recover(platform::Logger log) {
  return [log = std::move(log)](http::Handler next) -> http::Handler {
    return [log, next = std::move(next)](http::Request& r, http::Response& w) {
      std::string panic;
      try {
        next(r, w);
        return;
      } catch (const http::AbortHandler&) {
        // Without this clause the catch (...) below would swallow the abort signal and answer 500.
        throw;
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown exception";
      }
      // The exception's text goes to the log alone; the client gets a fixed message.
      log.Error("panic recovered", "request_id", RequestIDFrom(r.Ctx()), "panic", panic);
      WriteError(w, 500, "internal_error", "internal server error");
    };
  };
}

namespace {

// The error noted for the request being handled on this thread; null
// outside LogServerErrors.
thread_local std::string* internalErrorNote = nullptr;

}  // namespace

void noteInternalError(const platform::Error& err) {
  if (internalErrorNote) *internalErrorNote = err.message();
}

http::Middleware LogServerErrors(platform::Logger log, std::string method, std::string pattern) {
  return [log = std::move(log), method = std::move(method),
          pattern = std::move(pattern)](http::Handler next) -> http::Handler {
    return [log, method, pattern, next = std::move(next)](http::Request& r, http::Response& w) {
      std::string note;
      // The previous pointer is kept so that a nested call hands the note back to its caller.
      std::string* outer = std::exchange(internalErrorNote, &note);
      try {
        next(r, w);
      } catch (...) {
        // A panic is Recover's to log and answer.
        internalErrorNote = outer;
        throw;
      }
      // Restored on both ways out, because note is a local and the pointer would outlive it.
      internalErrorNote = outer;
      if (w.Status() != 500) return;
      if (note.empty()) note = "status " + std::to_string(w.Status());
      log.Error("internal error answered", "request_id", RequestIDFrom(r.Ctx()), "method", method, "route",
                pattern, "err", note);
    };
  };
}

}  // namespace lw::api
