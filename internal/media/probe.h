// Reading a recorded file's first video codec, start time and duration with
// one ffprobe run.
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

}  // namespace lw::media
