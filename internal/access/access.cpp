// Decisions, "http" configurations with their sealing, and the two kinds of
// door.
#include "internal/access/access.h"

#include <cctype>

#include "internal/platform/encoding.h"
#include "internal/platform/httpclient.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"
#include "internal/secret/secret.h"

namespace lw::access {

using platform::Errorf;
using platform::Fail;
using platform::Json;

// Decides whether a subject may pass under a controller's rules and carries the decision out,
// either as a log line or as an HTTP request dialled through the egress policy. An "http"
// configuration is JSON text: SealHTTPConfig turns it into a readable view with the encrypted
// original under "sealed", OpenConfig gets that original back, and RedactedConfig gives the view
// without the envelope. MergeRedacted fills the placeholders of an edited view from the opened
// original. NewController parses the configuration as it stands, so a sealed one must be opened
// first, or the placeholders would be taken for the real header values and body.
const Error errStopRedirect = Error::New("access: redirects are not followed");

// Rules can only allow: the first enabled one whose type and value both equal the subject's
// exactly wins, and its ID goes into the decision. Order therefore affects only which rule is
// reported.
Decision Decide(const ControllerConfig& c, const Subject& s) {
  for (const Rule& r : c.Rules)
    if (r.Enabled && r.SubjectType == s.Type && r.SubjectValue == s.Value) return {true, r.ID, "allow_rule"};
  // Only the exact text "allow" opens by default; an empty or unknown default denies.
  if (c.DefaultDecision == "allow") return {true, "", "default_allow"};
  return {false, "", "default_deny"};
}

namespace {

// Expects a name already in upper case, so callers pass it through upperASCII first; "get" itself
// would be refused.
bool validMethod(std::string_view upper) {
  return upper == "GET" || upper == "POST" || upper == "PUT" || upper == "PATCH" || upper == "DELETE";
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes from 0x80 up can be in a plain char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool hasControl(std::string_view s) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for values below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Header names in their canonical form: the first letter and each letter
// after a hyphen in upper case, the rest in lower case.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    // Decides the case of the next letter: "x-api-KEY" becomes "X-Api-Key", and "TE" becomes "Te".
    upper = c == '-';
  }
  return out;
}

// Headers that belong to the connection rather than to the request (the
// hop-by-hop headers, and Host, which names the server the request is for):
// the client sets them itself, and a configured one would contradict it.
bool connectionHeader(std::string_view name) {
  // The entries must be spelled as canonicalHeaderName writes them (hence "Te"), because the
  // comparison below is exact.
  static constexpr std::string_view kNames[] = {"Connection", "Keep-Alive",        "Proxy-Authenticate",
                                                "Proxy-Authorization", "Proxy-Connection", "Te",
                                                "Trailer",    "Transfer-Encoding", "Upgrade",
                                                "Host"};
  const std::string canonical = canonicalHeaderName(name);
  for (std::string_view n : kNames)
    if (canonical == n) return true;
  return false;
}

// Valid JSON may also be an array or a plain value; those are refused here because the callers
// look up keys in the result.
Result<Json> parseObject(std::string_view raw) {
  LW_TRY(Json j, platform::ParseJson(raw));
  if (!j.is_object()) return Fail(Error::New("json: cannot unmarshal a non-object into the configuration"));
  return j;
}

// The URL without its user information, and that information.
struct splitURL {
  std::string url;
  bool has_user = false;
  std::string user, password;
};

Result<splitURL> splitUserInfo(std::string_view raw) {
  LW_TRY(platform::URL u, platform::ParseURL(raw));
  splitURL out;
  out.has_user = u.has_user;
  out.user = u.user;
  out.password = u.password;
  if (!u.has_user) {
    out.url = std::string(raw);
    return out;
  }
  u.user.clear();
  u.password.clear();
  u.has_user = false;
  u.has_password = false;
  out.url = u.String();
  return out;
}

}  // namespace

// Checks a configuration in its plain form and fills in the default method. Empty input is not a
// JSON error but ends at "url is required", and unknown keys are ignored.
Result<HTTPConfig> ParseHTTPConfig(std::string_view raw) {
  HTTPConfig c;
  if (!raw.empty()) {
    auto j = parseObject(raw);
    if (!j) return Fail(Errorf("invalid config json: %w", j.error()));
    // A missing or null key leaves the output as it was. `present` is set only for a string, so
    // "body":"" counts as a configured body while "body":null does not.
    auto text = [&](const char* key, std::string& out, bool* present = nullptr) -> Error {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) return {};
      if (!it->is_string()) return Errorf("invalid config json: %s must be a string", key);
      out = it->get<std::string>();
      if (present) *present = true;
      return {};
    };
    LW_CHECK(text("url", c.URL));
    LW_CHECK(text("method", c.Method));
    LW_CHECK(text("body", c.Body, &c.HasBody));
    auto h = j->find("headers");
    if (h != j->end() && !h->is_null()) {
      if (!h->is_object()) return Fail(Error::New("invalid config json: headers must be an object"));
      for (auto it = h->begin(); it != h->end(); ++it) {
        if (!it.value().is_string()) return Fail(Error::New("invalid config json: header values must be strings"));
        c.Headers.emplace_back(it.key(), it.value().get<std::string>());
      }
    }
  }
  if (platform::TrimSpace(c.URL).empty()) return Fail(Error::New("url is required"));
  // The client refuses control characters at send time; such a door would
  // never open, so it is refused here.
  if (hasControl(c.URL)) return Fail(Error::New("url must not contain control characters"));
  // A relative URL such as "/open" has no host and is refused here.
  auto u = platform::ParseURL(c.URL);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https"))
    return Fail(Error::New("url must be an absolute http(s) URL"));
  if (c.Method.empty()) c.Method = "POST";
  // Only the check uses the upper-case form; the method is kept as written, and httpController
  // converts it again when it sends.
  if (!validMethod(upperASCII(c.Method))) return Fail(Errorf("invalid http method %q", c.Method));
  for (const auto& [name, value] : c.Headers) {
    if (!platform::ValidHeaderName(name)) return Fail(Errorf("invalid header name %q", name));
    if (connectionHeader(name)) return Fail(Errorf("header %q is set by the connection, not the configuration", name));
    // The error names the header but leaves out its value, which may be a secret.
    if (!platform::ValidHeaderValue(value)) return Fail(Errorf("header %q: value holds CR, LF or NUL", name));
  }
  return c;
}

// ---- Sealing -------------------------------------------------------------------

Result<std::string> SealHTTPConfig(const secret::Box& box, std::string_view raw) {
  LW_TRY(Json orig, parseObject(raw.empty() ? std::string_view("{}") : raw));
  // The view is a copy, so the replacements below leave `orig` whole for encryption, including the
  // URL's user information.
  Json view = orig;
  if (auto u = view.find("url"); u != view.end() && u->is_string()) {
    auto s = splitUserInfo(u->get<std::string>());
    if (s && s->has_user) *u = s->url;
  }
  if (auto h = view.find("headers"); h != view.end() && h->is_object())
    for (auto it = h->begin(); it != h->end(); ++it) it.value() = std::string(kRedacted);
  if (auto b = view.find("body"); b != view.end() && b->is_string()) *b = std::string(kRedacted);
  LW_TRY(secret::Sealed sealed, box.Encrypt(orig.dump()));
  // The version is stored beside the nonce and ciphertext because Decrypt needs all three. Both
  // byte strings are Base64-encoded since JSON strings hold text, not raw bytes.
  view["sealed"] = Json{{"v", sealed.version},
                        {"n", platform::Base64StdEncode(sealed.nonce)},
                        {"c", platform::Base64StdEncode(sealed.ciphertext)}};
  return view.dump();
}

// Text that is not a JSON object, or has no "sealed" key, is returned unchanged, so a null box is
// acceptable for plain configurations and an error only for sealed ones.
Result<std::string> OpenConfig(const secret::Box* box, std::string_view stored) {
  auto j = platform::ParseJson(stored);
  if (!j || !j->is_object()) return std::string(stored);
  auto s = j->find("sealed");
  if (s == j->end()) return std::string(stored);
  if (!box) return Fail(Error::New("access: sealed configuration without a secret box"));
  // The presence and type of each member are checked before any get, which would otherwise fail on
  // a wrong type.
  if (!s->is_object() || !s->contains("v") || !s->contains("n") || !s->contains("c") || !(*s)["v"].is_number_integer() ||
      !(*s)["n"].is_string() || !(*s)["c"].is_string())
    return Fail(Error::New("access: malformed sealed configuration"));
  LW_TRY(std::string nonce, platform::Base64StdDecode((*s)["n"].get<std::string>()));
  LW_TRY(std::string ct, platform::Base64StdDecode((*s)["c"].get<std::string>()));
  return box->Decrypt(ct, nonce, (*s)["v"].get<int>());
}

// SealHTTPConfig has already replaced the values in the view, so only the envelope is dropped.
// Text that does not parse gives an empty object.
Json RedactedConfig(std::string_view stored) {
  auto j = platform::ParseJson(stored);
  if (!j) return Json::object();
  if (j->is_object()) j->erase("sealed");
  return *j;
}

namespace {

// Where a URL sends its requests: scheme, host in lower case and port (the
// scheme's default when none is written). Empty when the URL does not parse.
std::string endpointOf(const Json& cfg) {
  auto u = cfg.find("url");
  if (u == cfg.end() || !u->is_string()) return {};
  auto parsed = platform::ParseURL(u->get<std::string>());
  if (!parsed || parsed->host.empty()) return {};
  std::string port = parsed->Port();
  if (port.empty()) port = parsed->scheme == "https" ? "443" : parsed->scheme == "http" ? "80" : "";
  std::string host = parsed->Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parsed->scheme + "://" + platform::JoinHostPort(host, port);
}

}  // namespace

// Wrapped into the errors of MergeRedacted, so a caller can recognise the case whichever field the
// message names.
const Error ErrSecretNotKept = Error::New("access: a secret is kept only for the endpoint it was given for");

// Replaces placeholders in `incoming` with the values from `original`, which must be the opened
// configuration. If either is not a JSON object, `incoming` is returned unchanged.
Result<std::string> MergeRedacted(std::string_view incoming, std::string_view original) {
  auto in = platform::ParseJson(incoming.empty() ? std::string_view("{}") : incoming);
  auto orig = platform::ParseJson(original);
  if (!in || !in->is_object() || !orig || !orig->is_object()) return std::string(incoming);
  // The secrets are sent to the endpoint: one that now points elsewhere
  // takes none of them along; the caller must send them again.
  const std::string endpoint = endpointOf(*in);
  // Two URLs without a usable endpoint do not count as the same one.
  const bool same_endpoint = !endpoint.empty() && endpoint == endpointOf(*orig);
  auto notKept = [](const std::string& field) {
    return Error::Wrapping(field + " must be sent again when the url's scheme, host or port changes",
                           {ErrSecretNotKept});
  };
  Json out = *in;
  if (auto h = out.find("headers"); h != out.end() && h->is_object()) {
    auto oh = orig->find("headers");
    for (auto it = h->begin(); it != h->end(); ++it) {
      // Only a value equal to the placeholder is filled in; any other is the caller's new value
      // and stays. A placeholder whose header name is not in the original also stays as sent.
      if (it.value() != kRedacted || oh == orig->end() || !oh->is_object()) continue;
      auto prev = oh->find(it.key());
      if (prev == oh->end()) continue;
      // An incoming url with no endpoint does not fail here; the value is filled in, and
      // ParseHTTPConfig refuses such a url.
      if (!same_endpoint && !endpoint.empty()) return Fail(notKept("config.headers." + it.key()));
      it.value() = *prev;
    }
  }
  if (auto b = out.find("body"); b != out.end() && *b == kRedacted) {
    if (auto ob = orig->find("body"); ob != orig->end()) {
      if (!same_endpoint && !endpoint.empty()) return Fail(notKept("config.body"));
      *b = *ob;
    }
  }
  auto u = out.find("url");
  auto ou = orig->find("url");
  if (u != out.end() && u->is_string() && ou != orig->end() && ou->is_string()) {
    auto prev = splitUserInfo(ou->get<std::string>());
    if (prev && prev->has_user && prev->url == u->get<std::string>()) *u = *ou;
  }
  return out.dump();
}

// Checks what can be told from the URL's text, without resolving names. Other host names pass
// here; the policy's dialer in httpController handles them when the connection is made.
Error CheckURLAddress(const egress::Policy& policy, std::string_view url) {
  auto u = platform::ParseURL(url);
  if (!u) return {};  // the configuration's own check refuses it
  std::string host = u->Hostname();
  // An IPv6 zone is cut off before parsing, so "fe80::1%eth0" is checked as "fe80::1".
  if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  // Lower case and no trailing dots, so that "LOCALHOST." is matched as "localhost" below.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (platform::IPAddr ip = platform::ParseIP(host); ip.IsValid()) {
    if (Error err = policy.CheckIP(ip)) return Errorf("%w: url host %s", err, host);
    return {};
  }
  // Names under "localhost" always mean this host.
  if (host == "localhost" || host.ends_with(".localhost")) {
    if (Error err = policy.CheckIP(platform::IPAddr::V4(127, 0, 0, 1))) return Errorf("%w: url host %s", err, host);
  }
  return {};
}

// ---- Doors ------------------------------------------------------------------------

namespace {

class MockController final : public Controller {
 public:
  MockController(std::string id, std::string name) : ControllerID(std::move(id)), ControllerName(std::move(name)) {}
  // Sends nothing and reports success for both outcomes; the log line is the whole effect.
  Error Actuate(const Context&, const Decision& d) override {
    if (d.Granted)
      platform::log::Info("access actuated: OPEN", "controller", ControllerName, "controller_id", ControllerID,
                          "rule_id", d.RuleID, "reason", d.Reason);
    else
      platform::log::Info("access actuated: DENY (no-op)", "controller", ControllerName, "controller_id", ControllerID,
                          "reason", d.Reason);
    return {};
  }
  std::string Name() const override { return ControllerName; }

  std::string ControllerID;
  std::string ControllerName;
};

class httpController final : public Controller {
 public:
  httpController(std::string id, std::string name, HTTPConfig cfg, const egress::Policy& policy)
      : id_(std::move(id)), name_(std::move(name)), cfg_(std::move(cfg)) {
    platform::HTTPClientOptions o;
    // The policy is captured by copy because the dialer lives as long as the client, beyond the
    // constructor's reference parameter.
    o.dial = [policy](const Context& ctx, std::string_view network, std::string_view address) {
      return policy.DialContext(ctx, network, address);
    };
    // Limits how long a door that does not answer can hold up a request; the body limit below is
    // 1,048,576 bytes.
    o.timeout = std::chrono::seconds(5);
    o.max_body_bytes = 1 << 20;
    client_ = platform::HTTPClient(std::move(o));
  }

  Error Actuate(const Context& ctx, const Decision& d) override {
    // A denial returns before a request is built, so the door's endpoint hears only of granted
    // decisions.
    if (!d.Granted) {
      platform::log::Info("access actuated: DENY (no-op)", "controller", name_, "controller_id", id_, "reason", d.Reason);
      return {};
    }
    // The client sends no user information in a URL: it travels as Basic
    // credentials, as a browser would send it.
    LW_TRY(splitURL target, splitUserInfo(cfg_.URL));
    platform::HTTPRequest req;
    req.method = upperASCII(cfg_.Method);
    req.url = target.url;
    // A GET carries a body only if one was configured, even an empty one; the other methods get
    // one in any case, empty by default.
    if (cfg_.HasBody || req.method != "GET") req.body = cfg_.Body;
    // User "u" with password "p" is sent as "Basic dTpw". A URL without a password still gets the
    // colon, as Basic credentials require.
    if (target.has_user)
      req.headers.Set("Authorization", "Basic " + platform::Base64StdEncode(target.user + ":" + target.password));
    // Set after the URL's credentials, so a configured Authorization header takes their place.
    for (const auto& [name, value] : cfg_.Headers) req.headers.Set(canonicalHeaderName(name), value);
    auto resp = client_.Do(ctx, req);
    if (!resp) {
      // A refusal by the egress policy gets its own wording but still wraps the cause, so callers
      // can test for ErrBlocked.
      if (platform::Is(resp.error(), egress::ErrBlocked))
        return Errorf("access: http actuation dial blocked: %w", resp.error());
      return resp.error();
    }
    int st = resp->status;
    // A redirect is an error of its own, since following it would send the request to a place the
    // configuration does not name. Other statuses outside 200 to 299, such as 304, fail at the
    // next check.
    if (st == 301 || st == 302 || st == 303 || st == 307 || st == 308)
      return Errorf("access: http actuation redirect refused: %w", errStopRedirect);
    if (st < 200 || st > 299) return Errorf("access: http actuation returned %d", st);
    platform::log::Info("access actuated: OPEN (http)", "controller", name_, "controller_id", id_, "reason", d.Reason);
    return {};
  }
  std::string Name() const override { return name_; }

 private:
  std::string id_, name_;
  HTTPConfig cfg_;
  platform::HTTPClient client_;
};

}  // namespace

// Builds the door for a controller's kind. An "http" configuration is parsed here, so a bad one
// fails when the door is made rather than when it is first used.
Result<std::unique_ptr<Controller>> NewController(const ControllerConfig& c, const egress::Policy& policy) {
  if (c.Kind == "http") {
    auto cfg = ParseHTTPConfig(c.Config);
    if (!cfg) return Fail(Errorf("access: http controller %q: %w", c.Name, cfg.error()));
    return std::unique_ptr<Controller>(std::make_unique<httpController>(c.ID, c.Name, std::move(*cfg), policy));
  }
  // A mock door needs no configuration, so c.Config is not looked at.
  if (c.Kind == "mock") return std::unique_ptr<Controller>(std::make_unique<MockController>(c.ID, c.Name));
  return Fail(Errorf("access: unknown controller kind %q", c.Kind));
}

}  // namespace lw::access
