// Sealing of the secrets kept in the database (camera logins, channel
// secrets) under one 32-byte data key.
//
// A sealed secret is three values stored side by side: the AES-256-GCM
// ciphertext (the plaintext's length plus a 16-byte tag), the 12-byte random
// nonce and the key version of the box that sealed it. No additional data is
// bound. A box opens only what carries its own key version: after the
// configured version changes, older secrets must be written anew.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::secret {

using lw::platform::Error;
using lw::platform::Result;

// "cipher: message authentication failed": the ciphertext, tag or nonce does
// not authenticate under the key.
extern const Error ErrAuthentication;

struct Sealed {
  std::string ciphertext;
  std::string nonce;
  int version = 0;
};

// Immutable after construction; copies share the key. Safe to use from any
// number of threads at once.
class Box {
 public:
  // Seals plaintext under a fresh random nonce.
  Result<Sealed> Encrypt(std::string_view plaintext) const;

  // Opens a sealed secret. Errors: "key version mismatch: have %d, want %d"
  // (this box's version, then the stored one) before any decryption; a nonce
  // that is not 12 bytes; ErrAuthentication.
  Result<std::string> Decrypt(std::string_view ciphertext, std::string_view nonce, int version) const;

  int version() const;

  struct Impl;

 private:
  friend Result<Box> New(std::string_view key, int version);
  explicit Box(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A box over a 32-byte key; any other length fails with
// "master key must be 32 bytes, got %d".
Result<Box> New(std::string_view key, int version);

}  // namespace lw::secret
