// Reading the top-level box headers of MP4 files, without parsing their
// contents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lw::media {

// One MP4 box header: its type and its whole length (header included).
struct BoxHeader {
  char type[4];
  uint64_t size;

  bool Is(std::string_view t) const { return std::string_view(type, 4) == t; }
};

// The header of the box at offset `at` of the open file `fd` of `file_size`
// bytes. False when the header cannot be read or the box does not end inside
// the file. A length of zero (the box runs to the end of the file) is given
// as the rest of the file.
bool ReadBoxHeader(int fd, uint64_t at, uint64_t file_size, BoxHeader& box);

// The length of the leading run of whole top-level boxes of the file at
// `path`: the file's size when every box ends inside it, less when the file
// was cut off inside a box (where that box begins), and -1 when the file
// cannot be read.
int64_t WholeBoxesLength(const std::string& path);

}  // namespace lw::media
