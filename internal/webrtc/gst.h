// Small helpers over GStreamer's webrtcbin shared by the viewers and the
// test client: one-time initialisation, the promise-based offer/answer
// steps, waiting for complete ICE gathering, and a bus that keeps nothing.
// Only .cpp files include this header (it pulls in the GStreamer headers).
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::webrtc::gst {

using platform::Context;
using platform::Error;
using platform::Result;

// gst_init, once per process.
void init();

// Drops every message posted on the pipeline's bus as it is posted, so that
// nothing accumulates without a main loop.
void dropBusMessages(GstElement* pipeline);

// Applies an SDP text as the remote ("set-remote-description") or local
// description. A text that is not SDP, or one webrtcbin refuses, fails.
Error setDescription(GstElement* webrtcbin, bool remote, GstWebRTCSDPType type, std::string_view sdp);

// "create-offer" or "create-answer"; the SDP text of the result, which is
// applied as the local description before returning.
Result<std::string> createAndApply(GstElement* webrtcbin, bool offer);

// Waits until ICE gathering is complete (or ctx ends) and returns the text
// of the current local description, which then lists every candidate.
Result<std::string> gatheredLocalDescription(GstElement* webrtcbin, const Context& ctx);

// Sets up the ICE agent of a webrtcbin: no UPnP port mapping (libnice would
// otherwise search the network for gateways), keep-alives that are
// connectivity checks (so a vanished peer fails ICE), and the extra local addresses
// (IPv4 or IPv6 literals) to gather host candidates on besides the
// interfaces' own; libnice leaves out loopback unless told.
void prepareAgent(GstElement* webrtcbin, const std::vector<std::string>& localAddresses);

}  // namespace lw::webrtc::gst
