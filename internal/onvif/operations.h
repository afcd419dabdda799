// Records of the single-purpose ONVIF operations: PTZ moves and presets, the
// device clock and time server, network view, video encoders and image
// controls. The operations themselves are members of HTTPClient (client.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/onvif/capabilities.h"
#include "internal/onvif/errors.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::onvif {

// A continuous-move velocity; callers keep each part in -1..1.
struct PTZVelocity {
  double Pan = 0;
  double Tilt = 0;
  double Zoom = 0;
};

struct Preset {
  std::string Token;
  std::string Name;
};

// The device clock as read. UTC is absent when the device gave no date.
struct SystemDateTime {
  std::optional<platform::Time> UTC;
  bool NTP = false;  // DateTimeType is "NTP"
  std::string TZ;
  bool DST = false;
};

// The device clock to write. With NTP only the mode, daylight savings and
// the zone are sent; in manual mode UTC as well.
struct SystemDateTimeSet {
  bool NTP = false;
  bool DaylightSavings = false;
  std::string TZ;
  platform::Time UTC{};
};

struct NTPInfo {
  bool FromDHCP = false;
  std::string Server;  // the first manual server's name, else its address
};

// Image controls in the device's own units; absent: not reported, or not to
// be written.
struct ImagingValues {
  std::optional<double> Brightness;
  std::optional<double> Contrast;
  std::optional<double> Saturation;
  std::optional<double> Sharpness;
};

struct FloatRange {
  double Min = 0;
  double Max = 0;
};

struct ImagingOptions {
  std::optional<FloatRange> Brightness;
  std::optional<FloatRange> Contrast;
  std::optional<FloatRange> Saturation;
  std::optional<FloatRange> Sharpness;
};

struct EncoderMulticast {
  std::string AddressType;
  std::string IPv4;
  int Port = 0;
  int TTL = 0;
  bool AutoStart = false;
};

// One video encoder configuration as the device holds it.
struct EncoderConfig {
  std::string Token;
  std::string Name;
  std::string Encoding;  // as the device writes it: H264, JPEG, MPEG4, ...
  int Width = 0;
  int Height = 0;
  double Quality = 0;
  int FPS = 0;  // frame-rate limit
  int EncodingInterval = 0;
  int BitrateKbps = 0;  // bitrate limit
  int GovLength = 0;
  std::string H264Profile;
  EncoderMulticast Multicast;
  std::string SessionTimeout;  // ISO 8601 duration
  int UseCount = 0;
};

struct EncoderResolution {
  int Width = 0;
  int Height = 0;
};

// The H.264 options of an encoder; all empty for an encoder without them.
struct EncoderOptions {
  std::vector<EncoderResolution> Resolutions;
  int MinFPS = 0;
  int MaxFPS = 0;
  int MinGOP = 0;
  int MaxGOP = 0;
  int MinBitrate = 0;
  int MaxBitrate = 0;
};

struct NetworkInfo {
  bool DHCP = false;
  std::string IP;
  int Prefix = 0;
  std::string Gateway;
  std::vector<std::string> DNS;
  std::string MAC;
};

// The PTZ operations the camera store uses for cameras without a vendor
// driver, and for presets of every camera.
class PTZClient {
 public:
  virtual ~PTZClient() = default;
  virtual platform::Error ContinuousMove(const platform::Context& ctx, std::string_view ptzXAddr,
                                         std::string_view profileToken, PTZVelocity vel,
                                         const Credentials* creds) const = 0;
  virtual platform::Result<std::vector<Preset>> GetPresets(const platform::Context& ctx, std::string_view ptzXAddr,
                                                           std::string_view profileToken,
                                                           const Credentials* creds) const = 0;
  virtual platform::Error GotoPreset(const platform::Context& ctx, std::string_view ptzXAddr,
                                     std::string_view profileToken, std::string_view presetToken,
                                     const Credentials* creds) const = 0;
  virtual platform::Result<std::string> ResolveProfileToken(const platform::Context& ctx, std::string_view mediaXAddr,
                                                            const Credentials* creds) const = 0;
  virtual platform::Error Stop(const platform::Context& ctx, std::string_view ptzXAddr, std::string_view profileToken,
                               const Credentials* creds) const = 0;
};

}  // namespace lw::onvif
