// The SOAP 1.2 envelope of every ONVIF request and its WS-Security header.
//
// Requests carry a UsernameToken with a password digest (OASIS UsernameToken
// profile 1.0): Base64(SHA-1(nonce + created + password)). The password itself
// never leaves the daemon; only the user name is sent, XML-escaped.
#pragma once

#include <string>
#include <string_view>

#include "internal/onvif/errors.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::onvif {

using platform::Error;
using platform::Result;

// Escapes text for element content and attribute values: & < > " ' tab, line
// feed and carriage return become character references; invalid UTF-8 and
// characters outside the XML character range become U+FFFD.
std::string xmlEscape(std::string_view s);

// Base64 (padded) of SHA-1 over the raw nonce bytes, the created text and the
// password: 28 characters.
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);

// The <s:Header> element with the UsernameToken for the given raw nonce (16
// bytes) and creation time. Fails when the user name holds a carriage return,
// a line feed or a NUL byte: such a name is refused, never sent.
Result<std::string> usernameTokenHeader(std::string_view user, std::string_view password, std::string_view nonce,
                                        platform::Time created);

// The whole request document around bodyInner; the security header is present
// only when creds is not null. `nonce` and `now` feed the header.
Result<std::string> soapEnvelope(std::string_view bodyInner, const Credentials* creds, std::string_view nonce,
                                 platform::Time now);

// True when an answer says the device rejected the credentials: it holds the
// bytes "NotAuthorized" or "FailedAuthentication" anywhere (the SOAP fault
// subcodes ONVIF devices use), whatever the HTTP status.
bool isAuthFault(std::string_view body);

}  // namespace lw::onvif
