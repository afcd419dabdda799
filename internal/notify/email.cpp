// SMTP e-mail over libcurl, on a connection the egress policy dialled.
//
// The connection is opened by the policy and handed to libcurl, pinned to
// the dialled address, so every byte goes where the guard allowed. libcurl
// speaks the protocol: EHLO localhost (HELO as fallback), STARTTLS, AUTH
// PLAIN, MAIL, RCPT, DATA with dot-stuffing, QUIT.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "internal/notify/notify.h"
#include "internal/platform/net.h"

namespace lw::notify {

namespace {

// The length 3 is explicit because a plain C string would end at the embedded NUL and leave that
// byte out of the search.
bool hasLineBreakOrNUL(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A server to which PLAIN may go unencrypted.
bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The message with every line ending as CR LF.
std::string crlf(std::string_view in) {
  std::string out;
  // The extra 32 bytes are only a guess at the added CRs; more of them just make the string grow.
  out.reserve(in.size() + 32);
  for (size_t i = 0; i < in.size(); ++i) {
    // Only a bare LF gains a CR, so "a\nb\r\n" becomes "a\r\nb\r\n" and pairs already complete are
    // not doubled.
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out += '\r';
    out += in[i];
  }
  return out;
}

// Owns what one transfer needs and serves as the user pointer of its libcurl callbacks. It must
// stay in place until the easy handle is cleaned up, since libcurl keeps raw pointers to it, to
// errbuf and to both lists.
struct smtpTransfer {
  ~smtpTransfer() {
    // The handle goes first: its cleanup may still call CloseSocket and use the lists. The
    // descriptor is closed here only if libcurl never took it, which avoids a double close.
    if (easy) curl_easy_cleanup(easy);
    if (rcpt) curl_slist_free_all(rcpt);
    if (resolve) curl_slist_free_all(resolve);
    if (fd >= 0 && !handed) ::close(fd);
  }
  CURL* easy = nullptr;
  curl_slist* rcpt = nullptr;
  curl_slist* resolve = nullptr;
  int fd = -1;
  // True once libcurl has the descriptor; from then on CloseSocket closes it, not the destructor.
  bool handed = false;
  std::string message;
  // Bytes of message already given to libcurl.
  size_t off = 0;
  const Context* ctx = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Gives out the dialled descriptor once. A second request gets CURL_SOCKET_BAD, so libcurl
  // cannot open a connection the policy did not dial.
  static curl_socket_t OpenSocket(void* p, curlsocktype, struct curl_sockaddr*) {
    auto* t = static_cast<smtpTransfer*>(p);
    if (t->handed || t->fd < 0) return CURL_SOCKET_BAD;
    t->handed = true;
    return t->fd;
  }
  // Tells libcurl to skip its own connect(), as the socket is already connected.
  static int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
  static int CloseSocket(void* p, curl_socket_t s) {
    auto* t = static_cast<smtpTransfer*>(p);
    if (s == t->fd) t->fd = -1;
    return ::close(s);
  }
  // Copies the next piece of the message, at most the buffer's size. At the end len is 0, which
  // tells libcurl the upload is complete.
  static size_t Read(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<smtpTransfer*>(p);
    size_t len = std::min(size * n, t->message.size() - t->off);
    std::copy_n(t->message.data() + t->off, len, buf);
    t->off += len;
    return len;
  }
  // A non-zero return makes libcurl abort the transfer, which is how a cancelled scope interrupts
  // a blocking perform.
  static int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<smtpTransfer*>(p);
    return t->ctx->Done() ? 1 : 0;
  }
};

void globalInit() {
  // Dispatcher threads may send at the same time, so the global set-up is guarded to run once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Error SendEmail(const Context& ctx, const egress::Policy& policy, const Channel& ch, const EmailBody& mail,
                const EmailOptions& opts) {
  const std::string host = cfgString(ch, "host");
  const std::string port = cfgString(ch, "port");
  const std::string from = cfgString(ch, "from");
  const std::string to = cfgString(ch, "to");
  if (host.empty() || port.empty() || from.empty() || to.empty())
    return Error::New("notify: email channel requires host, port, from, to");
  // A line break would let a field add SMTP commands or header lines.
  for (const std::string* f : {&host, &port, &from, &to}) {
    if (hasLineBreakOrNUL(*f)) return Error::New("notify: email channel fields must not hold CR, LF or NUL");
  }
  const bool implicitTLS = cfgBool(ch, "use_tls");
  const std::string address = platform::JoinHostPort(host, port);

  auto conn = policy.DialContext(ctx, "tcp", address);
  if (!conn) {
    // Only the sentinel is wrapped here, so callers can still match ErrBlocked but the dial's
    // details are dropped.
    if (platform::Is(conn.error(), egress::ErrBlocked))
      return platform::Errorf("notify: smtp dial blocked: %w", egress::ErrBlocked);
    return platform::Errorf("notify: smtp dial %s: %w", address, conn.error());
  }
  auto peer = platform::SplitHostPort(conn->RemoteAddr());
  if (!peer) return platform::Errorf("notify: smtp dial %s: %w", address, peer.error());

  globalInit();
  smtpTransfer t;
  t.ctx = &ctx;
  // From here the descriptor belongs to t, so the early return below closes it through the
  // destructor.
  t.fd = conn->Release();
  t.easy = curl_easy_init();
  if (!t.easy) return Error::New("notify: smtp: cannot start transfer");
  CURL* e = t.easy;

  // An IPv6 literal needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  const std::string urlHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The path names the EHLO domain.
  const std::string url = std::string(implicitTLS ? "smtps://" : "smtp://") + urlHost + ":" + port + "/localhost";
  // Pin the name to the dialled address, so libcurl resolves nothing.
  const std::string pin = urlHost + ":" + port + ":" + peer->host;
  t.resolve = curl_slist_append(nullptr, pin.c_str());
  const std::string mailFrom = "<" + from + ">";
  t.rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());

  std::string subject = mail.Subject;
  // Line breaks in the subject are removed rather than refused: "a\r\nb" is sent as "ab" and
  // cannot start a new header.
  std::erase_if(subject, [](char c) { return c == '\r' || c == '\n'; });
  t.message = crlf("From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n" + mail.Text);

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Keeps every host off a proxy, including one named in the environment; the handed-over socket
  // leads to the mail server itself.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &smtpTransfer::OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &smtpTransfer::SockOpt);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &smtpTransfer::CloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host in the URL. That is the configured name, not the
  // pinned address, so pinning does not disturb the check.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());

  const bool withSecret = !ch.Secret.empty();
  if (!implicitTLS) {
    // STARTTLS when offered. A password goes only over TLS, or unencrypted
    // to the local host: otherwise TLS is required and a server without
    // STARTTLS ends the exchange before AUTH and MAIL.
    const bool requireTLS = withSecret && !isLocalHost(host);
    // Without a secret, or to the local host, CURLUSESSL_TRY carries on unencrypted when STARTTLS
    // is not offered.
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(requireTLS ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  }
  if (withSecret) {
    curl_easy_setopt(e, CURLOPT_USERNAME, from.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, ch.Secret.c_str());
    // Limits login to PLAIN, whatever other mechanisms the server offers.
    curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, t.rcpt);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &smtpTransfer::Read);
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  // The size after line-ending conversion, matching what Read will deliver.
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.message.size()));
  // Progress is called only when this is 0; without it cancellation would go unnoticed until the
  // transfer ended.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &smtpTransfer::Progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (policy.RequestTimeout > std::chrono::nanoseconds::zero()) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(policy.RequestTimeout).count()));
  }
  if (auto left = ctx.Remaining()) {
    // At least 1 ms, because libcurl takes 0 as no timeout at all.
    long ms = static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()));
    long cur = 0;
    // The shorter limit wins: with a RequestTimeout of 5 s, 2 s left sets 2000 ms, while 8 s left
    // keeps cur at 0 and the 5000 ms set above.
    if (policy.RequestTimeout <= std::chrono::nanoseconds::zero() ||
        ms < std::chrono::duration_cast<std::chrono::milliseconds>(policy.RequestTimeout).count())
      cur = ms;
    if (cur > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, cur);
  }

  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return {};
  // Checked before the curl code, so an abort by Progress is reported as the scope's own error.
  if (ctx.Done()) return ctx.Err();
  // errbuf may stay empty on failure; the generic text for the code then stands in.
  const Error cause = Error::New(t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)));
  switch (rc) {
    case CURLE_USE_SSL_FAILED:
      if (withSecret) return platform::Errorf("notify: smtp auth: %w", Error::New("unencrypted connection"));
      return platform::Errorf("notify: smtp starttls: %w", cause);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      // The same TLS failure is named by its stage: at connect with implicit TLS, otherwise during
      // the STARTTLS upgrade.
      if (implicitTLS) return platform::Errorf("notify: smtp handshake with %s: %w", host, cause);
      return platform::Errorf("notify: smtp starttls: %w", cause);
    case CURLE_LOGIN_DENIED:
      return platform::Errorf("notify: smtp auth: %w", cause);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
      return platform::Errorf("notify: smtp handshake with %s: %w", host, cause);
    default:
      return platform::Errorf("notify: smtp: %w", cause);
  }
}

}  // namespace lw::notify
