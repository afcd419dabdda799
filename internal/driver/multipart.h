// Reading a multipart body (multipart/mixed, multipart/x-mixed-replace) from
// an open HTTP answer, part by part, in bounded memory: one read buffer of
// 4096 bytes plus the held-back tail that may hold a boundary, and part
// headers of at most kMaxPartHeader bytes. Part bodies are read as a stream;
// the caller decides how much of each it keeps.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/httpclient.h"

namespace lw::driver {

inline constexpr size_t kMaxPartHeader = 16384;

// The boundary parameter of a multipart Content-Type ("multipart/mixed;
// boundary=abc"), quotes removed; empty when the type is not multipart/*
// or has no usable boundary.
std::string multipartBoundary(std::string_view contentType);

class multipartReader {
 public:
  // src is anything with Result<size_t> Read(void*, size_t), 0 at its end.
  template <class Src>
  multipartReader(Src& src, std::string_view boundary)
      : read_([&src](void* p, size_t n) { return src.Read(p, n); }), delim_("\n--" + std::string(boundary)) {
    buf_ = "\n";  // lets the first boundary line match like every later one
  }

  // Moves to the next part, reading and dropping what is left of the
  // current one (or the preamble) and the next part's header lines. False
  // after the closing boundary; an error when the body ends or breaks
  // first, or a header block goes beyond kMaxPartHeader.
  lw::platform::Result<bool> NextPart();
  // Body bytes of the current part; 0 at its end.
  lw::platform::Result<size_t> Read(void* p, size_t n);
  // The header lines of the current part, as received.
  const std::string& header() const { return header_; }

 private:
  // Appends up to 4096 bytes from the source; false at its end.
  lw::platform::Result<bool> fill();
  // The position of the next line feed at or after from, reading more as
  // needed but holding at most limit bytes beyond pos_.
  lw::platform::Result<size_t> lineEnd(size_t from, size_t limit);
  void compact();

  std::function<lw::platform::Result<size_t>(void*, size_t)> read_;
  std::string delim_;
  std::string buf_;
  size_t pos_ = 0;
  bool partDone_ = false;  // the preamble counts as a part
  bool finished_ = false;
  std::string header_;
};

}  // namespace lw::driver
