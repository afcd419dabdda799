/*
 * Defines the shared error values that ONVIF code wraps or tests with platform::Is.
 */
#include "internal/onvif/errors.h"

namespace lw::onvif {

const lw::platform::Error ErrAuth = lw::platform::Error::New("onvif: authentication failed");
const lw::platform::Error ErrProtocol = lw::platform::Error::New("onvif: protocol error");

}  // namespace lw::onvif
