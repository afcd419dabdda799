// Cryptographic primitives over OpenSSL 3: the system's random source,
// message digests, HMAC-SHA-256, and P-256 keys in their raw byte forms.
// Byte strings are carried in std::string (binary, not text). The digest and
// HMAC functions cannot fail on valid input; they throw std::runtime_error
// only when OpenSSL itself cannot run (out of memory).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::platform {

// The text of the newest OpenSSL error on this thread, for error messages of
// the code that calls OpenSSL directly; the thread's error queue is cleared.
std::string OpenSSLErrorText();

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// Raw digests: 20, 32 and 16 bytes.
std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);
std::string MD5(std::string_view data);

// HMAC-SHA-256 of data under key: 32 raw bytes.
std::string HMACSHA256(std::string_view key, std::string_view data);
std::string HMACSHA384(std::string_view key, std::string_view data);
std::string HMACSHA512(std::string_view key, std::string_view data);

// Compares two byte strings in time that depends only on their lengths, never
// on where they differ. Different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// SHA-256 over data given piece by piece (a file copied in chunks).
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(SHA256Hasher&&) noexcept;
  SHA256Hasher& operator=(SHA256Hasher&&) noexcept;
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Write(std::string_view data);
  // The 32-byte digest of everything written; the hasher starts over after.
  std::string Sum();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A P-256 key pair in raw form: the private scalar as 32 big-endian bytes
// (left-padded with zeros) and the public point uncompressed (0x04, X, Y:
// 65 bytes).
struct P256KeyPair {
  std::string private_scalar;
  std::string public_point;
};

// A fresh key pair from the cryptographic random source.
Result<P256KeyPair> P256GenerateKey();

// The uncompressed public point (65 bytes) of a 32-byte big-endian private
// scalar; fails for another length or a scalar outside 1..n-1.
Result<std::string> P256PublicFromPrivate(std::string_view scalar32);

// Checks a detached Ed25519 signature (64 raw bytes) of `message` against a
// public key in PEM form ("-----BEGIN PUBLIC KEY-----", as `openssl pkey
// -pubout` writes it). Fails when the key is not an Ed25519 public key or the
// signature does not verify.
Error Ed25519Verify(std::string_view public_key_pem, std::string_view message, std::string_view signature);
// Nil when the PEM text holds an Ed25519 public key; else why not, judged by
// the key's type as OpenSSL reads it.
Error Ed25519PublicKeyCheck(std::string_view public_key_pem);

}  // namespace lw::platform
