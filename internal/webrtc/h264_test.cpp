#include "internal/webrtc/h264.h"

#include <gtest/gtest.h>

#include <vector>

namespace lw::webrtc {
namespace {

std::string nal(uint8_t header, std::string body) { return std::string(1, static_cast<char>(header)) + body; }

TEST(AnnexB, SplitsAcrossChunksAndStartCodeForms) {
  const std::string sps = nal(0x67, "\x42\xe0\x1f"), pps = nal(0x68, "\xce"), idr = nal(0x65, std::string(5000, '\x88'));
  const std::string stream = std::string("\x00\x00\x00\x01", 4) + sps + std::string("\x00\x00\x01", 3) + pps +
                             std::string("\x00\x00\x00\x01", 4) + idr;
  for (size_t chunk : {1u, 3u, 7u, 4096u}) {
    SCOPED_TRACE(chunk);
    annexBReader r;
    std::vector<std::string> got;
    auto sink = [&](std::string_view n) { got.emplace_back(n); };
    for (size_t off = 0; off < stream.size(); off += chunk) ASSERT_FALSE(r.feed(std::string_view(stream).substr(off, chunk), sink));
    r.flush(sink);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], sps);
    EXPECT_EQ(got[1], pps);
    EXPECT_EQ(got[2], idr);
  }
}

TEST(AnnexB, RefusesAnEndlessUnit) {
  annexBReader r;
  ASSERT_FALSE(r.feed(std::string("\x00\x00\x01\x65", 4), [](std::string_view) {}));
  std::string junk(1 << 20, '\x11');
  platform::Error err;
  for (int i = 0; i < 10 && !err; ++i) err = r.feed(junk, [](std::string_view) {});
  EXPECT_TRUE(err);
}

struct pkt {
  bool marker;
  uint32_t ts;
  uint16_t seq;
  std::string payload;
};

TEST(Packetizer, AccessUnitsShareOneTimestampAndEndWithTheMarker) {
  rtpPacketizer p(25, 0x11223344, 1000, 65534, 100);
  std::vector<pkt> out;
  auto sink = [&](std::string_view b) {
    out.push_back({(static_cast<uint8_t>(b[1]) & 0x80) != 0,
                   (uint32_t(uint8_t(b[4])) << 24) | (uint32_t(uint8_t(b[5])) << 16) | (uint32_t(uint8_t(b[6])) << 8) |
                       uint8_t(b[7]),
                   static_cast<uint16_t>((uint8_t(b[2]) << 8) | uint8_t(b[3])), std::string(b.substr(12))});
  };
  // Frame 0: SPS, PPS, SEI, two slices (the second continues the picture);
  // frame 1: one slice of 250 bytes (FU-A); frame 2: SEI then a slice.
  const std::string slice0 = nal(0x65, "\x80"), slice0b = nal(0x65, "\x40"), big = nal(0x41, "\x80" + std::string(249, 'x'));
  for (const std::string& n : {nal(0x67, "a"), nal(0x68, "b"), nal(0x06, "c"), slice0, slice0b, big, nal(0x06, "d"),
                               nal(0x41, "\x80")})
    p.push(n, sink);
  p.flush(sink);
  EXPECT_EQ(p.frames(), 3u);

  std::vector<uint32_t> stamps;
  std::vector<bool> markers;
  for (const pkt& k : out) {
    stamps.push_back(k.ts);
    markers.push_back(k.marker);
  }
  // 5 single packets for frame 0, 3 FU-A packets for frame 1, 2 for frame 2.
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(stamps, (std::vector<uint32_t>{1000, 1000, 1000, 1000, 1000, 4600, 4600, 4600, 8200, 8200}));
  EXPECT_EQ(markers, (std::vector<bool>{false, false, false, false, true, false, false, true, false, true}));
  EXPECT_EQ(out[0].seq, 65534);
  EXPECT_EQ(out[2].seq, 0) << "sequence numbers wrap";
  // FU-A: indicator keeps NRI with type 28; start and end bits; the pieces
  // rebuild the unit.
  std::string rebuilt(1, static_cast<char>((out[5].payload[0] & 0xe0) | (out[5].payload[1] & 0x1f)));
  for (int i = 5; i < 8; ++i) {
    EXPECT_EQ(out[i].payload[0] & 0x1f, 28);
    EXPECT_EQ((out[i].payload[1] & 0x80) != 0, i == 5);
    EXPECT_EQ((out[i].payload[1] & 0x40) != 0, i == 7);
    EXPECT_LE(out[i].payload.size() + 12, 100u);
    rebuilt += out[i].payload.substr(2);
  }
  EXPECT_EQ(rebuilt, big);
}

}  // namespace
}  // namespace lw::webrtc
