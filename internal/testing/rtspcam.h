// The RTSP test camera (internal/testing/rtspcam, program lw_rtspcam) as a
// child process of a test.
//
//   auto cam = lw::testing::RTSPCamera::Start({.user = "admin", .password = "pw"});
//   ASSERT_TRUE(cam.has_value()) << cam.error().message();
//   std::string url = (*cam)->URL("/h264");   // rtsp://127.0.0.1:PORT/h264
//
// Paths: /h264 (H.264), /h265 (H.265), /secure (H.264 behind digest
// authentication, only when a user is given), and three H.264 pictures for
// motion detection: /still (never changes), /moving (changes all the time)
// and /ondemand (changes only while the options' motion_file exists).
// Streams are live test patterns (640x360 unless a size is given) at 25
// frames per second; any number of clients may play a path
// at once, each with an encoder of its own. The camera listens on 127.0.0.1 on a port the system picks, so
// tests that dial it need an egress policy that allows loopback. It is
// stopped when the RTSPCamera object is destroyed (and stops by itself when
// the test process dies). lw_testing depends on the program, so a test
// linked with lw_testing always finds it built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace lw::testing {

struct RTSPCameraOptions {
  // The digest login of /secure; empty user: no /secure.
  std::string user;
  std::string password;
  // Frames between key frames (25 frames per second).
  int keyint = 25;
  // Seconds an RTSP session lives without a request (announced in the
  // Session header's timeout).
  int sessionTimeout = 60;
  // PEM certificate and key files: the camera then speaks RTSP over TLS
  // only (an rtsps URL with a name the certificate holds reaches it).
  std::string tlsCert;
  std::string tlsKey;
  // The picture size; zero means 640x360.
  int width = 0;
  int height = 0;
  // The control file of /ondemand: its picture moves while the file exists.
  std::string motion_file;
  // The port to listen on; 0: one the system picks. A camera started again
  // on its previous port comes back at the same URL.
  int port = 0;
};

// The program's arguments for a camera listening on addr (on opts.port).
std::vector<std::string> RTSPCameraArgs(const std::string& addr, const RTSPCameraOptions& opts);

class RTSPCamera {
 public:
  // Starts a camera and waits (at most 15 s) until it accepts connections.
  static lw::platform::Result<std::unique_ptr<RTSPCamera>> Start(const RTSPCameraOptions& opts = {});

  RTSPCamera(const RTSPCamera&) = delete;
  RTSPCamera& operator=(const RTSPCamera&) = delete;
  // Stops the camera (SIGKILL) and reaps it.
  ~RTSPCamera() = default;

  // "rtsp://127.0.0.1:PORT".
  const std::string& Base() const { return base_; }
  // Base() followed by path ("/h264").
  std::string URL(std::string_view path) const { return base_ + std::string(path); }
  // "127.0.0.1:PORT".
  std::string HostPort() const { return base_.substr(7); }
  int Port() const { return port_; }

  // Sends a signal to the camera's process (SIGSTOP: it keeps its
  // connections open and sends nothing until SIGCONT).
  void Signal(int sig) { proc_.Signal(sig); }

  // The path of the lw_rtspcam program.
  static std::string Program();

 private:
  RTSPCamera(lw::platform::Process proc, std::string base, int port)
      : proc_(std::move(proc)), base_(std::move(base)), port_(port) {}
  lw::platform::Process proc_;
  std::string base_;
  int port_ = 0;
};

}  // namespace lw::testing
