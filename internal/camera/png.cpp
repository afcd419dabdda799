// The PNG header reader of map uploads.
#include <array>
#include <cstring>

#include "internal/camera/maps.h"

namespace lw::camera {

namespace {

// CRC-32 of ISO 3309 (polynomial 0xEDB88320), as PNG chunks carry it.
const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

uint32_t crc32(std::string_view data) {
  const auto& t = crcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t be32(std::string_view s, size_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + off);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

struct chunk {
  std::string_view type;
  std::string_view data;
};

// The chunk at `off`, with its length inside `png` and its CRC checked;
// advances `off` past it.
std::optional<chunk> readChunk(std::string_view png, size_t& off) {
  if (png.size() - off < 12) return std::nullopt;
  uint32_t len = be32(png, off);
  // Lengths above 2^31-1 are invalid PNG; the rest must fit in what is left.
  if (len > 0x7FFFFFFFu || len > png.size() - off - 12) return std::nullopt;
  std::string_view typeAndData = png.substr(off + 4, 4 + size_t(len));
  if (crc32(typeAndData) != be32(png, off + 8 + len)) return std::nullopt;
  off += 12 + size_t(len);
  return chunk{typeAndData.substr(0, 4), typeAndData.substr(4)};
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::string_view data) {
  static constexpr std::string_view sig("\x89PNG\r\n\x1a\n", 8);
  if (data.size() < sig.size() || data.substr(0, sig.size()) != sig) return std::nullopt;
  size_t off = sig.size();
  auto ihdr = readChunk(data, off);
  if (!ihdr || ihdr->type != "IHDR" || ihdr->data.size() != 13) return std::nullopt;
  uint32_t w = be32(ihdr->data, 0), h = be32(ihdr->data, 4);
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return std::nullopt;
  const auto colorType = static_cast<unsigned char>(ihdr->data[9]);
  if (colorType == 3) {
    // A paletted image is readable only with its palette: every chunk up to
    // PLTE must be whole and sound, and image data may not come first.
    for (;;) {
      auto c = readChunk(data, off);
      if (!c || c->type == "IDAT" || c->type == "IEND") return std::nullopt;
      if (c->type == "PLTE") break;
    }
  }
  return std::make_pair(w, h);
}

}  // namespace lw::camera
