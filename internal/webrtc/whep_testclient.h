// A WHEP viewer for tests and the benchmark: a second webrtcbin that offers
// to receive H.264 (packetization-mode=1), applies the answer and decodes
// what arrives with avdec_h264, counting the frames and their size.
//
//   auto client = lw::webrtc::WHEPTestClient::Create();
//   std::string offer = (*client)->Offer();
//   ... post offer, get answer ...
//   (*client)->Answer(answer);
//   (*client)->WaitFrames(50, 10s);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

typedef struct _GstElement GstElement;

namespace lw::webrtc {

struct WHEPTestClientOptions {
  // Extra host-candidate addresses ("127.0.0.1" for a test on loopback only).
  std::vector<std::string> localAddresses;
  // Runs on the decoder's thread for every decoded frame with its luma plane.
  std::function<void(const uint8_t* luma, int stride, int width, int height)> onFrame;
  // False: what arrives is received and dropped undecoded (no frames are
  // counted); for measuring the sender's cost of many viewers.
  bool decode = true;
  // Runs on a streaming thread for every RTP packet received (decrypted,
  // before depayloading), in order of arrival.
  std::function<void(std::string_view packet)> onPacket;
};

class WHEPTestClient {
 public:
  static platform::Result<std::unique_ptr<WHEPTestClient>> Create(WHEPTestClientOptions opts = {});
  ~WHEPTestClient();
  WHEPTestClient(const WHEPTestClient&) = delete;
  WHEPTestClient& operator=(const WHEPTestClient&) = delete;

  // The offer, with every candidate.
  const std::string& Offer() const { return offer_; }
  // Applies the server's answer.
  platform::Error Answer(const std::string& sdp);

  // Waits until at least n frames were decoded; false at the time-out.
  bool WaitFrames(int n, std::chrono::milliseconds timeout);
  int Frames() const;
  int Width() const;
  int Height() const;
  // True once the connection state was failed, disconnected or closed.
  bool Broken() const;

 private:
  WHEPTestClient() = default;
  static void onPadAdded(GstElement* webrtcbin, void* pad, WHEPTestClient* self);
  static int onSample(void* sink, WHEPTestClient* self);
  static int onProbe(void* pad, void* info, WHEPTestClient* self);
  static void onState(GstElement* webrtcbin, void* pspec, WHEPTestClient* self);

  WHEPTestClientOptions opts_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtcbin_ = nullptr;
  std::string offer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0, width_ = 0, height_ = 0;
  bool broken_ = false;
};

}  // namespace lw::webrtc
