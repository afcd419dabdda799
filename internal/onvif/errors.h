// The failure kinds of device exchanges, shared by the ONVIF client and by
// every camera driver so that callers handle all makes alike, and the login
// record that ONVIF requests carry.
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace lw::onvif {

// "onvif: authentication failed": the device refused the credentials.
extern const lw::platform::Error ErrAuth;
// "onvif: protocol error": the device answered, but not with a usable
// success; drivers wrap it behind a short detail ("%w: no host").
extern const lw::platform::Error ErrProtocol;

// A device login for ONVIF requests, passed by pointer: an absent value sends
// no security header at all.
struct Credentials {
  std::string Username;
  std::string Password;
};

}  // namespace lw::onvif
