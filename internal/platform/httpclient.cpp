#include "internal/platform/httpclient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"

namespace lw::platform {

// A certificate store built once: libcurl would otherwise read and parse the
// whole CA bundle again for every HTTPS request.
struct HTTPClientRoots {
  X509_STORE* store = nullptr;
  std::string error;  // why nothing could be loaded; the store is then unusable
  HTTPClientRoots() = default;
  HTTPClientRoots(const HTTPClientRoots&) = delete;
  HTTPClientRoots& operator=(const HTTPClientRoots&) = delete;
  ~HTTPClientRoots() { X509_STORE_free(store); }
};

// Idle connections by destination. Each entry is a libcurl multi handle
// whose connection cache holds the open connection (the connection belongs
// to the multi handle, not to a request), with the address it reached and
// when it was dialled.
struct HTTPClientIdle {
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    CURLM* multi = nullptr;
    std::string peer_ip;
    TimePoint born{};   // when the connection was dialled
    TimePoint since{};  // when it was last put back
  };
  static constexpr size_t kMaxTotal = 256;
  static constexpr auto kMaxIdle = std::chrono::minutes(1);
  static constexpr auto kMaxAge = std::chrono::minutes(3);

  size_t per_host = 0;
  Nanos max_age = kMaxAge;
  std::function<TimePoint()> clock;
  std::mutex mu;
  std::map<std::string, std::vector<Entry>> idle;
  size_t total = 0;

  HTTPClientIdle() = default;
  HTTPClientIdle(const HTTPClientIdle&) = delete;
  HTTPClientIdle& operator=(const HTTPClientIdle&) = delete;
  ~HTTPClientIdle() {
    for (auto& [_, list] : idle)
      for (Entry& e : list) curl_multi_cleanup(e.multi);
  }

  TimePoint Now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  // Idle for too long, or dialled too long ago.
  bool Expired(const Entry& e, TimePoint now) const { return now - e.since >= kMaxIdle || now - e.born >= max_age; }

  // The most recently used idle entry of the destination that has not
  // expired; none: multi null. Expired entries are closed on the way.
  Entry Take(const std::string& key) {
    std::vector<CURLM*> drop;
    Entry e;
    {
      std::lock_guard lk(mu);
      const TimePoint now = Now();
      Prune(now, drop);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        e = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
        --total;
      }
    }
    for (CURLM* m : drop) curl_multi_cleanup(m);
    return e;
  }

  // Keeps the entry for reuse, or closes it when there is no room or it has
  // expired. Expired entries are closed on the way.
  void Put(const std::string& key, CURLM* multi, std::string peer_ip, TimePoint born) {
    std::vector<CURLM*> drop;
    {
      std::lock_guard lk(mu);
      const TimePoint now = Now();
      Prune(now, drop);
      Entry e{multi, std::move(peer_ip), born, now};
      auto& list = idle[key];
      if (!Expired(e, now) && list.size() < per_host && total < kMaxTotal) {
        list.push_back(std::move(e));
        ++total;
        multi = nullptr;
      } else if (list.empty()) {
        idle.erase(key);
      }
    }
    if (multi) drop.push_back(multi);
    for (CURLM* m : drop) curl_multi_cleanup(m);
  }

 private:
  // Called with mu held; the expired handles are closed by the caller
  // after letting go of it.
  void Prune(TimePoint now, std::vector<CURLM*>& drop) {
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      size_t before = list.size();
      std::erase_if(list, [&](const Entry& e) {
        if (!Expired(e, now)) return false;
        drop.push_back(e.multi);
        return true;
      });
      total -= before - list.size();
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }
};

namespace {

// The address with the password of any user information replaced by
// "xxxxx"; the text unchanged when it carries none.
std::string redactedURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

// ca_file empty: the bundle and directory libcurl was built to trust.
std::shared_ptr<const HTTPClientRoots> LoadRoots(const std::string& ca_file) {
  auto r = std::make_shared<HTTPClientRoots>();
  r->store = X509_STORE_new();
  std::string file = ca_file;
  const char* dir = nullptr;
  if (file.empty()) {
    const curl_version_info_data* vi = curl_version_info(CURLVERSION_NOW);
    if (vi->cainfo) file = vi->cainfo;
    dir = vi->capath;
  }
  bool loaded = false;
  if (r->store && !file.empty() && X509_STORE_load_file(r->store, file.c_str()) == 1) loaded = true;
  if (r->store && dir && X509_STORE_load_path(r->store, dir) == 1) loaded = true;
  if (!loaded) r->error = "cannot load trusted certificates from " + (file.empty() ? std::string("(none)") : file);
  return r;
}

const HTTPClientRoots& SystemRoots() {
  static const std::shared_ptr<const HTTPClientRoots> roots = LoadRoots("");
  return *roots;
}

CURLcode InstallRoots(CURL*, void* ssl_ctx, void* p) {
  const auto* roots = static_cast<const HTTPClientRoots*>(p);
  if (!roots->error.empty()) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots->store);
  return CURLE_OK;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// A host name as the client accepts it: letters, digits, "-", "_" and ".",
// nothing that another URL parser could read differently.
bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// What the client keeps of a request URL after checking it.
struct Target {
  std::string url;       // rebuilt from the checked parts, for libcurl
  std::string hostname;  // without brackets
  std::string port;      // digits
};

Result<Target> CheckURL(std::string_view raw) {
  LW_TRY(URL u, ParseURL(raw));
  if (u.scheme != "http" && u.scheme != "https")
    return Fail(Errorf("unsupported protocol scheme %q", u.scheme));
  if (!u.opaque.empty() || u.host.empty()) return Fail(Error::New("no host in request URL"));
  if (u.has_user) return Fail(Error::New("user information in request URL is not allowed"));
  Target t;
  t.hostname = u.Hostname();
  bool bracketed = !u.host.empty() && u.host.front() == '[';
  if (bracketed) {
    // IPv6 literal only; zones are refused.
    if (!ParseIP(t.hostname).IsValid() || !ParseIP(t.hostname).Is6())
      return Fail(Errorf("invalid IPv6 host %q", t.hostname));
  } else if (!ValidHostName(t.hostname)) {
    return Fail(Errorf("invalid host %q", t.hostname));
  }
  std::string port = u.Port();
  if (port.empty()) {
    t.port = u.scheme == "https" ? "443" : "80";
  } else {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535)
      return Fail(Errorf("invalid port %q", port));
    t.port = std::to_string(v);
  }
  std::string path = u.EscapedPath();
  if (path.empty()) path = "/";
  if (path.front() != '/') return Fail(Error::New("request path must be absolute"));
  t.url = u.scheme + "://" + JoinHostPort(t.hostname, t.port) + path;
  if (!u.raw_query.empty() || u.force_query) t.url += "?" + u.raw_query;
  return t;
}

bool ValidMethod(std::string_view m) { return ValidHeaderName(m); }

// ---- one transfer ----------------------------------------------------------

enum class Mode { kCollect, kStream };

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    reg.Release();
    release_ctx();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    // A kept connection stays in its multi handle's cache for the next
    // request to the destination.
    if (multi && idle && reusable) idle->Put(idle_key, multi, peer_ip, born);
    else if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
    if (connect_to) curl_slist_free_all(connect_to);
    if (fd >= 0 && !handed) ::close(fd);
  }

  Mode mode = Mode::kCollect;
  // Connection reuse: the client's idle connections (null: none), this
  // destination's key, whether the connection may serve again, and when it
  // was dialled.
  HTTPClientIdle* idle = nullptr;
  std::string idle_key;
  bool reusable = false;
  std::chrono::steady_clock::time_point born{};
  // A reused multi handle whose kept connection is gone asks for a new
  // socket before anything of the request was sent: it gets none (libcurl
  // would connect to the old address), and the request is made again from
  // a fresh dial instead.
  bool kept_gone = false;
  // The transfer started on a kept connection.
  bool reused = false;
  std::string method;
  std::string url;
  std::string peer_ip;  // the address the dial function connected to
  std::optional<std::string> body;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  int fd = -1;
  bool handed = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  Context ctx = Context::Background();     // the context the transfer runs under
  CancelFunc release_ctx;                  // ends ctx when derived for the client's limit
  Context caller = Context::Background();  // the caller's own (tells the client's limit apart)
  Registration reg;  // wakes the poll when ctx ends

  Nanos header_timeout{0};
  std::optional<Clock::time_point> header_deadline;
  bool peer_mismatch = false;

  // Answer state.
  int status = 0;
  HTTPHeaders resp_headers;
  bool headers_done = false;
  int64_t max_body = 0;
  std::string body_buf;  // collected body (kCollect)
  bool truncated = false;
  std::string pending;   // bytes not yet read (kStream)
  size_t pending_off = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  Error failure;  // sticky failure of a stream

  // ---- libcurl callbacks ----

  static curl_socket_t OpenSocket(void* p, curlsocktype, struct curl_sockaddr*) {
    auto* t = static_cast<Transfer*>(p);
    if (t->handed || t->fd < 0) {
      if (t->idle) t->kept_gone = true;
      return CURL_SOCKET_BAD;
    }
    t->handed = true;
    return t->fd;
  }
  // The closing of a kept connection, which may outlive the request that
  // opened it.
  static int CloseKeptSocket(void*, curl_socket_t s) { return ::close(s); }
  static int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
  static int CloseSocket(void* p, curl_socket_t s) {
    auto* t = static_cast<Transfer*>(p);
    if (s == t->fd) t->fd = -1;
    return ::close(s);
  }

  static int Prereq(void* p, char* primary_ip, char*, int, int) {
    auto* t = static_cast<Transfer*>(p);
    // The socket is ours; this only double-checks that libcurl talks over it.
    if (ParseIP(t->peer_ip).Unmap() != ParseIP(primary_ip).Unmap()) {
      t->peer_mismatch = true;
      return CURL_PREREQFUNC_ABORT;
    }
    if (t->header_timeout > Nanos::zero()) t->header_deadline = Clock::now() + t->header_timeout;
    return CURL_PREREQFUNC_OK;
  }

  static size_t Header(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->headers_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->resp_headers.Clear();
      t->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        int v = 0;
        auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
        if (ec == std::errc() && end == code.data() + code.size()) t->status = v;
      }
      return len;
    }
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      // The end of one header block; informational answers are followed by
      // the real one.
      if (t->status >= 200 || t->status == 101) t->headers_done = true;
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->resp_headers.empty()) {
      // A folded continuation line.
      auto& last = const_cast<HTTPHeaders::Field&>(*(t->resp_headers.end() - 1));
      last.second += " ";
      last.second += trimmed;
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->resp_headers.Add(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
    return len;
  }

  static size_t Write(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->mode == Mode::kStream) {
      // Keep at most one delivery; libcurl holds the next one while paused,
      // so a reader that stops reading stops the connection.
      if (t->pending_off < t->pending.size()) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->pending.assign(data, len);
      t->pending_off = 0;
      return len;
    }
    if (t->max_body > 0) {
      int64_t room = t->max_body - static_cast<int64_t>(t->body_buf.size());
      if (static_cast<int64_t>(len) > room) {
        t->body_buf.append(data, static_cast<size_t>(std::max<int64_t>(room, 0)));
        t->truncated = true;
        return 0;  // stop reading: the rest stays unread
      }
    }
    t->body_buf.append(data, len);
    return len;
  }

  // ---- driving ----

  Error ContextFailure() const {
    if (caller.Done()) return caller.Err();
    if (ctx.Done()) return Errorf("request time limit exceeded: %w", ErrTimeout);
    return {};
  }

  // Runs the transfer until pred() holds or it ends; an error when the
  // context ends or a time limit passes first.
  template <class Pred>
  Error Pump(Pred pred) {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done || pred()) return {};
      if (Error e = ContextFailure()) return e;
      int wait_ms = 1000;
      if (!headers_done && header_deadline) {
        auto left_ns = *header_deadline - Clock::now();
        if (left_ns <= Nanos::zero()) return Errorf("timeout awaiting response headers: %w", ErrTimeout);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left_ns).count() + 1;
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, ms));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  // The failure of a finished transfer, or nil.
  Error ResultError() const {
    if (result == CURLE_OK) return {};
    if (result == CURLE_WRITE_ERROR && truncated) return {};
    if (peer_mismatch) return Error::New("connection is not to the dialled address");
    if (Error e = ContextFailure()) return e;
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) return Errorf("%s: %w", text, ErrTimeout);
    return Error::New(std::move(text));
  }

  // The failure with the method and address; a password written into the
  // address is replaced so that it shows in no error text or log line.
  Error Wrap(const Error& cause) const { return Errorf("%s %q: %w", method, redactedURL(url), cause); }
};

struct Prepared {
  std::unique_ptr<Transfer> t;
  Error err;
};

Error SetUp(Transfer& t, const HTTPClientOptions& o, const HTTPClientRoots* roots, const HTTPRequest& req,
            const Target& target) {
  t.easy = curl_easy_init();
  if (!t.multi) t.multi = curl_multi_init();
  if (!t.easy || !t.multi) return Error::New("out of memory");
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (target.url.starts_with("https:")) {
    // The trusted roots come from the shared store, not from files.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &InstallRoots);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<HTTPClientRoots*>(roots));
  }
  if (!t.idle) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (o.tls_handshake_timeout > Nanos::zero())
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(o.tls_handshake_timeout).count())));

  // The connection: the socket the dial function opened, and libcurl's
  // idea of the address pinned to it so that it never resolves the name.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::SockOpt);
  if (t.idle) {
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::CloseKeptSocket);
  } else {
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::CloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &t);
  }
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::Prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  std::string pin = "::" + JoinHostPort(t.peer_ip, target.port);
  t.connect_to = curl_slist_append(nullptr, pin.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::Header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::Write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // The method and the body.
  const std::string& m = req.method;
  t.body = req.body;
  if (t.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body->data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Header fields: the caller's, then the suppression of libcurl's own
  // defaults that the caller did not set.
  bool has_ct = false;
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // libcurl's form for an empty value
    t.headers = curl_slist_append(t.headers, line.c_str());
    if (EqualFold(name, "Content-Type")) has_ct = true;
  }
  if (!req.headers.Has("Accept")) t.headers = curl_slist_append(t.headers, "Accept:");
  if (!has_ct && t.body) t.headers = curl_slist_append(t.headers, "Content-Type:");
  t.headers = curl_slist_append(t.headers, "Expect:");
  if (!t.idle) t.headers = curl_slist_append(t.headers, "Connection: close");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  if (curl_multi_add_handle(t.multi, e) != CURLM_OK) return Error::New("cannot start transfer");
  CURLM* multi = t.multi;
  t.reg = t.ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  return {};
}

// Checks the request, dials (or takes a kept connection, unless `fresh`)
// and prepares the transfer.
Prepared Prepare(const HTTPClientOptions& o, const HTTPClientRoots* roots, HTTPClientIdle* idle,
                 const Context& caller, const HTTPRequest& req, Mode mode, bool fresh = false) {
  GlobalInit();
  Prepared p;
  p.t = std::make_unique<Transfer>();
  Transfer& t = *p.t;
  t.mode = mode;
  t.method = req.method;
  t.url = req.url;
  t.caller = caller;
  t.ctx = caller;
  if (o.timeout > Nanos::zero()) std::tie(t.ctx, t.release_ctx) = WithTimeout(caller, o.timeout);
  const Context& ctx = t.ctx;
  t.header_timeout = o.response_header_timeout;
  t.max_body = o.max_body_bytes;

  if (!ValidMethod(req.method)) {
    p.err = t.Wrap(Errorf("invalid method %q", req.method));
    return p;
  }
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) {
      p.err = t.Wrap(Errorf("invalid header field name %q", name));
      return p;
    }
    // The value itself is not repeated: it may be a secret.
    if (!ValidHeaderValue(value)) {
      p.err = t.Wrap(Errorf("invalid header field value for %q", name));
      return p;
    }
  }
  auto target = CheckURL(req.url);
  if (!target) {
    p.err = t.Wrap(target.error());
    return p;
  }
  if (!o.dial) {
    p.err = t.Wrap(Error::New("no dial function"));
    return p;
  }
  if (target->url.starts_with("https:")) {
    if (!roots) roots = &SystemRoots();
    if (!roots->error.empty()) {
      p.err = t.Wrap(Error::New(roots->error));
      return p;
    }
  }
  const std::string address = JoinHostPort(target->hostname, target->port);
  if (idle && mode == Mode::kCollect) {
    t.idle = idle;
    t.idle_key = target->url.substr(0, target->url.find("://") + 3) + address;
    HTTPClientIdle::Entry kept;
    if (!fresh) kept = idle->Take(t.idle_key);
    if (kept.multi) {
      t.multi = kept.multi;
      t.peer_ip = std::move(kept.peer_ip);
      t.born = kept.born;
      t.reused = true;
      if (Error e = SetUp(t, o, roots, req, *target)) p.err = t.Wrap(e);
      return p;
    }
    t.born = idle->Now();
  }
  auto conn = o.dial(ctx, "tcp", address);
  if (!conn) {
    Error cause = conn.error();
    // A dial that failed because the client's own limit ended the context
    // reads as that limit.
    if (ctx.Done() && !caller.Done()) cause = Errorf("%w: %w", t.ContextFailure(), cause);
    p.err = t.Wrap(cause);
    return p;
  }
  std::string remote = conn->RemoteAddr();
  auto hp = SplitHostPort(remote);
  if (!hp || hp->host.empty()) {
    p.err = t.Wrap(Error::New("dialled connection has no peer address"));
    return p;
  }
  t.peer_ip = hp->host;
  t.fd = conn->Release();
  if (Error e = SetUp(t, o, roots, req, *target)) p.err = t.Wrap(e);
  return p;
}

}  // namespace

// ---- HTTPHeaders -----------------------------------------------------------

std::string_view HTTPHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

std::vector<std::string_view> HTTPHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

bool HTTPHeaders::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

void HTTPHeaders::Set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

bool ValidHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kExtra.find(c) == std::string_view::npos) return false;
  return true;
}

// ---- HTTPStream ------------------------------------------------------------

struct HTTPStream::Impl {
  int status = 0;
  HTTPHeaders headers;
  std::unique_ptr<Transfer> t;  // null once closed
};

HTTPStream::HTTPStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPStream::~HTTPStream() = default;

int HTTPStream::Status() const { return impl_->status; }
const HTTPHeaders& HTTPStream::Headers() const { return impl_->headers; }

void HTTPStream::Close() { impl_->t.reset(); }

Result<size_t> HTTPStream::Read(void* buf, size_t n) {
  if (!impl_->t) return size_t{0};
  Transfer& t = *impl_->t;
  if (t.failure) return Fail(t.failure);
  if (n == 0) return size_t{0};
  for (;;) {
    if (t.pending_off < t.pending.size()) {
      size_t k = std::min(n, t.pending.size() - t.pending_off);
      std::memcpy(buf, t.pending.data() + t.pending_off, k);
      t.pending_off += k;
      if (t.pending_off == t.pending.size() && t.paused) {
        t.paused = false;
        // May deliver the held-back bytes at once, through Write.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
      return k;
    }
    if (t.done) {
      if (Error e = t.ResultError()) {
        t.failure = t.Wrap(e);
        return Fail(t.failure);
      }
      return size_t{0};
    }
    if (Error e = t.Pump([&] { return t.pending_off < t.pending.size(); })) {
      t.failure = t.Wrap(e);
      return Fail(t.failure);
    }
  }
}

// ---- HTTPClient ------------------------------------------------------------

HTTPClient::HTTPClient(HTTPClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.ca_file.empty()) roots_ = LoadRoots(opts_.ca_file);
  if (opts_.max_idle_per_host > 0) {
    idle_ = std::make_shared<HTTPClientIdle>();
    idle_->per_host = static_cast<size_t>(opts_.max_idle_per_host);
    if (opts_.max_conn_age > Nanos::zero()) idle_->max_age = opts_.max_conn_age;
    idle_->clock = opts_.now;
  }
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req) const {
  Prepared p = Prepare(opts_, roots_.get(), idle_.get(), ctx, req, Mode::kCollect);
  if (p.err) return Fail(p.err);
  Error e = p.t->Pump([] { return false; });
  // A kept connection that the peer closed is found out either before the
  // request goes out (libcurl asks for a new socket) or while it does (the
  // send fails or nothing comes back). Either way nothing was answered, and
  // the request goes again, once, over a connection dialled now.
  const bool dropped = p.t->reused && p.t->done && p.t->status == 0 &&
                       (p.t->result == CURLE_SEND_ERROR || p.t->result == CURLE_RECV_ERROR ||
                        p.t->result == CURLE_GOT_NOTHING);
  if ((p.t->kept_gone || dropped) && !ctx.Done()) {
    p = Prepare(opts_, roots_.get(), idle_.get(), ctx, req, Mode::kCollect, true);
    if (p.err) return Fail(p.err);
    e = p.t->Pump([] { return false; });
  }
  Transfer& t = *p.t;
  if (!e) e = t.ResultError();
  if (e) return Fail(t.Wrap(e));
  // Only a connection whose answer was read to its end can serve again.
  t.reusable = !t.truncated;
  HTTPResponse r;
  r.status = t.status;
  r.headers = std::move(t.resp_headers);
  r.body = std::move(t.body_buf);
  r.truncated = t.truncated;
  return r;
}

Result<std::unique_ptr<HTTPStream>> HTTPClient::Open(const Context& ctx, const HTTPRequest& req) const {
  Prepared p = Prepare(opts_, roots_.get(), nullptr, ctx, req, Mode::kStream);
  if (p.err) return Fail(p.err);
  Transfer& t = *p.t;
  Error e = t.Pump([&] { return t.headers_done; });
  if (!e && !t.headers_done) {
    e = t.ResultError();
    if (!e) e = Error::New("connection closed before the answer's header");
  }
  if (e) return Fail(t.Wrap(e));
  auto impl = std::make_unique<HTTPStream::Impl>();
  impl->status = t.status;
  impl->headers = t.resp_headers;
  impl->t = std::move(p.t);
  return std::make_unique<HTTPStream>(std::move(impl));
}

}  // namespace lw::platform
