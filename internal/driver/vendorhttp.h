// The HTTP client of the vendor drivers: one exchange with digest or basic
// authentication, a bounded body and failures reduced to the error kinds the
// rest of the daemon understands; the per-host memory of the scheme (https
// or http) a device last answered on; and the readers of key=value answers
// and of bounded stream parts.
//
// Every connection goes through the egress policy, keeps no connection
// alive, allows the policy's dial time-out for the TLS handshake and its
// request time-out for the response header, and never follows a redirect.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/egress/egress.h"
#include "internal/platform/httpclient.h"

namespace lw::driver {

// The most body bytes kept from a vendor answer.
inline constexpr int64_t kMaxVendorBody = 1048576;

// The outcome of one vendor exchange. status 0: no answer arrived. An error
// may come with a body and a status (a refused login keeps both).
struct httpResult {
  std::string body;
  int status = 0;
  Error err;
};

class digestClient {
 public:
  explicit digestClient(const lw::egress::Policy& pol);

  // One authenticated exchange (`do` is a keyword in C++). The body is sent
  // as it is (nullopt sends none); a non-empty content type becomes the
  // Content-Type header; null credentials mean no authentication at all.
  // A 401 with credentials is answered with the device's digest challenge
  // (one more try when the second answer says the nonce is stale), else
  // its basic challenge. 401 and 403 give onvif::ErrAuth with the body and
  // status; any other status is no error.
  httpResult do_(const Context& ctx, std::string_view method, const std::string& url, std::string_view contentType,
                 const std::optional<std::string>& body, const Credentials* creds) const;
  httpResult get(const Context& ctx, const std::string& url, const Credentials* creds) const;

  // One plain exchange on the request client, limited as a whole to the
  // policy's request time-out; the answer comes back open. A transport
  // failure is returned unmapped.
  Result<std::unique_ptr<lw::platform::HTTPStream>> raw(const Context& ctx, std::string_view method,
                                                        const std::string& url, std::string_view contentType,
                                                        const std::optional<std::string>& body,
                                                        std::string_view authorization) const;
  // The same on the stream client, which has no overall limit: for event
  // streams that stay open until ctx ends.
  Result<std::unique_ptr<lw::platform::HTTPStream>> rawStream(const Context& ctx, std::string_view method,
                                                              const std::string& url,
                                                              std::string_view authorization) const;

  const lw::egress::Policy& policy() const { return pol_; }

 private:
  lw::egress::Policy pol_;
  lw::platform::HTTPClient hc_;  // request client
  lw::platform::HTTPClient sc_;  // stream client
};

std::shared_ptr<digestClient> newDigestClient(const lw::egress::Policy& pol);

// The guard's blocked error stays exactly that error; any other transport
// failure becomes "onvif: protocol error: <failure text>", comparable to
// onvif::ErrProtocol only.
Error mapTransportErr(const Error& err);

// The schemes to try for a host, in order: one or two of "https", "http".
struct schemeOrder {
  std::array<std::string_view, 2> schemes{};
  size_t n = 0;
  const std::string_view* begin() const { return schemes.data(); }
  const std::string_view* end() const { return schemes.data() + n; }
  size_t size() const { return n; }
  std::vector<std::string_view> list() const { return {begin(), end()}; }
};

// Host (as the host-choice rule gives it, port included when present) to
// the scheme that last answered there, and whether it ever answered over
// https. Shared by many tasks; entries are replaced whole and never removed.
class schemeCache {
 public:
  // The schemes to try, in order. A host whose ONVIF address is https, or
  // that has answered over https before, is asked over https alone: a
  // failure there never falls back to plain http, where a man in the middle
  // could ask for the login with a Basic challenge. Any other host: both,
  // https first when the remembered scheme is "https", else http first.
  schemeOrder candidates(const std::string& host, const DeviceEndpoint& ep) const;
  std::optional<std::string> get(const std::string& host) const;
  // Whether the host has ever answered over https.
  bool httpsSeen(const std::string& host) const;
  void set(const std::string& host, std::string_view scheme);

 private:
  struct entry {
    std::string last;
    bool https = false;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, entry> m_;
};

// The request every vendor driver builds on the two above: the host from
// the endpoint (none: "onvif: protocol error: no host"), each scheme in the
// cache's order until one gives an answer of any status (remembered for the
// host and returned as it is); every one failing gives status 0 and the
// last error. pathAndQuery begins with "/".
httpResult vendorRequest(const digestClient& dc, schemeCache& schemes, const Context& ctx, const DeviceEndpoint& ep,
                         const Credentials* creds, std::string_view method, std::string_view pathAndQuery,
                         std::string_view contentType = {}, const std::optional<std::string>& body = std::nullopt);

// key=value lines: split at line feeds, trailing CRs removed, split at the
// first "=", lines without "=" or with an empty key ignored, key and value
// trimmed, a later key replacing an earlier one.
std::map<std::string, std::string> parseKVLines(std::string_view text);

// ---- digest and basic authentication -----------------------------------------

// The first value that, trimmed and lower-cased, begins with scheme
// ("digest" or "basic"), as the device sent it; empty when none.
std::string pickChallenge(const std::vector<std::string>& values, std::string_view scheme);
// The parameters of a digest challenge (quotes at either end removed; keys
// keep their case; a later key replaces an earlier one).
std::map<std::string, std::string> parseChallenge(std::string_view challenge);
// Splits at commas outside double quotes.
std::vector<std::string> splitAuthParams(std::string_view text);
// A digest challenge with stale=true (any case).
bool isStaleChallenge(std::string_view challenge);
// The Authorization value answering a digest challenge (MD5 or MD5-sess,
// qop=auth when offered). Fails with onvif::ErrProtocol for a challenge
// without realm or nonce, an unsupported algorithm, a failing random source,
// or a value holding CR, LF or NUL (it is never sent).
Result<std::string> buildDigestAuthz(std::string_view method, std::string_view url, std::string_view challenge,
                                     const Credentials& creds);
// The path and query of an absolute URL ("/" when there is none; the whole
// text when it has no "://").
std::string requestURI(std::string_view url);
std::string md5hex(std::string_view text);
// n random bytes as 2n lower-case hex digits.
Result<std::string> randHex(size_t n);
// "Basic " and the Base64 of "user:password".
std::string basicAuthz(const Credentials& creds);

// ---- bounded stream parts ---------------------------------------------------

// The most bytes of one event-stream part that are kept for parsing.
inline constexpr size_t kMaxPartBytes = 65536;

// Appends to dst what src gives until it ends or kMaxPartBytes have been
// copied, and never reads beyond that; the rest stays unread in src. src
// has Result<size_t> Read(void* buf, size_t n), 0 meaning its end. On a
// read failure the bytes copied so far stay in dst.
template <class Reader>
Result<size_t> copyLimited(std::string& dst, Reader& src) {
  size_t copied = 0;
  while (copied < kMaxPartBytes) {
    size_t want = std::min<size_t>(kMaxPartBytes - copied, 4096);
    size_t old = dst.size();
    dst.resize(old + want);
    auto n = src.Read(dst.data() + old, want);
    if (!n) {
      dst.resize(old);
      return lw::platform::Fail(n.error());
    }
    dst.resize(old + *n);
    if (*n == 0) break;
    copied += *n;
  }
  return copied;
}

}  // namespace lw::driver
