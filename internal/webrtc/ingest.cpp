// The two kinds of ingest: the RTSP passthrough and the `ffmpeg` transcoder.
#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/platform/crypto.h"
#include "internal/platform/process.h"
#include "internal/webrtc/h264.h"
#include "internal/webrtc/rtsp.h"
#include "internal/webrtc/webrtc.h"

namespace lw::webrtc {

using platform::Errorf;
using platform::Fail;

namespace {

// Gives 0 when no random bytes can be drawn, so a caller that needs a non-zero value has to test
// for it, as Ingest::make() does.
uint32_t random32() {
  auto r = platform::RandomBytes(4);
  uint32_t v = 0;
  if (r) std::memcpy(&v, r->data(), 4);
  return v;
}

// The most packets of one access unit held before they are sent anyway.
constexpr size_t kMaxUnitPackets = 512;
// The most bytes kept since a key frame; a longer group of pictures is not
// kept (a newcomer then waits for the next key frame). It stays below what
// a viewer queues (4 MB), which would drop the oldest, the key frame first.
constexpr size_t kMaxSinceKeyBytes = 3 << 20;

// Reads the big-endian RTP timestamp. The packet must hold at least 8 bytes; write() has already
// dropped anything shorter than a 12-byte RTP header.
uint32_t rtpStamp(std::string_view p) {
  return (uint32_t(uint8_t(p[4])) << 24) | (uint32_t(uint8_t(p[5])) << 16) | (uint32_t(uint8_t(p[6])) << 8) |
         uint8_t(p[7]);
}

}  // namespace

// The views point into `bytes`, so they are good only until the store is next added to or cleared.
std::vector<std::string_view> Ingest::packetStore::views() const {
  std::vector<std::string_view> out;
  out.reserve(at.size());
  for (auto [off, n] : at) out.emplace_back(bytes.data() + off, n);
  return out;
}

std::shared_ptr<Ingest> Ingest::make() {
  std::shared_ptr<Ingest> ing(new Ingest());
  while (ing->ssrc_ == 0) ing->ssrc_ = random32();
  // The done context hangs off the background one: an ingest outlives the request that started it
  // and ends through markDone().
  auto [done, mark] = platform::WithCancel(Context::Background());
  ing->done_ = done;
  ing->markDone_ = mark;
  return ing;
}

Ingest::~Ingest() { stop(); }

void Ingest::attach(std::shared_ptr<packetSink> sink) {
  std::lock_guard lk(sinksMu_);
  sinks_.push_back(attached{.sink = std::move(sink), .primed = false});
}

// Sinks are written to under the same lock, so once this returns the sink gets no further packets
// from here.
void Ingest::detach(const packetSink* sink) {
  std::lock_guard lk(sinksMu_);
  std::erase_if(sinks_, [&](const attached& a) { return a.sink.get() == sink; });
}

// Gathers packets into one access unit and sends it on as a whole. A unit ends at the marker bit,
// at a change of timestamp, or at kMaxUnitPackets.
void Ingest::write(std::string_view packet) {
  if (packet.size() < 12) return;
  std::lock_guard lk(sinksMu_);
  const uint32_t stamp = rtpStamp(packet);
  // A new timestamp means the previous unit's marker packet was lost or never set; without this
  // flush two frames would be taken for one.
  if (!unit_.at.empty() && stamp != unitStamp_) flushLocked();
  unitStamp_ = stamp;
  unit_.add(packet);
  const bool marker = static_cast<uint8_t>(packet[1]) & 0x80;
  if (marker || unit_.at.size() >= kMaxUnitPackets) flushLocked();
}

void Ingest::flushLocked() {
  if (unit_.at.empty()) return;
  // These views point into unit_, which therefore must stay untouched until it is cleared at the
  // very end.
  const std::vector<std::string_view> unit = unit_.views();
  const bool key = std::any_of(unit.begin(), unit.end(),
                               [](std::string_view p) { return classifyRTPH264(p) == rtpH264Kind::kKeyPart; });
  // A key frame after other frames starts the kept group afresh; parameter
  // sets sent as access units of their own join the key frame they precede.
  if (key && (!haveKey_ || pastKey_)) {
    sinceKey_.clear();
    haveKey_ = true;
    pastKey_ = false;
  }
  runLists run(unit);
  std::optional<std::vector<std::string_view>> kept;
  std::optional<runLists> keptRun;
  for (attached& a : sinks_) {
    if (!a.primed) {
      // A sink that is not live yet stays unprimed and misses this unit, but gets it later as part
      // of the kept group if that still holds it.
      if (!a.sink->live()) continue;
      a.primed = true;
      if (haveKey_ && !sinceKey_.at.empty()) {
        // The kept group is laid out once, for the first newcomer, and shared by the others of
        // this flush. It does not hold the current unit yet, so a newcomer gets that one just
        // once, from the writeRun() below.
        if (!keptRun) {
          kept = sinceKey_.views();
          keptRun.emplace(*kept);
        }
        a.sink->writeRun(*keptRun);
      }
    }
    a.sink->writeRun(run);
  }
  if (haveKey_) {
    // Past the limit the group is dropped whole, since its later frames cannot be decoded without
    // the key frame. Nothing more is kept until the next key unit sets haveKey_ again.
    if (sinceKey_.bytes.size() + unit_.bytes.size() > kMaxSinceKeyBytes) {
      sinceKey_.clear();
      haveKey_ = false;
    } else {
      for (std::string_view p : unit) sinceKey_.add(p);
      pastKey_ = pastKey_ || !key;
    }
  }
  unit_.clear();
}

void Ingest::markReady() {
  {
    std::lock_guard lk(readyMu_);
    ready_ = true;
  }
  readyCv_.notify_all();
}

void Ingest::markDone() {
  markDone_();
  {
    // The empty locked block matters: done_ is not guarded by readyMu_, so without it the notify
    // could fall between a waiter's test and its sleep and be lost.
    std::lock_guard lk(readyMu_);
  }
  readyCv_.notify_all();
}

// False on time-out and also when the feed has ended, even if it had been ready before.
bool Ingest::waitReady(Nanos timeout) {
  std::unique_lock lk(readyMu_);
  readyCv_.wait_for(lk, timeout, [&] { return ready_ || done_.Done(); });
  return ready_ && !done_.Done();
}

// Joins the feeding threads through stopFeed_, so it must not be called from one of them. It may
// be called repeatedly; the destructor does so too.
void Ingest::stop() {
  std::call_once(stopped_, [this] {
    if (stopFeed_) stopFeed_();
    markDone();
  });
  // transcode_ is set by Manager::Acquire() only after a successful start. A start that fails and
  // stops itself thus releases nothing here, and Acquire() gives the place back, once.
  if (transcode_) std::call_once(released_, [this] { media::Release(limiter_.get()); });
}

namespace {

// Joins a task thread held by a shared stop action.
void join(const std::shared_ptr<std::thread>& t) {
  if (t && t->joinable()) t->join();
}

}  // namespace

Result<std::shared_ptr<Ingest>> startIngest(const egress::Policy& policy, const std::string& pinnedURL,
                                            Nanos startTimeout) {
  const Clock::time_point deadline = Clock::now() + startTimeout;
  auto [ctx, cancel] = platform::WithDeadline(Context::Background(), deadline);
  auto unreachable = [](const Error& cause) { return Fail(Errorf("%w: %v", ErrStreamUnreachable, cause)); };

  // The read time-out is two seconds longer than the start time-out, so while starting the
  // deadline of `ctx` passes first. Later it bounds silence: with a start time-out of 10 s, 12 s
  // without data end the feed.
  auto dialled = rtspClient::Dial(
      ctx, pinnedURL, rtspOptions{.policy = policy, .readTimeout = startTimeout + std::chrono::seconds(2), .tlsRootsFile = {}});
  if (!dialled) return unreachable(dialled.error());
  std::shared_ptr<rtspClient> client(std::move(*dialled));
  auto fail = [&](const Error& e) -> Result<std::shared_ptr<Ingest>> {
    client->Close();
    return Fail(e);
  };
  auto described = client->Describe(ctx);
  if (!described) return fail(Errorf("%w: %v", ErrStreamUnreachable, described.error()));
  std::optional<rtspMedia> media = findH264(described->sdp);
  if (!media) return fail(ErrUnsupportedCodec);
  if (Error e = client->Setup(ctx, controlURL(described->baseURL, media->control)); e)
    return fail(Errorf("%w: %v", ErrStreamUnreachable, e));

  std::shared_ptr<Ingest> ing = Ingest::make();
  Ingest* raw = ing.get();
  // The callback holds a bare pointer, since a shared one would form a cycle through stopFeed_ and
  // the client. It stays valid because stop() closes the client, which joins its reader, before
  // the ingest is freed.
  if (Error e = client->Play(ctx, [raw, first = true](std::string_view pkt) mutable {
        raw->write(pkt);
        if (first) {
          first = false;
          raw->markReady();
        }
      });
      e)
    return fail(Errorf("%w: %v", ErrStreamUnreachable, e));
  // Turns the end of the connection, from whichever side, into the end of the ingest.
  auto waiter = std::make_shared<std::thread>([client, raw] {
    client->Done().Wait();
    raw->markDone();
  });
  // Close() comes first: it marks the client done, which is what the waiter blocks on.
  ing->stopFeed_ = [client, waiter] {
    client->Close();
    join(waiter);
  };
  if (!ing->waitReady(std::max<Nanos>(deadline - Clock::now(), Nanos::zero()))) {
    // Read before stop(), because closing the client fills in an error of its own when there was
    // none.
    Error why = client->Err();
    ing->stop();
    if (why) return Fail(Errorf("%w: %v", ErrStreamUnreachable, why));
    return Fail(Errorf("%w: no media within the start time-out", ErrStreamUnreachable));
  }
  return ing;
}

// The key frame distance is twice the frame rate, so 25 frames a second give "-g 50", a key frame
// every two seconds. That bounds how long a newcomer waits for a picture. The raw H.264 stream
// goes to standard output, where the reader thread picks it up.
std::vector<std::string> transcodeArgs(const std::string& pinnedURL, int fps) {
  const std::string rate = std::to_string(fps), gop = std::to_string(2 * fps);
  return {"-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", pinnedURL, "-an", "-c:v", "libx264",
          "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", gop,
          "-r", rate, "-f", "h264", "pipe:1"};
}

Result<std::shared_ptr<Ingest>> startTranscodeIngest(const egress::Policy& policy, const std::string& pinnedURL,
                                                     const std::string& program, int fps, Nanos startTimeout) {
  (void)policy;  // the URL was pinned through it; `ffmpeg` dials the pinned address
  if (fps <= 0) return Fail(Errorf("%w: transcoding needs a frame rate above zero", ErrWebRTCUnavailable));
  auto [scope, cancel] = platform::WithCancel(Context::Background());
  platform::Command cmd;
  cmd.program = program;
  cmd.args = transcodeArgs(pinnedURL, fps);
  cmd.std_out = platform::Stdio::Pipe();
  cmd.std_err = platform::Stdio::Null();
  cmd.wait_delay = std::chrono::seconds(2);
  auto started = platform::Process::Start(scope, std::move(cmd));
  if (!started) {
    cancel();
    return Fail(Errorf("%w: %v", ErrWebRTCUnavailable, started.error()));
  }
  auto proc = std::make_shared<platform::Process>(std::move(*started));
  std::shared_ptr<platform::PipeReader> out = proc->Stdout();
  if (!out) {
    // Cancelled before the wait, so that Wait() is not left waiting for a program still at work.
    cancel();
    proc->Wait();
    return Fail(Errorf("%w: no output pipe", ErrWebRTCUnavailable));
  }

  std::shared_ptr<Ingest> ing = Ingest::make();
  Ingest* raw = ing.get();
  // One reader packetises for every viewer; each NAL unit of a frame
  // carries that frame's time.
  auto reader = std::make_shared<std::thread>([raw, out, fps] {
    annexBReader nals;
    rtpPacketizer pack(fps, random32(), random32(), static_cast<uint16_t>(random32()));
    const auto write = [raw](std::string_view pkt) { raw->write(pkt); };
    bool first = true;
    const auto onNAL = [&](std::string_view nal) {
      pack.push(nal, write);
      if (first) {
        first = false;
        raw->markReady();
      }
    };
    char buf[4096];
    for (;;) {
      auto n = out->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      if (nals.feed(std::string_view(buf, *n), onNAL)) break;
    }
    // The order counts: the first flush can still hand a last NAL unit to the packetizer, and the
    // second sends what the packetizer holds. Only then is the ingest marked done.
    nals.flush(onNAL);
    pack.flush(write);
    raw->markDone();
  });
  auto waiter = std::make_shared<std::thread>([proc] { proc->Wait(); });
  // The process is stopped and reaped first and the reader joined last. The reader runs until
  // Read() fails or yields nothing, so joining it while `ffmpeg` still writes would block.
  ing->stopFeed_ = [cancel, out, reader, waiter] {
    cancel();
    join(waiter);
    out->Close();
    join(reader);
  };
  if (!ing->waitReady(startTimeout)) {
    ing->stop();
    return Fail(Errorf("%w: no output within the start time-out", ErrStreamUnreachable));
  }
  return ing;
}

}  // namespace lw::webrtc
