// The ONVIF SOAP client of the daemon.
//
// One HTTPClient is built at start-up and shared by every caller: the camera
// store, the generic driver and the motion manager. Each request is a SOAP 1.2
// POST on a fresh connection opened through the egress policy, signed with a
// WS-Security UsernameToken when credentials are given, and limited to the
// policy's request time-out. Answers are classified into four errors that the
// whole device integration compares against:
//   ErrAuth         status 401, or a fault naming NotAuthorized or
//                   FailedAuthentication (whatever the status);
//   ErrProtocol     any other status than 200, an answer that does not
//                   decode, a request that cannot be built;
//   ErrBlocked      the device address is refused by the egress policy
//                   (returned itself, never wrapped);
//   ErrUnreachable  no answer could be obtained.
// Only http and https addresses are ever posted to, also when the device
// named them itself (service and subscription addresses).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/onvif/capabilities.h"
#include "internal/onvif/errors.h"
#include "internal/onvif/events.h"
#include "internal/onvif/operations.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/httpclient.h"
#include "internal/platform/time.h"

namespace lw::onvif {

using platform::Context;
using platform::Error;
using platform::Result;

// The egress guard's own errors under this package's names: a comparison with
// either package's name matches.
inline const Error& ErrBlocked = egress::ErrBlocked;
inline const Error& ErrUnreachable = egress::ErrUnreachable;

// The guard's default limits, also under this package's names.
inline constexpr std::chrono::nanoseconds DefaultDialTimeout = egress::DefaultDialTimeout;
inline constexpr std::chrono::nanoseconds DefaultRequestTimeout = egress::DefaultRequestTimeout;
inline constexpr int64_t DefaultMaxBodyBytes = egress::DefaultMaxBodyBytes;

namespace xml {
class Node;
}

// Where the client takes the time, random bytes and the pause after a failed
// event pull from. The defaults are the system clock, the cryptographic
// random source and pullBackoff (2 s); tests replace them to get repeatable
// requests and fast runs.
struct ClientEnv {
  std::function<platform::Time()> now;
  std::function<Result<std::string>(size_t)> random;
  std::chrono::nanoseconds pull_backoff = pullBackoff;
};

// Decodes an answer document, given its root element (the envelope).
using Decoder = std::function<Error(const xml::Node& root)>;

class HTTPClient : public Client, public PTZClient {
 public:
  // A client over the given egress policy: every connection is dialled through
  // policy.DialContext, each exchange is limited to policy.RequestTimeout
  // (5 s for the TLS handshake and 5 s for the answer's header), answers are
  // cut at policy.MaxBodyBytes and redirects are handed back, not followed.
  explicit HTTPClient(egress::Policy policy, ClientEnv env = {});

  const egress::Policy& policy() const { return policy_; }

  // ---- transport ----

  // Posts one SOAP request whose body element is bodyInner (already escaped
  // where it carries values) to endpoint, an absolute http or https URL, and
  // gives the raw answer of a 200.
  Result<std::string> callRaw(const Context& ctx, std::string_view endpoint, std::string_view bodyInner,
                              const Credentials* creds) const;

  // callRaw, then the answer parsed and handed to decode. A body that is not a
  // well-formed document, or a decode that fails, gives the protocol error.
  // Operations that ignore the answer pass no decoder; the answer must still
  // be a document.
  Error call(const Context& ctx, std::string_view endpoint, std::string_view bodyInner, const Credentials* creds,
             const Decoder& decode = {}) const;

  // ---- capabilities and profiles ----

  // Identity, service addresses and every media profile with its stream
  // address: 3 + (number of profiles) requests, all or nothing. A device URL
  // that does not parse or is not http/https fails with ErrBlocked
  // ("bad onvif url scheme").
  Result<Capabilities> FetchCapabilities(const Context& ctx, std::string_view deviceURL,
                                         const Credentials* creds) const override;

  // ---- PTZ ----

  // Moves at the velocity until a stop, a newer move, or 3 s.
  Error ContinuousMove(const Context& ctx, std::string_view ptzXAddr, std::string_view profileToken, PTZVelocity vel,
                       const Credentials* creds) const override;
  Error Stop(const Context& ctx, std::string_view ptzXAddr, std::string_view profileToken,
             const Credentials* creds) const override;
  Error GotoPreset(const Context& ctx, std::string_view ptzXAddr, std::string_view profileToken,
                   std::string_view presetToken, const Credentials* creds) const override;
  Result<std::vector<Preset>> GetPresets(const Context& ctx, std::string_view ptzXAddr, std::string_view profileToken,
                                         const Credentials* creds) const override;
  // The token of the first media profile; empty (no error) when there is none.
  Result<std::string> ResolveProfileToken(const Context& ctx, std::string_view mediaXAddr,
                                          const Credentials* creds) const override;

  // ---- device clock, time server, services, network ----

  Result<SystemDateTime> GetSystemDateAndTime(const Context& ctx, std::string_view deviceURL,
                                              const Credentials* creds) const;
  Error SetSystemDateAndTime(const Context& ctx, std::string_view deviceURL, const Credentials* creds,
                             const SystemDateTimeSet& s) const;
  Result<NTPInfo> GetNTP(const Context& ctx, std::string_view deviceURL, const Credentials* creds) const;
  // Sets exactly one time server, always as a DNS name, and turns off servers
  // learnt from DHCP.
  Error SetNTP(const Context& ctx, std::string_view deviceURL, const Credentials* creds, std::string_view server) const;
  Result<Service> GetServiceAddrs(const Context& ctx, std::string_view deviceURL, const Credentials* creds) const;
  // The first enabled interface, the DNS servers and the default gateway; only
  // the interface request's failure fails it.
  Result<NetworkInfo> GetNetworkInfo(const Context& ctx, std::string_view deviceURL, const Credentials* creds) const;

  // ---- media ----

  Result<std::vector<std::string>> GetVideoSources(const Context& ctx, std::string_view mediaXAddr,
                                                   const Credentials* creds) const;
  Result<std::vector<EncoderConfig>> GetVideoEncoderConfigurations(const Context& ctx, std::string_view mediaXAddr,
                                                                   const Credentials* creds) const;
  Result<EncoderOptions> GetVideoEncoderOptions(const Context& ctx, std::string_view mediaXAddr,
                                                std::string_view configToken, const Credentials* creds) const;
  // Writes the whole configuration back as one document. MPEG-4
  // configurations are refused (ErrProtocol) before anything is sent: the
  // echo would drop their MPEG-4 block.
  Error SetVideoEncoderConfiguration(const Context& ctx, std::string_view mediaXAddr, const Credentials* creds,
                                     const EncoderConfig& cfg) const;

  // ---- imaging ----

  Result<ImagingValues> GetImagingSettings(const Context& ctx, std::string_view imagingXAddr,
                                           std::string_view sourceToken, const Credentials* creds) const;
  Result<ImagingOptions> GetImagingOptions(const Context& ctx, std::string_view imagingXAddr,
                                           std::string_view sourceToken, const Credentials* creds) const;
  // Writes exactly the values present in v.
  Error SetImagingSettings(const Context& ctx, std::string_view imagingXAddr, std::string_view sourceToken,
                           const Credentials* creds, const ImagingValues& v) const;

  // ---- motion events ----

  // Subscribes at endpoint (the device-service address) and calls onMotion
  // once for every pull that reported motion, on the caller's thread, waiting
  // for it to return. Empty user name and password mean no credentials.
  // Returns only when ctx ends (its error) or the subscription fails for good:
  // creation fails, the device refuses the credentials or is blocked, or
  // five pulls in a row fail. Every end after creation sends Unsubscribe.
  Error SubscribeMotion(const Context& ctx, std::string_view endpoint, Credentials creds,
                        const std::function<void()>& onMotion) const;

 private:
  Result<std::string> createPullPoint(const Context& ctx, std::string_view endpoint, const Credentials* creds) const;
  Result<bool> pullMessages(const Context& ctx, std::string_view subRef, const Credentials* creds) const;
  void unsubscribe(std::string_view subRef, const Credentials* creds) const;

  egress::Policy policy_;
  platform::HTTPClient hc_;
  ClientEnv env_;
};

// The client that start-up builds, over the daemon's egress policy.
HTTPClient NewHTTPClient(egress::Policy policy);

}  // namespace lw::onvif
