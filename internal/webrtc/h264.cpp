#include "internal/webrtc/h264.h"

#include <algorithm>

namespace lw::webrtc {

namespace {

// The offset of the next 00 00 01 at or after `from`, or npos.
size_t findStartCode(std::string_view s, size_t from) {
  for (size_t i = from; i + 2 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i + 2]) > 1) {
      i += 2;  // no start code can end before i + 3
      continue;
    }
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  }
  return std::string_view::npos;
}

// A NAL unit without the zero bytes that trail it (the leading zero of a
// four-byte start code belongs to the previous unit's bytes).
std::string_view trimTrailingZeros(std::string_view nal) {
  while (!nal.empty() && nal.back() == 0) nal.remove_suffix(1);
  return nal;
}

}  // namespace

platform::Error annexBReader::feed(std::string_view data, const Sink& sink) {
  buf_.append(data);
  size_t consumed = 0;
  for (;;) {
    size_t sc = findStartCode(buf_, scan_);
    if (sc == std::string::npos) {
      // The last two bytes may begin a start code that the next read
      // completes; nothing before the unit being gathered is scanned again
      // (a read that ended at, or one byte after, a start code leaves fewer
      // than two bytes of it).
      scan_ = std::max(scan_, buf_.size() >= 2 ? buf_.size() - 2 : size_t{0});
      break;
    }
    if (started_) {
      std::string_view nal = trimTrailingZeros(std::string_view(buf_).substr(consumed, sc - consumed));
      if (!nal.empty()) sink(nal);
    }
    started_ = true;
    consumed = sc + 3;
    scan_ = consumed;
  }
  if (consumed > 0) {
    buf_.erase(0, consumed);
    scan_ -= consumed;
  }
  if (!started_) {
    // Bytes before the first start code are not part of any unit.
    if (buf_.size() > 2) {
      buf_.erase(0, buf_.size() - 2);
      scan_ = 0;
    }
  }
  if (buf_.size() > kMaxNALBytes) return platform::Error::New("h264: NAL unit too large");
  return {};
}

void annexBReader::flush(const Sink& sink) {
  if (started_) {
    std::string_view nal = trimTrailingZeros(buf_);
    if (!nal.empty()) sink(nal);
  }
  buf_.clear();
  scan_ = 0;
  started_ = false;
}

rtpPacketizer::rtpPacketizer(int fps, uint32_t ssrc, uint32_t firstTimestamp, uint16_t firstSeq, size_t mtu)
    : fps_(std::max(fps, 1)), ssrc_(ssrc), ts0_(firstTimestamp), seq_(firstSeq), mtu_(std::max<size_t>(mtu, 64)) {
  pkt_.reserve(mtu_);
}

uint32_t rtpPacketizer::timestamp() const {
  // Exact for any frame rate: frame n is at n/fps seconds.
  return ts0_ + static_cast<uint32_t>((frame_ * 90000) / static_cast<uint64_t>(fps_));
}

void rtpPacketizer::push(std::string_view nal, const Sink& sink) {
  if (nal.empty()) return;
  const int type = nal[0] & 0x1f;
  const bool slice = type == 1 || type == 5;
  const bool firstSlice = slice && nal.size() > 1 && (static_cast<unsigned char>(nal[1]) & 0x80);
  const bool startsUnit = haveSlice_ && ((type >= 6 && type <= 9) || firstSlice);
  if (holding_) send(held_, startsUnit, sink);
  if (startsUnit) {
    ++frame_;
    haveSlice_ = false;
  }
  if (slice) haveSlice_ = true;
  held_.assign(nal);
  holding_ = true;
}

void rtpPacketizer::flush(const Sink& sink) {
  if (!holding_) return;
  send(held_, true, sink);
  holding_ = false;
  ++frame_;
  haveSlice_ = false;
}

void rtpPacketizer::send(std::string_view nal, bool marker, const Sink& sink) {
  const uint32_t ts = timestamp();
  auto header = [&](bool m) {
    pkt_.clear();
    pkt_.push_back(static_cast<char>(0x80));
    pkt_.push_back(static_cast<char>((m ? 0x80 : 0) | 96));
    pkt_.push_back(static_cast<char>(seq_ >> 8));
    pkt_.push_back(static_cast<char>(seq_));
    ++seq_;
    for (int s = 24; s >= 0; s -= 8) pkt_.push_back(static_cast<char>(ts >> s));
    for (int s = 24; s >= 0; s -= 8) pkt_.push_back(static_cast<char>(ssrc_ >> s));
  };
  const size_t room = mtu_ - 12;
  if (nal.size() <= room) {
    header(marker);
    pkt_.append(nal);
    sink(pkt_);
    return;
  }
  // FU-A: the NAL header's NRI and type travel in the indicator and the FU
  // header; the payload is split after the NAL header.
  const char indicator = static_cast<char>((nal[0] & 0xe0) | 28);
  const char type = static_cast<char>(nal[0] & 0x1f);
  std::string_view rest = nal.substr(1);
  bool first = true;
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), room - 2);
    bool last = n == rest.size();
    header(marker && last);
    pkt_.push_back(indicator);
    pkt_.push_back(static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
    pkt_.append(rest.substr(0, n));
    sink(pkt_);
    rest.remove_prefix(n);
    first = false;
  }
}

namespace {
bool keyNAL(uint8_t type) { return type == 5 || type == 7 || type == 8; }
}  // namespace

std::optional<std::string_view> rtpPayload(std::string_view packet) {
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  size_t n = packet.size();
  if (n < 12 || (p[0] >> 6) != 2) return std::nullopt;
  size_t off = 12 + 4 * size_t(p[0] & 0x0f);
  if (p[0] & 0x10) {  // header extension: 4 bytes, then its length in words
    if (off + 4 > n) return std::nullopt;
    off += 4 + 4 * ((size_t(p[off + 2]) << 8) | p[off + 3]);
  }
  if (p[0] & 0x20) {  // padding: its count is the last byte
    if (p[n - 1] > n) return std::nullopt;
    n -= p[n - 1];
  }
  if (off >= n) return std::nullopt;
  return packet.substr(off, n - off);
}

rtpH264Kind classifyRTPH264(std::string_view packet) {
  const std::optional<std::string_view> payload = rtpPayload(packet);
  if (!payload) return rtpH264Kind::kInvalid;
  const auto* p = reinterpret_cast<const uint8_t*>(payload->data());
  const size_t n = payload->size();
  const uint8_t type = p[0] & 0x1f;
  if (type == 24) {  // STAP-A: 16-bit sizes, each followed by a NAL unit
    for (size_t at = 1; at + 2 < n;) {
      const size_t size = (size_t(p[at]) << 8) | p[at + 1];
      if (size == 0 || at + 2 + size > n) return rtpH264Kind::kInvalid;
      if (keyNAL(p[at + 2] & 0x1f)) return rtpH264Kind::kKeyPart;
      at += 2 + size;
    }
    return rtpH264Kind::kOther;
  }
  if (type == 28) {  // FU-A: the fragment header names the type, S marks the first
    if (n < 2) return rtpH264Kind::kInvalid;
    return (p[1] & 0x80) && keyNAL(p[1] & 0x1f) ? rtpH264Kind::kKeyPart : rtpH264Kind::kOther;
  }
  return keyNAL(type) ? rtpH264Kind::kKeyPart : rtpH264Kind::kOther;
}

}  // namespace lw::webrtc
