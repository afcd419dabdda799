// Reading a recorded file's first video codec, start time and duration: with
// one ffprobe run (Probe), or in this process with the demuxing library that
// ffprobe is built on (ProbeFile), which gives the same names and numbers
// without starting a program per file.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::media {

struct ProbeResult {
  // The first video stream's codec as ffprobe names it ("h264", "hevc").
  std::string Codec;
  // The container's start time; 0 when ffprobe gives none.
  double StartSeconds = 0;
  // The container's duration; always above 0.
  double DurationSeconds = 0;
};

// Runs `ffprobeBin` on the file at `path` under ctx (cancelling ctx kills
// it). Errors, each naming the file:
//   ffprobe <path>: <run error>[: <ffprobe's standard error>]
//   ffprobe parse <path>: <decoder error>
//   ffprobe <path>: no video stream
//   ffprobe <path>: unparseable duration "<raw duration>"
lw::platform::Result<ProbeResult> Probe(const lw::platform::Context& ctx, std::string_view ffprobeBin,
                                       std::string_view path);

// What Probe gives for the file at `path`, read in this process with
// libavformat the way ffprobe reads it (the header, then the stream
// information), so the codec names, start and duration are ffprobe's own.
// No decoder is opened: all of it comes from the container and the
// packets' timing, which is what ffprobe reports them from.
// Fails where Probe fails, each error naming the file:
//   probe <path>: <library error>        (cannot be opened or read)
//   probe <path>: no video stream
//   probe <path>: unknown duration
// Ending ctx interrupts the reading.
lw::platform::Result<ProbeResult> ProbeFile(const lw::platform::Context& ctx, std::string_view path);

}  // namespace lw::media
