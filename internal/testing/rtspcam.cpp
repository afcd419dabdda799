/*
 * Turns camera options into a command line and runs the camera as a child process that has
 * announced itself before Start returns. The first line on its standard output serves as both the
 * ready signal and the source of the URL and port. RTSPCameraArgs is separate so that a camera in
 * a network namespace can use it with another address.
 */
#include "internal/testing/rtspcam.h"

#include <charconv>
#include <chrono>

#include "internal/platform/context.h"

#ifndef LW_RTSPCAM_BIN
#error "LW_RTSPCAM_BIN must name the lw_rtspcam program"
#endif

namespace lw::testing {

using lw::platform::Errorf;
using lw::platform::Fail;

std::string RTSPCamera::Program() { return LW_RTSPCAM_BIN; }

std::vector<std::string> RTSPCameraArgs(const std::string& addr, const RTSPCameraOptions& opts) {
  std::vector<std::string> args = {"-addr", addr, "-port", std::to_string(opts.port), "-keyint", std::to_string(opts.keyint),
                                   "-session-timeout", std::to_string(opts.sessionTimeout)};
  if (!opts.tlsCert.empty()) args.insert(args.end(), {"-tls-cert", opts.tlsCert, "-tls-key", opts.tlsKey});
  if (!opts.user.empty()) args.insert(args.end(), {"-user", opts.user, "-password", opts.password});
  // Both sides are needed: width 1280 with height 0 passes no size at all.
  if (opts.width > 0 && opts.height > 0)
    args.insert(args.end(), {"-width", std::to_string(opts.width), "-height", std::to_string(opts.height)});
  if (!opts.motion_file.empty()) args.insert(args.end(), {"-motion-file", opts.motion_file});
  return args;
}

lw::platform::Result<std::unique_ptr<RTSPCamera>> RTSPCamera::Start(const RTSPCameraOptions& opts) {
  lw::platform::Command cmd;
  cmd.program = Program();
  cmd.args = RTSPCameraArgs("127.0.0.1", opts);
  cmd.std_out = lw::platform::Stdio::Pipe();
  cmd.std_err = lw::platform::Stdio::Inherit();
  LW_TRY(lw::platform::Process proc, lw::platform::Process::Start(lw::platform::Context::Background(), std::move(cmd)));

  // Limits the wait for the ready line, not the camera's life.
  auto [ctx, cancel] = lw::platform::WithTimeout(lw::platform::Context::Background(), std::chrono::seconds(15));
  lw::platform::LineReader lines(proc.Stdout(), ctx);
  const bool got = lines.Next();
  cancel();
  if (!got) {
    // Killed first, so that the Wait below cannot block on a silent camera.
    proc.Kill();
    return Fail(Errorf("lw_rtspcam: no ready line: %v (%s)", lines.Err(), proc.Wait()));
  }
  constexpr std::string_view prefix = "ready rtsp://";
  std::string_view line = lines.Line();
  if (!line.starts_with(prefix)) return Fail(Errorf("lw_rtspcam: unexpected first line %q", line));
  std::string base = "rtsp://" + std::string(line.substr(prefix.size()));
  // The last colon is the port's; the scheme has one too.
  std::string_view portText = std::string_view(base).substr(base.rfind(':') + 1);
  int port = 0;
  // A failed parse leaves port at 0, which the next check catches.
  std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (port <= 0) return Fail(Errorf("lw_rtspcam: no port in %q", line));
  return std::unique_ptr<RTSPCamera>(new RTSPCamera(std::move(proc), std::move(base), port));
}

}  // namespace lw::testing
