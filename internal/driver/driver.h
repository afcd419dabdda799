// Camera drivers: the records that cross the package boundary and the
// contracts that every driver and discovery provider implements.
//
// A camera is served by one driver: the generic ONVIF driver or a vendor
// driver speaking the maker's own HTTP interface. Every driver implements
// Driver; the optional contracts (PTZController, EventSource,
// SettingsProvider) are found on the driver object at run time with
// dynamic_cast. Drivers are built once and shared by every caller, so their
// operations must be safe to call from many threads at once.
//
// Every device operation takes a context, the DeviceEndpoint and a pointer
// to Credentials; a null pointer sends requests without any login.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/driver/settings.h"
#include "internal/platform/channel.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::driver {

using lw::platform::Context;
using lw::platform::Error;
using lw::platform::Result;

// "driver: capability unsupported": neither the camera's driver nor the
// generic driver offers the operation.
extern const Error ErrUnsupported;

// The driver ids a camera row may store.
inline constexpr std::string_view kGenericID = "generic";

// How one camera is reached, built by the caller for each call.
struct DeviceEndpoint {
  std::string IP;        // the camera's address as stored
  std::string Host;      // host (and port) for the vendor HTTP interfaces
  std::string ONVIFURL;  // ONVIF device-service address, possibly empty
  std::string RTSPURL;   // RTSP address, possibly empty
};

// A device login; always passed by pointer, null meaning none.
struct Credentials {
  std::string Username;
  std::string Password;
};

// A driver's claim on a device. Confidence: 10 when the device confirmed
// the maker's brand, 8 when it answered the maker's interface in the
// expected form without naming the brand, 0 for no match.
struct MatchResult {
  std::string DriverID;  // empty: the driver does not claim the device
  std::string Vendor;
  std::string Model;
  int Confidence = 0;
};

// One video stream of a device.
struct StreamProfile {
  std::string Kind;  // "main", "sub", "tertiary" by position; empty beyond
  std::string Codec;
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  int BitrateKbps = 0;
  std::string RTSPURI;
  std::string Token;
};

// What a device offers.
struct Capabilities {
  bool PTZ = false;
  std::vector<std::string> Codecs;
  std::vector<StreamProfile> Profiles;
  std::map<std::string, std::string> Services;  // service name to address
  // Identity: "manufacturer", "model", "firmware", "serial" and, from the
  // vendor drivers, "driver".
  std::map<std::string, std::string> Native;
};

// A continuous-move velocity, each axis in [-1, 1]; all zero means stop.
struct PTZVector {
  double Pan = 0;
  double Tilt = 0;
  double Zoom = 0;
};

// One device event.
struct Event {
  std::string Kind;  // "motion", "tamper" or the device's own code in lower case
  bool Active = false;
  lw::platform::Time TS{};                // when the daemon received it
  std::map<std::string, std::string> Raw;  // the device's own pairs; empty when it sent none
};

// The receiving end of a subscription: the driver's task sends events and
// closes the channel when the stream ends; the caller receives until closed.
// Drivers make it with capacity 1, so the task runs at most one event ahead
// of its reader and a slow reader slows the device connection; a send waits
// on the subscription's context as well.
using EventStream = std::shared_ptr<lw::platform::Channel<Event>>;

// One device found by discovery.
struct Candidate {
  std::string IP;
  std::string Name;
  std::string Vendor;
  std::string Model;
  std::vector<std::string> XAddrs;  // ONVIF service addresses
  std::string Source;               // discovery paths joined by "+"
};

void to_json(nlohmann::ordered_json& j, const Candidate& c);
void from_json(const nlohmann::ordered_json& j, Candidate& c);

// ---- contracts ------------------------------------------------------------

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                        const Credentials* creds) = 0;
  virtual std::string ID() const = 0;
  virtual Result<MatchResult> Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) = 0;
};

class PTZController {
 public:
  virtual ~PTZController() = default;
  virtual Error ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                               const PTZVector& v) = 0;
  virtual Error GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                           const std::string& preset) = 0;
  virtual Error Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) = 0;
};

// Subscribe either fails at once or returns a stream fed by a task of its
// own until ctx ends or the device's stream ends.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual Result<EventStream> Subscribe(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) = 0;
};

class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual Error ApplyDeviceSettings(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                                    const DeviceSettingsPatch& patch) = 0;
  virtual Result<DeviceSettings> GetDeviceSettings(const Context& ctx, const DeviceEndpoint& ep,
                                                   const Credentials* creds) = 0;
};

class DiscoveryProvider {
 public:
  virtual ~DiscoveryProvider() = default;
  virtual Result<std::vector<Candidate>> Discover(const Context& ctx, lw::platform::Nanos timeout) = 0;
};

// ---- helpers shared by the drivers -------------------------------------------

// The stream kinds by position: the n-th profile a driver reports gets the
// n-th kind, a fourth or later one an empty kind.
inline constexpr std::array<std::string_view, 3> profileKinds = {"main", "sub", "tertiary"};

// Lenient number reading: 0 for an empty text; otherwise the text up to its
// first "." read as a decimal integer with an optional sign, 0 when that
// does not read ("25.000" gives 25, ".5" and "25 fps" give 0).
int atoiSafe(std::string_view text);

// The host a vendor driver talks to: Host when set; else the authority of
// ONVIFURL (a port in it kept); else the authority of RTSPURL without its
// port; else IP. Empty: the device cannot be reached by a vendor driver.
std::string deriveHost(const DeviceEndpoint& ep);
// The text after the first "://" up to the first "/", without any user
// part; empty without "://".
std::string hostFromURL(std::string_view url);
// The host of "host:port" (an IPv6 literal kept in brackets); the text
// unchanged when it does not split.
std::string stripPort(std::string_view hostport);

}  // namespace lw::driver
