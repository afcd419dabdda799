/*
 * Runs the analyzer program as a child process and turns the lines it prints into detections and
 * status reports. Worker::run builds the command line with flags(), sends the stream URL as the
 * first line of standard input, then passes each output line through ParseWorkerLine to the
 * matching callback until the output ends. While it reads, Swap may send model changes through the
 * same input pipe, which both sides reach under stdinMu_. How the run ended is judged last, from
 * the context, the read error, the exit status and the number of detections.
 */
#include "internal/analytics/worker.h"

#include <charconv>
#include <cmath>

#include "internal/platform/process.h"

namespace lw::analytics {

using platform::Errorf;
using platform::Fail;
using platform::Json;

// Wrapped with %w where more detail is added, so callers can still recognise it.
const Error ErrWorkerUnavailable = Error::New("analytics worker unavailable");

// Fixed notation keeps exponents off the command line: 1e-7 becomes 0.0000001. The shortest exact
// form of any finite double fits the buffer, even the smallest with over 300 leading zeros.
std::string plainFloat(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::vector<std::string> Worker::flags() const {
  const auto& a = args_;
  // The URL carries the stream login: it goes through standard input (its
  // first line), never on the command line that every local user can read.
  std::vector<std::string> out = {"-url",   "-",         "-sample-fps", plainFloat(a.SampleFPS),
                                  "-scale", std::to_string(a.Scale), "-model", a.ModelPath,
                                  "-ep",    a.EP,        "-min-confidence", plainFloat(a.MinConfidence)};
  if (a.MetricsInterval > 0) out.insert(out.end(), {"-metrics-interval", std::to_string(a.MetricsInterval)});
  if (!a.Labels.empty()) {
    std::string joined;
    for (const auto& l : a.Labels) joined += (joined.empty() ? "" : ",") + l;
    out.insert(out.end(), {"-labels", joined});
  }
  // The confidence limit goes along only when its model is set; the same holds for the gender
  // model below.
  if (!a.OCRModel.empty()) out.insert(out.end(), {"-ocr-model", a.OCRModel, "-ocr-min-confidence", plainFloat(a.OCRMinConf)});
  if (!a.EmbedModel.empty()) out.insert(out.end(), {"-embed-model", a.EmbedModel});
  if (!a.GenderModel.empty())
    out.insert(out.end(), {"-gender-model", a.GenderModel, "-gender-min-confidence", plainFloat(a.GenderMinConf)});
  if (!a.LandmarkModel.empty()) out.insert(out.end(), {"-landmark-model", a.LandmarkModel});
  return out;
}

namespace {

Error typeError(std::string_view key) { return Errorf("json: cannot unmarshal %s", key); }

// Reads an optional number into v; null counts as absent.
Error readFloat(const Json& j, const char* key, double& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number()) return typeError(key);
  v = it->get<double>();
  return {};
}

// Takes whole numbers written as floats, so 5.0 reads as 5 while 5.5 is a type error.
Error readInt(const Json& j, const char* key, int64_t& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    v = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The bound lies just under 2^63, about 9.22e18, beyond which the cast would be undefined. It
    // also stops infinity, which passes the trunc test; NaN fails that one.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      v = static_cast<int64_t>(d);
      return {};
    }
  }
  return typeError(key);
}

Error readString(const Json& j, const char* key, std::string& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key);
  v = it->get<std::string>();
  return {};
}

Error readBool(const Json& j, const char* key, bool& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(key);
  v = it->get<bool>();
  return {};
}

}  // namespace

// Only the type "status" selects a status; a line with another type or none is read as a
// detection. Absent or null fields keep their defaults, while a field of the wrong type fails the
// whole line.
Result<WorkerLine> ParseWorkerLine(std::string_view line) {
  LW_TRY(Json j, platform::ParseJson(line));
  if (!j.is_object()) return Fail(Error::New("json: line is not an object"));
  std::string type;
  if (Error e = readString(j, "type", type)) return Fail(e);
  WorkerLine out;
  if (type == "status") {
    out.is_status = true;
    auto& s = out.status;
    Error e;
    // The chain stops at the first field that fails, and e then holds that field's error.
    if ((e = readString(j, "ep", s.EP)) || (e = readString(j, "model", s.Model)) ||
        (e = readBool(j, "degraded", s.Degraded)) || (e = readInt(j, "frames_decoded", s.FramesDecoded)) ||
        (e = readInt(j, "frames_dropped", s.FramesDropped)) || (e = readInt(j, "frames_inferred", s.FramesInferred)) ||
        (e = readFloat(j, "effective_fps", s.EffectiveFPS)))
      return Fail(e);
    return out;
  }
  auto& d = out.det;
  Error e;
  if ((e = readString(j, "label", d.Label)) || (e = readFloat(j, "confidence", d.Confidence))) return Fail(e);
  if (auto it = j.find("ts"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(typeError("ts"));
    LW_TRY(d.TS, platform::ParseRFC3339(it->get_ref<const std::string&>()));
  }
  if (auto it = j.find("bbox"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("bbox"));
    if ((e = readFloat(*it, "x", d.Box.X)) || (e = readFloat(*it, "y", d.Box.Y)) || (e = readFloat(*it, "w", d.Box.W)) ||
        (e = readFloat(*it, "h", d.Box.H)))
      return Fail(e);
  }
  if (auto it = j.find("attributes"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError("attributes"));
    d.Attributes = *it;
  }
  return out;
}

// Accepts a bare array or an object holding it under "shape". Height and width are the third and
// fourth entries: [1, 3, 640, 640] gives 640, while [1, 3, 640, 480] gives nothing because one
// scale can only describe a square input.
std::optional<int> scaleFromInputShape(std::string_view doc) {
  if (doc.empty()) return std::nullopt;
  auto j = platform::ParseJson(doc);
  if (!j) return std::nullopt;
  const Json* list = &*j;
  if (j->is_object()) {
    auto it = j->find("shape");
    if (it == j->end()) return std::nullopt;
    list = &*it;
  }
  if (!list->is_array() || list->size() != 4) return std::nullopt;
  for (const auto& e : *list)
    if (!e.is_number_integer()) return std::nullopt;
  int64_t h = (*list)[2].get<int64_t>(), w = (*list)[3].get<int64_t>();
  // The upper limit also keeps the cast to int exact.
  if (h <= 0 || h != w || h > 1 << 20) return std::nullopt;
  return static_cast<int>(h);
}

// A null writer marks that no analyzer is taking commands; Swap then fails at once.
void Worker::setStdin(std::shared_ptr<platform::PipeWriter> w) {
  std::lock_guard lk(stdinMu_);
  stdin_ = std::move(w);
}

Error Worker::Swap(std::string_view model, std::string_view ep, int scale) {
  // Held through the write, so two swap lines cannot mix and run cannot withdraw the pipe halfway.
  std::lock_guard lk(stdinMu_);
  if (!stdin_) return Errorf("%w: worker stdin unavailable", ErrWorkerUnavailable);
  Json j = Json::object();
  j["cmd"] = "swap";
  j["model"] = std::string(model);
  j["ep"] = std::string(ep);
  j["scale"] = scale;
  std::string line = platform::DumpJson(j);
  // The analyzer's reader takes HTML-significant characters either way; they
  // are escaped like every other JSON text this system writes.
  std::string esc;
  for (char c : line) {
    if (c == '<') esc += "\\u003c";
    else if (c == '>') esc += "\\u003e";
    else if (c == '&') esc += "\\u0026";
    else esc += c;
  }
  esc += '\n';
  return stdin_->Write(esc);
}

Error Worker::run(const Context& ctx, const DetFn& onDet, const StatusFn& onStatus) {
  // A runFn_ that is set replaces the whole process run, including the checks below.
  if (runFn_) return runFn_(ctx, onDet, onStatus);
  if (bin_.empty()) return ErrWorkerUnavailable;
  // The URL must stay one line: anything after a break would arrive as a separate line, where
  // commands are expected.
  if (args_.PinnedURL.find_first_of("\r\n") != std::string::npos)
    return Errorf("%w: stream URL holds a line break", ErrWorkerUnavailable);
  platform::Command cmd{.program = bin_, .args = flags()};
  cmd.std_in = platform::Stdio::Pipe();
  cmd.std_out = platform::Stdio::Pipe();
  cmd.std_err = platform::Stdio::Null();  // the analyzer's messages are for people only
  cmd.wait_delay = std::chrono::seconds(5);
  auto proc = platform::Process::Start(ctx, std::move(cmd));
  if (!proc) {
    // A start that failed after cancellation is reported as the cancellation, not as a missing
    // worker.
    if (ctx.Done()) return ctx.Err();
    return Errorf("%w: start: %v", ErrWorkerUnavailable, proc.error());
  }
  auto in = proc->Stdin();
  // The URL line goes first, before any swap line can. An analyzer that
  // has already gone shows in its output and exit status below.
  (void)in->Write(args_.PinnedURL + "\n");
  setStdin(in);

  int64_t dets = 0;
  Error readErr;
  {
    // The reader does not watch ctx itself; the loop ends when the output ends or a read fails.
    platform::LineReader lines(proc->Stdout(), Context::Background(), kMaxWorkerLine - 1);
    while (lines.Next()) {
      auto parsed = ParseWorkerLine(lines.Line());
      // One unreadable line is skipped and does not end the run.
      if (!parsed) continue;
      if (parsed->is_status) {
        if (onStatus) onStatus(parsed->status);
      } else {
        // Counted even without a callback, since the count decides the result at the end.
        ++dets;
        if (onDet) onDet(parsed->det);
      }
    }
    readErr = lines.Err();
  }
  // Nothing more will be read from this analyzer: one still running would
  // block on a full pipe while its last status still says it runs.
  if (readErr) proc->Kill();
  // Withdrawn before closing, so Swap cannot write to a closed pipe; closing before Wait lets an
  // analyzer that still reads its input see the end of it.
  setStdin(nullptr);
  in->Close();
  Error waitErr = proc->Wait();

  // Cancellation comes first, since it can itself cause the read and exit errors checked after it.
  if (ctx.Done()) return ctx.Err();
  if (readErr) return Errorf("analytics worker: scanner: %w", readErr);
  // One detection is proof that the analyzer worked: a failing exit after three detections returns
  // no error, the same exit after status lines alone returns ErrWorkerUnavailable.
  if (!waitErr || dets > 0) return {};
  return ErrWorkerUnavailable;
}

}  // namespace lw::analytics
