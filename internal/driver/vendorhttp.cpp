/*
 * Carries one HTTP request to a device and turns what comes back into an httpResult. vendorRequest
 * derives the host, asks schemeCache which schemes to try and hands each URL to digestClient::do_,
 * which sends the request without a login, reads the challenge of a 401 and sends again with an
 * Authorization value built by the free functions at the end. The outcome feeds back into the
 * cache, so later requests to that host follow the scheme that answered. The cache is the state
 * that changes between requests, and it guards its map with its own mutex.
 */
#include "internal/driver/vendorhttp.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/onvif/errors.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/strings.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::HTTPClient;
using lw::platform::HTTPClientOptions;
using lw::platform::HTTPRequest;
using lw::platform::HTTPStream;

namespace {

using platform::TrimSpace;


// A missing key and an empty value look alike to the caller, so the checks further down test for
// empty alone. The view points into the map, which must outlive it.
std::string_view Get(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

// The dial callback captures a copy of the policy, so it stays usable after the caller's reference
// is gone.
HTTPClientOptions TransportOptions(const lw::egress::Policy& pol) {
  HTTPClientOptions o;
  o.dial = [pol](const Context& ctx, std::string_view network, std::string_view address) {
    return pol.DialContext(ctx, network, address);
  };
  o.tls_handshake_timeout = pol.DialTimeout;
  o.response_header_timeout = pol.RequestTimeout;
  return o;
}

HTTPClientOptions WithTimeout(HTTPClientOptions o, lw::platform::Nanos t) {
  o.timeout = t;
  return o;
}

}  // namespace

// ---- digestClient ------------------------------------------------------------

digestClient::digestClient(const lw::egress::Policy& pol)
    : pol_(pol),
      hc_(WithTimeout(TransportOptions(pol), pol.RequestTimeout)),
      sc_(WithTimeout(TransportOptions(pol), lw::platform::Nanos::zero())) {}

std::shared_ptr<digestClient> newDigestClient(const lw::egress::Policy& pol) {
  return std::make_shared<digestClient>(pol);
}

// A 401 is a success at this level: only the lack of an answer is an error, and do_ judges the
// status.
Result<std::unique_ptr<HTTPStream>> digestClient::raw(const Context& ctx, std::string_view method,
                                                      const std::string& url, std::string_view contentType,
                                                      const std::optional<std::string>& body,
                                                      std::string_view authorization) const {
  HTTPRequest req{.method = std::string(method), .url = url, .body = body};
  if (!contentType.empty()) req.headers.Add("Content-Type", std::string(contentType));
  if (!authorization.empty()) req.headers.Add("Authorization", std::string(authorization));
  return hc_.Open(ctx, req);
}

Result<std::unique_ptr<HTTPStream>> digestClient::rawStream(const Context& ctx, std::string_view method,
                                                            const std::string& url,
                                                            std::string_view authorization) const {
  HTTPRequest req{.method = std::string(method), .url = url};
  if (!authorization.empty()) req.headers.Add("Authorization", std::string(authorization));
  return sc_.Open(ctx, req);
}

// Sends at most three requests: one without a login, one answering the challenge, and one with a
// fresh nonce if the second answer is a stale 401. There is no loop, so a device that calls every
// nonce stale gets its third answer returned as it is, a 401 with ErrAuth.
httpResult digestClient::do_(const Context& ctx, std::string_view method, const std::string& url,
                             std::string_view contentType, const std::optional<std::string>& body,
                             const Credentials* creds) const {
  // Every try goes through this closure, so body and content type are sent again in full and
  // transport failures are all mapped the same way.
  auto send = [&](std::string_view authz) -> Result<std::unique_ptr<HTTPStream>> {
    auto r = raw(ctx, method, url, contentType, body, authz);
    if (!r) return Fail(mapTransportErr(r.error()));
    return r;
  };
  // Copied into strings, because the response is closed before the values are parsed.
  auto challenges = [](const HTTPStream& s) {
    std::vector<std::string> v;
    for (auto h : s.Headers().Values("WWW-Authenticate")) v.emplace_back(h);
    return v;
  };

  auto first = send({});
  // status stays 0, which vendorRequest takes as no answer and moves on to the next scheme.
  if (!first) return {.err = first.error()};
  std::unique_ptr<HTTPStream> resp = std::move(*first);

  if (resp->Status() == 401 && creds) {
    std::vector<std::string> values = challenges(*resp);
    resp.reset();  // closed unread
    // Digest wins whatever the order of the headers, since Basic sends the password itself, merely
    // encoded. Once a digest challenge is found, a failure to answer it ends the exchange and
    // never falls back to Basic.
    if (std::string dch = pickChallenge(values, "digest"); !dch.empty()) {
      auto authz = buildDigestAuthz(method, url, dch, *creds);
      if (!authz) return {.err = authz.error()};
      auto second = send(*authz);
      if (!second) return {.err = second.error()};
      resp = std::move(*second);
      if (resp->Status() == 401) {
        std::vector<std::string> again = challenges(*resp);
        // The stale mark says that only the nonce was out of date. Without it the login was
        // refused, and the 401 is returned as it stands.
        if (!again.empty() && isStaleChallenge(again.front())) {
          resp.reset();
          auto fresh = buildDigestAuthz(method, url, again.front(), *creds);
          if (!fresh) return {.err = fresh.error()};
          auto third = send(*fresh);
          if (!third) return {.err = third.error()};
          resp = std::move(*third);
        }
      }
    } else if (!pickChallenge(values, "basic").empty()) {
      auto second = send(basicAuthz(*creds));
      if (!second) return {.err = second.error()};
      resp = std::move(*second);
    } else {
      // Neither scheme was offered. The answer was already closed unread, so this 401 has no body,
      // while a refused login returns one.
      return {.status = 401, .err = lw::onvif::ErrAuth};
    }
  }

  httpResult out;
  out.status = resp->Status();
  char buf[16384];
  // The limit covers the whole body: with 1040000 bytes held, the next read asks for 8576 and not
  // 16384. Reaching the limit ends the loop without an error, so a longer body comes back cut off.
  while (static_cast<int64_t>(out.body.size()) < kMaxVendorBody) {
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(kMaxVendorBody - out.body.size()));
    auto n = resp->Read(buf, want);
    if (!n) {
      // A body that broke off is reported, not passed on as complete.
      out.err = mapTransportErr(n.error());
      // Status and the part already read stay in the result. As the status is not 0, vendorRequest
      // counts this as an answer and tries no other scheme.
      return out;
    }
    if (*n == 0) break;
    out.body.append(buf, *n);
  }
  resp.reset();
  if (out.status == 401 || out.status == 403) out.err = lw::onvif::ErrAuth;
  return out;
}

httpResult digestClient::get(const Context& ctx, const std::string& url, const Credentials* creds) const {
  return do_(ctx, "GET", url, {}, std::nullopt, creds);
}

// The cause is formatted with %v and not %w, so its text survives but Is no longer finds it. A
// blocked error comes back bare, without any text wrapped around it, so it can be compared by
// equality.
Error mapTransportErr(const Error& err) {
  if (lw::platform::Is(err, lw::egress::ErrBlocked)) return lw::egress::ErrBlocked;
  return Errorf("%w: %v", lw::onvif::ErrProtocol, err);
}

// ---- schemeCache -------------------------------------------------------------

schemeOrder schemeCache::candidates(const std::string& host, const DeviceEndpoint& ep) const {
  const bool onvif_https = platform::ToLower(ep.ONVIFURL.substr(0, 8)) == "https://";
  bool https_first = onvif_https;
  bool https_only = onvif_https;
  {
    std::shared_lock lk(mu_);
    if (auto it = m_.find(host); it != m_.end()) {
      if (!it->second.last.empty()) https_first = it->second.last == "https";
      // Or-ed in, so the memory can narrow the choice but never widen it: an https ONVIF address
      // stays https alone even if the host last answered over http.
      https_only = https_only || it->second.https;
    }
  }
  // The views name string literals and not strings in the cache, so the order stays valid while
  // other tasks change the map. n = 1 keeps the empty second slot out of the caller's loop.
  if (https_only) return {.schemes = {"https", ""}, .n = 1};
  if (https_first) return {.schemes = {"https", "http"}, .n = 2};
  return {.schemes = {"http", "https"}, .n = 2};
}

// Returns a copy, as the entry may change once the lock is released. An entry with an empty scheme
// counts as nothing remembered.
std::optional<std::string> schemeCache::get(const std::string& host) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(host);
  if (it == m_.end() || it->second.last.empty()) return std::nullopt;
  return it->second.last;
}

bool schemeCache::httpsSeen(const std::string& host) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(host);
  return it != m_.end() && it->second.https;
}

void schemeCache::set(const std::string& host, std::string_view scheme) {
  std::unique_lock lk(mu_);
  entry& e = m_[host];
  e.last = std::string(scheme);
  // Once true, the flag stays true: after "https" and then "http", last is "http" but candidates
  // still gives https alone.
  e.https = e.https || scheme == "https";
}

httpResult vendorRequest(const digestClient& dc, schemeCache& schemes, const Context& ctx, const DeviceEndpoint& ep,
                         const Credentials* creds, std::string_view method, std::string_view pathAndQuery,
                         std::string_view contentType, const std::optional<std::string>& body) {
  std::string host = deriveHost(ep);
  if (host.empty()) return {.err = Errorf("%w: no host", lw::onvif::ErrProtocol)};
  httpResult last;
  for (std::string_view scheme : schemes.candidates(host, ep)) {
    std::string url = std::string(scheme) + "://" + host + std::string(pathAndQuery);
    httpResult r = dc.do_(ctx, method, url, contentType, body, creds);
    // A status counts even beside an error, such as a refused login: the device spoke on this
    // scheme. Only status 0 with an error leads to the next one.
    if (r.status != 0 || !r.err) {
      schemes.set(host, scheme);
      return r;
    }
    last = std::move(r);
  }
  return {.err = last.err};
}

// ---- key=value answers -------------------------------------------------------

std::map<std::string, std::string> parseKVLines(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On the last line nl is npos and substr takes all that is left, so text without a final line
    // feed loses nothing.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    out[std::string(key)] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// ---- digest and basic authentication -----------------------------------------

std::string pickChallenge(const std::vector<std::string>& values, std::string_view scheme) {
  // Only the header value is lower-cased, so scheme must come in lower case. The value is returned
  // in its own case because realm and nonce enter the hash exactly as sent.
  for (const auto& v : values)
    if (platform::ToLower(TrimSpace(v)).starts_with(scheme)) return v;
  return "";
}

// Quote marks and empty pieces are kept; only a blank tail is dropped. The text a=1,,b="x,y" gives
// a=1, an empty piece and b="x,y"; parseChallenge then skips pieces without "=".
std::vector<std::string> splitAuthParams(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      cur += c;
    } else if (c == ',' && !quoted) {
      parts.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is emptied before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!TrimSpace(cur).empty()) parts.push_back(std::move(cur));
  return parts;
}

std::map<std::string, std::string> parseChallenge(std::string_view challenge) {
  if (challenge.starts_with("Digest")) challenge.remove_prefix(6);
  if (challenge.starts_with("digest")) challenge.remove_prefix(6);
  std::map<std::string, std::string> out;
  for (const auto& part : splitAuthParams(TrimSpace(challenge))) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = TrimSpace(std::string_view(part).substr(0, eq));
    std::string_view value = TrimSpace(std::string_view(part).substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    out[std::string(key)] = std::string(value);
  }
  return out;
}

bool isStaleChallenge(std::string_view challenge) {
  if (challenge.size() <= 5 || !platform::ToLower(challenge).starts_with("digest")) return false;
  auto p = parseChallenge(challenge);
  return platform::ToLower(Get(p, "stale")) == "true";
}

std::string requestURI(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(rest.substr(slash));
}

std::string md5hex(std::string_view text) { return lw::platform::HexEncode(lw::platform::MD5(text)); }

Result<std::string> randHex(size_t n) {
  LW_TRY(std::string b, lw::platform::RandomBytes(n));
  return lw::platform::HexEncode(b);
}

std::string basicAuthz(const Credentials& creds) {
  return "Basic " + lw::platform::Base64StdEncode(creds.Username + ":" + creds.Password);
}

Result<std::string> buildDigestAuthz(std::string_view method, std::string_view url, std::string_view challenge,
                                     const Credentials& creds) {
  // realm, nonce, algorithm and opaque below are views into p, which has to live until the header
  // is built.
  auto p = parseChallenge(challenge);
  std::string_view realm = Get(p, "realm"), nonce = Get(p, "nonce");
  if (realm.empty() || nonce.empty()) return Fail(Errorf("%w: malformed digest challenge", lw::onvif::ErrProtocol));
  std::string_view algorithm = Get(p, "algorithm");
  std::string alg = platform::ToLower(algorithm);
  bool sess = alg == "md5-sess";
  if (!alg.empty() && alg != "md5" && !sess)
    return Fail(Errorf("%w: unsupported digest algorithm %q", lw::onvif::ErrProtocol, algorithm));

  std::string uri = requestURI(url);
  std::string ha1 = md5hex(creds.Username + ":" + std::string(realm) + ":" + creds.Password);
  std::string ha2 = md5hex(std::string(method) + ":" + uri);
  bool qop_auth = Get(p, "qop").find("auth") != std::string_view::npos;

  std::string cnonce;
  // MD5-sess needs a client nonce even without qop, since its first hash covers it. Eight random
  // bytes give 16 hex digits.
  if (qop_auth || sess) {
    auto r = randHex(8);
    if (!r) return Fail(Errorf("%w: cnonce: %v", lw::onvif::ErrProtocol, r.error()));
    cnonce = std::move(*r);
  }
  std::string n(nonce);
  // Has to come before the response is computed, which must use the session form of the hash.
  if (sess) ha1 = md5hex(ha1 + ":" + n + ":" + cnonce);
  // do_ answers each challenge once, so the nonce count is always 00000001. Without qop, user
  // admin, realm r, password pw, nonce n and GET /a give md5hex(md5hex("admin:r:pw") + ":n:" +
  // md5hex("GET:/a")).
  std::string response = qop_auth ? md5hex(ha1 + ":" + n + ":00000001:" + cnonce + ":auth:" + ha2)
                                  : md5hex(ha1 + ":" + n + ":" + ha2);

  std::string h = "Digest username=\"" + creds.Username + "\", realm=\"" + std::string(realm) + "\", nonce=\"" + n +
                  "\", uri=\"" + uri + "\", response=\"" + response + "\"";
  // Echoed in the device's own spelling, not the lower-cased copy, and left out when the challenge
  // named none.
  if (!algorithm.empty()) h += ", algorithm=" + std::string(algorithm);
  if (qop_auth) h += ", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"";
  else if (sess) h += ", cnonce=\"" + cnonce + "\"";
  if (std::string_view opaque = Get(p, "opaque"); !opaque.empty()) h += ", opaque=\"" + std::string(opaque) + "\"";

  // A user name or a challenge carrying a line break would split the header.
  if (!lw::platform::ValidHeaderValue(h))
    return Fail(Errorf("%w: control character in digest parameters", lw::onvif::ErrProtocol));
  return h;
}

}  // namespace lw::driver
