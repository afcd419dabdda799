/*
 * Wraps OpenSSL in functions that take and return raw bytes. The digests, HMACs and SHA256Hasher
 * throw when OpenSSL fails, while random bytes, P-256 keys and Ed25519 checks hand back an error.
 * P256GenerateKey passes its new scalar through P256PublicFromPrivate, so generated and supplied
 * keys meet the same checks and encoding. OpenSSL keeps its errors in a queue per thread, which
 * OpenSSLErrorText reads and empties so that an old entry is not taken for the cause of a later
 * failure.
 */
#include "internal/platform/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace lw::platform {

// Call this right after the failing call, on the same thread. Only the newest entry is reported;
// the rest are dropped.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  // Room for the largest digest; len receives the real size, such as 20 for SHA-1, and only that
  // many bytes are returned.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed: " + OpenSSLErrorText());
  return std::string(reinterpret_cast<char*>(out), len);
}

struct BNDeleter {
  // Wipes the number before freeing it, since it may hold a private scalar.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct GroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupDeleter>;
using PointPtr = std::unique_ptr<EC_POINT, PointDeleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// The curve is built once: building it parses the named-curve parameters.
const EC_GROUP* P256Group() {
  // Stays null if the curve could not be built, so callers must check.
  static const GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group.get();
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Anything but 1 is a failure, and returning here keeps the zero-filled buffer from passing as
  // random bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail(Errorf("crypto/rand: %s", OpenSSLErrorText()));
  return out;
}

namespace {
// The digests, each looked up in the providers once. Given a built-in
// EVP_sha256() and the like, OpenSSL 3 looks the implementation up again
// (under the providers' lock) on every call. They live as long as the
// process.
const EVP_MD* FetchedMD(const char* name, const EVP_MD* builtin) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // The built-in gives the same digest, at the cost of a lookup on each call.
  return md != nullptr ? md : builtin;
}
const EVP_MD* MDSHA1() {
  // A static local is initialised once even when several threads arrive together, so the fetch
  // needs no lock of its own.
  static const EVP_MD* md = FetchedMD("SHA1", EVP_sha1());
  return md;
}
const EVP_MD* MDSHA256() {
  static const EVP_MD* md = FetchedMD("SHA256", EVP_sha256());
  return md;
}
const EVP_MD* MDMD5() {
  static const EVP_MD* md = FetchedMD("MD5", EVP_md5());
  return md;
}
}  // namespace

std::string SHA1(std::string_view data) { return Digest(MDSHA1(), data); }
std::string SHA256(std::string_view data) { return Digest(MDSHA256(), data); }
std::string MD5(std::string_view data) { return Digest(MDMD5(), data); }

namespace {
std::string HMACWith(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A zero-length key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out, &len) == nullptr)
    throw std::runtime_error("hmac failed: " + OpenSSLErrorText());
  // len is 32, 48 or 64 here, following the digest the three callers below pass in.
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string HMACSHA256(std::string_view key, std::string_view data) { return HMACWith(EVP_sha256(), key, data); }
std::string HMACSHA384(std::string_view key, std::string_view data) { return HMACWith(EVP_sha384(), key, data); }
std::string HMACSHA512(std::string_view key, std::string_view data) { return HMACWith(EVP_sha512(), key, data); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before the compare.
  if (a.empty()) return true;
  // Unlike memcmp, this reads every byte even after a difference.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps the OpenSSL type out of the header. If the constructor throws, impl_ is already built, so
// this destructor still frees the context.
struct SHA256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

SHA256Hasher::SHA256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, MDSHA256(), nullptr) != 1)
    throw std::runtime_error("sha256 init failed: " + OpenSSLErrorText());
}
// These are defined here because unique_ptr needs the complete Impl to delete it. A moved-from
// hasher holds no Impl: it may only be destroyed or assigned to.
SHA256Hasher::~SHA256Hasher() = default;
SHA256Hasher::SHA256Hasher(SHA256Hasher&&) noexcept = default;
SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&&) noexcept = default;

void SHA256Hasher::Write(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1)
    throw std::runtime_error("sha256 update failed: " + OpenSSLErrorText());
}

std::string SHA256Hasher::Sum() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A finished context takes no more updates, so it is initialised again at once for the next
  // message.
  if (EVP_DigestFinal_ex(impl_->ctx, out, &len) != 1 || EVP_DigestInit_ex(impl_->ctx, MDSHA256(), nullptr) != 1)
    throw std::runtime_error("sha256 final failed: " + OpenSSLErrorText());
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<std::string> P256PublicFromPrivate(std::string_view scalar32) {
  if (scalar32.size() != 32)
    return Fail(Errorf("p256: private key must be 32 bytes, got %d", static_cast<int64_t>(scalar32.size())));
  const EC_GROUP* group = P256Group();
  if (group == nullptr) return Fail(Errorf("p256: curve: %s", OpenSSLErrorText()));
  // The scalar is secret: this number uses OpenSSL's secure heap where one is set up.
  BNPtr d(BN_secure_new());
  if (!d || BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar32.data()), 32, d.get()) == nullptr)
    return Fail(Errorf("p256: %s", OpenSSLErrorText()));
  // Zero and n both give the point at infinity, which has no X and Y to encode, and n+1 would be
  // the same key as 1.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0)
    return Fail(Error::New("p256: private key out of range"));
  PointPtr pub(EC_POINT_new(group));
  // The scalar stands in the generator's place, so this computes d times G; the nulls leave out
  // the optional second product.
  if (!pub || EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, nullptr) != 1)
    return Fail(Errorf("p256: derive public key: %s", OpenSSLErrorText()));
  // One tag byte, 32 for X and 32 for Y.
  unsigned char buf[65];
  size_t n = EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr);
  if (n != sizeof buf) return Fail(Errorf("p256: encode public key: %s", OpenSSLErrorText()));
  return std::string(reinterpret_cast<char*>(buf), n);
}

Result<P256KeyPair> P256GenerateKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Errorf("p256: generate key: %s", OpenSSLErrorText()));
  BIGNUM* raw = nullptr;
  // With raw null, OpenSSL allocates the number, and the BNPtr below takes ownership of it.
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    return Fail(Errorf("p256: read private key: %s", OpenSSLErrorText()));
  BNPtr d(raw);
  P256KeyPair pair;
  pair.private_scalar.assign(32, '\0');
  // Pads on the left with zeros. About one scalar in 256 starts with a zero byte; unpadded it
  // would be 31 bytes or fewer and P256PublicFromPrivate would refuse it.
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(pair.private_scalar.data()), 32) != 32)
    return Fail(Errorf("p256: encode private key: %s", OpenSSLErrorText()));
  // Derived from the encoded bytes, so anyone who derives it again from the stored scalar gets the
  // same point.
  LW_TRY(pair.public_point, P256PublicFromPrivate(pair.private_scalar));
  return pair;
}

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The Ed25519 public key in the PEM text, or why there is none.
Result<PKey> ReadEd25519PublicKey(std::string_view public_key_pem) {
  // The BIO reads the caller's bytes in place, by length, so the text needs no terminating NUL.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())),
                                               &BIO_free);
  if (!bio) return Fail(Error::New("ed25519: " + OpenSSLErrorText()));
  PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) {
    // The input is at fault here, so the parser's errors are dropped rather than left for a later
    // call to report.
    ERR_clear_error();
    return Fail(Error::New("ed25519: not a PEM public key"));
  }
  // A PEM public key can also be RSA or EC, which would parse just as well.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail(Error::New("ed25519: the key is not an Ed25519 key"));
  return key;
}

}  // namespace

// Reads the key exactly as Ed25519Verify does, so a key that passes here is not refused there for
// its form or type.
Error Ed25519PublicKeyCheck(std::string_view public_key_pem) {
  auto key = ReadEd25519PublicKey(public_key_pem);
  return key ? Error() : key.error();
}

Error Ed25519Verify(std::string_view public_key_pem, std::string_view message, std::string_view signature) {
  auto read = ReadEd25519PublicKey(public_key_pem);
  if (!read) return read.error();
  PKey key = std::move(*read);
  // Comes after the key is read, so a bad key is reported ahead of a bad signature.
  if (signature.size() != 64) return Error::New("ed25519: signature is not 64 bytes");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest is null because Ed25519 does its own hashing, which is also why the message goes in
  // whole below rather than in pieces.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Error::New("ed25519: " + OpenSSLErrorText());
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Only 1 means verified: 0 is a mismatch and a negative value an error, and both are refused.
  if (ok != 1) {
    ERR_clear_error();
    return Error::New("ed25519: signature does not verify");
  }
  return {};
}

}  // namespace lw::platform
