/*
 * Builds a receive-only WebRTC pipeline and turns its media into packet callbacks, frame callbacks
 * and counters. Create starts the pipeline and stores the gathered offer; once Answer has applied
 * the reply, incoming media makes onPadAdded attach either a discarding sink or a decoding chain.
 * GStreamer threads then run onProbe and onSample, which read opts_ without a lock, so the options
 * must stay unchanged after Create. Counters, frame size and the broken flag are shared with the
 * caller's threads under mu_, and cv_ wakes WaitFrames.
 */
#include "internal/webrtc/whep_testclient.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "internal/webrtc/gst.h"

namespace lw::webrtc {

using platform::Error;
using platform::Fail;

platform::Result<std::unique_ptr<WHEPTestClient>> WHEPTestClient::Create(WHEPTestClientOptions opts) {
  gst::init();
  // Owned from the start, so each early return below runs the destructor and tears down whatever
  // was built so far.
  std::unique_ptr<WHEPTestClient> c(new WHEPTestClient());
  c->opts_ = std::move(opts);
  c->pipeline_ = gst_pipeline_new(nullptr);
  c->webrtcbin_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!c->webrtcbin_) return Fail(Error::New("webrtcbin missing"));
  gst::dropBusMessages(c->pipeline_);
  gst_bin_add(GST_BIN(c->pipeline_), c->webrtcbin_);
  g_object_set(c->webrtcbin_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst::prepareAgent(c->webrtcbin_, c->opts_.localAddresses);
  // The handlers keep a raw pointer; it stays valid when the unique_ptr is moved to the caller,
  // because the object itself does not move.
  g_signal_connect(c->webrtcbin_, "pad-added", G_CALLBACK(onPadAdded), c.get());
  g_signal_connect(c->webrtcbin_, "notify::connection-state", G_CALLBACK(onState), c.get());

  // With no media to send, this transceiver is what puts a video section into the offer, so it
  // must exist before the offer is created.
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f");
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(c->webrtcbin_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
  gst_caps_unref(caps);
  // The signal hands back a reference of its own, which is released here since the transceiver is
  // not used further.
  if (trans) gst_object_unref(trans);
  if (gst_element_set_state(c->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Fail(Error::New("client pipeline does not start"));
  LW_TRY(std::string created, gst::createAndApply(c->webrtcbin_, true));
  (void)created;
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
  // Read after gathering rather than taken from the string above, so that the candidates are
  // included; the wait is bounded to 10 seconds.
  LW_TRY(c->offer_, gst::gatheredLocalDescription(c->webrtcbin_, ctx));
  return c;
}

WHEPTestClient::~WHEPTestClient() {
  // Disconnecting comes first so that the state change below cannot call back into an object being
  // destroyed. Going to NULL then stops the streaming threads that run onProbe and onSample. The
  // bin owns webrtcbin_, so only the pipeline is unreferenced.
  if (webrtcbin_) g_signal_handlers_disconnect_by_data(webrtcbin_, this);
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
}

Error WHEPTestClient::Answer(const std::string& sdp) {
  return gst::setDescription(webrtcbin_, true, GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
}

void WHEPTestClient::onPadAdded(GstElement*, void* padp, WHEPTestClient* self) {
  GstPad* pad = static_cast<GstPad*>(padp);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // Attached before the decode choice, so onPacket sees packets in both modes.
  if (self->opts_.onPacket)
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      reinterpret_cast<GstPadProbeCallback>(onProbe), self, nullptr);
  // The pad still needs a peer: pushing into an unlinked pad would return a not-linked error and
  // stop the stream.
  if (!self->opts_.decode) {
    GstElement* drop = gst_element_factory_make("fakesink", nullptr);
    g_object_set(drop, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(self->pipeline_), drop);
    gst_element_sync_state_with_parent(drop);
    GstPad* in = gst_element_get_static_pad(drop, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    return;
  }
  GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
  GstElement* parse = gst_element_factory_make("h264parse", nullptr);
  GstElement* dec = gst_element_factory_make("avdec_h264", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, "max-buffers", 4, "drop", TRUE, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(onSample), self);
  gst_bin_add_many(GST_BIN(self->pipeline_), depay, parse, dec, sink, nullptr);
  gst_element_link_many(depay, parse, dec, sink, nullptr);
  // Elements added to a running pipeline do not follow its state by themselves; they are started
  // before the pad is linked so that they can accept the first packet.
  for (GstElement* e : {depay, parse, dec, sink}) gst_element_sync_state_with_parent(e);
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

int WHEPTestClient::onProbe(void*, void* infop, WHEPTestClient* self) {
  auto* info = static_cast<GstPadProbeInfo*>(infop);
  auto one = [self](GstBuffer* buf) {
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    // The view points into the mapped buffer and is valid only during the call; a callback that
    // keeps the packet must copy it.
    self->opts_.onPacket(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
    gst_buffer_unmap(buf, &map);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) one(GST_PAD_PROBE_INFO_BUFFER(info));
  // Packets may arrive singly or grouped: a list of 3 buffers gives three onPacket calls, in list
  // order.
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(l); ++i) one(gst_buffer_list_get(l, i));
  }
  return GST_PAD_PROBE_OK;
}

int WHEPTestClient::onSample(void* sinkp, WHEPTestClient* self) {
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sinkp));
  if (!sample) return GST_FLOW_OK;
  GstVideoInfo info;
  bool ok = gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
  if (ok && self->opts_.onFrame) {
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      // Rows are stride bytes apart, which can exceed width because of padding. The pointer is
      // valid only until the unmap.
      self->opts_.onFrame(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                          GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), info.width, info.height);
      gst_video_frame_unmap(&frame);
    }
  }
  {
    // Locked only after onFrame has returned, so that callback may call Frames() without deadlock,
    // and a frame is counted only once its callback is done. A sample with unreadable caps still
    // counts but leaves the size as it was.
    std::lock_guard lk(self->mu_);
    ++self->frames_;
    if (ok) {
      self->width_ = info.width;
      self->height_ = info.height;
    }
  }
  self->cv_.notify_all();
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void WHEPTestClient::onState(GstElement* webrtcbin, void*, WHEPTestClient* self) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtcbin, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED || state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    std::lock_guard lk(self->mu_);
    // Never reset, so a later reconnection does not hide an earlier drop.
    self->broken_ = true;
  }
}

bool WHEPTestClient::WaitFrames(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The count runs from creation, not from this call: after WaitFrames(50) succeeds, waiting for
  // 50 more frames takes WaitFrames(100). If the total is already reached, it returns at once.
  return cv_.wait_for(lk, timeout, [&] { return frames_ >= n; });
}

int WHEPTestClient::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}
// Stays 0 until a sample with readable caps has arrived, then follows the latest one.
int WHEPTestClient::Width() const {
  std::lock_guard lk(mu_);
  return width_;
}
int WHEPTestClient::Height() const {
  std::lock_guard lk(mu_);
  return height_;
}
bool WHEPTestClient::Broken() const {
  std::lock_guard lk(mu_);
  return broken_;
}

}  // namespace lw::webrtc
