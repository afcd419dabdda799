// One viewer: a webrtcbin in a pipeline of its own, fed RTP packets through
// an appsrc. The ingest hands its packets over one access unit at a time;
// each run is rewritten once per payload type (the SSRC is the ingest's, the
// same for every viewer) into a buffer list that every viewer with that
// payload type pushes as is. Nothing is decoded or re-packetised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

typedef struct _GstElement GstElement;
typedef struct _GstBufferList GstBufferList;

namespace lw::webrtc {

using platform::Context;
using platform::Error;
using platform::Result;

// A STUN or TURN server given to every viewer.
struct ICEServer {
  std::vector<std::string> URLs;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string Username;
  std::string Credential;  // a password
};

// The buffer lists of one run of packets, made on first use for each
// payload type and SSRC and shared by every viewer that sends that form.
class runLists {
 public:
  explicit runLists(std::span<const std::string_view> packets) : packets_(packets) {}
  ~runLists();
  runLists(const runLists&) = delete;
  runLists& operator=(const runLists&) = delete;

  std::span<const std::string_view> packets() const { return packets_; }
  // The run with this payload type and SSRC in every header (owned here;
  // take a reference to keep it).
  GstBufferList* list(int payloadType, uint32_t ssrc);

 private:
  std::span<const std::string_view> packets_;
  struct made {
    int payloadType;
    uint32_t ssrc;
    GstBufferList* list;
  };
  std::vector<made> made_;
};

// Takes the RTP packets of an ingest's stream.
class packetSink {
 public:
  virtual ~packetSink() = default;
  virtual void writeRTP(std::string_view packet) = 0;
  // A run of packets in order (an access unit, or the packets since the
  // last key frame); by default one by one to writeRTP.
  virtual void writeRun(runLists& run) {
    for (std::string_view p : run.packets()) writeRTP(p);
  }
  // False while the sink cannot deliver what it is given (a viewer that has
  // not connected yet): the ingest skips it, and once it is live it first
  // gets the packets since the last key frame, then the stream.
  virtual bool live() const { return true; }
};

// The H.264 format of an offer that a viewer is answered with.
struct offeredH264 {
  int payloadType = -1;
  std::string profileLevelID;  // as offered ("42e01f"); empty when absent
};

// The first video format of the offer that is H.264 with
// packetization-mode=1, preferring the baseline profiles (profile_idc 0x42)
// that cameras and the transcoder send. An offer that cannot be served for
// what it says is invalid (ErrInvalidOffer): a text that is not SDP, an
// rtpmap whose payload type is not a number, an H.264 format whose payload
// type is outside the dynamic range 96-127 or whose profile-level-id is not
// six hex digits, or no usable H.264 format at all.
Result<offeredH264> pickOfferedH264(std::string_view offerSDP);

// "webrtc: invalid offer": the offer itself cannot be served (its content,
// not the exchange, is at fault).
extern const Error ErrInvalidOffer;

class viewer final : public packetSink {
 public:
  // Builds the pipeline, applies the offer, answers with one sendonly H.264
  // format (packetization-mode=1) and waits until ICE gathering is complete
  // (or ctx ends). onGone runs once, on a GStreamer thread, when the
  // connection or its ICE transport becomes disconnected, failed or closed
  // (the ICE agent checks that the peer is still there while connected).
  // localAddresses are extra addresses for host candidates (tests on
  // loopback). ssrc is the one the stream is sent with (the ingest's, so
  // that its viewers share their packets); 0 draws one.
  static Result<std::shared_ptr<viewer>> negotiate(const Context& ctx, std::string_view offerSDP,
                                                   const std::vector<ICEServer>& iceServers,
                                                   const std::vector<std::string>& localAddresses,
                                                   std::function<void()> onGone, uint32_t ssrc = 0);
  ~viewer() override;
  viewer(const viewer&) = delete;
  viewer& operator=(const viewer&) = delete;

  // The answer SDP with every local candidate.
  const std::string& answer() const { return answer_; }
  int payloadType() const { return pt_; }
  // True once the connection became disconnected, failed or closed, or ICE
  // said so.
  bool gone() const { return gone_; }
  // True once the connection has been established.
  bool connected() const { return connected_; }
  uint32_t ssrc() const { return ssrc_; }

  // Copies one RTP packet into the pipeline with this viewer's payload type
  // and SSRC; packets shorter than an RTP header are dropped. Does nothing
  // once closed.
  void writeRTP(std::string_view packet) override;
  // Pushes the run's list for this viewer's payload type and SSRC.
  void writeRun(runLists& run) override;
  // Connected: the stream can be sent.
  bool live() const override { return connected_; }

  // Stops and frees the pipeline. Safe to call more than once and from any
  // thread but the GStreamer threads of this viewer.
  void close();

 private:
  viewer() = default;
  static void onStateChange(GstElement* webrtcbin, void* pspec, viewer* self);
  static void onICEStateChange(GstElement* webrtcbin, void* pspec, viewer* self);
  void markGone();

  GstElement* pipeline_ = nullptr;
  GstElement* webrtcbin_ = nullptr;
  GstElement* src_ = nullptr;
  std::string answer_;
  int pt_ = 96;
  uint32_t ssrc_ = 0;
  std::mutex mu_;  // guards closed_ against writeRTP during close
  bool closed_ = false;
  std::function<void()> onGone_;
  std::atomic<bool> gone_{false};
  std::atomic<bool> connected_{false};
};

}  // namespace lw::webrtc
