/*
 * Turns one connection and one short exchange into a ProbeResult. Probe derives a context that
 * ends at start plus timeout, and that one deadline bounds dialling, writing and reading together.
 * It then returns at the first step that settles the outcome: a malformed address, a failed dial,
 * a failed write, or the end of reading. Nothing is kept between calls except the policy.
 */
#include "internal/probe/probe.h"

#include <algorithm>
#include <cctype>

#include "internal/platform/net.h"
#include "internal/platform/netaddr.h"

namespace lw::probe {

using lw::platform::Clock;
using lw::platform::Is;

namespace {

constexpr size_t kMaxAnswerBytes = 512;

// host:port as the probe accepts it before anything reaches a socket: a
// host that is an IP literal or a plain name, a port of 1 to 5 digits no
// larger than 65535. The text also goes into the request line, so nothing
// else may pass.
bool WellFormed(std::string_view hostport) {
  auto hp = lw::platform::SplitHostPort(hostport);
  if (!hp) return false;
  const std::string& port = hp->port;
  // The length and digit checks come before std::stoul, which would throw on an empty, non-numeric
  // or oversized text. "65536" passes them and is refused by the range check that follows.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return false;
  if (std::stoul(port) > 65535) return false;
  const std::string& host = hp->host;
  if (host.empty()) return false;
  // Addresses are tried first, because an IPv6 literal contains colons that the rule for names
  // refuses.
  if (lw::platform::ParseIP(host).IsValid()) return true;
  return host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
         });
}

ProbeResult Result(bool reachable, bool unauthorized, Nanos rtt, std::string_view cls) {
  return ProbeResult{reachable, unauthorized, rtt, Class(cls)};
}

}  // namespace

RTSPProber NewRTSPProber(lw::egress::Policy policy) { return RTSPProber(policy); }

bool isTimeout(const Error& err) {
  return Is(err, lw::platform::ErrTimeout) || Is(err, lw::platform::ErrDeadlineExceeded);
}

Class classifyDialErr(const Context& ctx, const Error& err) {
  // These two come before the context check, so a name lookup that used up the whole budget is
  // still "dns".
  if (Is(err, lw::egress::ErrBlocked)) return Class(ClassBlocked);
  if (Is(err, lw::egress::ErrUnreachable)) return Class(ClassDNS);
  if (ctx.Err() == lw::platform::ErrDeadlineExceeded || isTimeout(err)) return Class(ClassTimeout);
  return Class(ClassRefused);
}

ProbeResult RTSPProber::Probe(const Context& ctx, std::string_view hostport, Nanos timeout) const {
  auto start = Clock::now();
  auto [pctx, release] = lw::platform::WithDeadline(ctx, start + timeout);
  struct Release {
    lw::platform::CancelFunc& f;
    ~Release() { f(); }
  } on_return{release};

  if (!WellFormed(hostport)) return Result(false, false, Nanos::zero(), ClassRefused);

  auto conn = policy_.DialContext(pctx, "tcp", hostport);
  if (!conn) return Result(false, false, Nanos::zero(), classifyDialErr(pctx, conn.error()));

  // The derived context carries the deadline of every read and write.
  std::string req = "OPTIONS rtsp://";
  req += hostport;
  req += "/ RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: lumenward-watchdog\r\n\r\n";
  // Write returns an error, so this branch is the failed write. The connection had been made,
  // which is enough to count as reachable.
  if (conn->Write(pctx, req)) return Result(true, false, Clock::now() - start, ClassOK);

  char buf[kMaxAnswerBytes];
  size_t got = 0;
  Error read_err;
  bool line = false;
  while (got < sizeof buf) {
    auto n = conn->Read(pctx, buf + got, sizeof buf - got);
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) {
      read_err = Error::New("EOF");
      break;
    }
    // Only the new bytes are searched; had the earlier ones held a line feed, the loop would have
    // ended.
    bool lf = std::find(buf + got, buf + got + *n, '\n') != buf + got + *n;
    got += *n;
    if (lf) {
      line = true;
      break;
    }
  }
  Nanos rtt = Clock::now() - start;

  if (!line) {
    if (read_err && isTimeout(read_err)) return Result(false, false, Nanos::zero(), ClassTimeout);
    return Result(true, false, rtt, ClassOK);  // closed, reset, or 512 bytes without a line feed
  }
  // The view ends at the first line feed, so a 401 in a later header does not count.
  std::string_view first(buf, static_cast<size_t>(std::find(buf, buf + got, '\n') - buf) + 1);
  if (first.starts_with("RTSP/") && first.find(" 401") != std::string_view::npos)
    return Result(true, true, rtt, ClassUnauthorized);
  return Result(true, false, rtt, ClassOK);
}

}  // namespace lw::probe
