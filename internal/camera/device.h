// The camera's device side as the store sees it: what a capability refresh
// learnt, and the helpers that address a camera's device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/camera/model.h"
#include "internal/platform/json.h"

namespace lw::camera {

// What the last capability refresh stored for a camera.
struct CapabilityView {
  std::string CameraID;
  bool PTZCapable = false;
  // The stored capabilities document; an empty object when there is none
  // or it does not decode.
  platform::Json Capabilities = platform::Json::object();
  std::vector<Profile> Profiles;
  std::string Driver;  // empty when none is stored
};

// The host (and port) a vendor driver addresses: the authority of the
// ONVIF URL, else the authority of the RTSP URL without its port, else the
// IP address. A login written into a URL is never part of it.
std::string hostFromCamera(const Camera& c);
// The authority of a URL without any user part: the text after the first
// "://" up to the first "/"; empty without "://".
std::string driverHostFromURL(std::string_view u);
// The host of "host:port", an IPv6 host inside brackets; the text unchanged
// when it does not split.
std::string stripDriverPort(std::string_view hp);

// The kinds given to ranked ONVIF profiles, and the only kinds stored.
inline constexpr std::string_view profileKinds[] = {"main", "sub", "tertiary"};
// Whether a stream profile of this kind and codec may be stored.
bool storableProfile(std::string_view kind, std::string_view codec);

}  // namespace lw::camera
