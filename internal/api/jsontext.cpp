#include "internal/api/jsontext.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/api/errors.h"
#include "internal/platform/json.h"

namespace lw::api {

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto cont = [&](const unsigned char* q, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return q < end && *q >= lo && *q <= hi;
  };
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(p + 1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(p + 1, lo, hi) || !cont(p + 2)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(p + 1, lo, hi) || !cont(p + 2) || !cont(p + 3)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// What a byte needs: 0 nothing, 1 an escape, 2 a look at the UTF-8 around it.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The escape of a byte of class 1, written to buf (at most 6 bytes).
std::string_view escapeOf(unsigned char c, char* buf) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default:
      buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = hex[c >> 4], buf[5] = hex[c & 15];
      return std::string_view(buf, 6);
  }
}

}  // namespace

namespace {

// The width of the blocks of plain bytes passed over whole.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;
#else
constexpr size_t kBlock = 8;
#endif

// True when one of the kBlock bytes at p may need a look: a control
// character, one of " \\ < > &, or (unless `high_ok`) a byte of 0x80 and
// above. Exact for "none does", which is what lets the caller skip them.
inline bool blockNeedsLook(const char* p, bool high_ok) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto eq = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));  // x <= 0x1f
  const __m128i hit = _mm_or_si128(_mm_or_si128(ctl, eq('"')),
                                   _mm_or_si128(_mm_or_si128(eq('\\'), eq('<')), _mm_or_si128(eq('>'), eq('&'))));
  int mask = _mm_movemask_epi8(hit);
  if (!high_ok) mask |= _mm_movemask_epi8(x);
  return mask != 0;
#else
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zeroByte = [](uint64_t v) { return (v - ones) & ~v & highs; };
  uint64_t hit = (w - ones * 0x20) & ~w & highs;  // some byte below 0x20 (of those below 0x80)
  hit |= zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\')) | zeroByte(w ^ (ones * '<')) |
         zeroByte(w ^ (ones * '>')) | zeroByte(w ^ (ones * '&'));
  if (!high_ok) hit |= w & highs;
  return hit != 0;
#endif
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out += '"';
  bool utf8_checked = false;
  size_t run = 0;  // start of the pending bytes that are copied as they are
  for (size_t i = 0; i < s.size(); ++i) {
    // Blocks of plain bytes are passed over whole: most texts have none
    // to escape.
    while (i + kBlock <= s.size() && !blockNeedsLook(s.data() + i, utf8_checked)) i += kBlock;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint8_t k = kByteClass[c];
    if (k == 0) continue;
    if (k == 2) {
      if (utf8_checked) continue;
      utf8_checked = true;
      if (validUTF8(s)) continue;
      // Rare: leave the replacement of the invalid bytes to the document
      // writer, so the text matches the envelope writer's byte for byte.
      out.resize(start);
      out += escapeHTML(platform::DumpJson(platform::Json(std::string(s))));
      return;
    }
    char buf[6];
    out.append(s.data() + run, i - run);
    out += escapeOf(c, buf);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void appendJSONInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeJSONText(platform::http::Response& w, int status, std::string_view envelope) {
  w.Headers().Set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  (void)w.Write(envelope);  // a client that went away is not our failure
}

}  // namespace lw::api
