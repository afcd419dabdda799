// The in-process probe over libavformat.
#include <mutex>

#include "internal/media/probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace lw::media {

using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::Result;

namespace {

std::string AVError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The library's own messages go nowhere: failures are returned as errors.
void QuietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A decoder list that names no decoder.
constexpr const char* kNoDecoder = "-";

int Interrupted(void* opaque) { return static_cast<const lw::platform::Context*>(opaque)->Done() ? 1 : 0; }

struct InputCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};

}  // namespace

Result<ProbeResult> ProbeFile(const lw::platform::Context& ctx, std::string_view path) {
  QuietLibrary();
  const std::string file(path);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return Fail(Errorf("probe %s: out of memory", path));
  // No decoder is opened: the stream information is then read from the
  // container and the packets' timing alone. Nothing the probe gives comes
  // from decoded pictures or sound, and the decoding (of the first frames
  // of every stream) was nearly all of its cost.
  raw->codec_whitelist = av_strdup(kNoDecoder);
  if (raw->codec_whitelist == nullptr) {
    avformat_free_context(raw);
    return Fail(Errorf("probe %s: out of memory", path));
  }
  raw->interrupt_callback.callback = Interrupted;
  raw->interrupt_callback.opaque = const_cast<lw::platform::Context*>(&ctx);
  // On failure the library frees the context itself.
  if (int rc = avformat_open_input(&raw, file.c_str(), nullptr, nullptr); rc < 0) {
    if (ctx.Done()) return Fail(Errorf("probe %s: %w", path, ctx.Err()));
    return Fail(Errorf("probe %s: %s", path, AVError(rc)));
  }
  std::unique_ptr<AVFormatContext, InputCloser> in(raw);
  // As ffprobe does: the stream information fills in what the header
  // leaves open (the duration of a fragmented file among it).
  if (int rc = avformat_find_stream_info(in.get(), nullptr); rc < 0) {
    if (ctx.Done()) return Fail(Errorf("probe %s: %w", path, ctx.Err()));
    return Fail(Errorf("probe %s: %s", path, AVError(rc)));
  }
  const AVStream* video = nullptr;
  for (unsigned i = 0; i < in->nb_streams && video == nullptr; ++i)
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = in->streams[i];
  if (video == nullptr) return Fail(Errorf("probe %s: no video stream", path));
  // ffprobe's name for a codec the library has no descriptor of.
  const AVCodecDescriptor* desc = avcodec_descriptor_get(video->codecpar->codec_id);

  ProbeResult r;
  r.Codec = desc != nullptr ? desc->name : "unknown";
  if (in->start_time != AV_NOPTS_VALUE) r.StartSeconds = static_cast<double>(in->start_time) / AV_TIME_BASE;
  if (in->duration == AV_NOPTS_VALUE || in->duration <= 0) return Fail(Errorf("probe %s: unknown duration", path));
  r.DurationSeconds = static_cast<double>(in->duration) / AV_TIME_BASE;
  return r;
}

}  // namespace lw::media
