// The daemon's outbound HTTP client (HTTP/1.1 over libcurl).
//
// Every connection is opened by the caller's dial function, never by the
// library: the client parses the URL strictly (http and https only, a
// host, a port of digits up to 65535, no user information), asks the dial
// function for a connection to "host:port", and hands that connected socket
// to libcurl, pinned so that libcurl neither resolves the name nor connects
// anywhere else. TLS still uses the name from the URL for SNI and for the
// certificate check against the system's trusted roots (TLS 1.2 or newer),
// and the Host header carries it too. A dial function that vets addresses
// (the egress policy) therefore guards every byte the client sends.
//
// Redirects are never followed: a 3xx answer is handed back as the answer.
// By default each request uses a connection of its own, closed after the
// answer, and says so with "Connection: close"; a client built with
// max_idle_per_host keeps connections open after complete answers and
// reuses them for later requests to the same scheme, host and port. A kept
// connection serves for a limited time after it was dialled and after it
// was last used; one that is too old, or that the peer has closed, is
// replaced by a new dial through the dial function, exactly like a first
// one: the name is resolved and the address checked again, and the new
// connection may reach another address. Header names and values are
// checked before anything is sent; one holding CR, LF or NUL refuses the
// request.
//
// Two ways to read an answer: Do collects the body up to a byte limit (the
// rest is left unread and the answer is marked as cut); Open hands back the
// answer as soon as its header has arrived, with the body still streaming,
// for long-lived event streams that the caller reads piece by piece until
// the context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/net.h"

namespace lw::platform {

// Opens a TCP connection to "host:port" (IPv6 literals in brackets) over the
// network "tcp". Its errors are passed through unchanged inside the
// client's own (so Is finds, for example, a guard's blocked error).
using DialFunc = std::function<Result<Conn>(const Context&, std::string_view network, std::string_view address)>;

// Header fields in their order, names compared without regard to case,
// several values per name.
class HTTPHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or empty text.
  std::string_view Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Adds one more value for the name.
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

struct HTTPRequest {
  std::string method = "GET";
  // An absolute http or https URL.
  std::string url;
  // Extra header fields. The client adds Host, Content-Length (when there
  // is a body) and, unless it keeps connections, "Connection: close"
  // itself, and nothing else.
  HTTPHeaders headers;
  // The body, sent as it is; nullopt sends none.
  std::optional<std::string> body;
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;
  // The body went on beyond the client's limit: `body` holds its first
  // max_body_bytes bytes and the rest was not read.
  bool truncated = false;
};

// An answer whose body is still arriving (from HTTPClient::Open). Read it on
// one thread; destroying it closes the connection.
class HTTPStream {
 public:
  ~HTTPStream();
  HTTPStream(const HTTPStream&) = delete;
  HTTPStream& operator=(const HTTPStream&) = delete;

  int Status() const;
  const HTTPHeaders& Headers() const;
  // Up to n body bytes, waiting for the next ones to arrive; 0 at the end of
  // the body. Fails when the connection breaks or times out, and with an
  // error that wraps the context's error once the context given to Open has
  // ended. After a failure every later Read fails the same way.
  Result<size_t> Read(void* buf, size_t n);
  // Closes the connection; later reads give 0.
  void Close();

  struct Impl;
  explicit HTTPStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct HTTPClientOptions {
  // Required: opens every connection.
  DialFunc dial;
  // Limit of the whole exchange (dial, request, answer and body, also a
  // body read through an HTTPStream); zero: only the context limits it, as
  // long-lived streams want.
  Nanos timeout{0};
  // Limit of the TLS handshake; zero: none of its own.
  Nanos tls_handshake_timeout{0};
  // Limit from the moment the request is sent until the answer's header has
  // arrived; zero: none of its own.
  Nanos response_header_timeout{0};
  // The most body bytes Do keeps; zero or less: no limit.
  int64_t max_body_bytes = 0;
  // A PEM file of certificate authorities to trust instead of the system's
  // (tests that run their own TLS server); empty: the system's roots.
  std::string ca_file;
  // Connections kept open for reuse, at most this many idle ones per
  // destination (and 256 in all, each idle for at most a minute); zero or
  // less: none, every request has a connection of its own.
  int max_idle_per_host = 0;
  // The longest a kept connection serves, counted from its dial; after it
  // the next request dials anew (the name is resolved and checked again).
  // Zero or less: 3 minutes.
  Nanos max_conn_age{0};
  // The clock that ages kept connections; empty: the steady clock. Tests
  // move it on.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The certificate authorities a client trusts, loaded once and shared by
// its copies and requests.
struct HTTPClientRoots;
// The idle connections a client keeps for reuse, shared by its copies.
struct HTTPClientIdle;

// Safe for concurrent use: it holds its options, its trusted roots and its
// idle connections, and a connection serves one request at a time.
class HTTPClient {
 public:
  HTTPClient() = default;
  explicit HTTPClient(HTTPClientOptions opts);

  const HTTPClientOptions& Options() const { return opts_; }

  // One exchange; the answer of any status, 3xx included, is a success.
  // Failures read `<METHOD> "<url>": <cause>`, the cause being the dial
  // function's error, the context's error, ErrTimeout for the client's own
  // limits, or the transport's message.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) const;

  // Sends the request and returns once the answer's header has arrived; the
  // body is read through the stream, which ends when ctx ends or the
  // client's time limit passes.
  Result<std::unique_ptr<HTTPStream>> Open(const Context& ctx, const HTTPRequest& req) const;

 private:
  HTTPClientOptions opts_;
  std::shared_ptr<const HTTPClientRoots> roots_;  // null: the system's, loaded on first use
  std::shared_ptr<HTTPClientIdle> idle_;          // null: no reuse
};

// A header value may be sent: it holds no CR, LF or NUL.
bool ValidHeaderValue(std::string_view v);
// A header name is a non-empty token (RFC 9110 token characters).
bool ValidHeaderName(std::string_view name);

}  // namespace lw::platform
