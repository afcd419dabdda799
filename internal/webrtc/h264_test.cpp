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

// A read that ends right after a start code, or one byte after it, leaves
// the reader's scan position at the start of what it keeps; the next read,
// whatever its first bytes, must be scanned from there and nowhere before.
TEST(AnnexB, ReadsEndingAtOrJustAfterAStartCode) {
  // Units whose first bytes are the ones that matter after such a split: a
  // header byte of 0x01 (a non-reference slice), payloads that begin with
  // 0x00 or 0x01, a one-byte unit, and units long enough that the reader's
  // buffer lives on the heap.
  const std::vector<std::string> units = {
      nal(0x67, "\x42\xe0\x1f" + std::string(40, '\x5a')),
      std::string("\x01\x9a\x02\x03", 4),
      nal(0x41, std::string("\x00\x02\x77", 3) + std::string(30, '\x33')),
      nal(0x41, std::string("\x01\x00\x02", 3) + std::string(30, '\x44')),
      std::string("\x09", 1),
      std::string("\x01\x01\x01", 3),
      nal(0x65, std::string(50, '\x88')),
  };
  std::string stream;
  for (size_t i = 0; i < units.size(); ++i)
    stream += (i % 2 ? std::string("\x00\x00\x01", 3) : std::string("\x00\x00\x00\x01", 4)) + units[i];

  // Every split of the stream into two reads, and the same with a long
  // first read (as the ingest's 4096-byte reads), each ending anywhere.
  for (size_t lead : {0u, 4000u}) {
    const std::string prefix = lead ? std::string("\x00\x00\x01", 3) + std::string(lead, '\x66') : std::string();
    const std::string whole = prefix + stream;
    for (size_t split = prefix.size(); split <= whole.size(); ++split) {
      SCOPED_TRACE(::testing::Message() << "lead " << lead << ", split at " << split);
      annexBReader r;
      std::vector<std::string> got;
      auto sink = [&](std::string_view n) { got.emplace_back(n); };
      ASSERT_FALSE(r.feed(std::string_view(whole).substr(0, split), sink));
      ASSERT_FALSE(r.feed(std::string_view(whole).substr(split), sink));
      r.flush(sink);
      if (lead) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), std::string(lead, '\x66'));
        got.erase(got.begin());
      }
      ASSERT_EQ(got, units);
    }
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

// An RTP header (version 2, no CSRC, no extension unless given) before the payload.
std::string rtpWith(std::string_view payload, uint8_t first = 0x80, std::string ext = {}) {
  std::string p(12, '\0');
  p[0] = static_cast<char>(first);
  p[1] = 96;
  return p + ext + std::string(payload);
}

TEST(RTPH264, TellsKeyFramePartsFromOtherPackets) {
  using K = rtpH264Kind;
  const std::string ext("\xbe\xde\x00\x01\x10\xff\x00\x00", 8);  // one 32-bit word
  struct {
    const char* name;
    std::string packet;
    K want;
  } cases[] = {
      {"SPS", rtpWith("\x67\x42"), K::kKeyPart},
      {"PPS", rtpWith("\x68\xce"), K::kKeyPart},
      {"IDR slice", rtpWith("\x65\x88"), K::kKeyPart},
      {"non-IDR slice", rtpWith("\x41\x9a"), K::kOther},
      {"SEI", rtpWith("\x06\x05"), K::kOther},
      {"access unit delimiter", rtpWith("\x09\xf0"), K::kOther},
      {"STAP-A with SPS and PPS", rtpWith(std::string("\x18\x00\x02\x67\x42\x00\x02\x68\xce", 9)), K::kKeyPart},
      {"STAP-A with SEI only", rtpWith(std::string("\x18\x00\x02\x06\x05", 5)), K::kOther},
      {"STAP-A overrunning the packet", rtpWith(std::string("\x18\x00\x09\x67\x42", 5)), K::kInvalid},
      {"FU-A first fragment of an IDR", rtpWith("\x7c\x85\x88"), K::kKeyPart},
      {"FU-A later fragment of an IDR", rtpWith("\x7c\x05\x88"), K::kOther},
      {"FU-A first fragment of a non-IDR", rtpWith("\x7c\x81\x9a"), K::kOther},
      {"IDR after a header extension", rtpWith("\x65\x88", 0x90, ext), K::kKeyPart},
      {"IDR after two CSRCs", rtpWith(std::string(8, '\1') + "\x65\x88", 0x82), K::kKeyPart},
      {"no payload", rtpWith(""), K::kInvalid},
      {"shorter than a header", std::string(8, '\x80'), K::kInvalid},
      {"RTP version 1", rtpWith("\x65\x88", 0x40), K::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRTPH264(c.packet), c.want) << c.name;
}

}  // namespace
}  // namespace lw::webrtc
