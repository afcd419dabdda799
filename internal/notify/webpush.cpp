// Web Push: message encryption (aes128gcm content coding), the VAPID token
// (ES256 over P-256) and the sender over the tenant's subscriptions.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "internal/notify/notify.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/log.h"
#include "internal/platform/url.h"

namespace lw::notify {

namespace log = platform::log;

namespace {

// Encrypts a payload separately for each push subscription, signs a token for the push service and
// posts both. NewPushSender imports the VAPID pair once and wraps the work for one subscription in
// a function; PushSender::Send selects the subscriptions, calls that function for one after
// another and acts on the status. Inside it, encryptWith runs ecdh, hkdf and aes128gcm in that
// order, and vapidHeader signs through es256. OpenSSL objects are mostly held by unique_ptr with
// the deleters below, so early returns through LW_TRY release them.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

Error sslError(std::string_view what) { return Error::New("notify: " + std::string(what) + ": " + platform::OpenSSLErrorText()); }

// A P-256 key from its uncompressed public point and, when given, its
// private scalar.
Result<PKey> p256Key(std::string_view publicPoint, std::string_view privateScalar) {
  // An uncompressed point is the byte 0x04 followed by 32 bytes each of X and Y, 65 in all.
  if (publicPoint.size() != 65 || publicPoint[0] != 0x04) return Fail(Error::New("notify: invalid P-256 public key"));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps only a pointer to this number until OSSL_PARAM_BLD_to_param runs, so it is
  // declared at function scope and not inside the if below.
  std::unique_ptr<BIGNUM, BNFree> priv;
  if (!bld) return Fail(sslError("param build"));
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(), publicPoint.size());
  if (!privateScalar.empty()) {
    priv.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(privateScalar.data()),
                         static_cast<int>(privateScalar.size()), nullptr));
    if (!priv) return Fail(sslError("private key"));
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1) return Fail(sslError("key import"));
  EVP_PKEY* out = nullptr;
  // The selection has to match what was pushed: a receiver's key has no private part, so asking
  // for a key pair would be wrong for it.
  int selection = privateScalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
  if (EVP_PKEY_fromdata(pctx.get(), &out, selection, params.get()) != 1) return Fail(sslError("key import"));
  // From here the returned PKey owns the key and frees it.
  return PKey(out);
}

Result<std::string> ecdh(EVP_PKEY* mine, EVP_PKEY* peer) {
  // The context is made from our own private key, and the peer needs only its public point. Both
  // must lie on the same curve, which p256Key ensures by fixing the group.
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> c(EVP_PKEY_CTX_new(mine, nullptr));
  size_t len = 0;
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), peer) != 1 ||
      EVP_PKEY_derive(c.get(), nullptr, &len) != 1)
    return Fail(sslError("ecdh"));
  // The derive call with a null buffer above only asked for the length; the next one writes the
  // secret, which for P-256 is the 32-byte X coordinate.
  std::string out(len, '\0');
  if (EVP_PKEY_derive(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return Fail(sslError("ecdh"));
  out.resize(len);
  return out;
}

Result<std::string> aes128gcm(std::string_view key, std::string_view nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce loaded. The key is read as 16 bytes through a bare pointer, so the caller must
  // pass exactly that many.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return Fail(sslError("aes-gcm"));
  // Room for the ciphertext, which in GCM is as long as the plaintext, and the 16-byte tag behind
  // it.
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  // The tag exists only once EncryptFinal has run, so it is fetched last and written straight
  // after the ciphertext, where the content coding expects it.
  if (EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + n + m) != 1)
    return Fail(sslError("aes-gcm"));
  out.resize(static_cast<size_t>(n + m) + 16);
  return out;
}

// HKDF with one output block (at most 32 bytes), as the content coding uses it.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, size_t len) {
  // The extract step: the salt is the HMAC key and the input key material is the message.
  std::string prk = platform::HMACSHA256(salt, ikm);
  // The expand step for block 1: there is no previous block to prepend, so the input is just the
  // info and the counter byte 0x01. A length above 32 would need further blocks and gets only 32
  // bytes here.
  std::string t = platform::HMACSHA256(prk, std::string(info) + '\x01');
  return t.substr(0, len);
}

// The raw r||s form of a DER ECDSA signature.
Result<std::string> derToRaw(std::string_view der) {
  // d2i_ECDSA_SIG advances the pointer it is given, hence the local copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return Fail(sslError("signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so they are not freed separately and must be copied out before
  // sig is released.
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out(64, '\0');
  // DER drops leading zero bytes, so r may arrive with 31 bytes; padding each number to 32 keeps s
  // at offset 32. A number too large for its field makes the call fail.
  bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
            BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return Fail(sslError("signature"));
  return out;
}

Result<std::string> es256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> c(EVP_MD_CTX_new());
  size_t len = 0;
  if (!c || EVP_DigestSignInit(c.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail(sslError("sign"));
  // The first call gives the largest possible size. The real DER signature is often shorter, so
  // the string is cut to the length that the second call reports.
  std::string der(len, '\0');
  if (EVP_DigestSign(c.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail(sslError("sign"));
  der.resize(len);
  // JWT's ES256 wants the bare r and s, not the DER form that OpenSSL produces.
  return derToRaw(der);
}

// `what` only names the value in the error text. The decoded length is not checked here; for
// points p256Key does that.
Result<std::string> decodeKey(std::string_view b64, std::string_view what) {
  // Browsers send unpadded URL-safe Base64; padded forms are accepted too.
  std::string text(b64);
  while (!text.empty() && text.back() == '=') text.pop_back();
  auto raw = platform::Base64RawURLDecode(text);
  if (!raw) return Fail(platform::Errorf("notify: decode %s: %w", what, raw.error()));
  return *raw;
}

}  // namespace

namespace {

// Takes both halves of the sender's key pair, so a caller that has just generated one need not
// derive the point again.
Result<std::string> encryptWith(std::string_view payload, std::string_view uaPublic, std::string_view authSecret,
                                std::string_view asPrivate, std::string_view asPublic, std::string_view salt) {
  // The salt opens the message without a length of its own, and the receiver takes exactly 16
  // bytes.
  if (salt.size() != 16) return Fail(Error::New("notify: push salt must be 16 bytes"));
  LW_TRY(PKey mine, p256Key(asPublic, asPrivate));
  LW_TRY(PKey peer, p256Key(uaPublic, {}));
  LW_TRY(std::string shared, ecdh(mine.get(), peer.get()));

  std::string keyInfo = "WebPush: info";
  // The zero byte is part of the info and is added as a char, since a string literal would stop at
  // it. The receiver's point then comes before the sender's; both sides must build the same 14 +
  // 65 + 65 = 144 bytes or they derive different keys.
  keyInfo += '\0';
  keyInfo += uaPublic;
  keyInfo += asPublic;
  // The subscription's auth secret is the salt of this first derivation, so the shared secret
  // alone is not enough to read the message.
  const std::string ikm = hkdf(authSecret, shared, keyInfo, 32);
  // The second derivation uses the message's salt and gives a 16-byte AES key and a 12-byte nonce.
  // The single record has sequence number 0, so the nonce is used unchanged.
  const std::string cek = hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  const std::string nonce = hkdf(salt, ikm, std::string("Content-Encoding: nonce") + '\0', 12);

  std::string plain(payload);
  plain += '\x02';  // the last (and only) record's delimiter, no padding
  LW_TRY(std::string sealed, aes128gcm(cek, nonce, plain));

  std::string out(salt);
  const uint32_t rs = 4096;
  // The record size is written in big-endian order: 4096 becomes 00 00 10 00.
  out += static_cast<char>((rs >> 24) & 0xff);
  out += static_cast<char>((rs >> 16) & 0xff);
  out += static_cast<char>((rs >> 8) & 0xff);
  out += static_cast<char>(rs & 0xff);
  // The key id is the sender's public point, and its length byte is 65. The header is thus 16 + 4
  // + 1 + 65 = 86 bytes, and the receiver finds in it all it needs besides its own keys.
  out += static_cast<char>(asPublic.size());
  out += asPublic;
  out += sealed;
  return out;
}

}  // namespace

Result<std::string> EncryptPushMessage(std::string_view payload, std::string_view uaPublic,
                                       std::string_view authSecret, std::string_view asPrivate,
                                       std::string_view salt) {
  // The point is derived from the scalar, so fixed arguments always give the same bytes.
  LW_TRY(std::string asPublic, platform::P256PublicFromPrivate(asPrivate));
  return encryptWith(payload, uaPublic, authSecret, asPrivate, asPublic, salt);
}

namespace {

// The VAPID key pair, imported once.
struct vapidKey {
  PKey key;
  // Encoded again from the decoded bytes, so a padded key in the settings still goes out unpadded.
  std::string publicB64;
};

Result<std::shared_ptr<const vapidKey>> importVAPID(const PushOptions& opts) {
  LW_TRY(std::string priv, decodeKey(opts.VAPIDPrivateKey, "vapid private key"));
  LW_TRY(std::string pub, decodeKey(opts.VAPIDPublicKey, "vapid public key"));
  LW_TRY(PKey key, p256Key(pub, priv));
  // Shared and const, so copies of the sending function use one imported key.
  return std::make_shared<const vapidKey>(vapidKey{std::move(key), platform::Base64RawURLEncode(pub)});
}

Result<std::string> vapidHeader(std::string_view endpoint, const vapidKey& vk, std::string_view subject,
                                platform::Time now) {
  LW_TRY(platform::URL u, platform::ParseURL(endpoint));
  // The audience claim needs both a scheme and a host, so a relative endpoint cannot be signed
  // for.
  if (u.scheme.empty() || u.host.empty()) return Fail(Error::New("notify: push endpoint is not an absolute URL"));

  std::string sub(subject);
  if (!sub.starts_with("https:") && !sub.starts_with("mailto:")) sub = "mailto:" + sub;
  // Unix seconds. The VAPID standard allows at most 24 hours ahead, so 12 hours leaves room for
  // clocks that differ.
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>((now + std::chrono::hours(12)).time_since_epoch()).count();
  Json claims = Json::object();
  claims["aud"] = u.scheme + "://" + u.host;
  claims["exp"] = exp;
  claims["sub"] = sub;
  // The signature covers this exact text, so the same string goes into the token below;
  // serialising the claims again could change the bytes and invalidate it.
  const std::string signing = platform::Base64RawURLEncode(R"({"typ":"JWT","alg":"ES256"})") + "." +
                              platform::Base64RawURLEncode(platform::DumpJson(claims));
  LW_TRY(std::string sig, es256(vk.key.get(), signing));
  return "vapid t=" + signing + "." + platform::Base64RawURLEncode(sig) + ", k=" + vk.publicB64;
}

}  // namespace

Result<std::string> VAPIDAuthorization(std::string_view endpoint, const PushOptions& opts, platform::Time now) {
  // Imports the keys on each call; the sender made by NewPushSender calls vapidHeader directly
  // with a key imported once.
  LW_TRY(auto vk, importVAPID(opts));
  return vapidHeader(endpoint, *vk, opts.Subject, now);
}

std::shared_ptr<PushSender> NewPushSender(std::shared_ptr<db::Pool> pool, std::shared_ptr<HTTPClient> client,
                                          PushOptions opts) {
  // Zero and negative values both mean unset and become 300 seconds.
  if (opts.TTLSeconds <= 0) opts.TTLSeconds = 300;
  auto vapid = importVAPID(opts);
  // A key that fails to import does not stop construction. The error is kept and returned by each
  // send, so a setup without push keys can still build the sender.
  Error keyErr = vapid ? Error() : vapid.error();
  std::shared_ptr<const vapidKey> vk = vapid ? *vapid : nullptr;
  // The captured shared pointers keep the client and the key alive for as long as the function
  // exists, well after this call returns.
  auto send = [client, opts, vk, keyErr](const Context&, const Subscription& sub,
                                         std::string_view payload) -> Result<int> {
    if (!vk) return Fail(keyErr);
    LW_TRY(std::string ua, decodeKey(sub.P256dh, "p256dh"));
    LW_TRY(std::string auth, decodeKey(sub.Auth, "auth"));
    // A new key pair and salt for each message, because AES-GCM must not use the same key and
    // nonce twice.
    LW_TRY(platform::P256KeyPair eph, platform::P256GenerateKey());
    LW_TRY(std::string salt, platform::RandomBytes(16));
    LW_TRY(std::string body, encryptWith(payload, ua, auth, eph.private_scalar, eph.public_point, salt));
    LW_TRY(std::string authz, vapidHeader(sub.Endpoint, *vk, opts.Subject, platform::Now()));
    platform::HTTPRequest req;
    req.method = "POST";
    req.url = sub.Endpoint;
    req.body = std::move(body);
    req.headers.Add("Content-Encoding", "aes128gcm");
    req.headers.Add("Content-Type", "application/octet-stream");
    req.headers.Add("TTL", std::to_string(opts.TTLSeconds));
    req.headers.Add("Authorization", std::move(authz));
    // Not bound to the caller's scope: only the client's time limit ends it.
    LW_TRY(platform::HTTPResponse resp, client->client.Do(Context::Background(), req));
    // Any HTTP answer is a success at this level, including 404 or 500; only a request that got no
    // answer is an error. Send judges the status.
    return resp.status;
  };
  return std::make_shared<PushSender>(std::move(pool), std::move(send));
}

Error PushSender::Send(const Context& ctx, std::string_view tenantID, const PushAudience& who,
                       std::string_view payload) {
  db::Rows rows;
  if (!who.UserID.empty()) {
    // The tenant is matched along with the user, so a user ID from another tenant selects nothing.
    LW_TRY(rows, pool_->Query(ctx,
                              "SELECT id::text, endpoint, p256dh, auth FROM push_subscriptions "
                              "WHERE tenant_id = $1 AND user_id = $2",
                              tenantID, who.UserID));
  } else {
    // The users who may read the alarm: not deleted, active, holding
    // alarm.read through a current role (the system roles all do), with
    // the alarm's camera inside the union of their roles' camera scopes (a
    // system role, or a role without cameras, covers every camera).
    std::optional<std::string> alarm;
    // Stays unset for an empty ID, since '' is not a valid uuid. The subquery a then finds no row,
    // and the camera condition admits each user who passes the others.
    if (!who.AlarmID.empty()) alarm = who.AlarmID;
    LW_TRY(rows,
           pool_->Query(
               ctx,
               "WITH a AS (SELECT camera_id FROM alarms WHERE id = $2::uuid AND tenant_id = $1) "
               "SELECT s.id::text, s.endpoint, s.p256dh, s.auth FROM push_subscriptions s "
               "JOIN users u ON u.id = s.user_id AND u.tenant_id = s.tenant_id "
               "WHERE s.tenant_id = $1 AND u.deleted_at IS NULL AND u.status = 'active' "
               "AND EXISTS (SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
               "  WHERE ur.user_id = u.id AND ((r.tenant_id IS NULL AND r.is_system) "
               "  OR (r.tenant_id = s.tenant_id AND EXISTS (SELECT 1 FROM role_permissions rp "
               "      JOIN permissions p ON p.id = rp.permission_id WHERE rp.role_id = r.id "
               "      AND p.code = 'alarm.read')))) "
               "AND (NOT EXISTS (SELECT 1 FROM a WHERE a.camera_id IS NOT NULL) "
               "  OR EXISTS (SELECT 1 FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
               "    WHERE ur.user_id = u.id AND ((r.tenant_id IS NULL AND r.is_system) "
               "    OR (r.tenant_id = s.tenant_id AND (NOT EXISTS (SELECT 1 FROM role_cameras rc "
               "        WHERE rc.role_id = r.id) OR EXISTS (SELECT 1 FROM role_cameras rc, a "
               "        WHERE rc.role_id = r.id AND rc.camera_id = a.camera_id))))))",
               tenantID, alarm));
  }
  std::vector<Subscription> subs(rows.size());
  // Both queries must return these four columns in this order. Scanning everything first means a
  // bad row ends the call before anything is sent.
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(rows[i].Scan(subs[i].ID, subs[i].Endpoint, subs[i].P256dh, subs[i].Auth));

  // Counts the 2xx answers. With 201, 410 and a timeout it ends at 1 and the call succeeds, so the
  // timed-out subscription is not retried, but the one already reached gets no duplicate.
  int reached = 0;
  for (const Subscription& sub : subs) {
    auto status = send_(ctx, sub, payload);
    if (!status) {
      log::Warn("notify: push send failed", "endpoint", sub.Endpoint, "err", status.error());
      // One failing subscription does not keep the others from being tried.
      continue;
    }
    if (*status >= 200 && *status <= 299) {
      ++reached;
      // The push has already been delivered and counted, so a failed stamp is only logged;
      // returning an error could lead to a second delivery.
      auto r = pool_->Exec(ctx, "UPDATE push_subscriptions SET last_used_at = now() WHERE id = $1", sub.ID);
      if (!r) log::Warn("notify: push last_used_at update failed", "id", sub.ID, "err", r.error());
    } else if (*status == 404 || *status == 410) {
      // Push services answer 404 or 410 when a subscription no longer exists, so its row is
      // removed. Other statuses may be temporary and leave it in place.
      auto r = pool_->Exec(ctx, "DELETE FROM push_subscriptions WHERE id = $1", sub.ID);
      if (!r) log::Warn("notify: push prune failed", "id", sub.ID, "err", r.error());
    } else {
      log::Warn("notify: push non-success status", "endpoint", sub.Endpoint, "status", *status);
    }
  }
  // A push that reached nobody is a failed attempt, so the dispatcher
  // retries it and a channel test reports it.
  if (reached == 0) return ErrPushNoSubscription;
  return {};
}

}  // namespace lw::notify
