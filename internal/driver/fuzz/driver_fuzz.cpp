// libFuzzer target for the vendor drivers' readers of device answers and
// event-stream parts, and for the readers of discovery answer datagrams
// (WS-Discovery, SADP, DHIP): every input goes through each reader, which
// must give its error or no result and never crash. Built with clang by
// scripts/fuzz-drivers; the first input byte picks the reader.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/driver/axis.h"
#include "internal/driver/dahua.h"
#include "internal/driver/hanwha.h"
#include "internal/driver/hikvision.h"
#include "internal/driver/multipart.h"
#include "internal/driver/uniview.h"
#include "internal/driver/vendordiscovery.h"
#include "internal/driver/vendorxml.h"
#include "internal/driver/vivotek.h"
#include "internal/onvif/discovery.h"

namespace {

using namespace lw::driver;

// A reader over the input that gives it back in small, varying pieces.
struct Pieces {
  // The part of the input not yet handed out. It is a view, so the buffer behind it must outlive
  // the reader.
  std::string_view data;
  // Upper limit for the size of the next read, from 1 to 13.
  size_t step = 1;
  // Returns as many bytes as the request, the rest of the data and step all allow, and never an
  // error. Once the data is used up it returns 0.
  lw::platform::Result<size_t> Read(void* p, size_t n) {
    n = std::min({n, data.size(), step});
    std::memcpy(p, data.data(), n);
    data.remove_prefix(n);
    // Runs 1, 2, ... 13 and back to 1 (13 % 13 + 1). It never becomes 0, so a read that asks for
    // bytes returns 0 only at the end of the data. The changing sizes split boundaries and header
    // lines at different places.
    step = step % 13 + 1;
    return n;
  }
};

// Takes the input as a multipart stream with the fixed boundary "b", which is why the first seed
// separates its parts with "--b". The body of every part goes to both event parsers, whatever its
// headers say.
void Multipart(std::string_view in) {
  Pieces src{in};
  multipartReader r(src, "b");
  // Bounds the work for one input, since a few bytes are enough to make another part.
  for (int i = 0; i < 1000; ++i) {
    auto more = r.NextPart();
    // A read error and the regular end of the stream both finish the input.
    if (!more || !*more) return;
    std::string part;
    if (!copyLimited(part, r)) return;
    // A new Event for each part, so that nothing parsed from an earlier part carries over.
    Event ev;
    (void)parseHikAlert(part, ev);
    (void)parseDahuaEvent(part, ev);
  }
}

}  // namespace

// The number of readers the first input byte chooses from.
constexpr int kReaders = 13;

// Runs one reader on the bytes after the selector. Results are thrown away, because only a crash
// or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a selector byte there is nothing to choose by, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // The view has no terminating NUL and may hold NUL bytes, so the readers have to go by its
  // length.
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<StreamProfile> profiles;
  std::vector<std::string> codecs;
  Event ev;
  // The modulo gives every byte value a reader: 12 picks case 12, 13 picks case 0 again. A new
  // case needs kReaders raised with it, or it is never reached.
  switch (data[0] % kReaders) {
    case 0: Multipart(in); break;
    case 1: (void)parseHikAlert(in, ev); (void)parseDahuaEvent(in, ev); break;
    case 2: {
      univDeviceInfo info;
      (void)parseLAPI(in, &info);
      (void)parseUnivStreams(in, profiles, codecs);
      break;
    }
    // Both parsers get the same vectors, so the second one starts with whatever the first left in
    // them.
    case 3: parseHanwhaProfiles(in, profiles, codecs); parseDahuaEncode(in, profiles, codecs); break;
    case 4: {
      auto kv = parseVivotekKV(in);
      // The number comes from the input length, 0 to 4, and so varies without using up input
      // bytes.
      parseVivotekProfiles(kv, static_cast<int>(size % 5), profiles, codecs);
      (void)parseAxisImageProfiles(parseKVLines(in), "h264");
      (void)axisCodecs(in);
      break;
    }
    case 5: {
      xmlParsed p = parseVendorXML(in);
      (void)p;
      break;
    }
    case 6: (void)hikParseEncodingRange(in); (void)hikBitrateTag(in); (void)hikTagAttrs(in, "a"); break;
    // The fixed names "a" and "b" are the tags used in the seed that starts with byte 7, so its
    // mutations can still match them.
    case 7: {
      (void)getXMLTagInSection(in, "a", "b");
      (void)setXMLTagInSection(in, "a", "b", "v");
      (void)setXMLTag(in, "b", "v");
      (void)parseIntTag(in, "b");
      break;
    }
    // Unescapes the escaper's own output first, then the raw input, which may hold broken or
    // unfinished entities.
    case 8: (void)xmlUnescapeDrv(xmlEscapeDrv(in)); (void)xmlUnescapeDrv(in); break;
    case 9: (void)dahuaEscape(in); (void)maskPrefix(in); (void)parseWxH(in); (void)normalizeHikCodec(in); break;
    case 10: (void)lw::onvif::detail::parseProbeMatch(in); (void)lw::onvif::detail::scopeValue(in, "/name/"); break;
    case 11: (void)parseSADPResponse(in); break;
    case 12: (void)parseDHIPResponse(in); break;
  }
  return 0;
}

#ifndef LW_LIBFUZZER
// Without libFuzzer: a mutation loop over built-in seeds for the given
// number of seconds (default 60), with a fixed random seed per run given as
// the second argument.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

// A non-numeric duration reads as 0 and ends the loop before the first input.
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  // The same number replays the same sequence of inputs with the same build; how far the run gets
  // depends on the time given.
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  // The first byte of a seed is its selector. The first seed builds its NUL separately, because a
  // literal that starts with NUL would end there, and the last one passes the length 33 (selector
  // plus 32 header bytes) to keep its NULs. "\x09" stands apart from the digits after it, which
  // would otherwise join the hex escape.
  const std::vector<std::string> seeds = {
      std::string(1, '\0') +
          "--b\r\nContent-Type: application/xml\r\n\r\n<EventNotificationAlert><eventType>VMD</eventType>"
          "<eventState>active</eventState></EventNotificationAlert>\r\n--b\r\n\r\nCode=VideoMotion;action=Start;"
          "index=0\r\n--b--",
      "\x01<ns:EventNotificationAlert xmlns:ns=\"u\"><ns:eventType>x</ns:eventType></ns:EventNotificationAlert>",
      "\x02{\"Response\":{\"ResponseCode\":0,\"StatusCode\":0,\"Data\":{\"DeviceModel\":\"M\",\"VideoStreamInfos\":"
      "[{\"ID\":1,\"Enabled\":1,\"VideoEncodeInfo\":{\"EncodeFormat\":1,\"Resolution\":{\"Width\":1,\"Height\":2},"
      "\"BitRate\":3,\"FrameRate\":4}}]}}}",
      "\x03Channel.0.Profile.1.EncodingType=H.264\nProfile.1.Resolution=1x2\n"
      "table.Encode[0].MainFormat[0].Video.Compression=H.265\ntable.Encode[0].MainFormat[0].Video.resolution=3x4\n",
      "\x04videoin.c0.s0.codectype='h264'\nvideoin_c0_s0_resolution=1920x1080\nroot.Image.I0.Appearance.Resolution=1x1\n",
      "\x05<?xml version=\"1.0\"?><a xmlns=\"u\"><b><c>1</c></b><![CDATA[x]]></a>",
      "\x06<videoResolutionWidth opt=\"1,2\"/><videoResolutionHeight opt=\"3,4\"/><maxFrameRate opt=\"2500,x\"/>"
      "<constantBitRate min=\"1\" max=\"2\"/><GovLength min=\"1\" max=\"9\"/>",
      "\x07<a x=\"1\"><b>text</b><b/></a><a><b>2</b></a>",
      "\x08a&b<c>\"'\t\n\r&amp;&#x41;&#99999999;<![CDATA[",
      "\x09" "255.255.255.0 1920x1080 H.264 a b:c",
      "\x0a<s:Envelope xmlns:s=\"u\"><s:Body><d:ProbeMatches><d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter</d:Types>"
      "<d:Scopes>onvif://www.onvif.org/name/Lobby%20Cam onvif://www.onvif.org/hardware/X+1 a/name/50%</d:Scopes>"
      "<d:XAddrs>http://10.0.0.5/onvif/device_service http://[fd00::5]/</d:XAddrs></d:ProbeMatch><d:ProbeMatch/>"
      "</d:ProbeMatches></s:Body></s:Envelope>",
      "\x0b<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><DeviceDescription>DS-2CD</DeviceDescription>"
      "<IPv4Address>192.168.1.64</IPv4Address></ProbeMatch>",
      std::string("\x0c\x20\0\0\0DHIP\0\0\0\0\0\0\0\0\x3a\0\0\0\0\0\0\0\x3a\0\0\0\0\0\0\0", 33) +
          R"({"params":{"deviceInfo":{"DeviceType":"IPC","MachineName":"Yard","Vendor":"",)"
          R"("IPv4Address":{"IPAddress":"10.0.0.8/24"}}}})",
  };
  auto start = std::chrono::steady_clock::now();
  uint64_t runs = 0;
  // The clock is checked between inputs only, so a slow input can overrun the limit.
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    std::string in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // For an empty input the position is 0, which is valid for an insert but not for changing or
      // erasing a byte; hence the checks below.
      size_t at = in.empty() ? 0 : rng() % in.size();
      switch (rng() % 6) {
        case 0: if (!in.empty()) in[at] = static_cast<char>(rng()); break;
        case 1: in.insert(at, 1, static_cast<char>(rng())); break;
        case 2: if (!in.empty()) in.erase(at, 1 + rng() % 16); break;
        // Repeats up to 64 bytes of the input itself; substr makes a copy first, so the insert
        // does not read from the string it changes.
        case 3: if (!in.empty()) in.insert(at, in.substr(rng() % in.size(), 1 + rng() % 64)); break;
        // Up to 4096 copies of one of nine syntax characters, for deep nesting and long runs of
        // separators.
        case 4: in.insert(at, std::string(1 + rng() % 4096, "<[{\"=;-\r\n"[rng() % 9])); break;
        // Splices in another seed without its selector byte.
        case 5: { const std::string& s = seeds[rng() % seeds.size()]; in.insert(at, s.substr(1)); break; }
      }
    }
    // About one input in four gets a random selector, so text made for one reader also reaches the
    // others.
    if (!in.empty() && rng() % 4 == 0) in[0] = static_cast<char>(rng() % kReaders);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    runs++;
  }
  // Reached only when no input has brought the process down.
  std::printf("driver_fuzz: %llu inputs in %.0f s, no crash\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
#endif
