/*
 * Speaks RTSP to a camera over one TCP or TLS connection and hands on the RTP packets that arrive
 * interleaved on it. The calls go in the order Dial, Describe, Setup, Play, Close, with SDP
 * helpers picking the H.264 track and its control URL between Describe and Setup. Until Play the
 * caller's thread sends a request and reads up to its answer; from then on a reader thread owns
 * the connection, delivers packets and sends keep-alives. Both sides work on the same receive
 * buffer, which parseOne() cuts into frames, answers and requests. Close joins the reader before
 * it touches the connection again. The reason for the end is stored before the done signal is
 * given, so whoever wakes on it can read Err().
 */
#include "internal/webrtc/rtsp.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/driver/vendorhttp.h"
#include "internal/platform/crypto.h"
#include "internal/platform/net.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"

namespace lw::webrtc {

using platform::Clock;
using platform::Errorf;
using platform::Fail;

namespace {

constexpr std::string_view kUserAgent = "LumenWard";
// One message and one interleaved frame (at most 4 + 65535 bytes) fit.
constexpr size_t kBufferBytes = kMaxMessageBytes + 4 + 65535;

std::string_view trim(std::string_view s) { return platform::TrimSpace(s); }

// Reads the leading decimal digits and ignores what follows them, so " 96 x" gives 96. No digits
// or a value too large for an int gives the fallback.
int toInt(std::string_view s, int fallback = -1) {
  s = trim(s);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return fallback;
  return v;
}

// Splits text at line ends (LF, with an optional CR before it).
std::vector<std::string_view> lines(std::string_view text) {
  // The lines are views into `text`. A last line without LF counts as well, while a final LF adds
  // no empty line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The formats of one m= section: payload type -> (rtpmap, fmtp).
struct sdpFormat {
  int pt = -1;
  std::string encoding;
  int clockRate = 0;
  std::string fmtp;
};
// One m= line together with the attributes that follow it, up to the next m= line.
struct sdpSection {
  std::string kind;
  std::vector<sdpFormat> formats;  // in m= line order
  std::string control;
};

std::vector<sdpSection> sections(std::string_view sdp) {
  std::vector<sdpSection> out;
  for (std::string_view line : lines(sdp)) {
    if (line.starts_with("m=")) {
      sdpSection s;
      std::string_view rest = line.substr(2);
      std::vector<std::string_view> words;
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        // An empty word, from two spaces in a row, is skipped so that the count of words below
        // stays right.
        if (sp != 0) words.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
      if (!words.empty()) s.kind = std::string(words[0]);
      // The first three words are kind, port and transport: "video 0 RTP/AVP 96 97" gives the
      // formats 96 and 97.
      for (size_t i = 3; i < words.size(); ++i) {
        int pt = toInt(words[i]);
        if (pt >= 0) s.formats.push_back({.pt = pt});
      }
      out.push_back(std::move(s));
      continue;
    }
    // Session-level lines, those before the first m= line, are dropped, a session-wide a=control
    // among them.
    if (out.empty()) continue;
    sdpSection& s = out.back();
    // Finds the format an attribute speaks of by the payload type it starts with. The pointer into
    // s.formats holds because the list no longer grows once the m= line is read.
    auto formatOf = [&](std::string_view attr) -> std::pair<sdpFormat*, std::string_view> {
      size_t sp = attr.find(' ');
      int pt = toInt(attr.substr(0, sp));
      std::string_view value = sp == std::string_view::npos ? std::string_view() : trim(attr.substr(sp + 1));
      for (sdpFormat& f : s.formats)
        if (f.pt == pt) return {&f, value};
      return {nullptr, value};
    };
    if (line.starts_with("a=rtpmap:")) {
      auto [f, value] = formatOf(line.substr(9));
      if (!f) continue;
      size_t slash = value.find('/');
      f->encoding = std::string(value.substr(0, slash));
      if (slash != std::string_view::npos) {
        // The rate ends at a second slash, as in "L16/44100/2", which gives 44100. An unreadable
        // rate becomes 0.
        std::string_view rate = value.substr(slash + 1);
        f->clockRate = toInt(rate.substr(0, rate.find('/')), 0);
      }
    } else if (line.starts_with("a=fmtp:")) {
      auto [f, value] = formatOf(line.substr(7));
      if (f) f->fmtp = std::string(value);
    } else if (line.starts_with("a=control:")) {
      s.control = std::string(trim(line.substr(10)));
    }
  }
  return out;
}

rtspMedia mediaOf(const sdpSection& s, const sdpFormat& f) {
  return rtspMedia{.kind = s.kind,
                   .payloadType = f.pt,
                   .encoding = f.encoding,
                   .clockRate = f.clockRate,
                   .fmtp = f.fmtp,
                   .control = s.control};
}

}  // namespace

rtspDescription parseDescription(std::string_view sdp, std::string baseURL) {
  rtspDescription d{.baseURL = std::move(baseURL), .medias = {}};
  for (const sdpSection& s : sections(sdp)) {
    if (s.formats.empty()) {
      d.medias.push_back(rtspMedia{.kind = s.kind, .control = s.control});
      continue;
    }
    // One entry per section: the first format with an rtpmap, or else the first one listed, whose
    // encoding then stays empty.
    const sdpFormat* pick = &s.formats.front();
    for (const sdpFormat& f : s.formats)
      if (!f.encoding.empty()) {
        pick = &f;
        break;
      }
    d.medias.push_back(mediaOf(s, *pick));
  }
  return d;
}

// Looks through every format of every section, so H264 is also found when it is not the one
// parseDescription() would pick.
std::optional<rtspMedia> findH264(std::string_view sdp) {
  for (const sdpSection& s : sections(sdp))
    for (const sdpFormat& f : s.formats)
      if (platform::EqualFold(f.encoding, "H264")) return mediaOf(s, f);
  return std::nullopt;
}

// Resolves a track's control attribute against the base URL. A base ending in "/live" with
// "track1" ends in "/live/track1"; an empty control or "*" means the base itself.
std::string controlURL(std::string_view baseURL, std::string_view control) {
  if (control.empty() || control == "*") return std::string(baseURL);
  // An absolute control URL is taken as it is. It only goes into the request line; the connection
  // stays the one that was dialled.
  if (control.starts_with("rtsp://") || control.starts_with("rtsps://") || control.starts_with("RTSP://"))
    return std::string(control);
  std::string out(baseURL);
  if (!out.empty() && out.back() != '/') out += '/';
  // A leading slash is dropped so that the path is still appended to the base, with a single slash
  // between them.
  if (control.front() == '/') control.remove_prefix(1);
  out += control;
  return out;
}

// Gives the first header of that name, ignoring case. A missing header and an empty one look the
// same to the caller.
std::string rtspResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (platform::EqualFold(k, name)) return v;
  return {};
}

// Needed where a header may be repeated, as WWW-Authenticate is when a camera offers several
// schemes.
std::vector<std::string> rtspResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (platform::EqualFold(k, name)) out.push_back(v);
  return out;
}

// ---- the connection -------------------------------------------------------------

struct rtspClient::io {
  platform::Conn conn;
  SSL_CTX* sslctx = nullptr;
  SSL* ssl = nullptr;
  std::vector<char> buf = std::vector<char>(kBufferBytes);
  // The unread bytes are those from `start` up to `end`; new ones are read in behind `end`.
  size_t start = 0, end = 0;

  // The TLS objects go first; `conn` is a member and so is destroyed after this body, when nothing
  // uses its descriptor any more.
  ~io() {
    if (ssl) SSL_free(ssl);
    if (sslctx) SSL_CTX_free(sslctx);
  }

  std::string_view avail() const { return {buf.data() + start, end - start}; }
  // Moves no bytes, so a view from avail() keeps its contents until the next fill(), which may
  // shift or overwrite them.
  void consume(size_t n) {
    start += n;
    if (start == end) start = end = 0;
  }

  // Waits for the descriptor until the deadline; ErrTimeout when it passes.
  Error wait(const Context& ctx, short events, std::optional<Clock::time_point> deadline) {
    return platform::WaitFD(ctx, conn.fd(), events, deadline);
  }

  // After a TLS call that did not complete: waits for the direction it
  // needs; any other outcome is the failure of `what`.
  Error sslWait(const Context& ctx, int sslErr, std::optional<Clock::time_point> deadline, const char* what) {
    if (sslErr == SSL_ERROR_WANT_READ) return wait(ctx, POLLIN, deadline);
    if (sslErr == SSL_ERROR_WANT_WRITE) return wait(ctx, POLLOUT, deadline);
    return Errorf("rtsp: tls %s: %s", what, platform::OpenSSLErrorText());
  }

  // Reads more bytes into the buffer.
  Error fill(const Context& ctx, std::optional<Clock::time_point> deadline) {
    // Bytes are moved to the front only when the end of the buffer is reached, not after each
    // item, which saves copying.
    if (start > 0 && end == buf.size()) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) return Error::New("rtsp: message too large");
    for (;;) {
      if (ssl) {
        // Tried before any wait: OpenSSL may already hold decrypted bytes, which polling the
        // descriptor would not show.
        int n = SSL_read(ssl, buf.data() + end, static_cast<int>(buf.size() - end));
        if (n > 0) {
          end += static_cast<size_t>(n);
          return {};
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN) return Error::New("rtsp: connection closed by the camera");
        LW_CHECK(sslWait(ctx, e, deadline, "read"));
        continue;
      }
      LW_CHECK(wait(ctx, POLLIN, deadline));
      ssize_t n = ::read(conn.fd(), buf.data() + end, buf.size() - end);
      if (n > 0) {
        end += static_cast<size_t>(n);
        return {};
      }
      if (n == 0) return Error::New("rtsp: connection closed by the camera");
      // Goes back to the wait, so the deadline still holds after a false wake-up.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Errorf("rtsp: read: %s", std::strerror(errno));
    }
  }

  // Returns only when everything is written or on an error, and a failure can leave part of the
  // data sent. It tries first and waits only when the socket or TLS cannot go on.
  Error write(const Context& ctx, std::string_view data, std::optional<Clock::time_point> deadline) {
    while (!data.empty()) {
      if (ssl) {
        int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        // `data` is unchanged here, so the next SSL_write repeats the same bytes, as OpenSSL
        // expects of a retried write.
        LW_CHECK(sslWait(ctx, SSL_get_error(ssl, n), deadline, "write"));
        continue;
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the process.
      ssize_t n = ::send(conn.fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        LW_CHECK(wait(ctx, POLLOUT, deadline));
        continue;
      }
      return Errorf("rtsp: write: %s", std::strerror(errno));
    }
    return {};
  }

  Error handshake(const Context& ctx, const std::string& host, const std::string& rootsFile,
                  std::optional<Clock::time_point> deadline) {
    sslctx = SSL_CTX_new(TLS_client_method());
    if (!sslctx) return Errorf("rtsp: tls: %s", platform::OpenSSLErrorText());
    SSL_CTX_set_min_proto_version(sslctx, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER the handshake fails if the camera's certificate does not chain to the
    // roots loaded below.
    SSL_CTX_set_verify(sslctx, SSL_VERIFY_PEER, nullptr);
    if (rootsFile.empty() ? SSL_CTX_set_default_verify_paths(sslctx) != 1
                          : SSL_CTX_load_verify_locations(sslctx, rootsFile.c_str(), nullptr) != 1)
      return Errorf("rtsp: tls roots: %s", platform::OpenSSLErrorText());
    ssl = SSL_new(sslctx);
    if (!ssl || SSL_set_fd(ssl, conn.fd()) != 1) return Errorf("rtsp: tls: %s", platform::OpenSSLErrorText());
    // Sends the host name in the handshake, so that a server with several certificates can choose
    // one.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // Ties the certificate to this host; the chain check alone would accept a valid certificate
    // issued for another name. It has to be set before SSL_connect.
    if (SSL_set1_host(ssl, host.c_str()) != 1) return Errorf("rtsp: tls: %s", platform::OpenSSLErrorText());
    for (;;) {
      int r = SSL_connect(ssl);
      if (r == 1) return {};
      LW_CHECK(sslWait(ctx, SSL_get_error(ssl, r), deadline, "handshake"));
    }
  }
};

namespace {

// What the buffer starts with.
struct parsed {
  // kNeedMore is the default, so a plain early return in parseOne() means "read more and try
  // again" and leaves the buffer as it was.
  enum Kind { kNeedMore, kFrame, kResponse, kRequest, kGarbage } kind = kNeedMore;
  size_t size = 0;  // bytes of the whole item
  int channel = -1;
  // A view into the parsed input, unlike `resp`, which owns its strings and may be used after
  // consume().
  std::string_view payload;
  rtspResponse resp;
  std::string why;
};

// Looks at the start of the input without taking anything from it: the caller consumes `size`
// bytes when it is done with the item. Incomplete input is parsed again from its start after each
// fill().
parsed parseOne(std::string_view in) {
  parsed p;
  if (in.empty()) return p;
  if (in[0] == '$') {
    if (in.size() < 4) return p;
    // The length is big-endian and leaves out the 4-byte header: the bytes 0x05 0x78 mean 1400, so
    // the whole item is 1404 bytes.
    size_t len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
    if (in.size() < 4 + len) return p;
    p.kind = parsed::kFrame;
    p.channel = static_cast<unsigned char>(in[1]);
    p.payload = in.substr(4, len);
    p.size = 4 + len;
    return p;
  }
  // Text: an answer ("RTSP/1.0 200 OK") or a request of the camera
  // ("SET_PARAMETER rtsp://... RTSP/1.0"), headers and an optional body.
  size_t eol = in.find('\n');
  std::string_view first = in.substr(0, eol);
  // With fewer than five bytes, a beginning such as "RT" still counts as an answer, so that a
  // split read is not mistaken for garbage.
  const bool isResponse = first.size() >= 5 ? first.starts_with("RTSP/") : std::string_view("RTSP/").starts_with(first);
  if (!isResponse) {
    bool printable = std::all_of(first.begin(), first.end(), [](char c) {
      return c == '\r' || (c >= 0x20 && c < 0x7f);
    });
    // Unprintable bytes are refused at once, even before the line ends. The missing "RTSP/" can be
    // judged only on a complete line, as it stands at the end of a request.
    if (!printable || (eol != std::string_view::npos && trim(first).find("RTSP/") == std::string_view::npos)) {
      p.kind = parsed::kGarbage;
      p.why = "rtsp: the camera sent something that is not RTSP";
      return p;
    }
  }
  // Plain LF line ends are accepted as well, but looked for only when there is no CRLF blank line.
  size_t hdrEnd = in.find("\r\n\r\n");
  size_t sepLen = 4;
  if (hdrEnd == std::string_view::npos) {
    hdrEnd = in.find("\n\n");
    sepLen = 2;
  }
  if (hdrEnd == std::string_view::npos) {
    // Without this limit, headers that never end would be collected until the buffer is full.
    if (in.size() > kMaxMessageBytes) {
      p.kind = parsed::kGarbage;
      p.why = "rtsp: answer too large";
    }
    return p;
  }
  auto ls = lines(in.substr(0, hdrEnd));
  rtspResponse r;
  if (isResponse) {
    std::string_view status = ls.empty() ? std::string_view() : ls[0];
    size_t sp = status.find(' ');
    // Takes the three characters after the first space: "RTSP/1.0 200 OK" gives 200. No space
    // gives -1, which the next test refuses.
    r.status = sp == std::string_view::npos ? -1 : toInt(status.substr(sp + 1, 3));
    if (r.status < 100) {
      p.kind = parsed::kGarbage;
      p.why = "rtsp: malformed status line";
      return p;
    }
  }
  for (size_t i = 1; i < ls.size(); ++i) {
    size_t colon = ls[i].find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(trim(ls[i].substr(0, colon))), std::string(trim(ls[i].substr(colon + 1))));
  }
  int length = 0;
  // No Content-Length means no body. An unreadable one gives -1 and is refused below, before the
  // cast to an unsigned size could make it huge.
  if (std::string cl = r.Header("Content-Length"); !cl.empty()) length = toInt(cl);
  if (length < 0 || hdrEnd + sepLen + static_cast<size_t>(length) > kMaxMessageBytes) {
    p.kind = parsed::kGarbage;
    p.why = "rtsp: answer too large";
    return p;
  }
  if (in.size() < hdrEnd + sepLen + static_cast<size_t>(length)) return p;
  r.body = std::string(in.substr(hdrEnd + sepLen, static_cast<size_t>(length)));
  p.kind = isResponse ? parsed::kResponse : parsed::kRequest;
  // The body is counted in, or its bytes would be parsed as the next item. Headers of 100 bytes,
  // the 4-byte blank line and a 300-byte body make 404.
  p.size = hdrEnd + sepLen + static_cast<size_t>(length);
  p.resp = std::move(r);
  return p;
}

// An unset time means no limit, so it gives way to the other one.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// ---- the client ----------------------------------------------------------------

Result<std::unique_ptr<rtspClient>> rtspClient::Dial(const Context& ctx, std::string_view rawURL, rtspOptions opts) {
  auto u = platform::ParseURL(rawURL);
  // The parse error would quote the URL, login included: not passed on.
  if (!u) return Fail(Error::New("rtsp: malformed URL"));
  if ((u->scheme != "rtsp" && u->scheme != "rtsps") || u->Hostname().empty())
    return Fail(Errorf("rtsp: not an rtsp URL"));
  std::unique_ptr<rtspClient> c(new rtspClient());
  // Independent of `ctx`, whose deadline covers just the dialling and must not end the connection
  // later.
  auto [done, markDone] = platform::WithCancel(Context::Background());
  c->done_ = done;
  c->markDone_ = markDone;
  c->readTimeout_ = opts.readTimeout > Nanos::zero() ? opts.readTimeout : std::chrono::seconds(10);
  c->hasLogin_ = u->has_user && !u->user.empty();
  c->user_ = u->user;
  c->password_ = u->password;
  // The URL kept for request lines has no login in it; user and password are held apart for
  // authorization().
  platform::URL req = *u;
  req.user.clear();
  req.password.clear();
  req.has_user = req.has_password = false;
  c->url_ = req.String();

  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "rtsps" ? "322" : "554";
  // One time limit covers both the connecting and the TLS handshake.
  auto [dctx, cancel] = platform::WithTimeout(ctx, c->readTimeout_);
  LW_TRY(platform::Conn conn, opts.policy.DialContext(dctx, "tcp", platform::JoinHostPort(u->Hostname(), port)));
  c->io_ = std::make_unique<io>();
  c->io_->conn = std::move(conn);
  // On failure the client is destroyed, which runs Close(); session_ is still empty then, so no
  // TEARDOWN is tried on the unfinished connection.
  if (u->scheme == "rtsps") LW_CHECK(c->io_->handshake(dctx, u->Hostname(), opts.tlsRootsFile, dctx.Deadline()));
  cancel();
  return c;
}

rtspClient::~rtspClient() { Close(); }

Error rtspClient::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

// challenge_ has three states: empty before the camera has asked for a login, the word "basic", or
// the digest challenge itself. A digest covers the method and URL, so it is built anew for each
// request.
Result<std::string> rtspClient::authorization(std::string_view method, std::string_view url) {
  if (challenge_.empty()) return std::string();
  driver::Credentials creds{.Username = user_, .Password = password_};
  if (challenge_ == "basic") return driver::basicAuthz(creds);
  return driver::buildDigestAuthz(method, url, challenge_, creds);
}

// Only writes. The answer is left to whoever reads the connection: roundTrip() before Play and in
// Close(), readLoop() for keep-alives.
Error rtspClient::send(const Context& ctx, std::string_view method, std::string_view url,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string msg;
  msg.reserve(512);
  msg.append(method).append(" ").append(url).append(" RTSP/1.0\r\n");
  // The number goes up with each request, a repeated one too; roundTrip() relies on cseq_ still
  // being that of its own request.
  msg.append("CSeq: ").append(std::to_string(++cseq_)).append("\r\n");
  msg.append("User-Agent: ").append(kUserAgent).append("\r\n");
  LW_TRY(std::string authz, authorization(method, url));
  if (!authz.empty()) msg.append("Authorization: ").append(authz).append("\r\n");
  if (!session_.empty()) msg.append("Session: ").append(session_).append("\r\n");
  for (const auto& [k, v] : headers) msg.append(k).append(": ").append(v).append("\r\n");
  msg.append("\r\n");
  if (msg.find('\0') != std::string::npos) return Error::New("rtsp: request holds a NUL byte");
  return io_->write(ctx, msg, ctx.Deadline());
}

Result<rtspResponse> rtspClient::roundTrip(const Context& ctx, std::string_view method, std::string_view url,
                                           const std::vector<std::pair<std::string, std::string>>& headers) {
  LW_CHECK(send(ctx, method, url, headers));
  const std::string want = std::to_string(cseq_);
  for (;;) {
    parsed p = parseOne(io_->avail());
    switch (p.kind) {
      case parsed::kNeedMore: {
        // The read time-out starts afresh with each fill() and so bounds silence, while the
        // deadline of `ctx` bounds the whole exchange.
        Error e = io_->fill(ctx, earliest(ctx.Deadline(), Clock::now() + readTimeout_));
        if (e) return Fail(Errorf("rtsp: %s: %v", method, e));
        continue;
      }
      case parsed::kGarbage:
        return Fail(Errorf("%s (%s)", p.why, method));
      case parsed::kFrame:
      case parsed::kRequest:
        // Interleaved packets and requests of the camera may come before the answer. They are
        // dropped here, without a reply.
        io_->consume(p.size);
        continue;
      case parsed::kResponse:
        io_->consume(p.size);
        // An answer with another number is skipped. In Close() this passes over a late keep-alive
        // answer: when TEARDOWN is number 8, the answer to 7 is ignored.
        if (p.resp.Header("CSeq") != want) continue;
        return std::move(p.resp);
    }
  }
}

// The first request carries no login. A 401 names the scheme, which is stored in challenge_, and
// the request is sent once more; later requests then carry the login from the start.
Result<rtspResponse> rtspClient::request(const Context& ctx, std::string_view method, std::string_view url,
                                         std::vector<std::pair<std::string, std::string>> headers) {
  LW_TRY(rtspResponse r, roundTrip(ctx, method, url, headers));
  if (r.status == 401 && hasLogin_) {
    std::vector<std::string> values = r.Headers("WWW-Authenticate");
    std::string digest = driver::pickChallenge(values, "digest");
    bool retry = false;
    // Digest is preferred over basic. A digest that was already used is retried only if the camera
    // calls it stale; otherwise the login itself was refused and repeating it would not help.
    if (!digest.empty() && (challenge_.empty() || challenge_ == "basic" || driver::isStaleChallenge(digest))) {
      challenge_ = digest;
      retry = true;
    } else if (digest.empty() && challenge_.empty() && !driver::pickChallenge(values, "basic").empty()) {
      challenge_ = "basic";
      retry = true;
    }
    if (retry) {
      LW_TRY(r, roundTrip(ctx, method, url, headers));
    }
  }
  if (r.status == 401 || r.status == 403) return Fail(Errorf("rtsp: %s: the camera refused the login (%d)", method, r.status));
  if (r.status < 200 || r.status > 299) return Fail(Errorf("rtsp: %s: status %d", method, r.status));
  return r;
}

Result<rtspClient::described> rtspClient::Describe(const Context& ctx) {
  LW_TRY(rtspResponse r, request(ctx, "DESCRIBE", url_, {{"Accept", "application/sdp"}}));
  // The base for relative control URLs: Content-Base, then Content-Location, then the URL that was
  // asked for.
  std::string base = r.Header("Content-Base");
  if (base.empty()) base = r.Header("Content-Location");
  if (base.empty()) base = url_;
  return described{.sdp = std::move(r.body), .baseURL = std::move(base)};
}

Error rtspClient::Setup(const Context& ctx, std::string_view url) {
  // Asks for RTP inside the RTSP connection itself, channel 0 for RTP and 1 for RTCP, so no UDP
  // ports are needed.
  LW_TRY(rtspResponse r, request(ctx, "SETUP", url, {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}}));
  std::string s = r.Header("Session");
  if (s.empty()) return Error::New("rtsp: SETUP: no session in the answer");
  // "1234;timeout=60" gives the session "1234", sent back with each later request, and a time-out
  // of 60 s. Without a usable time-out sessionTimeout_ keeps its value.
  size_t semi = s.find(';');
  session_ = std::string(trim(std::string_view(s).substr(0, semi)));
  if (semi != std::string::npos) {
    std::string_view params = std::string_view(s).substr(semi + 1);
    size_t at = platform::ToLower(params).find("timeout=");
    if (at != std::string_view::npos) {
      int secs = toInt(params.substr(at + 8, params.find(';', at) == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : params.find(';', at) - at - 8));
      if (secs > 0) sessionTimeout_ = std::chrono::seconds(secs);
    }
  }
  rtpChannel_ = 0;
  std::string t = r.Header("Transport");
  // The camera may choose other channels than those asked for: "interleaved=2-3" makes 2 the RTP
  // channel. A frame header has one byte for it, hence the limit of 256.
  if (size_t at = t.find("interleaved="); at != std::string::npos) {
    int ch = toInt(std::string_view(t).substr(at + 12, t.find('-', at) == std::string::npos ? std::string::npos
                                                                                            : t.find('-', at) - at - 12));
    if (ch >= 0 && ch < 256) rtpChannel_ = ch;
  }
  return {};
}

Error rtspClient::Play(const Context& ctx, std::function<void(std::string_view)> onPacket) {
  LW_TRY(rtspResponse r, request(ctx, "PLAY", url_, {{"Range", "npt=0.000-"}}));
  (void)r;
  // Set before the thread starts, which reads it without a lock. The callback runs on the reader
  // thread, so it must not call Close(), which joins that thread.
  onPacket_ = std::move(onPacket);
  // Not derived from `ctx`: the reader has to go on after the caller's start deadline has passed,
  // until Close() stops it.
  auto [rctx, stop] = platform::WithCancel(Context::Background());
  stopReader_ = stop;
  reader_ = std::thread([this, rctx = rctx] { readLoop(rctx); });
  return {};
}

void rtspClient::readLoop(Context ctx) {
  // Keep-alives at half the session time-out, so one lost or late answer
  // still leaves time for the next.
  const Nanos interval = std::max<Nanos>(sessionTimeout_ / 2, std::chrono::milliseconds(500));
  Clock::time_point nextKeepAlive = Clock::now() + interval;
  Clock::time_point lastData = Clock::now();
  Error why;
  for (;;) {
    parsed p = parseOne(io_->avail());
    if (p.kind == parsed::kGarbage) {
      why = Error::New(p.why);
      break;
    }
    if (p.kind == parsed::kFrame) {
      // The payload points into the receive buffer and is good only during the call. Frames of
      // other channels, such as RTCP, are dropped.
      if (p.channel == rtpChannel_ && onPacket_) onPacket_(p.payload);
      io_->consume(p.size);
      continue;
    }
    if (p.kind == parsed::kResponse || p.kind == parsed::kRequest) {
      // Keep-alive answers end up here unread; a refused one does not end the stream.
      io_->consume(p.size);
      continue;
    }
    // Reached when the buffer holds no complete item, so packets already received go out before a
    // keep-alive.
    Clock::time_point now = Clock::now();
    if (now >= nextKeepAlive) {
      if (Error e = send(ctx, "OPTIONS", url_, {}); e) {
        why = e;
        break;
      }
      nextKeepAlive = now + interval;
    }
    // Wakes for the silence limit or the next keep-alive, whichever comes first.
    Error e = io_->fill(ctx, std::min(lastData + readTimeout_, nextKeepAlive));
    if (!e) {
      lastData = Clock::now();
      continue;
    }
    // A wait cut short for a keep-alive is no failure. With a 12 s read time-out and a 5 s
    // interval, a silent camera causes wake-ups at 5 s and 10 s and the end at 12 s.
    if (platform::Is(e, platform::ErrTimeout) && Clock::now() < lastData + readTimeout_) continue;
    why = platform::Is(e, platform::ErrTimeout) ? Error::New("rtsp: no data from the camera within the read time-out")
                                                : e;
    break;
  }
  {
    // Stored before markDone_(), so that a thread woken by Done() finds the reason in Err().
    std::lock_guard lk(mu_);
    err_ = why;
  }
  markDone_();
}

// May be called more than once and from several threads: call_once lets later callers wait until
// the first has finished.
void rtspClient::Close() {
  std::call_once(closed_, [this] {
    // The reader must be gone before roundTrip() below reads from the same buffer.
    if (reader_.joinable()) {
      stopReader_();
      reader_.join();
    }
    // io_ is null when dialling failed, and session_ is empty until SETUP has succeeded; in both
    // cases there is nothing to tear down.
    if (io_ && io_->conn.valid() && !session_.empty()) {
      // TEARDOWN, waiting briefly for its answer so that the camera reads it
      // before the connection closes.
      auto [ctx, cancel] = platform::WithTimeout(Context::Background(), std::chrono::seconds(1));
      (void)roundTrip(ctx, "TEARDOWN", url_, {});
      cancel();
    }
    if (io_) io_->conn.Close();
    {
      std::lock_guard lk(mu_);
      // Keeps the reader's own reason if there is one.
      if (!err_) err_ = Error::New("rtsp: client closed");
    }
    // Needed for a client that never played: it has no reader to give the signal, and a thread
    // waiting on Done() would hang.
    markDone_();
  });
}

}  // namespace lw::webrtc
