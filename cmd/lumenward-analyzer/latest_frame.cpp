// The single-slot frame hand-off between the decoder and the main loop.

#include "cmd/lumenward-analyzer/analyzer.h"

namespace lw::analyzer {

FrameBuf* LatestFrame::Put(FrameBuf* buf) {
  std::lock_guard lk(mu_);
  if (closed_) return buf;
  FrameBuf* old = buf_;
  buf_ = buf;
  cond_.notify_one();
  return old;
}

FrameBuf* LatestFrame::Get() {
  std::unique_lock lk(mu_);
  cond_.wait(lk, [&] { return buf_ != nullptr || closed_; });
  FrameBuf* b = buf_;
  buf_ = nullptr;
  return b;
}

void LatestFrame::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cond_.notify_all();
}

}  // namespace lw::analyzer
