// Random (version 4) UUIDs and their canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::platform {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The canonical lower-case form, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
  std::string String() const;
  bool IsNil() const;
  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// The text form, so that UUIDs can be given to Errorf and to log attributes.
inline std::string ToText(const UUID& u) { return u.String(); }

// A new random UUID (version 4, RFC 4122 variant) from the cryptographic
// random source. A random source that fails is unrecoverable: the process
// aborts with a message rather than hand out predictable identifiers.
UUID NewUUID();
// NewUUID().String().
std::string NewUUIDString();

// A new version 4 UUID from a generator of the calling thread, seeded once
// from the cryptographic random source: as unique as NewUUID and far
// cheaper, but not unpredictable. Only for identifiers that grant nothing,
// such as request ids.
UUID NewFastUUID();
// NewFastUUID().String().
std::string NewFastUUIDString();

// Parses the canonical 8-4-4-4-12 hexadecimal form (either letter case); no
// braces, prefixes or missing hyphens. Any version is accepted.
Result<UUID> ParseUUID(std::string_view text);
// True when ParseUUID would succeed.
bool IsUUID(std::string_view text);

// Parses the textual forms of the common UUID parsers: the canonical form,
// the same in braces (any enclosing pair of characters), with the
// "urn:uuid:" prefix (any letter case), or 32 bare hexadecimal digits;
// digits in either case.
Result<UUID> ParseUUIDAnyForm(std::string_view text);

}  // namespace lw::platform
