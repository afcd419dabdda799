/*
 * Splits a multipart body into its parts while it is still arriving. multipartBoundary takes the
 * separator from the content type, and multipartReader pulls bytes through read_ into buf_, where
 * pos_ marks how much has been consumed. NextPart moves to the next part and collects its header
 * lines; Read then delivers the content until it returns 0. Calling NextPart early is allowed, as
 * it first reads the current part to its end.
 */
#include "internal/driver/multipart.h"

#include <cstring>

#include "internal/platform/strings.h"

namespace lw::driver {

using lw::platform::Error;
using lw::platform::Fail;
using lw::platform::Result;

namespace {

const Error ErrUnexpectedEOF = Error::New("multipart: unexpected end of stream");
const Error ErrHeaderTooLong = Error::New("multipart: part header too long");

}  // namespace

// Gives an empty string when the type is not multipart or has no usable boundary. From
// multipart/mixed; boundary="abc" it returns abc.
std::string multipartBoundary(std::string_view contentType) {
  size_t semi = contentType.find(';');
  std::string type = lw::platform::ToLower(lw::platform::TrimSpace(contentType.substr(0, semi)));
  if (!type.starts_with("multipart/") || semi == std::string_view::npos) return "";
  std::string_view params = contentType.substr(semi + 1);
  while (!params.empty()) {
    size_t next = params.find(';');
    std::string_view p = lw::platform::TrimSpace(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (lw::platform::ToLower(lw::platform::TrimSpace(p.substr(0, eq))) != "boundary") continue;
    std::string_view v = lw::platform::TrimSpace(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // RFC 2046 allows 1 to 70 characters; longer ones are taken too, up to a
    // bound that keeps the held-back tail of the reader small.
    if (v.empty() || v.size() > 1024 || v.find_first_of("\r\n") != std::string_view::npos) return "";
    return std::string(v);
  }
  return "";
}

void multipartReader::compact() {
  // Erasing shifts the whole buffer, so it waits until 4096 bytes are consumed or nothing is left.
  // Offsets and views into buf_ do not survive it.
  if (pos_ > 0 && (pos_ >= 4096 || pos_ == buf_.size())) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

Result<bool> multipartReader::fill() {
  compact();
  char tmp[4096];
  LW_TRY(size_t n, read_(tmp, sizeof tmp));
  if (n == 0) return false;
  buf_.append(tmp, n);
  return true;
}

Result<size_t> multipartReader::lineEnd(size_t from, size_t limit) {
  for (;;) {
    size_t nl = buf_.find('\n', from);
    if (nl != std::string::npos) {
      if (nl - pos_ > limit) return Fail(ErrHeaderTooLong);
      return nl;
    }
    if (buf_.size() - pos_ > limit) return Fail(ErrHeaderTooLong);
    // fill may compact the buffer and move pos_, so the position is kept relative to it. With pos_
    // 5000 and from 5010, the search resumes at 10.
    size_t rel = from - pos_;
    LW_TRY(bool more, fill());
    if (!more) return Fail(ErrUnexpectedEOF);
    from = pos_ + rel;
  }
}

Result<size_t> multipartReader::Read(void* p, size_t n) {
  if (partDone_ || finished_ || n == 0) return size_t{0};
  for (;;) {
    size_t at = buf_.find(delim_, pos_);
    if (at != std::string::npos) {
      size_t end = at;
      // A carriage return right before the delimiter belongs to the boundary, not to the content.
      if (end > pos_ && buf_[end - 1] == '\r') end--;
      if (end > pos_) {
        size_t k = std::min(n, end - pos_);
        std::memcpy(p, buf_.data() + pos_, k);
        pos_ += k;
        return k;
      }
      pos_ = at + delim_.size();
      partDone_ = true;
      return size_t{0};
    }
    // Hold back what could be the start of a boundary split across reads.
    size_t avail = buf_.size() - pos_;
    // Keeps back as many bytes as the delimiter has. An unfinished delimiter is at least one byte
    // shorter, which leaves room for the carriage return before it.
    if (avail > delim_.size()) {
      size_t k = std::min(n, avail - delim_.size());
      std::memcpy(p, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    LW_TRY(bool more, fill());
    if (!more) return Fail(ErrUnexpectedEOF);
  }
}

Result<bool> multipartReader::NextPart() {
  if (finished_) return false;
  char scratch[4096];
  while (!partDone_) {
    LW_TRY(size_t n, Read(scratch, sizeof scratch));
    (void)n;
  }
  // The rest of the boundary line: "--" closes the body; otherwise blanks.
  LW_TRY(size_t nl, lineEnd(pos_, 1024));
  std::string_view rest(buf_.data() + pos_, nl - pos_);
  if (rest.starts_with("--")) {
    finished_ = true;
    return false;
  }
  pos_ = nl + 1;
  // Header lines up to an empty one.
  header_.clear();
  for (;;) {
    LW_TRY(size_t end, lineEnd(pos_, kMaxPartHeader - header_.size()));
    // The view stays valid only until the next lineEnd call, which may refill the buffer.
    std::string_view line(buf_.data() + pos_, end - pos_);
    pos_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    header_.append(line);
    header_ += '\n';
    // Also keeps the subtraction in the next lineEnd call from going below zero.
    if (header_.size() > kMaxPartHeader) return Fail(ErrHeaderTooLong);
  }
  // Opened only after the whole header was read, so a failure above leaves no half-started part to
  // read from.
  partDone_ = false;
  return true;
}

}  // namespace lw::driver
