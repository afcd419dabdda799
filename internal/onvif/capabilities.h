// Who a camera is, where its ONVIF services live, and which media profiles it
// streams with an RTSP address for each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/onvif/errors.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::onvif {

// The device's identity, as it wrote it (not trimmed).
struct DeviceInfo {
  std::string Manufacturer;
  std::string Model;
  std::string Firmware;
  std::string Serial;
};

// Service addresses as the device wrote them; empty when it names none.
struct Service {
  std::string Media;
  std::string PTZ;
  std::string Events;
  std::string Imaging;
};

// One media profile. Codec is the system's codec word ("h264", "h265",
// "mjpeg", "mpeg4", "av1"), empty for an encoding the system does not know.
struct MediaProfile {
  std::string Token;
  std::string Codec;
  int Width = 0;
  int Height = 0;
  int FPS = 0;          // frame-rate limit
  int BitrateKbps = 0;  // bitrate limit, kbit/s
  std::string RTSPURI;  // white space trimmed; empty when the device gave no usable stream address
};

struct Capabilities {
  DeviceInfo Device;
  ::lw::onvif::Service Service;
  bool PTZ = false;                    // the device names a PTZ service address
  std::vector<MediaProfile> Profiles;  // in the device's order
};

// The one operation the camera store needs to refresh a camera over ONVIF.
class Client {
 public:
  virtual ~Client() = default;
  virtual platform::Result<Capabilities> FetchCapabilities(const platform::Context& ctx, std::string_view deviceURL,
                                                           const Credentials* creds) const = 0;
};

// At most three profiles with a known codec, largest picture first; profiles
// of equal area keep the device's order.
std::vector<MediaProfile> RankProfiles(const std::vector<MediaProfile>& profiles);

// The codec word for a device's encoding name, or empty text.
std::string normalizeCodec(std::string_view encoding);

// "1920x1080".
std::string ResolutionString(int width, int height);

}  // namespace lw::onvif
