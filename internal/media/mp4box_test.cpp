/*
 * Builds small files out of synthetic boxes, cuts or damages them at chosen offsets, and checks
 * where WholeBoxesLength stops, along with its -1 for a path that is not a readable regular file.
 */
#include "internal/media/mp4box.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace lw::media {
namespace {

using lw::testing::TempDir;
using lw::testing::WriteFile;

// A box of `type` with `body` bytes of content and a 32-bit length.
std::string Box(std::string_view type, size_t body) {
  const uint32_t n = static_cast<uint32_t>(8 + body);
  // The length counts the header and goes in high byte first: a 20-byte body gives 28, stored as
  // 0, 0, 0, 28.
  std::string b = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  b.append(type);
  b.append(body, 'x');
  return b;
}

// A box with its length in the 64-bit field.
std::string LargeBox(std::string_view type, size_t body) {
  const uint64_t n = 16 + body;
  // A 32-bit length of 1 makes the reader take the real one from the eight bytes after the type.
  std::string b = {0, 0, 0, 1};
  b.append(type);
  for (int i = 7; i >= 0; --i) b.push_back(char(n >> (8 * i)));
  b.append(body, 'x');
  return b;
}

TEST(WholeBoxes, LengthUpToTheBoxThatWasCutOff) {
  const std::string init = Box("ftyp", 20) + Box("moov", 800);
  const std::string frag = Box("moof", 116) + Box("mdat", 5000);
  const std::string whole = init + frag + frag;
  // init is 28 + 808 = 836 bytes and frag is 124 + 5008 = 5132, so the second fragment begins at
  // 5968. Losing the last 100 bytes breaks its mdat but leaves its moof whole, hence second + 124.
  const int64_t second = static_cast<int64_t>(init.size() + frag.size());
  struct Case {
    const char* name;
    std::string bytes;
    int64_t want;
  } cases[] = {
      {"whole file", whole, static_cast<int64_t>(whole.size())},
      {"cut in the samples", whole.substr(0, whole.size() - 100), second + 124},
      {"cut in a fragment header", whole.substr(0, second + 40), second},
      {"cut in a box header", whole.substr(0, second + 5), second},
      {"cut in the first box", whole.substr(0, 10), 0},
      {"empty", "", 0},
      {"64-bit length", init + LargeBox("mdat", 300), static_cast<int64_t>(init.size() + 316)},
      {"64-bit length cut off", init + LargeBox("mdat", 300).substr(0, 200), static_cast<int64_t>(init.size())},
      {"length zero runs to the end", init + std::string("\0\0\0\0mdat", 8) + "samples",
       static_cast<int64_t>(init.size() + 15)},
      {"length below a header", init + std::string("\0\0\0\4mdat", 8) + frag, static_cast<int64_t>(init.size())},
      {"not a box at all", "not a video at all", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto path = (dir / "f.mp4").string();
    WriteFile(path, c.bytes);
    EXPECT_EQ(WholeBoxesLength(path), c.want) << c.name;
  }
  EXPECT_EQ(WholeBoxesLength((dir / "missing.mp4").string()), -1);
  // A directory can be opened read-only, so this rests on the regular-file check.
  EXPECT_EQ(WholeBoxesLength(dir.path().string()), -1) << "a directory";
}

}  // namespace
}  // namespace lw::media
