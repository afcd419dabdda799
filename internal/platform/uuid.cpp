/*
 * Makes, prints and parses 16-byte UUIDs. Both generators fill all the bytes with random bits and
 * then overwrite six bits with the version and variant marks; the fast one draws from a per-thread
 * state seeded through the cryptographic one. Decode holds the strict 36-character grammar, which
 * ParseUUID wraps with error messages and IsUUID reduces to yes or no. ParseUUIDAnyForm chooses by
 * length and cuts or rebuilds the text into that form before passing it to ParseUUID.
 */
#include "internal/platform/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"

namespace lw::platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Offsets of the hyphens in the 36-character form.
bool IsHyphenPos(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string UUID::String() const {
  std::string out(36, '-');
  size_t pos = 0;
  for (uint8_t b : bytes) {
    // pos counts characters, not bytes: after four bytes it is 8, so the prefilled hyphen is kept
    // and the fifth byte goes to 9 and 10.
    if (IsHyphenPos(pos)) ++pos;
    out[pos++] = kHex[b >> 4];
    out[pos++] = kHex[b & 0x0f];
  }
  return out;
}

bool UUID::IsNil() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

UUID NewUUID() {
  auto random = RandomBytes(16);
  if (!random.has_value() || random->size() != 16) {
    std::fprintf(stderr, "uuid: random source failed: %s\n",
                 random.has_value() ? "short read" : random.error().message().c_str());
    std::abort();
  }
  UUID u;
  std::memcpy(u.bytes.data(), random->data(), 16);
  // The low four bits stay random: 0xab becomes 0x4b, whose 4 prints at index 14.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;  // version 4
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return u;
}

std::string NewUUIDString() { return NewUUID().String(); }

namespace {

// xoshiro256**: 256 bits of state, a period of 2^256 - 1, and no draw of
// its own from the system.
class FastRandom {
 public:
  FastRandom() {
    UUID a = NewUUID(), b = NewUUID();  // 32 bytes from the cryptographic source
    std::memcpy(&s_[0], a.bytes.data(), 16);
    std::memcpy(&s_[2], b.bytes.data(), 16);
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state it cannot leave
  }
  uint64_t Next() {
    const uint64_t out = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return out;
  }

 private:
  // k must lie in 1 to 63, because a shift by 64 is undefined; the callers pass 7 and 45.
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

}  // namespace

UUID NewFastUUID() {
  // One generator per thread needs no lock; it is seeded on the thread's first call.
  thread_local FastRandom rng;
  const uint64_t hi = rng.Next(), lo = rng.Next();
  UUID u;
  std::memcpy(u.bytes.data(), &hi, 8);
  std::memcpy(u.bytes.data() + 8, &lo, 8);
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;  // version 4
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return u;
}

std::string NewFastUUIDString() { return NewFastUUID().String(); }

namespace {
// Decodes the canonical form into *u; false when the text is not one.
bool Decode(std::string_view text, UUID* u) {
  if (text.size() != 36) return false;
  size_t out = 0;
  for (size_t i = 0; i < 36;) {
    if (IsHyphenPos(i)) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexDigitValue(text[i]);
    int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // On a later failure *u stays partly written, so callers must not use it after false.
    u->bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}
}  // namespace

Result<UUID> ParseUUID(std::string_view text) {
  if (text.size() != 36) return Fail(Errorf("invalid UUID length: %d", text.size()));
  UUID u;
  if (!Decode(text, &u)) return Fail(Error::New("invalid UUID format"));
  return u;
}

bool IsUUID(std::string_view text) {
  UUID u;
  return Decode(text, &u);
}

Result<UUID> ParseUUIDAnyForm(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  switch (text.size()) {
    case 36:
      return ParseUUID(text);
    case 38:
      return ParseUUID(text.substr(1, 36));
    case 45:
      if (!EqualFold(text.substr(0, urn.size()), urn)) return Fail(Error::New("invalid urn prefix"));
      return ParseUUID(text.substr(urn.size()));
    case 32: {
      std::string h;
      h.reserve(36);
      for (size_t i = 0; i < 32; ++i) {
        // These count input digits, not output positions: each hyphen already added shifts the
        // rest, so 8, 12, 16 and 20 become 8, 13, 18 and 23.
        if (i == 8 || i == 12 || i == 16 || i == 20) h += '-';
        h += text[i];
      }
      return ParseUUID(h);
    }
    default:
      return Fail(Errorf("invalid UUID length: %d", text.size()));
  }
}

}  // namespace lw::platform
