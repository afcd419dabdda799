// RTSP reachability probe: does a camera's RTSP port answer, how fast, and
// does it demand a login?
//
// The probe dials the camera through the egress policy, sends one RTSP
// OPTIONS request, reads the first line of the answer (at most 512 bytes)
// and sums the outcome up in a class word. It never fails: every outcome, a
// refused address included, is a result.
#pragma once

#include <string>
#include <string_view>

#include "internal/egress/egress.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::probe {

using lw::platform::Context;
using lw::platform::Error;
using lw::platform::Nanos;

// The outcome word of a probe.
using Class = std::string;

// Connected; answered with anything but an RTSP 401, closed the connection,
// or could not be written to.
inline constexpr std::string_view ClassOK = "ok";
// Connected; the first answer line is an RTSP status line with 401.
inline constexpr std::string_view ClassUnauthorized = "unauthorized";
// The connection or the answer did not come within the time-out.
inline constexpr std::string_view ClassTimeout = "timeout";
// The egress policy refuses the address.
inline constexpr std::string_view ClassBlocked = "blocked";
// The host name could not be resolved.
inline constexpr std::string_view ClassDNS = "dns";
// Any other connection failure, a malformed host and port included.
inline constexpr std::string_view ClassRefused = "refused";

struct ProbeResult {
  bool Reachable = false;     // the port accepted and the answer did not time out
  bool Unauthorized = false;  // the answer was an RTSP 401
  Nanos RTT{0};               // start of the probe to the answer's first line; 0 when not reachable
  lw::probe::Class Class;
};

class Prober {
 public:
  virtual ~Prober() = default;
  // hostport: the camera's RTSP host and port ("192.168.1.64:554");
  // timeout: the budget of the whole probe.
  virtual ProbeResult Probe(const Context& ctx, std::string_view hostport, Nanos timeout) const = 0;
};

// Stateless: any number of probes may run at once on one prober.
class RTSPProber : public Prober {
 public:
  explicit RTSPProber(lw::egress::Policy policy) : policy_(policy) {}
  ProbeResult Probe(const Context& ctx, std::string_view hostport, Nanos timeout) const override;

 private:
  lw::egress::Policy policy_;
};

RTSPProber NewRTSPProber(lw::egress::Policy policy);

// The class of a failed dial: blocked, dns, timeout (the context ended by
// its deadline, or the error is a time-out), else refused.
Class classifyDialErr(const Context& ctx, const Error& err);
// err is, or wraps, a time-out of the network or of a context deadline.
bool isTimeout(const Error& err);

}  // namespace lw::probe
