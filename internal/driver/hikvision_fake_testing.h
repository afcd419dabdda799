// A stocked Hikvision camera on the vendor fake, for tests of the layers
// above the drivers: identity, four streaming channels (101 to 104, the
// third an H.264+ stream), clock and colour documents, and PUTs that succeed
// except on chosen paths.
#pragma once

#include <string>
#include <vector>

#include "internal/driver/vendorfake_testing.h"

namespace lw::driver::fake {

inline const std::string kHikDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
inline const std::string kHikNS = " xmlns=\"http://www.hikvision.com/ver20/XMLSchema\" version=\"2.0\"";

inline std::string HikChannel(const std::string& id, const std::string& codec, int w, int h) {
  return "<StreamingChannel" + kHikNS + "><id>" + id + "</id><Video><videoCodecType>" + codec +
         "</videoCodecType><videoResolutionWidth>" + std::to_string(w) + "</videoResolutionWidth>"
         "<videoResolutionHeight>" + std::to_string(h) + "</videoResolutionHeight><constantBitRate>2048"
         "</constantBitRate><maxFrameRate>2500</maxFrameRate></Video></StreamingChannel>";
}

// Stocks cam; PUTs to the paths in failing answer 500.
inline void StockHikvision(Camera& cam, std::vector<std::string> failing = {}) {
  cam.On("GET /ISAPI/System/deviceInfo",
         OK(kHikDecl + "<DeviceInfo" + kHikNS + "><model>DS-2CD2143G2-I</model><serialNumber>SN1</serialNumber>"
                       "<firmwareVersion>V5.7.3</firmwareVersion><manufacturer>Hikvision</manufacturer></DeviceInfo>",
            "application/xml"));
  cam.On("GET /ISAPI/Streaming/channels",
         OK(kHikDecl + "<StreamingChannelList" + kHikNS + ">" + HikChannel("101", "H.265", 2560, 1440) +
                HikChannel("102", "H.264", 1280, 720) + HikChannel("103", "H.264+", 640, 360) +
                HikChannel("104", "H.264", 320, 240) + "</StreamingChannelList>",
            "application/xml"));
  cam.On("GET /ISAPI/System/time",
         OK(kHikDecl + "<Time" + kHikNS + "><timeMode>manual</timeMode>"
                       "<localTime>2026-12-17T10:01:30+08:00</localTime><timeZone>CST-8:00:00</timeZone></Time>",
            "application/xml"));
  cam.On("GET /ISAPI/Image/channels/1/color",
         OK(kHikDecl + "<Color" + kHikNS + "><brightnessLevel>50</brightnessLevel><contrastLevel>45</contrastLevel>"
                       "<saturationLevel>55</saturationLevel></Color>",
            "application/xml"));
  cam.Handle([failing](const Req& r) -> std::optional<Reply> {
    if (r.method != "PUT") return std::nullopt;
    for (const std::string& f : failing)
      if (r.target == f) return Status(500);
    return OK(kHikDecl + "<ResponseStatus" + kHikNS + "><statusCode>1</statusCode></ResponseStatus>",
              "application/xml");
  });
}

}  // namespace lw::driver::fake
