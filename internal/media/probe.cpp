/*
 * Runs ffprobe once, decodes the JSON it prints and turns the text fields into numbers.
 * DecodeOutput judges only the shape of the JSON; Probe then decides what a usable file is: a
 * named video codec and a duration above zero. A bad start time is tolerated. The stream is
 * checked before the duration, so output lacking both is reported as having no video stream.
 */
#include "internal/media/probe.h"

#include <charconv>

#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace lw::media {

using lw::platform::Error;
using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::Json;
using lw::platform::Result;

namespace {

using platform::TrimSpace;

// A decimal number that fills the whole text.
bool ParseDecimal(std::string_view s, double& out) {
  // std::from_chars takes a minus sign but no plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character it can't use, so "2.5s" parses as 2.5; the end check
  // is what refuses it.
  return ec == std::errc() && end == s.data() + s.size();
}

// The text member `key` of object `obj`: absent or null reads as empty text;
// any other kind of value is a decoding error.
Error TextMember(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("%q is %s, not a string", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

struct ProbeOutput {
  std::string first_codec;
  bool has_stream = false;
  std::string start_time;
  std::string duration;
};

Result<ProbeOutput> DecodeOutput(std::string_view text) {
  LW_TRY(Json doc, platform::ParseJson(text));
  ProbeOutput out;
  // A bare null decodes to empty output, which Probe then reports as no video stream.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail(Errorf("output is %s, not an object", doc.type_name()));
  if (auto it = doc.find("streams"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Errorf("\"streams\" is %s, not an array", it->type_name()));
    // Every entry is checked for its kind, though only the first one is used. A null entry passes;
    // if it comes first, the codec stays empty.
    for (const Json& s : *it) {
      if (s.is_null()) continue;
      if (!s.is_object()) return Fail(Errorf("a stream is %s, not an object", s.type_name()));
    }
    if (!it->empty()) {
      out.has_stream = true;
      if (it->front().is_object()) LW_CHECK(TextMember(it->front(), "codec_name", out.first_codec));
    }
  }
  if (auto it = doc.find("format"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Errorf("\"format\" is %s, not an object", it->type_name()));
    LW_CHECK(TextMember(*it, "start_time", out.start_time));
    LW_CHECK(TextMember(*it, "duration", out.duration));
  }
  return out;
}

}  // namespace

Result<ProbeResult> Probe(const lw::platform::Context& ctx, std::string_view ffprobeBin, std::string_view path) {
  platform::Command cmd;
  cmd.program = std::string(ffprobeBin);
  // v:0 limits the output to the first video stream, which is why DecodeOutput looks only at the
  // front of the array.
  cmd.args = {"-v",           "error", "-select_streams", "v:0",  "-show_entries", "stream=codec_name",
              "-show_entries", "format=start_time,duration", "-of", "json", std::string(path)};
  platform::RunOutput run = platform::RunCapture(ctx, std::move(cmd));
  if (run.error) {
    std::string_view errText = TrimSpace(run.errors);
    // ffprobe's own text is added only to an exit status, and only if trimming leaves something of
    // it.
    if (platform::As<platform::ExitStatus>(run.error) != nullptr && !errText.empty())
      return Fail(Errorf("ffprobe %s: %w: %s", path, run.error, errText));
    return Fail(Errorf("ffprobe %s: %w", path, run.error));
  }

  auto decoded = DecodeOutput(run.output);
  if (!decoded) return Fail(Errorf("ffprobe parse %s: %w", path, decoded.error()));
  const ProbeOutput& out = *decoded;
  if (!out.has_stream || out.first_codec.empty()) return Fail(Errorf("ffprobe %s: no video stream", path));

  ProbeResult r;
  r.Codec = out.first_codec;
  // Parsed into a local first, because a refused text such as "1.5s" still writes 1.5 to its
  // target; StartSeconds then keeps its 0.
  if (double start = 0; ParseDecimal(out.start_time, start)) r.StartSeconds = start;
  double duration = 0;
  // The negated comparison also refuses NaN, which from_chars can parse.
  if (!ParseDecimal(out.duration, duration) || !(duration > 0))
    return Fail(Errorf("ffprobe %s: unparseable duration %q", path, out.duration));
  r.DurationSeconds = duration;
  return r;
}

}  // namespace lw::media
