/*
 * Checks the digests, HMAC-SHA-256 and P-256 derivation against known values, and the hasher
 * against the one-shot digest. Expected bytes are written in hex, so results go through Hex first.
 * Where the output is random, the tests look at its length, its freshness and whether the public
 * half can be derived again from the private one.
 */
#include "internal/platform/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/platform/encoding.h"

namespace lw::platform {
namespace {

std::string Hex(const std::string& s) { return HexEncode(s); }

TEST(Crypto, DigestsMatchKnownValues) {
  // Empty input is valid and has a fixed digest of its own.
  EXPECT_EQ(Hex(SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(MD5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(MD5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // Binary input is hashed byte for byte, embedded NUL included.
  EXPECT_NE(SHA256(std::string("a\0b", 3)), SHA256("ab"));
}

TEST(Crypto, HMACSHA256MatchesRFC4231) {
  // Test case 1 and test case 2 of RFC 4231.
  EXPECT_EQ(Hex(HMACSHA256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is valid HMAC input.
  EXPECT_EQ(Hex(HMACSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, SHA256HasherEqualsOneShotAndRestarts) {
  SHA256Hasher h;
  h.Write("a");
  // An empty piece adds nothing, so the three writes amount to "abc".
  h.Write("");
  h.Write("bc");
  EXPECT_EQ(h.Sum(), SHA256("abc"));
  // Had Sum not started the hasher over, this would give the digest of "abcabc".
  h.Write("abc");
  EXPECT_EQ(h.Sum(), SHA256("abc"));
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A common prefix is not enough: sizes 3 and 2 differ, so no bytes are compared.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

TEST(Crypto, RandomBytesHaveTheLengthAskedAndDiffer) {
  // Zero bytes is a success with an empty string, not an error.
  EXPECT_EQ(RandomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(32);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  // The set drops duplicates, so 8 means that all the draws differed; a repeat among 32-byte
  // values by chance is out of the question.
  EXPECT_EQ(seen.size(), 8u);
}

// The order n of the P-256 group, big-endian.
const std::string kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(P256, PublicFromPrivateMatchesKnownPoint) {
  // Scalar 1 gives the generator G.
  std::string one(31, '\0');
  // 31 zero bytes and a final 0x01 make the big-endian number 1.
  one += '\x01';
  auto g = P256PublicFromPrivate(one);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(Hex(*g),
            "04"
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  // n-1 gives -G: same X, Y negated (p - Gy).
  std::string n_minus_1 = HexDecode(kOrderHex).value();
  // The last byte goes from 0x51 to 0x50 with no borrow, so changing it alone subtracts 1.
  n_minus_1.back() = static_cast<char>(n_minus_1.back() - 1);
  auto neg = P256PublicFromPrivate(n_minus_1);
  ASSERT_TRUE(neg.has_value()) << neg.error().message();
  // The first 33 bytes are the 0x04 tag and the 32 bytes of X; Y starts at offset 33.
  EXPECT_EQ(neg->substr(0, 33), g->substr(0, 33));
  EXPECT_EQ(Hex(neg->substr(33)), "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
}

TEST(P256, PublicFromPrivateRefusesBadScalars) {
  std::string order = HexDecode(kOrderHex).value();
  struct Case {
    const char* name;
    std::string scalar;
  };
  // Three wrong lengths come first, then three scalars of the right length outside 1..n-1: zero, n
  // itself, and the largest 32-byte number.
  const Case cases[] = {
      {"empty", ""},
      {"31 bytes", std::string(31, '\x01')},
      {"33 bytes", std::string(33, '\x01')},
      {"zero", std::string(32, '\0')},
      {"the order n", order},
      {"all ones", std::string(32, '\xff')},
  };
  for (const auto& c : cases) {
    auto r = P256PublicFromPrivate(c.scalar);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  // The message carries the length received, which tells a wrong size from a scalar out of range.
  EXPECT_EQ(P256PublicFromPrivate(std::string(31, '\x01')).error().message(),
            "p256: private key must be 32 bytes, got 31");
}

TEST(P256, GeneratedPairIsConsistentAndFresh) {
  auto a = P256GenerateKey();
  auto b = P256GenerateKey();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->private_scalar.size(), 32u);
  EXPECT_EQ(a->public_point.size(), 65u);
  EXPECT_EQ(a->public_point[0], '\x04');
  // Deriving the point again shows that the stored scalar was encoded in full, padding included,
  // and belongs to this public key.
  EXPECT_EQ(P256PublicFromPrivate(a->private_scalar).value(), a->public_point);
  EXPECT_NE(a->private_scalar, b->private_scalar);
}

}  // namespace
}  // namespace lw::platform
