// H.264 helpers of the transcode ingest: an Annex-B reader that cuts a byte
// stream into NAL units, and an RTP packetiser (RFC 6184, packetization
// mode 1: single NAL unit packets and FU-A fragments) that stamps every NAL
// unit of one access unit with that frame's time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::webrtc {

// What an RTP packet of an H.264 stream (RFC 6184) carries, for the ingest's
// cache of the packets since the last key frame: a key-frame part (a
// parameter set or a slice of an IDR picture, alone, aggregated in a STAP-A
// or as the first fragment of an FU-A), anything else, or nothing H.264 can
// tell (too short, a malformed header).
enum class rtpH264Kind { kKeyPart, kOther, kInvalid };
// The payload of an RTP packet (RFC 3550): after the fixed header, the
// CSRCs and any header extension, without padding; nullopt when the packet
// is malformed or carries no payload.
std::optional<std::string_view> rtpPayload(std::string_view packet);
rtpH264Kind classifyRTPH264(std::string_view packet);

// The most bytes one NAL unit may have; a longer one ends the stream.
inline constexpr size_t kMaxNALBytes = 8 << 20;

class annexBReader {
 public:
  using Sink = std::function<void(std::string_view nal)>;
  // Appends data and hands every NAL unit that is now complete (the next
  // start code has arrived) to sink, without its start code. Fails when a
  // unit grows beyond kMaxNALBytes.
  platform::Error feed(std::string_view data, const Sink& sink);
  // Hands the last unit, at the end of the stream.
  void flush(const Sink& sink);

 private:
  std::string buf_;
  size_t scan_ = 0;    // bytes before this hold no start code
  bool started_ = false;  // a start code has been seen
};

class rtpPacketizer {
 public:
  using Sink = std::function<void(std::string_view packet)>;
  // fps: frames per second (above zero); packets are at most mtu bytes.
  rtpPacketizer(int fps, uint32_t ssrc, uint32_t firstTimestamp, uint16_t firstSeq, size_t mtu = 1200);

  // Takes the next NAL unit. The previous one is sent now, since only this
  // one tells whether that one ended its access unit (its last packet then
  // carries the marker bit). A new access unit begins with an access unit
  // delimiter, SEI or parameter set, or a slice whose first_mb_in_slice is 0,
  // after a slice of the current one; every access unit advances the clock
  // by one frame interval.
  void push(std::string_view nal, const Sink& sink);
  // Sends the held NAL unit as the end of its access unit.
  void flush(const Sink& sink);

  // Access units started so far.
  uint64_t frames() const { return frame_; }

 private:
  void send(std::string_view nal, bool marker, const Sink& sink);
  uint32_t timestamp() const;

  int fps_;
  uint32_t ssrc_;
  uint32_t ts0_;
  uint16_t seq_;
  size_t mtu_;
  uint64_t frame_ = 0;
  bool haveSlice_ = false;
  bool holding_ = false;
  std::string held_;
  std::string pkt_;
};

}  // namespace lw::webrtc
