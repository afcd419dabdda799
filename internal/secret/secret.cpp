/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. New checks the
 * key length, fetches the cipher and puts both in a shared Impl, which is read but not changed
 * from then on. Encrypt and Decrypt each get a context of their own from Start, so calls share no
 * cipher state. The tag travels as the last 16 bytes of the ciphertext: Encrypt appends it and
 * Decrypt splits it off again.
 */
#include "internal/secret/secret.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "internal/platform/crypto.h"

namespace lw::secret {

using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::OpenSSLErrorText;

const Error ErrAuthentication = Error::New("cipher: message authentication failed");

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

struct Box::Impl {
  std::array<unsigned char, kKeySize> key{};
  EVP_CIPHER* cipher = nullptr;  // fetched once, shared by every call
  int version = 0;

  // Runs when the last Box copy is gone. OPENSSL_cleanse is used because a plain memset just
  // before the memory is released may be optimised away. EVP_CIPHER_free accepts null, so an Impl
  // whose fetch failed can be destroyed too.
  ~Impl() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_free(cipher);
  }

  // A cipher context set up for this key and the given nonce.
  Result<CtxPtr> Start(std::string_view nonce, bool encrypt) const {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return Fail(Errorf("secret: cipher context: %s", OpenSSLErrorText()));
    auto init = encrypt ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
    // No nonce length is passed, so GCM's default of 12 bytes is read from the pointer; callers
    // must have made sure of that size.
    if (init(ctx.get(), cipher, key.data(), Bytes(nonce), nullptr) != 1)
      return Fail(Errorf("secret: cipher init: %s", OpenSSLErrorText()));
    return ctx;
  }
};

Result<Box> New(std::string_view key, int version) {
  if (key.size() != kKeySize)
    return Fail(Errorf("master key must be 32 bytes, got %d", static_cast<int64_t>(key.size())));
  auto impl = std::make_shared<Box::Impl>();
  impl->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (impl->cipher == nullptr) return Fail(Errorf("secret: AES-256-GCM unavailable: %s", OpenSSLErrorText()));
  std::copy(key.begin(), key.end(), impl->key.begin());
  impl->version = version;
  return Box(std::move(impl));
}

int Box::version() const { return impl_->version; }

Result<Sealed> Box::Encrypt(std::string_view plaintext) const {
  Sealed out;
  LW_TRY(out.nonce, lw::platform::RandomBytes(kNonceSize));
  LW_TRY(auto ctx, impl_->Start(out.nonce, true));
  out.ciphertext.resize(plaintext.size() + kTagSize);
  int n = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), Bytes(out.ciphertext), &n, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1)
    return Fail(Errorf("secret: encrypt: %s", OpenSSLErrorText()));
  int tail = 0;
  // The tag can be read only after the final call, so this order matters. GCM has no padding, so
  // tail stays 0 and the tag lands right behind the body, at offset 0 for an empty plaintext.
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(out.ciphertext) + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, Bytes(out.ciphertext) + n + tail) != 1)
    return Fail(Errorf("secret: encrypt: %s", OpenSSLErrorText()));
  out.version = impl_->version;
  return out;
}

Result<std::string> Box::Decrypt(std::string_view ciphertext, std::string_view nonce, int version) const {
  if (version != impl_->version)
    return Fail(Errorf("key version mismatch: have %d, want %d", impl_->version, version));
  if (nonce.size() != kNonceSize)
    return Fail(Errorf("secret: nonce must be 12 bytes, got %d", static_cast<int64_t>(nonce.size())));
  // Also keeps the unsigned subtraction below from wrapping around.
  if (ciphertext.size() < kTagSize) return Fail(ErrAuthentication);
  size_t body = ciphertext.size() - kTagSize;
  LW_TRY(auto ctx, impl_->Start(nonce, false));
  std::string plain(body, '\0');
  int n = 0;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), Bytes(plain), &n, Bytes(ciphertext), static_cast<int>(body)) != 1)
    return Fail(Errorf("secret: decrypt: %s", OpenSSLErrorText()));
  // The tag buffer is not modified on the way in; OpenSSL's signature lacks const.
  std::string tag(ciphertext.substr(body));
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return Fail(Errorf("secret: decrypt: %s", OpenSSLErrorText()));
  int tail = 0;
  // The update has already written unverified plaintext, so a mismatch wipes it before returning.
  // The thread's error queue is emptied so that a later failure does not report this one's
  // entries.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + n, &tail) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(ErrAuthentication);
  }
  return plain;
}

}  // namespace lw::secret
