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

// "password verification busy": the caller's share of the queue of
// waiting verifications is taken, or the whole queue is full.
extern const platform::Error ErrDerivationBusy;

// Whose verification is waiting: the client (ClientShareKey of its address)
// and the account it names. Each may hold only a few places in the queue,
// and the workers take the waiting clients in turn, so a client that sends
// many logins at once waits behind itself, not in front of the others.
struct DerivationShare {
  std::string client;
  std::string account;
};

// Whether the client already holds its whole share of the queue: a caller
// may turn its request away before doing any work for it. (Only a hint: the
// place is taken, or refused, by VerifyPassword.)
bool DerivationShareTaken(std::string_view client);

// The share key of a client address: an IPv4 address as it is, an IPv6
// address by its /64 prefix (one host commonly holds a whole /64), text
// that is not an address as it is.
std::string ClientShareKey(std::string_view ip);

// VerifyPassword for a caller that may be turned away (a login): fails at
// once with ErrDerivationBusy when the share's places or the queue are
// full, and with the context's error, without deriving, when `ctx` ends
// before a worker takes the verification.
platform::Result<bool> VerifyPassword(const platform::Context& ctx, std::string_view password,
                                      std::string_view encoded, const DerivationShare& share = {});

// Seams for tests of the derivation queue.
namespace testing {
// Runs `hook` on the worker before each derivation, with the client the
// derivation waited for (empty for a caller that is never turned away) and
// its place in the order the workers took them (from 1, counted while a
// hook is set); an empty hook clears it.
using DerivationHook = std::function<void(const std::string& client, uint64_t taken)>;
void SetDerivationHook(DerivationHook hook);
// The derivations that run at once, the most that wait for them, and the
// most that wait for one client or one account.
int DerivationWorkers();
int DerivationQueueLimit();
int DerivationShareLimit();
// The derivations waiting now.
int DerivationsQueued();
}  // namespace testing

}  // namespace lw::auth
