// The release feed and version numbers.
#include <charconv>
#include <cstdlib>

#include "internal/platform/encoding.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"
#include "internal/update/update.h"

namespace lw::update {

using platform::Errorf;
using platform::Fail;

namespace {

// The result is a view into s, so it lives no longer than the text behind it. The casts matter
// because isspace is undefined for negative char values.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A non-negative decimal integer in the usual syntax (an optional "+",
// leading zeros allowed).
std::optional<long long> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows in ec, and p tells whether the whole text was used: "12x" stops at the x and is
  // refused.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads the stream's body up to `cap` bytes; more is left unread.
Result<std::string> readCapped(platform::HTTPStream& s, size_t cap) {
  std::string out;
  char buf[16384];
  while (out.size() < cap) {
    // Asking for no more than what is left under the cap keeps out from ever growing past it.
    LW_TRY(size_t n, s.Read(buf, std::min(sizeof buf, cap - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// The URL a redirect's Location names, seen from `base`.
Result<std::string> resolveLocation(const std::string& base, std::string_view loc) {
  // A Location with a scheme stands as it is. The others borrow from base: "//host/x" takes the
  // scheme, "/x" the scheme and host, and a bare "c" seen from the path /a/b becomes /a/c.
  LW_TRY(platform::URL ref, platform::ParseURL(loc));
  if (!ref.scheme.empty()) return std::string(loc);
  LW_TRY(platform::URL b, platform::ParseURL(base));
  std::string origin = b.scheme + "://" + b.host;
  // This must come before the test for a single slash, which would also match and take the host
  // for a part of the path.
  if (loc.starts_with("//")) return b.scheme + ":" + std::string(loc);
  if (loc.starts_with("/")) return origin + std::string(loc);
  std::string path = b.EscapedPath();
  size_t slash = path.rfind('/');
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + path + std::string(loc);
}

}  // namespace

std::string Feed::Version() const {
  std::string_view t = TagName;
  if (t.starts_with('v')) t.remove_prefix(1);
  return std::string(t);
}

// Empty when no asset has the name, and also when the asset came without a URL. With duplicate
// names the first one wins.
std::string Feed::AssetURL(std::string_view name) const {
  for (const Asset& a : Assets)
    if (a.Name == name) return a.BrowserDownloadURL;
  return {};
}

// Stricter than parseVersion, because the text goes into file names. "1.2.3" and "1.2.3-rc.1"
// pass; "1.2", "1.2.3.", "1.2.3-" and "1.2.3-rc-1" do not. Slashes, spaces and "+" are refused
// everywhere.
bool validReleaseVersion(std::string_view v) {
  size_t dash = v.find('-');
  std::string_view core = v.substr(0, dash);
  int parts = 0;
  while (true) {
    size_t dot = core.find('.');
    if (!isDigits(core.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (parts != 3) return false;
  if (dash == std::string_view::npos) return true;
  std::string_view pre = v.substr(dash + 1);
  if (pre.empty()) return false;
  for (char c : pre)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

// Missing and null members count the same: no tag is an error, no assets gives an empty list. A
// member of the wrong type fails the whole feed.
Result<Feed> ParseFeed(std::string_view data) {
  auto j = platform::ParseJson(data);
  if (!j) return Fail(Errorf("update: parse feed: %w", j.error()));
  if (!j->is_object()) return Fail(Errorf("update: parse feed: %s", "not a JSON object"));
  Feed f;
  auto tag = j->find("tag_name");
  if (tag != j->end() && !tag->is_null()) {
    if (!tag->is_string()) return Fail(Errorf("update: parse feed: %s", "tag_name is not a string"));
    f.TagName = tag->get<std::string>();
  }
  if (f.TagName.empty()) return Fail(Error::New("update: feed has no tag_name"));
  auto assets = j->find("assets");
  if (assets != j->end() && !assets->is_null()) {
    if (!assets->is_array()) return Fail(Errorf("update: parse feed: %s", "assets is not an array"));
    for (const auto& a : *assets) {
      if (!a.is_object()) return Fail(Errorf("update: parse feed: %s", "asset is not an object"));
      Asset as;
      auto n = a.find("name");
      auto u = a.find("browser_download_url");
      if ((n != a.end() && !n->is_null() && !n->is_string()) || (u != a.end() && !u->is_null() && !u->is_string()))
        return Fail(Errorf("update: parse feed: %s", "asset name or URL is not a string"));
      // After the check above, a value that is not a string is missing or null, and its field
      // stays empty.
      if (n != a.end() && n->is_string()) as.Name = n->get<std::string>();
      if (u != a.end() && u->is_string()) as.BrowserDownloadURL = u->get<std::string>();
      f.Assets.push_back(std::move(as));
    }
  }
  // The version names the package file in the download directory and is
  // handed to the storage helper: only a plain release version may pass.
  if (!validReleaseVersion(f.Version()))
    return Fail(Errorf("update: feed tag %q is not a release version (want MAJOR.MINOR.PATCH[-PRERELEASE])", f.TagName));
  return f;
}

// An empty Error means the URL may be fetched. Plain http passes only when the host is itself a
// loopback IP address, so no name lookup decides it.
Error checkFeedURL(std::string_view url) {
  auto u = platform::ParseURL(url);
  if (!u) return u.error();
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    platform::IPAddr ip = platform::ParseIP(u->Hostname());
    if (ip && ip.IsLoopback()) return {};
  }
  return Errorf("%q is not an https URL", std::string(url));
}

// Sends the request and follows redirects itself, so that the target of every hop passes
// checkFeedURL before it is opened. The stream that comes back can have any status, and callers
// must check it.
Result<std::unique_ptr<platform::HTTPStream>> getFollowing(const Context& ctx, const platform::HTTPClient& client,
                                                           std::string url, const platform::HTTPHeaders& headers) {
  for (int hop = 0;; ++hop) {
    if (Error e = checkFeedURL(url)) return Fail(Errorf("GET %q: refused: %w", url, e));
    platform::HTTPRequest req{.method = "GET", .url = url, .headers = headers};
    LW_TRY(std::unique_ptr<platform::HTTPStream> s, client.Open(ctx, req));
    int st = s->Status();
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    // A redirect without a Location cannot be followed and goes back to the caller, who sees its
    // 3xx status.
    if (!redirect || s->Headers().Get("Location").empty()) return s;
    // hop counts the redirects already followed, so up to maxRedirects of them succeed and the
    // next one fails.
    if (hop == maxRedirects) return Fail(Errorf("GET %q: stopped after %d redirects", url, maxRedirects));
    LW_TRY(std::string next, resolveLocation(url, s->Headers().Get("Location")));
    // What was asked over https is never fetched in the clear.
    if (platform::ToLower(url).starts_with("https:") && !platform::ToLower(next).starts_with("https:"))
      return Fail(Errorf("GET %q: refused a redirect from https to %q", url, next));
    url = std::move(next);
  }
}

// Fetches and parses the newest release's feed. One time limit covers the redirects, the answer
// and the body, and each way out after it is set calls cancel.
Result<Feed> FetchLatest(const Context& ctx, const platform::HTTPClient& client, std::string_view baseURL) {
  std::string url(baseURL);
  // The base may end in one slash or none, and "/latest" follows a single slash either way.
  if (url.ends_with('/')) url.pop_back();
  url += "/latest";
  if (auto u = platform::ParseURL(url); !u) return Fail(Errorf("update: feed request: %w", u.error()));
  if (Error e = checkFeedURL(baseURL)) return Fail(Errorf("update: feed request: %w", e));
  auto [fctx, cancel] = platform::WithTimeout(ctx, fetchTimeout);
  platform::HTTPHeaders h;
  h.Add("Accept", "application/vnd.github+json, application/json");
  auto s = getFollowing(fctx, client, url, h);
  if (!s) {
    cancel();
    return Fail(Errorf("update: fetch feed: %w", s.error()));
  }
  if ((*s)->Status() != 200) {
    // The status is copied out before the cancel so that the message can still name it.
    int st = (*s)->Status();
    cancel();
    return Fail(Errorf("update: fetch feed %s: HTTP %d", url, st));
  }
  // The body is read under fctx, so the cancel must wait until this is done.
  auto body = readCapped(**s, feedMaxBytes);
  cancel();
  if (!body) return Fail(Errorf("update: read feed: %w", body.error()));
  return ParseFeed(*body);
}

// For small files held in memory. A body longer than cap comes back cut to cap bytes, without an
// error.
Result<std::string> fetchSmall(const Context& ctx, const platform::HTTPClient& client, const std::string& url,
                               size_t cap) {
  LW_TRY(std::unique_ptr<platform::HTTPStream> s, getFollowing(ctx, client, url, {}));
  if (s->Status() != 200) return Fail(Errorf("HTTP %d", s->Status()));
  return readCapped(*s, cap);
}

// The version goes in as given: "1.2.3" and "amd64" give a name that ends in "_1.2.3_amd64.deb".
std::string DebAssetName(std::string_view version, std::string_view arch) {
  return platform::Sprintf("lumenward_%s_%s.deb", version, arch);
}

std::string shaForAsset(std::string_view sums, std::string_view name) { return mounthelper::SumsEntry(sums, name); }

// Reads a version for comparing and is more lenient than validReleaseVersion. "v1.4.0-rc1" gives
// 1, 4, 0 and the pre-release "rc1"; everything after the first dash is taken unchecked.
std::optional<parsed> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.starts_with('V')) text.remove_prefix(1);
  text = trimSpace(text);
  parsed p;
  size_t dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) p.pre = std::string(text.substr(dash + 1));
  long long* slots[3] = {&p.major, &p.minor, &p.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parseNumber(core.substr(0, dot));
    if (!n) return std::nullopt;
    *slots[i] = *n;
    if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
  }
  return p;
}

// Returns -1, 0 or 1. Text that is no version ranks below every version, and two such texts are
// equal, so Compare gives an answer for all input.
int Compare(std::string_view a, std::string_view b) {
  auto pa = parseVersion(a), pb = parseVersion(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  auto cmp = [](long long x, long long y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(pa->major, pb->major)) return c;
  if (int c = cmp(pa->minor, pb->minor)) return c;
  if (int c = cmp(pa->patch, pb->patch)) return c;
  if (pa->pre == pb->pre) return 0;
  // With equal numbers the finished release ranks above its pre-releases: 1.2.0 is newer than
  // 1.2.0-rc1.
  if (pa->pre.empty()) return 1;
  if (pb->pre.empty()) return -1;
  return pa->pre < pb->pre ? -1 : 1;
}

// A candidate that does not parse is never newer. A current version that does not parse is older
// than any candidate that does.
bool IsNewer(std::string_view candidate, std::string_view current) {
  return parseVersion(candidate).has_value() && Compare(candidate, current) == 1;
}

ProxyEnv ProxyEnv::FromEnvironment() {
  auto env = [](const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    // The upper-case name wins, and an empty variable counts as unset, so the lower-case one is
    // then tried.
    if (v == nullptr || *v == '\0') v = std::getenv(lower);
    return std::string(v == nullptr ? "" : v);
  };
  return ProxyEnv{.https_proxy = env("HTTPS_PROXY", "https_proxy"), .no_proxy = env("NO_PROXY", "no_proxy")};
}

// Tells whether host is reached without the proxy. Entries of no_proxy are tried in order and the
// first match decides; an entry can only add a bypass, never take one away.
bool ProxyEnv::Bypass(std::string_view host, std::string_view port) const {
  std::string h = platform::ToLower(host);
  // Loopback hosts bypass the proxy even when no_proxy is empty.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (platform::IPAddr ip = platform::ParseIP(h); ip && ip.IsLoopback()) return true;
  std::string_view list = no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = platform::ToLower(trimSpace(list.substr(0, comma)));
    // The list moves on before the entry is looked at, so each continue below goes to the next
    // entry.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      auto cidr = platform::ParseCIDR(entry);
      // A network range matches only a host written as an IP address; names are not looked up for
      // it.
      platform::IPAddr ip = platform::ParseIP(h);
      if (cidr && ip && cidr->Contains(ip)) return true;
      continue;
    }
    // "name:port" and "[v6]:port" apply to that port alone.
    std::string name = entry;
    if (auto hp = platform::SplitHostPort(entry); hp && !hp->port.empty()) {
      if (hp->port != port) continue;
      name = hp->host;
    }
    // An IPv6 address in brackets but without a port still has them here, and they must go before
    // it can be parsed.
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    if (platform::IPAddr eip = platform::ParseIP(name); eip) {
      if (platform::IPAddr ip = platform::ParseIP(h); ip && ip == eip) return true;
      // An address entry matches by value only and must not reach the suffix test below, which is
      // meant for names.
      continue;
    }
    // Only the star goes, so "*.example.com" becomes ".example.com" and matches a.example.com but
    // not example.com itself.
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with('.')) {
      if (h.ends_with(name)) return true;  // sub-domains only
      continue;
    }
    // A plain name covers the host and its sub-domains. The added dot keeps "example.com" from
    // matching "badexample.com".
    if (h == name || h.ends_with("." + name)) return true;
  }
  return false;
}

namespace {

// Tries the host's addresses in the order of the lookup, each for up to 30 seconds, and returns
// the first connection. When all fail, the error of the last attempt is the one reported.
Result<platform::Conn> dialDirect(const Context& ctx, std::string_view host, std::string_view portText) {
  LW_TRY(std::vector<platform::IPAddr> ips, platform::LookupIP(ctx, host));
  auto port = parseNumber(portText);
  if (!port || *port > 65535) return Fail(Errorf("dial tcp %s: invalid port", platform::JoinHostPort(host, portText)));
  Error last = Errorf("dial tcp %s: no addresses", platform::JoinHostPort(host, portText));
  for (const auto& ip : ips) {
    auto c = platform::DialTCP(ctx, ip, static_cast<uint16_t>(*port), std::chrono::seconds(30));
    if (c) return c;
    last = c.error();
  }
  return Fail(last);
}

// A tunnel to `address` through the proxy: CONNECT, then the connection is
// the caller's, TLS and all.
Result<platform::Conn> dialThroughProxy(const Context& ctx, const std::string& proxy, std::string_view address) {
  // A proxy given as just "host:port" is read as an http URL, and without a port it gets 80.
  std::string raw = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto u = platform::ParseURL(raw);
  if (!u || u->Hostname().empty()) return Fail(Errorf("proxy %q: not a proxy URL", proxy));
  if (u->scheme != "http") return Fail(Errorf("proxy %q: unsupported scheme %q", proxy, u->scheme));
  std::string port = u->Port().empty() ? "80" : u->Port();
  // The proxy itself is dialled directly; the target's name goes to it unresolved in the CONNECT
  // line.
  auto conn = dialDirect(ctx, u->Hostname(), port);
  if (!conn) return Fail(Errorf("proxy %s: %w", platform::JoinHostPort(u->Hostname(), port), conn.error()));
  std::string req = "CONNECT " + std::string(address) + " HTTP/1.1\r\nHost: " + std::string(address) + "\r\n";
  if (u->has_user)
    req += "Proxy-Authorization: Basic " + platform::Base64StdEncode(u->user + ":" + u->password) + "\r\n";
  req += "\r\n";
  if (Error e = conn->Write(ctx, req)) return Fail(Errorf("proxy CONNECT %s: %w", address, e));
  // The tunnel's first bytes come from our TLS handshake, so nothing of
  // the tunnel follows the proxy's answer before we speak.
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Bounds what a proxy can make us hold when it never ends its header. The check comes before
    // each read, so head can pass the limit by at most one buffer.
    if (head.size() > 16384) return Fail(Errorf("proxy CONNECT %s: answer header too long", address));
    LW_TRY(size_t n, conn->Read(ctx, buf, sizeof buf));
    if (n == 0) return Fail(Errorf("proxy CONNECT %s: connection closed", address));
    head.append(buf, n);
  }
  // Only the first line counts. In "HTTP/1.1 200" the status code starts at index 9, so a 2 there
  // means any 2xx answer; the length is tested before that index is read.
  std::string status = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[9] != '2')
    return Fail(Errorf("proxy CONNECT %s: %s", address, status));
  return conn;
}

}  // namespace

// The dial function owns its copy of the proxy settings, so the client does not depend on the
// caller's object. It chooses between proxy and direct for each connection.
platform::HTTPClient NewFeedClient(ProxyEnv proxy) {
  platform::HTTPClientOptions o;
  // Every address but loopback is reached over https (getFollowing), so the
  // https proxy is the one that applies.
  o.dial = [proxy = std::move(proxy)](const Context& ctx, std::string_view,
                                      std::string_view address) -> Result<platform::Conn> {
    // Bypass needs host and port apart, while CONNECT takes the address whole.
    LW_TRY(platform::HostPort hp, platform::SplitHostPort(address));
    if (!proxy.https_proxy.empty() && !proxy.Bypass(hp.host, hp.port))
      return dialThroughProxy(ctx, proxy.https_proxy, address);
    return dialDirect(ctx, hp.host, hp.port);
  };
  return platform::HTTPClient(std::move(o));
}

}  // namespace lw::update
