/*
 * Sends one SOAP request to a device and sorts the outcome into the body of a 200 or one of a few
 * sentinel errors. The constructor ties the platform HTTP client to the egress policy, which
 * supplies the dialler, the request time-out and the body limit. callRaw builds the envelope, then
 * checks the address, then posts, so a request that fails either step opens no connection. call
 * runs on top of it and adds the XML parse and the caller's decoder.
 */
#include "internal/onvif/client.h"

#include <charconv>

#include "internal/onvif/soap.h"
#include "internal/onvif/xmldoc.h"
#include "internal/platform/crypto.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/url.h"

namespace lw::onvif {

namespace {

constexpr std::chrono::nanoseconds kTLSHandshakeTimeout = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kResponseHeaderTimeout = std::chrono::seconds(5);
constexpr size_t kNonceBytes = 16;

bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Checks the endpoint before anything is sent. The address is the device's
// (or one the device named), so only http and https are followed, the host
// must be a plain name or an IP literal and the port plain digits up to 65535.
Error checkEndpoint(std::string_view endpoint) {
  auto u = platform::ParseURL(endpoint);
  if (!u) return platform::Errorf("%w: %v", ErrProtocol, u.error());
  if (u->scheme != "http" && u->scheme != "https")
    return platform::Errorf("%w: Post %q: unsupported protocol scheme %q", ErrUnreachable, std::string(endpoint),
                            u->scheme);
  if (u->host.empty())
    return platform::Errorf("%w: Post %q: no host in request URL", ErrUnreachable, std::string(endpoint));
  std::string host = u->Hostname();
  // The brackets choose the rule: inside them the text must parse as an IPv6 address, outside them
  // a colon or percent sign fails hostNameChar.
  bool bracketed = !u->host.empty() && u->host.front() == '[';
  bool hostOK = !host.empty();
  if (bracketed) {
    hostOK = hostOK && platform::ParseIP(host).Is6();
  } else {
    for (char c : host) hostOK = hostOK && hostNameChar(c);
  }
  if (!hostOK) return platform::Errorf("%w: invalid host %q", ErrProtocol, u->host);
  std::string port = u->Port();
  if (!port.empty()) {
    unsigned v = 0;
    // from_chars accepts no sign or leading space for an unsigned value, and the end pointer must
    // reach the end of the text: "8x" stops after the 8 and is refused, while "99999" parses but
    // fails the range test.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
      return platform::Errorf("%w: invalid port %q", ErrProtocol, port);
  }
  return {};
}

}  // namespace

HTTPClient::HTTPClient(egress::Policy policy, ClientEnv env) : policy_(policy), env_(std::move(env)) {
  if (!env_.now) env_.now = [] { return platform::Now(); };
  if (!env_.random) env_.random = [](size_t n) { return platform::RandomBytes(n); };
  platform::HTTPClientOptions o;
  // The lambda holds its own copy of the policy, not this, so it does not depend on where the
  // client object lives.
  o.dial = [policy](const Context& ctx, std::string_view network, std::string_view address) {
    return policy.DialContext(ctx, network, address);
  };
  o.timeout = policy.RequestTimeout;
  o.tls_handshake_timeout = kTLSHandshakeTimeout;
  o.response_header_timeout = kResponseHeaderTimeout;
  o.max_body_bytes = policy.MaxBodyBytes;
  hc_ = platform::HTTPClient(std::move(o));
}

HTTPClient NewHTTPClient(egress::Policy policy) { return HTTPClient(policy); }

Result<std::string> HTTPClient::callRaw(const Context& ctx, std::string_view endpoint, std::string_view bodyInner,
                                        const Credentials* creds) const {
  // A fresh nonce and timestamp for every request.
  std::string nonce;
  if (creds) {
    auto r = env_.random(kNonceBytes);
    if (!r) return platform::Fail(platform::Errorf("%w: nonce: %v", ErrProtocol, r.error()));
    nonce = std::move(*r);
  }
  LW_TRY(std::string envelope, soapEnvelope(bodyInner, creds, nonce, env_.now()));
  if (Error err = checkEndpoint(endpoint)) return platform::Fail(err);

  platform::HTTPRequest req;
  req.method = "POST";
  req.url = std::string(endpoint);
  req.headers.Add("Content-Type", "application/soap+xml; charset=utf-8");
  req.body = std::move(envelope);

  auto resp = hc_.Do(ctx, req);
  if (!resp) {
    // This test must come before the wrapping below, or a refused address would be reported as an
    // unreachable device.
    if (platform::Is(resp.error(), ErrBlocked)) return platform::Fail(ErrBlocked);
    return platform::Fail(platform::Errorf("%w: %v", ErrUnreachable, resp.error()));
  }
  // The body is searched before the status is judged, because devices also report bad credentials
  // inside a 500 or even a 200. Swapping these two lines would turn a 500 with a NotAuthorized
  // fault into a protocol error.
  if (resp->status == 401 || isAuthFault(resp->body)) return platform::Fail(ErrAuth);
  if (resp->status != 200) return platform::Fail(platform::Errorf("%w: http %d", ErrProtocol, resp->status));
  return std::move(resp->body);
}

Error HTTPClient::call(const Context& ctx, std::string_view endpoint, std::string_view bodyInner,
                       const Credentials* creds, const Decoder& decode) const {
  auto body = callRaw(ctx, endpoint, bodyInner, creds);
  if (!body) return body.error();
  auto doc = xml::Doc::Parse(*body);
  if (!doc) return platform::Errorf("%w: %v", ErrProtocol, doc.error());
  // An empty std::function tests false, so callers without a decoder stop here, after the parse
  // has already vetted the answer.
  if (decode) {
    if (Error err = decode((*doc)->Root())) return platform::Errorf("%w: %v", ErrProtocol, err);
  }
  return {};
}

}  // namespace lw::onvif
