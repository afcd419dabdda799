// A scripted RTSP camera for the client's fault tests: it answers OPTIONS,
// DESCRIBE, SETUP, PLAY and TEARDOWN on 127.0.0.1 and then sends what the
// script says (nothing, garbage, an oversize answer).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/testing/testing.h"

namespace lw::webrtc {

// Runs a loopback listener on its own thread and serves one connection at a time, so a real client
// can be driven against it over TCP. The script, descriptor and port are set before the thread
// starts and are only read by it; later news passes through the atomic flags and the counter. Stop
// joins the thread, so what a test reads after it is final.
class fakeRTSP {
 public:
  struct Script {
    // Body of the DESCRIBE answer; empty: one H.264 media.
    std::string describeBody;
    // Sent instead of the whole DESCRIBE answer when not empty.
    std::string rawDescribe;
    // Sent right after the PLAY answer.
    std::string afterPlay;
  };

  static std::string H264SDP() {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\na=control:stream=0\r\n";
  }
  static std::string H265SDP() {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=control:stream=0\r\n";
  }

  explicit fakeRTSP(Script s) : script_(std::move(s)) {
    // An empty body cannot be scripted, as it selects the H.264 description here.
    if (script_.describeBody.empty()) script_.describeBody = H264SDP();
    auto l = lw::testing::ListenLoopback(4);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeRTSP() { Stop(); }

  std::string URL() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }
  bool sawTeardown() const { return teardown_; }
  int connections() const { return connections_; }

  void Stop() {
    // The exchange lets one call through, so the destructor after an explicit Stop neither joins
    // nor closes twice.
    if (stopped_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the close, so the thread never polls a descriptor number that may already
    // belong to something else.
    thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    while (!stopped_) {
      pollfd p{fd_, POLLIN, 0};
      // Waking every 100 ms lets the loop see stopped_ even when no client connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      session(c);
      ::close(c);
    }
  }

  void sendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void session(int c) {
    std::string in;
    char buf[4096];
    while (!stopped_) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      std::string req = in.substr(0, end);
      // Bytes after the blank line stay in the buffer as the start of the next request.
      in.erase(0, end + 4);
      std::string method = req.substr(0, req.find(' '));
      std::string cseq;
      // When CSeq is the last header no line end follows it, since the blank line was cut off; the
      // huge length that results is clamped by substr to the end of the request.
      if (size_t at = req.find("CSeq: "); at != std::string::npos)
        cseq = req.substr(at + 6, req.find("\r\n", at) - at - 6);
      std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
      if (method == "DESCRIBE") {
        if (!script_.rawDescribe.empty()) {
          sendAll(c, script_.rawDescribe);
          continue;
        }
        sendAll(c, head + "Content-Base: " + URL() + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                       std::to_string(script_.describeBody.size()) + "\r\n\r\n" + script_.describeBody);
      } else if (method == "SETUP") {
        sendAll(c, head + "Session: 4711;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
      } else if (method == "PLAY") {
        sendAll(c, head + "Session: 4711\r\n\r\n" + script_.afterPlay);
      } else {
        // Set before the answer is sent, so a client that has read the answer can rely on it.
        if (method == "TEARDOWN") teardown_ = true;
        sendAll(c, head + "\r\n");
      }
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> teardown_{false};
  std::atomic<int> connections_{0};
};

}  // namespace lw::webrtc
