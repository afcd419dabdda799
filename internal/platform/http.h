// HTTP/1.1 requests, answers, handlers and middleware (namespace
// lw::platform::http).
//
// A Handler is called with the parsed Request and the Response to fill. The
// Response buffers what the handler writes and sends it when the handler
// returns, with a Content-Length; a handler that writes more than the buffer
// holds, or calls Flush, starts the answer early and the rest follows in
// chunks, so long answers stream with bounded memory. A Response that belongs
// to no connection (built with its default constructor) keeps everything, so
// handlers and middleware can be tested without a socket.
//
// The server that reads requests from sockets lives in http_server.h, the
// router in http_router.h, and the file-serving helper with byte ranges and
// date preconditions in http_file.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::platform::http {

// Header names compared without regard to letter case; several values per
// name, kept in the order they were added.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or empty text.
  std::string_view Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value for the name.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of the name.
  void Del(std::string_view name);

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  void Clear() { fields_.clear(); }
  void Reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

// Parsed query parameters ("a=1&b=2&a=3"), in their order of appearance.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  // Parses a raw query: pairs split on "&", key and value split on the first
  // "=", "+" read as a blank and %XX escapes decoded. A pair holding ";" or a
  // malformed escape is left out, as is an empty pair.
  static Values Parse(std::string_view raw_query);

  // The first value of the key, or empty text.
  std::string_view Get(std::string_view key) const;
  // Every value of the key, in order.
  std::vector<std::string_view> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  std::vector<Pair>::const_iterator begin() const { return pairs_.begin(); }
  std::vector<Pair>::const_iterator end() const { return pairs_.end(); }

 private:
  std::vector<Pair> pairs_;
};

// Decodes %XX escapes; with `plus_as_space` a "+" becomes a blank (query
// text). Fails on a "%" not followed by two hexadecimal digits.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

// The reason phrase of a status code ("Not Found"), or empty text.
std::string_view StatusText(int status);

class Router;

// One request as the handlers see it.
class Request {
 public:
  Request() = default;

  // A request for `target` (origin form: "/path?query"), as a server would
  // build it; for tests and for code that dispatches requests itself. Fails
  // when the target is not an absolute path or holds a malformed escape.
  static Result<Request> New(std::string_view method, std::string_view target, std::string body = {});

  std::string_view Method() const { return method_; }
  // The request target as it came ("/a%20b?x=1").
  std::string_view Target() const { return target_; }
  // The path with its escapes decoded ("/a b").
  std::string_view Path() const { return path_; }
  // The text after "?", undecoded; empty when there is none.
  std::string_view RawQuery() const { return raw_query_; }
  // The parsed query, built on first use.
  const Values& Query() const;
  // The first value of a query parameter, or empty text.
  std::string_view QueryValue(std::string_view key) const { return Query().Get(key); }

  const Header& Headers() const { return header_; }
  Header& MutableHeaders() { return header_; }

  const std::string& Body() const { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  // True when the body was larger than the route allows: the body is then
  // empty, and the connection is closed once the answer has been sent.
  bool BodyTooLarge() const { return body_too_large_; }
  void SetBodyTooLarge(bool v) { body_too_large_ = v; }

  // The peer's address as "host:port" ("[::1]:5000" for IPv6).
  std::string_view RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }

  // A path parameter bound by the router ("{id}"), or empty text.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // The request's context: it ends when the client goes away, when the
  // server's base context ends, or once the answer is done. Middleware adds
  // values with SetCtx(Ctx().WithValue(...)) before calling the next handler.
  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

 private:
  friend class Router;
  friend struct RequestAccess;

  // Fills target, path, segments and raw query; false on a malformed target.
  bool SetTarget(std::string_view target);

  struct Segment {
    uint32_t off, len;  // into path_
  };
  struct Param {
    std::string_view name;  // owned by the route that bound it
    uint32_t off, len;      // into path_
  };

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  std::vector<Segment> segments_;
  mutable std::optional<Values> query_;
  Header header_;
  std::string body_;
  bool body_too_large_ = false;
  std::string remote_addr_;
  int version_ = 11;
  std::vector<Param> params_;
  std::vector<std::pair<std::string, std::string>> extra_values_;
  Context ctx_ = Context::Background();

  // Routing outcome, filled by the router before the body is read.
  const Router* routed_by_ = nullptr;
  const void* route_ = nullptr;
  std::vector<std::string_view> allowed_;
};

// Where a connected Response sends its bytes; implemented by the server.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends the parts in order and returns once they are written (or failed).
  virtual Error WriteNow(std::initializer_list<std::string_view> parts) = 0;
  // Sends the last bytes of the answer without waiting; the connection then
  // reads its next request, or closes when `close` is set.
  virtual void WriteLast(std::string head, std::string body, std::string tail, bool close) = 0;
  // True when the connection must close after this answer (the client asked
  // for it, the body was not read, or the server is shutting down).
  virtual bool MustClose() const = 0;
};

// "http: request method or response status code does not allow body",
// "http: wrote more than the declared Content-Length", and the error of a
// write to a client that has gone away.
extern const Error ErrBodyNotAllowed;
extern const Error ErrContentLength;
extern const Error ErrConnectionClosed;

class Response {
 public:
  // A Response that belongs to no connection: it keeps the status, the
  // header and every byte written.
  Response() = default;
  // A Response of a connection (used by the server).
  Response(ResponseSink* sink, bool head_request, int version)
      : sink_(sink), head_(head_request), version_(version) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // The answer's header; changes after the header was sent have no effect.
  Header& Headers() { return header_; }
  const Header& Headers() const { return header_; }

  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the body (status 200 when none was set). Fails when the
  // status allows no body, past a declared Content-Length, or when the
  // client has gone away.
  Error Write(std::string_view data);
  // Sends the header and what is buffered now; the rest of the body follows
  // in chunks unless a Content-Length was set.
  Error Flush();

  // The status set so far, 0 when none.
  int Status() const { return status_; }
  bool HeaderWritten() const { return status_ != 0; }
  // True once the header has gone out on the connection.
  bool Committed() const { return committed_; }
  // The buffered body: for a Response of no connection, everything written.
  const std::string& Body() const { return buf_; }
  // Body bytes accepted so far (sent or buffered).
  int64_t BytesWritten() const { return written_; }

  // Used by the server once the handler has returned: sends what is left.
  void Finish();
  // Used by the server when a handler failed before its header went out:
  // drops everything written and answers with a plain-text status.
  void Reset();

 private:
  bool BodyAllowed() const;
  // Builds the status line and header and decides the body framing; sets
  // close_ when the connection cannot be kept after this answer.
  std::string Head(bool final_write);
  Error SendBuffered();

  ResponseSink* sink_ = nullptr;
  bool head_ = false;
  int version_ = 11;
  Header header_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool failed_ = false;
  bool close_ = false;
  std::optional<int64_t> declared_;
  int64_t written_ = 0;
  std::string buf_;
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// What a server runs for each request.
class Service {
 public:
  virtual ~Service() = default;
  // Called once the request line and header are read, before the body: the
  // largest body this request may carry, or nothing for the server's default.
  virtual std::optional<int64_t> BodyLimit(Request&) const { return std::nullopt; }
  virtual void ServeHTTP(Request& req, Response& resp) const = 0;
};

// A handler throws this to abort its answer: the server closes the
// connection without answering (or cuts an answer already begun) and logs
// nothing. Recovery middleware must let it pass.
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "http: abort handler"; }
};

// Answers `status` with a plain-text body (text + "\n"), Content-Type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void WriteText(Response& resp, int status, std::string_view text);

// Formats a time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHTTPDate(int64_t unix_seconds);
// Parses an HTTP date in any of the three forms of RFC 9110 (IMF-fixdate,
// RFC 850, asctime) into Unix seconds.
std::optional<int64_t> ParseHTTPDate(std::string_view s);

}  // namespace lw::platform::http
