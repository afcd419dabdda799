// Text encodings of binary data: Base64 (RFC 4648, standard and URL-safe
// alphabets, with and without "=" padding) and lower-case hexadecimal.
//
// Decoders are strict: a character outside the alphabet (white space
// included), padding where none is expected (or missing where it is), a length
// that no encoding produces, or non-zero bits left over in the last character
// is an error. So every byte string has exactly one accepted text form.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::platform {

// Standard alphabet (+ /), padded with "=".
std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view text);

// Standard alphabet (+ /), no padding.
std::string Base64RawStdEncode(std::string_view data);
Result<std::string> Base64RawStdDecode(std::string_view text);

// URL-safe alphabet (- _), padded with "=".
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

// URL-safe alphabet (- _), no padding.
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);
// Accepts upper- and lower-case digits; an odd length or another character
// is an error.
Result<std::string> HexDecode(std::string_view text);

}  // namespace lw::platform
