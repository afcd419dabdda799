#include "internal/webrtc/viewer.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"
#include "internal/webrtc/gst.h"

namespace lw::webrtc {

using platform::Errorf;
using platform::Fail;

namespace {

// The value of key in an fmtp parameter list ("a=1;b=2"), or nullopt.
std::optional<std::string> fmtpParam(std::string_view params, std::string_view key) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view kv = platform::TrimSpace(params.substr(0, semi));
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos && platform::EqualFold(platform::TrimSpace(kv.substr(0, eq)), key))
      return std::string(platform::TrimSpace(kv.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// webrtcbin's form of a STUN or TURN address: "stun://host:port",
// "turn://user:password@host:port?transport=udp". Empty for other schemes.
std::string gstICEURI(std::string_view url, const ICEServer& s) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme = platform::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  while (rest.starts_with("/")) rest.remove_prefix(1);
  if (scheme == "stun" || scheme == "stuns") return scheme + "://" + std::string(rest);
  if (scheme == "turn" || scheme == "turns")
    return scheme + "://" + platform::EscapeUserInfo(s.Username, s.Credential) + "@" + std::string(rest);
  return {};
}

// The answer with its video labelled as media stream "lumenward", track
// "video": every msid (the media-level attribute and the one of each
// source) says so, and a video section without one gets it. The labels are
// only signalled; the stream itself is matched by its SSRC.
std::string labelAnswer(std::string_view sdp) {
  static constexpr std::string_view kMSID = "lumenward video";
  std::string out;
  out.reserve(sdp.size() + 64);
  bool inVideo = false, labelled = false;
  auto closeSection = [&] {
    if (inVideo && !labelled) out.append("a=msid:").append(kMSID).append("\r\n");
  };
  while (!sdp.empty()) {
    size_t eol = sdp.find('\n');
    std::string_view line = sdp.substr(0, eol == std::string_view::npos ? sdp.size() : eol + 1);
    sdp.remove_prefix(line.size());
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.starts_with("m=")) {
      closeSection();
      inVideo = text.starts_with("m=video ");
      labelled = false;
    }
    if (inVideo && text.starts_with("a=msid:")) {
      out.append("a=msid:").append(kMSID).append("\r\n");
      labelled = true;
      continue;
    }
    if (size_t at = text.find(" msid:"); inVideo && text.starts_with("a=ssrc:") && at != std::string_view::npos) {
      out.append(text.substr(0, at)).append(" msid:").append(kMSID).append("\r\n");
      continue;
    }
    out.append(line);
  }
  closeSection();
  return out;
}

// webrtcbin paces every input stream with a clocksync that waits on the
// pipeline clock for each buffer. The ingest's packets are live already, so
// that wait only costs a clock lock per packet and viewer: it is turned off
// as webrtcbin adds it (when the stream is negotiated).
void unsyncClock(GstBin*, GstBin*, GstElement* e, gpointer) {
  GstElementFactory* f = gst_element_get_factory(e);
  if (f && std::string_view(GST_OBJECT_NAME(f)) == "clocksync") g_object_set(e, "sync", FALSE, nullptr);
}

}  // namespace

const Error ErrInvalidOffer = Error::New("webrtc: invalid offer");

namespace {
bool sixHexDigits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
}  // namespace

Result<offeredH264> pickOfferedH264(std::string_view offerSDP) {
  gst::init();
  GstSDPMessage* msg = nullptr;
  if (offerSDP.empty() || gst_sdp_message_new(&msg) != GST_SDP_OK) return Fail(Errorf("%w: not SDP", ErrInvalidOffer));
  std::optional<offeredH264> best;
  Error invalid;
  bool bestBaseline = false;
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offerSDP.data()),
                                   static_cast<guint>(offerSDP.size()), msg) == GST_SDP_OK) {
    for (guint i = 0; i < gst_sdp_message_medias_len(msg) && !bestBaseline && !invalid; ++i) {
      const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
      if (!m->media || std::string_view(m->media) != "video" || m->port == 0) continue;
      // Every rtpmap names its format by a payload type: one that is not a
      // number cannot be matched to a format, so the offer cannot be read.
      for (guint a = 0; a < gst_sdp_media_attributes_len(m) && !invalid; ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
        if (!attr->key || std::string_view(attr->key) != "rtpmap") continue;
        std::string_view value = attr->value ? std::string_view(attr->value) : std::string_view();
        std::string_view ptText = value.substr(0, value.find(' '));
        int pt = -1;
        auto [end, ec] = std::from_chars(ptText.data(), ptText.data() + ptText.size(), pt);
        if (ptText.empty() || ec != std::errc() || end != ptText.data() + ptText.size() || pt < 0 || pt > 127)
          invalid = Errorf("%w: rtpmap payload type %q is not a number from 0 to 127", ErrInvalidOffer, ptText);
      }
      for (guint f = 0; f < gst_sdp_media_formats_len(m) && !bestBaseline && !invalid; ++f) {
        const char* fmt = gst_sdp_media_get_format(m, f);
        bool h264 = false;
        std::string params;
        for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
          const GstSDPAttribute* attr = gst_sdp_media_get_attribute(m, a);
          if (!attr->key || !attr->value) continue;
          std::string_view key(attr->key), value(attr->value);
          size_t sp = value.find(' ');
          if (sp == std::string_view::npos || value.substr(0, sp) != fmt) continue;
          std::string_view rest = platform::TrimSpace(value.substr(sp + 1));
          if (key == "rtpmap") h264 = platform::EqualFold(rest.substr(0, 5), "H264/");
          if (key == "fmtp") params = std::string(rest);
        }
        if (!h264) continue;
        // H.264 has no static payload type: only the dynamic range carries it.
        std::string_view ptText(fmt);
        int pt = -1;
        auto [end, ec] = std::from_chars(ptText.data(), ptText.data() + ptText.size(), pt);
        if (ec != std::errc() || end != ptText.data() + ptText.size() || pt < 96 || pt > 127) {
          invalid = Errorf("%w: H.264 payload type %q is outside 96-127", ErrInvalidOffer, ptText);
          break;
        }
        std::optional<std::string> plid = fmtpParam(params, "profile-level-id");
        if (plid && !sixHexDigits(*plid)) {
          invalid = Errorf("%w: profile-level-id %q is not six hex digits", ErrInvalidOffer, *plid);
          break;
        }
        if (fmtpParam(params, "packetization-mode").value_or("0") != "1") continue;
        bool baseline = plid && platform::EqualFold(std::string_view(*plid).substr(0, 2), "42");
        if (!best || (baseline && !bestBaseline)) {
          best = offeredH264{.payloadType = pt, .profileLevelID = plid.value_or("")};
          bestBaseline = baseline;
        }
      }
    }
  }
  gst_sdp_message_free(msg);
  if (invalid) return Fail(invalid);
  if (!best) return Fail(Errorf("%w: no H.264 video with packetization-mode=1", ErrInvalidOffer));
  return *best;
}

Result<std::shared_ptr<viewer>> viewer::negotiate(const Context& ctx, std::string_view offerSDP,
                                                  const std::vector<ICEServer>& iceServers,
                                                  const std::vector<std::string>& localAddresses,
                                                  std::function<void()> onGone, uint32_t ssrc) {
  gst::init();
  LW_TRY(offeredH264 picked, pickOfferedH264(offerSDP));
  const offeredH264* h264 = &picked;

  std::shared_ptr<viewer> v(new viewer());
  v->pt_ = h264->payloadType;
  v->ssrc_ = ssrc;
  while (v->ssrc_ == 0) {
    LW_TRY(std::string rnd, platform::RandomBytes(4));
    std::memcpy(&v->ssrc_, rnd.data(), 4);
  }
  v->onGone_ = std::move(onGone);

  v->pipeline_ = gst_pipeline_new(nullptr);
  v->src_ = gst_element_factory_make("appsrc", nullptr);
  v->webrtcbin_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!v->pipeline_ || !v->src_ || !v->webrtcbin_) {
    if (v->src_) gst_object_unref(v->src_);
    if (v->webrtcbin_) gst_object_unref(v->webrtcbin_);
    v->src_ = v->webrtcbin_ = nullptr;
    return Fail(Error::New("gstreamer: appsrc or webrtcbin missing"));
  }
  gst::dropBusMessages(v->pipeline_);
  g_signal_connect(v->pipeline_, "deep-element-added", G_CALLBACK(unsyncClock), nullptr);
  gst_bin_add_many(GST_BIN(v->pipeline_), v->src_, v->webrtcbin_, nullptr);

  // The caps the answer is built from: exactly one H.264 format with the
  // offer's payload type and profile, packetization-mode 1.
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                      G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                      v->pt_, "packetization-mode", G_TYPE_STRING, "1", "ssrc", G_TYPE_UINT,
                                      v->ssrc_, nullptr);
  if (!h264->profileLevelID.empty())
    gst_caps_set_simple(caps, "profile-level-id", G_TYPE_STRING, h264->profileLevelID.c_str(), nullptr);
  g_object_set(v->src_, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-bytes",
               static_cast<guint64>(4 << 20), "leaky-type", 2 /* drop the oldest when full */, nullptr);
  g_object_set(v->webrtcbin_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  bool stunSet = false;
  for (const ICEServer& s : iceServers)
    for (const std::string& url : s.URLs) {
      std::string uri = gstICEURI(url, s);
      if (uri.starts_with("stun") && !stunSet) {
        g_object_set(v->webrtcbin_, "stun-server", uri.c_str(), nullptr);
        stunSet = true;
      } else if (uri.starts_with("turn")) {
        gboolean added = FALSE;
        g_signal_emit_by_name(v->webrtcbin_, "add-turn-server", uri.c_str(), &added);
      }
    }
  gst::prepareAgent(v->webrtcbin_, localAddresses);

  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(v->webrtcbin_), "sink_%u");
  GstPad* sink = gst_element_request_pad(v->webrtcbin_, templ, nullptr, caps);
  GstPad* srcPad = gst_element_get_static_pad(v->src_, "src");
  bool linked = sink && srcPad && gst_pad_link(srcPad, sink) == GST_PAD_LINK_OK;
  if (srcPad) gst_object_unref(srcPad);
  if (sink) {
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans) {
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                   nullptr);
      gst_object_unref(trans);
    }
    gst_object_unref(sink);
  }
  gst_caps_unref(caps);
  if (!linked) {
    v->close();
    return Fail(Error::New("webrtcbin: cannot attach the video track"));
  }
  g_signal_connect(v->webrtcbin_, "notify::connection-state", G_CALLBACK(onStateChange), v.get());
  g_signal_connect(v->webrtcbin_, "notify::ice-connection-state", G_CALLBACK(onICEStateChange), v.get());
  if (gst_element_set_state(v->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    v->close();
    return Fail(Error::New("webrtcbin: pipeline does not start"));
  }

  auto fail = [&](const Error& e) -> Result<std::shared_ptr<viewer>> {
    v->close();
    return Fail(e);
  };
  if (Error e = gst::setDescription(v->webrtcbin_, true, GST_WEBRTC_SDP_TYPE_OFFER, offerSDP); e) return fail(e);
  auto answer = gst::createAndApply(v->webrtcbin_, false);
  if (!answer) return fail(answer.error());
  auto gathered = gst::gatheredLocalDescription(v->webrtcbin_, ctx);
  if (!gathered) return fail(gathered.error());
  v->answer_ = labelAnswer(*gathered);
  // An answer that sends nothing is a failed negotiation, never a session.
  if (v->answer_.find("a=sendonly") == std::string::npos ||
      v->answer_.find("a=rtpmap:" + std::to_string(v->pt_) + " H264/90000") == std::string::npos)
    return fail(Error::New("webrtcbin: the answer sends no H.264 video"));
  return v;
}

void viewer::onStateChange(GstElement* webrtcbin, void*, viewer* self) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtcbin, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) self->connected_ = true;
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED || state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
    self->markGone();
}

void viewer::onICEStateChange(GstElement* webrtcbin, void*, viewer* self) {
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtcbin, "ice-connection-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ||
      state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
    self->markGone();
}

void viewer::markGone() {
  if (gone_.exchange(true)) return;
  if (onGone_) onGone_();
}

namespace {

// A buffer holding the packet with the payload type and SSRC replaced (the
// marker bit, sequence number and time stamp kept).
GstBuffer* rewritten(std::string_view packet, int payloadType, uint32_t ssrc) {
  auto* data = static_cast<guint8*>(g_malloc(packet.size()));
  std::memcpy(data, packet.data(), packet.size());
  data[1] = static_cast<guint8>((data[1] & 0x80) | (payloadType & 0x7f));
  data[8] = static_cast<guint8>(ssrc >> 24);
  data[9] = static_cast<guint8>(ssrc >> 16);
  data[10] = static_cast<guint8>(ssrc >> 8);
  data[11] = static_cast<guint8>(ssrc);
  return gst_buffer_new_wrapped(data, packet.size());
}

}  // namespace

runLists::~runLists() {
  for (const made& m : made_) gst_buffer_list_unref(m.list);
}

GstBufferList* runLists::list(int payloadType, uint32_t ssrc) {
  for (const made& m : made_)
    if (m.payloadType == payloadType && m.ssrc == ssrc) return m.list;
  GstBufferList* l = gst_buffer_list_new_sized(static_cast<guint>(packets_.size()));
  for (std::string_view p : packets_)
    if (p.size() >= 12) gst_buffer_list_add(l, rewritten(p, payloadType, ssrc));
  made_.push_back(made{payloadType, ssrc, l});
  return l;
}

void viewer::writeRTP(std::string_view packet) {
  if (packet.size() < 12) return;
  std::lock_guard lk(mu_);
  if (closed_ || !src_) return;
  gst_app_src_push_buffer(GST_APP_SRC(src_), rewritten(packet, pt_, ssrc_));
}

void viewer::writeRun(runLists& run) {
  GstBufferList* l = run.list(pt_, ssrc_);
  if (gst_buffer_list_length(l) == 0) return;
  std::lock_guard lk(mu_);
  if (closed_ || !src_) return;
  // The list is shared with every viewer of the same form: elements that
  // need to change it or its buffers copy them first.
  gst_app_src_push_buffer_list(GST_APP_SRC(src_), gst_buffer_list_ref(l));
}

void viewer::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (webrtcbin_) g_signal_handlers_disconnect_by_data(webrtcbin_, this);
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  pipeline_ = webrtcbin_ = src_ = nullptr;
}

viewer::~viewer() { close(); }

}  // namespace lw::webrtc
