/*
 * Exercises the box through its public interface: key and nonce lengths, round trips, a published
 * vector, tampering, version checks and use from several threads. Most tests seal with one box and
 * then change a single input to Decrypt, so that the error they see can be traced to one check.
 * The error texts are compared in full where callers are told what was wrong.
 */
#include "internal/secret/secret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/platform/encoding.h"

namespace lw::secret {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
// returns a value.
Box MustBox(int version) {
  auto b = New(kKey, version);
  EXPECT_TRUE(b.has_value());
  return *b;
}

TEST(Box, KeyMustBe32Bytes) {
  // 31 and 33 sit on either side of the one accepted length.
  for (size_t len : {0u, 16u, 31u, 33u, 64u}) {
    auto b = New(std::string(len, 'k'), 1);
    ASSERT_FALSE(b.has_value()) << len;
    EXPECT_EQ(b.error().message(), "master key must be 32 bytes, got " + std::to_string(len));
  }
  EXPECT_TRUE(New(kKey, 1).has_value());
}

TEST(Box, SealsWithFreshNonceAndOpens) {
  Box box = MustBox(3);
  auto a = box.Encrypt("camera password");
  auto b = box.Encrypt("camera password");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->version, 3);
  EXPECT_EQ(a->nonce.size(), 12u);
  // 15 bytes of text plus the 16-byte tag give 31.
  EXPECT_EQ(a->ciphertext.size(), std::string("camera password").size() + 16);
  // The nonce is the one input that differs between the two calls, so the ciphertexts differ
  // because of it.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->ciphertext.find("camera"), std::string::npos);
  EXPECT_EQ(box.Decrypt(a->ciphertext, a->nonce, 3).value(), "camera password");
  EXPECT_EQ(box.Decrypt(b->ciphertext, b->nonce, 3).value(), "camera password");
  // Another box on the same key and version opens it too (nothing else is bound).
  EXPECT_EQ(MustBox(3).Decrypt(a->ciphertext, a->nonce, 3).value(), "camera password");
}

TEST(Box, OpensStandardAES256GCMOutput) {
  // Test case 14 of the published AES-GCM test vectors (McGrew and Viega): zero key, zero nonce, 16 zero
  // bytes; the sealed form is the ciphertext followed by the tag.
  auto box = New(std::string(32, '\0'), 1);
  ASSERT_TRUE(box.has_value());
  auto sealed = lw::platform::HexDecode(
      "cea7403d4d606b6e074ec5d3baf39d18"
      "d0d1c8a799996bf0265b98b5d48ab919");
  // The vector is checked by opening it, since Encrypt draws its own nonce and cannot be given a
  // fixed one.
  auto opened = box->Decrypt(*sealed, std::string(12, '\0'), 1);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, std::string(16, '\0'));
}

TEST(Box, EmptyAndBinaryPlaintexts) {
  Box box = MustBox(1);
  auto e = box.Encrypt("");
  ASSERT_TRUE(e.has_value());
  // With no body, the sealed form is the tag alone.
  EXPECT_EQ(e->ciphertext.size(), 16u);
  auto opened = box.Decrypt(e->ciphertext, e->nonce, 1);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, "");
  // The explicit length of 10 is needed: built from the bare literal, the string would end at the
  // first zero byte and be empty.
  const std::string binary("\0\xff\0secret\n", 10);
  auto s = box.Encrypt(binary);
  EXPECT_EQ(box.Decrypt(s->ciphertext, s->nonce, 1).value(), binary);
}

TEST(Box, TamperingFailsAuthentication) {
  Box box = MustBox(1);
  auto s = box.Encrypt("hunter2");
  ASSERT_TRUE(s.has_value());
  struct Case {
    const char* name;
    std::string ciphertext, nonce;
  };
  // Takes the string by value, so the sealed original stays intact for the other cases.
  auto flip = [](std::string v, size_t i) {
    v[i] = static_cast<char>(v[i] ^ 0x01);
    return v;
  };
  // The sealed text is 7 + 16 = 23 bytes. The flipped inputs go all the way to the tag comparison,
  // while the cuts to 7, 15 and 0 bytes stop at the length check; callers get the same error
  // either way.
  const Case cases[] = {
      {"first ciphertext byte", flip(s->ciphertext, 0), s->nonce},
      {"last tag byte", flip(s->ciphertext, s->ciphertext.size() - 1), s->nonce},
      {"nonce", s->ciphertext, flip(s->nonce, 5)},
      {"tag cut off", s->ciphertext.substr(0, 7), s->nonce},
      {"shorter than a tag", s->ciphertext.substr(0, 15), s->nonce},
      {"empty ciphertext", "", s->nonce},
  };
  for (const auto& c : cases) {
    auto r = box.Decrypt(c.ciphertext, c.nonce, 1);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrAuthentication) << c.name;
  }
  // A box under another key cannot open it either.
  auto other = New(std::string(32, 'x'), 1);
  // Both boxes have version 1, so the version check passes and the tag comparison is what fails.
  EXPECT_EQ(other->Decrypt(s->ciphertext, s->nonce, 1).error(), ErrAuthentication);
}

TEST(Box, VersionMismatchComesFirst) {
  auto s = MustBox(1).Encrypt("x");
  Box v2 = MustBox(2);
  auto r = v2.Decrypt(s->ciphertext, s->nonce, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "key version mismatch: have 2, want 1");
  // Checked before the nonce and before any decryption.
  EXPECT_EQ(v2.Decrypt("", "short", 1).error().message(), "key version mismatch: have 2, want 1");
}

TEST(Box, NonceOfWrongLengthIsRefused) {
  Box box = MustBox(1);
  auto s = box.Encrypt("x");
  for (size_t len : {0u, 11u, 13u, 16u}) {
    auto r = box.Decrypt(s->ciphertext, std::string(len, 'n'), 1);
    ASSERT_FALSE(r.has_value()) << len;
    // A wrong length is reported apart from tampering, before the cipher is started.
    EXPECT_NE(r.error(), ErrAuthentication) << len;
    EXPECT_EQ(r.error().message(), "secret: nonce must be 12 bytes, got " + std::to_string(len));
  }
}

TEST(Box, ConcurrentUse) {
  Box box = MustBox(1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string plain = "secret-" + std::to_string(t) + "-" + std::to_string(i);
        auto s = box.Encrypt(plain);
        // A failed seal short-circuits before s is dereferenced. A failed open becomes an empty
        // string, which never equals plain, so both count as failures.
        if (!s || box.Decrypt(s->ciphertext, s->nonce, 1).value_or("") != plain) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace lw::secret
