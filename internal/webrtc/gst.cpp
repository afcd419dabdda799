/*
 * Drives webrtcbin synchronously: each offer, answer or description step emits a signal with a
 * promise and blocks the calling thread until the promise settles. SDP enters as text through
 * setDescription and leaves as text from createAndApply or, once gathering is complete, from
 * gatheredLocalDescription. The negotiation state lives in the element, not here. Setting a local
 * description starts gathering, so prepareAgent has to run before that for its addresses to be
 * used.
 */
#include "internal/webrtc/gst.h"

#include <agent.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace lw::webrtc::gst {

using platform::Errorf;
using platform::Fail;

void init() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

namespace {

// A sync handler that drops a message owns it: the message is freed here,
// or it would keep its source element (and so the whole pipeline, its ICE
// agent, sockets and threads) alive for ever.
GstBusSyncReply dropMessage(GstBus*, GstMessage* msg, gpointer) {
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// Emits a promise-taking signal and waits for its reply. The reply belongs
// to the promise; fn reads it before the promise is released.
template <class Fn>
auto withPromise(GstElement* webrtcbin, Fn&& emit) {
  GstPromise* promise = gst_promise_new();
  emit(promise);
  // An interrupted or expired promise also ends the wait, so the result is kept and reply() gives
  // null for anything but a real reply.
  GstPromiseResult res = gst_promise_wait(promise);
  struct done {
    GstPromise* promise;
    GstPromiseResult res;
    ~done() { gst_promise_unref(promise); }
    const GstStructure* reply() const { return res == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr; }
  };
  (void)webrtcbin;
  // Built directly in the caller's variable, so the promise is released once, when that variable
  // goes out of scope.
  return done{promise, res};
}

// The text of an "error" field of a promise reply, or empty.
std::string replyError(const GstStructure* reply) {
  // A missing reply also reads as no error; callers test for that case themselves.
  if (!reply || !gst_structure_has_field(reply, "error")) return {};
  GError* err = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

void dropBusMessages(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, dropMessage, nullptr, nullptr);
  // Releases only the reference taken above; the pipeline keeps the bus, and the bus keeps the
  // handler.
  gst_object_unref(bus);
}

Error setDescription(GstElement* webrtcbin, bool remote, GstWebRTCSDPType type, std::string_view sdp) {
  GstSDPMessage* msg = nullptr;
  if (sdp.empty()) return Error::New("sdp: empty description");
  if (gst_sdp_message_new(&msg) != GST_SDP_OK) return Error::New("sdp: cannot allocate");
  // Parsing alone is not enough: a text with only session lines, such as "v=0", has no media and
  // is refused. Until the description takes msg, it must be freed here.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg) !=
          GST_SDP_OK ||
      gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return Error::New("sdp: not a session description with media");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);  // takes msg
  auto done = withPromise(webrtcbin, [&](GstPromise* p) {
    g_signal_emit_by_name(webrtcbin, remote ? "set-remote-description" : "set-local-description", desc, p);
  });
  gst_webrtc_session_description_free(desc);
  // Tests the result rather than reply(), because success may be answered without any structure.
  if (done.res != GST_PROMISE_RESULT_REPLIED) return Error::New("webrtcbin: description not applied");
  if (std::string e = replyError(done.reply()); !e.empty()) return Errorf("webrtcbin: %s", e);
  return {};
}

Result<std::string> createAndApply(GstElement* webrtcbin, bool offer) {
  auto done = withPromise(webrtcbin, [&](GstPromise* p) {
    g_signal_emit_by_name(webrtcbin, offer ? "create-offer" : "create-answer", nullptr, p);
  });
  // The reply is borrowed from the promise, so done must live until the description has been read
  // out of it.
  const GstStructure* reply = done.reply();
  if (!reply) return Fail(Error::New("webrtcbin: no description created"));
  if (std::string e = replyError(reply); !e.empty()) return Fail(Errorf("webrtcbin: %s", e));
  GstWebRTCSessionDescription* desc = nullptr;
  // The field is named after the signal: "create-offer" answers in "offer". The description read
  // out is a copy to free here.
  gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (!desc) return Fail(Error::New("webrtcbin: no description created"));
  // This text predates gathering, so candidates found later are missing from it.
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  auto applied = withPromise(webrtcbin, [&](GstPromise* p) {
    g_signal_emit_by_name(webrtcbin, "set-local-description", desc, p);
  });
  gst_webrtc_session_description_free(desc);
  if (applied.res != GST_PROMISE_RESULT_REPLIED) return Fail(Error::New("webrtcbin: local description not applied"));
  if (std::string e = replyError(applied.reply()); !e.empty()) return Fail(Errorf("webrtcbin: %s", e));
  return out;
}

Result<std::string> gatheredLocalDescription(GstElement* webrtcbin, const Context& ctx) {
  // The state is checked before ctx, so gathering that is already complete succeeds even if ctx
  // has ended. Without a local description the loop runs until ctx ends.
  for (;;) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtcbin, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    if (!ctx.Sleep(std::chrono::milliseconds(5))) return Fail(Errorf("ice gathering: %v", ctx.Err()));
  }
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtcbin, "local-description", &desc, nullptr);
  if (!desc) return Fail(Error::New("webrtcbin: no local description"));
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

void prepareAgent(GstElement* webrtcbin, const std::vector<std::string>& localAddresses) {
  GObject* ice = nullptr;
  // Both property reads return references, released in reverse order below.
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    g_object_set(agent, "upnp", FALSE, nullptr);
    // Keep-alives as connectivity checks: a peer that has gone stops
    // answering them and its ICE transport fails, where plain keep-alives
    // would go on unanswered for ever.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    for (const std::string& address : localAddresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      // Text that does not parse as an address is skipped without an error.
      if (nice_address_set_from_string(&addr, address.c_str())) nice_agent_add_local_address(agent, &addr);
    }
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

}  // namespace lw::webrtc::gst
