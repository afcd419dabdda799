/*
 * Measures how much of a file is whole boxes by hopping from header to header with positioned
 * reads. Box contents are not loaded. Each accepted length is at least 8 and fits in what remains,
 * so the walk moves forward and stops at the end of the file or at the first refused header.
 */
#include "internal/media/mp4box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace lw::media {

bool ReadBoxHeader(int fd, uint64_t at, uint64_t file_size, BoxHeader& box) {
  unsigned char b[16];
  if (at > file_size || file_size - at < 8 || ::pread(fd, b, 8, static_cast<off_t>(at)) != 8) return false;
  uint64_t size = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  std::memcpy(box.type, b + 4, 4);
  if (size == 1) {  // a 64-bit length follows the type
    if (file_size - at < 16 || ::pread(fd, b + 8, 8, static_cast<off_t>(at + 8)) != 8) return false;
    size = 0;
    for (int i = 8; i < 16; ++i) size = (size << 8) | b[i];
    if (size < 16) return false;
  } else if (size == 0) {  // the box runs to the end of the file
    size = file_size - at;
  } else if (size < 8) {
    return false;
  }
  // Compared with the remainder, since at + size could wrap around for a huge 64-bit length.
  if (size > file_size - at) return false;
  box.size = size;
  return true;
}

int64_t WholeBoxesLength(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  int64_t out = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t at = 0;
    BoxHeader box{};
    while (at < size && ReadBoxHeader(fd, at, size, box)) at += box.size;
    out = static_cast<int64_t>(at);
  }
  ::close(fd);
  return out;
}

}  // namespace lw::media
