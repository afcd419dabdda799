// Password storage: argon2id hashes in the common encoded text form
//   $argon2id$v=19$m=65536,t=3,p=4$<salt>$<key>
// (salt and key in standard Base64 without padding). Verification reads the
// parameters from the stored text, so hashes made by other tools with other
// parameters verify as long as they use this layout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::auth {

inline constexpr uint32_t argonTime = 3;
inline constexpr uint32_t argonMemory = 65536;  // KiB, 64 MiB
inline constexpr uint32_t argonThreads = 4;
inline constexpr uint32_t argonKeyLen = 32;
inline constexpr uint32_t argonSaltLen = 16;

// The encoded argon2id hash of `password` under a fresh random salt; fails
// only when the random source fails.
platform::Result<std::string> HashPassword(std::string_view password);

// Whether `password` derives the key stored in `encoded`. An error only when
// the encoded text cannot be read: "invalid argon2id hash" for a wrong layout
// or algorithm, the scanning error for a malformed parameter part, the
// decoding error for bad Base64, and "argon2id hash parameters out of range"
// for parameters the derivation cannot (or should not) run with.
platform::Result<bool> VerifyPassword(std::string_view password, std::string_view encoded);

// "password verification busy": every derivation worker is taken and the
// queue of waiting verifications is full.
extern const platform::Error ErrDerivationBusy;

// VerifyPassword for a caller that may be turned away (a login): fails at
// once with ErrDerivationBusy when the queue of verifications is full, and
// with the context's error, without deriving, when `ctx` ends before a
// worker takes the verification.
platform::Result<bool> VerifyPassword(const platform::Context& ctx, std::string_view password,
                                      std::string_view encoded);

// Seams for tests of the derivation queue.
namespace testing {
// Runs `hook` on the worker before each derivation; an empty hook clears it.
void SetDerivationHook(std::function<void()> hook);
// The derivations that run at once, and the most that wait for them.
int DerivationWorkers();
int DerivationQueueLimit();
// The derivations waiting now.
int DerivationsQueued();
}  // namespace testing

}  // namespace lw::auth
