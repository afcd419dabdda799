/*
 * Converts bytes to Base64 or hexadecimal text and back. The eight Base64 functions are thin
 * wrappers that choose an alphabet and a padding rule for one shared encoder and one shared
 * decoder. The decoder looks characters up in tables built at compile time from the same alphabets
 * the encoder indexes, so both directions agree. Failures come back as error results; Base64 ones
 * carry a byte offset into the input.
 */
#include "internal/platform/encoding.h"

#include <array>
#include <cstdint>

#include "internal/platform/strings.h"

namespace lw::platform {

namespace {

// A character's position is its 6-bit value, so the order must not change; the two alphabets
// differ only at 62 and 63.
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit value, or 0xff when it is not in the alphabet.
using DecodeTable = std::array<uint8_t, 256>;

// Every entry starts as 0xff because zero is a real value, that of 'A'. Indexing goes through
// unsigned char so that bytes from 0x80 up cannot become negative indexes.
constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = 0xff;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = MakeTable(kURLAlphabet);

// Each three bytes become four characters: "foo" is 0x666f6f, which splits into 25, 38, 61, 47 and
// gives "Zm9v". The reservation is the padded length, an upper bound for the unpadded form.
std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = n - i;
  if (rest == 1) {
    // Eight bits need two characters, the second ending in four zero bits: "f" gives 25 and 32,
    // "Zg". Two remaining bytes need three characters with two zero bits at the end.
    uint32_t v = uint32_t(p[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error IllegalAt(size_t offset) {
  return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(offset));
}

// Settles length and padding first, then shifts six bits per character into an accumulator and
// takes out a byte whenever eight are present. No partial output is returned on failure.
Result<std::string> Decode(std::string_view text, const DecodeTable& table, bool pad) {
  size_t body = text.size();
  if (pad) {
    // A bad length is reported at the start of the incomplete group of four, so "Zg=" gives offset
    // 0.
    if (text.size() % 4 != 0) return Fail(IllegalAt(text.size() - text.size() % 4));
    // At most two "=" at the very end of the last quantum.
    if (body > 0 && text[body - 1] == '=') --body;
    // A third "=" stays in the body and fails the table lookup: "Z===" is refused at offset 1.
    if (body > 0 && text[body - 1] == '=' && body % 4 == 3) --body;
  }
  // One character alone carries only six bits: no encoding ends that way.
  if (body % 4 == 1) return Fail(IllegalAt(body - 1));

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == 0xff) return Fail(IllegalAt(i));
    acc = (acc << 6) | v;
    bits += 6;
    // At most one byte is ready per character, as the bits left over cycle through 6, 4, 2, 0.
    // Masking off the bits already written keeps the accumulator small and leaves just the tail
    // for the check after the loop.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits of the last character must be zero, so that only the
  // canonical text decodes.
  if (bits > 0 && acc != 0) return Fail(IllegalAt(body - 1));
  return out;
}

}  // namespace

// Each encode and decode pair must keep the same alphabet and padding flag, or its own output
// would be refused.
std::string Base64StdEncode(std::string_view data) { return Encode(data, kStdAlphabet, true); }
Result<std::string> Base64StdDecode(std::string_view text) { return Decode(text, kStdTable, true); }
std::string Base64RawStdEncode(std::string_view data) { return Encode(data, kStdAlphabet, false); }
Result<std::string> Base64RawStdDecode(std::string_view text) { return Decode(text, kStdTable, false); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURLAlphabet, true); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURLTable, true); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURLAlphabet, false); }
Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode(text, kURLTable, false); }

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Iterating as unsigned char keeps both digit indexes within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Full pairs are decoded before the length is judged, so a bad character is reported in preference
// to an odd length.
Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Written as i + 1 < size because size - 1 would wrap around for empty text.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]);
    if (hi < 0) return Fail(Errorf("encoding/hex: invalid byte: %q", std::string(1, text[i])));
    int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return Fail(Errorf("encoding/hex: invalid byte: %q", std::string(1, text[i + 1])));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (text.size() % 2 != 0) {
    // The unpaired last character is still examined: "abc" is an odd length, but "ab" plus a
    // newline is an invalid byte.
    if (HexDigitValue(text.back()) < 0)
      return Fail(Errorf("encoding/hex: invalid byte: %q", std::string(1, text.back())));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace lw::platform
