// Live video over WebRTC, negotiated the WHEP way: a viewer posts an SDP
// offer and gets an answer that already lists every ICE candidate, then
// receives one H.264 video track.
//
// Each stream (a Key: tenant, camera, profile) has one ingest that every
// viewer of the stream shares, so the camera is pulled once however many
// watch:
//   - passthrough: our RTSP client pulls the camera's H.264 RTP packets and
//     the ingest hands them to every viewer a frame at a time (payload type
//     set to what that viewer negotiated, SSRC the ingest's; nothing decoded
//     or re-packetised);
//   - transcode: an `ffmpeg` turns any other codec into H.264, which is
//     packetised once for all viewers, every NAL unit of a frame carrying
//     that frame's time.
// Each viewer is a GStreamer webrtcbin of its own, known by a session id
// ("s" and 32 random hex digits) and owned by the user who opened it. Once
// connected it starts with the frames since the stream's last key frame, so
// its first picture is not a whole group of pictures away. A
// viewer holds its place in the peer limit from before negotiation until it
// ends: when its client hangs up, when its connection fails, or when it has
// not connected within the start time-out after its answer. Places are
// shared: a user holds at most its share of viewers and of offers not yet
// connected; a tenant alone may take every place, but once the host is full
// a tenant below its fair share (the places over the tenants holding any)
// takes the place of the oldest unconnected viewer of the tenant furthest
// past its share, and one at or past its share is refused for it. Every
// session's end is audited with how it ended. An ingest
// nobody watches is stopped after the idle time-out; one whose feed ended is
// removed within 2 s together with its viewers' sessions, so those viewers
// can offer again.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/audit/writer.h"
#include "internal/camera/webrtc_sessions.h"
#include "internal/egress/egress.h"
#include "internal/media/media.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/webrtc/viewer.h"

namespace lw::webrtc {

using platform::Clock;
using platform::Context;
using platform::Error;
using platform::Nanos;
using platform::Result;

// The errors the domain store shares with the manager are the store's own
// values (it names them without depending on this package):
// "webrtc: unavailable": a transcode ingest cannot run `ffmpeg`.
inline const Error& ErrWebRTCUnavailable = camera::ErrWebRTCUnavailable;
// "webrtc: capacity exhausted": ingest limit, transcode budget or the host's
// peer limit.
inline const Error& ErrWebRTCBusy = camera::ErrWebRTCBusy;
// A viewer refused for its user's share: the user holds its most viewers,
// or its most offers not yet connected. Wraps ErrWebRTCBusy.
extern const Error ErrUserShare;
// A viewer refused for its tenant's share: every place is taken and the
// tenant already holds its fair share of them while others hold the rest.
// Wraps ErrWebRTCBusy.
extern const Error ErrTenantShare;
// "webrtc: unsupported codec": the camera describes no H.264 media.
inline const Error& ErrUnsupportedCodec = camera::ErrUnsupportedCodec;
// "webrtc: session not found".
inline const Error& ErrSessionNotFound = camera::ErrSessionNotFound;
// "webrtc: stream unreachable": the stream cannot be opened or sends nothing
// within the start time-out (a refused login included).
extern const Error ErrStreamUnreachable;
// "webrtc: negotiation failed": the offer/answer exchange failed. An offer
// refused for its own content is ErrInvalidOffer (viewer.h) instead,
// refused before anything starts.
extern const Error ErrNegotiation;

struct Key {
  std::string Tenant;
  std::string Camera;
  std::string Profile;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// The settings of a Manager; NewManager replaces zero or negative values by
// the defaults noted.
struct Config {
  int MaxSessions = 0;                 // most registered ingests (8)
  int MaxPeers = 0;                    // most viewers over all ingests (32)
  int MaxPeersPerUser = 0;             // most viewers of one user (half of MaxPeers, at least 1)
  int MaxPendingPerUser = 0;           // most viewers of one user not yet connected (4)
  std::vector<ICEServer> ICEServers;   // given to every viewer
  // Longest wait for a new ingest's first media, and for a viewer to connect
  // after its answer (10 s).
  Nanos StartTimeout{0};
  Nanos IdleTimeout{0};                // an ingest without viewers unused for longer is stopped (30 s)
  std::string FFmpegBin;               // program of transcode ingests ("ffmpeg")
  int TranscodeFPS = 0;                // frame rate of transcode ingests (start-up supplies it)
  // The transcode budget shared with live HLS and playback; null: no limit.
  std::shared_ptr<media::TranscodeLimiter> Transcode;
  // Records the end of every session ("webrtc.session.end"); null: none.
  std::shared_ptr<audit::Writer> Audit;
};

// The feed of one stream and the viewers attached to it.
class Ingest {
 public:
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // True once the feed has ended (RTSP client terminated, transcoder output
  // ended).
  bool dead() const { return done_.Done(); }
  const Context& done() const { return done_; }

  // Adds or removes a receiver of the stream's RTP packets.
  void attach(std::shared_ptr<packetSink> sink);
  void detach(const packetSink* sink);

  // Stops the feed (once): closes the RTSP client, ends `ffmpeg`, returns a
  // transcode slot. Attached receivers are left alone.
  void stop();

  // Takes one RTP packet of the stream. Packets are handed to the attached
  // receivers one access unit at a time (at its marker bit, or when the
  // next packet has another time stamp): one run per frame instead of one
  // push per packet. A receiver that has just become live first gets the
  // packets since the last key frame, so that its first picture is a key
  // frame, not the next one a whole group of pictures later.
  void write(std::string_view packet);

  // The SSRC every viewer of this ingest sends with.
  uint32_t ssrc() const { return ssrc_; }

  // Raises the ready signal (first media) and the done signal.
  void markReady();
  void markDone();
  // Waits for the first media, the end of the feed, or the time-out; true
  // when media arrived.
  bool waitReady(Nanos timeout);

  // An ingest with nothing behind it yet (starters and tests build on it).
  static std::shared_ptr<Ingest> make();

 private:
  friend class Manager;
  friend Result<std::shared_ptr<Ingest>> startIngest(const egress::Policy&, const std::string&, Nanos);
  friend Result<std::shared_ptr<Ingest>> startTranscodeIngest(const egress::Policy&, const std::string&,
                                                              const std::string&, int, Nanos);
  Ingest() = default;

  // Stored packets: a byte store and each packet's place in it.
  struct packetStore {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> at;  // offset, size
    void add(std::string_view p) {
      at.emplace_back(bytes.size(), p.size());
      bytes.append(p);
    }
    void clear() {
      bytes.clear();
      at.clear();
    }
    std::vector<std::string_view> views() const;
  };
  // Hands the gathered access unit to the receivers (under sinksMu_).
  void flushLocked();

  struct attached {
    std::shared_ptr<packetSink> sink;
    bool primed = false;  // has had the packets since the key frame
  };
  std::mutex sinksMu_;
  std::vector<attached> sinks_;
  packetStore unit_;      // the access unit being gathered
  uint32_t unitStamp_ = 0;
  packetStore sinceKey_;  // the packets since the last key frame
  bool haveKey_ = false;  // sinceKey_ starts with a key frame
  bool pastKey_ = false;  // sinceKey_ holds frames after the key frame
  uint32_t ssrc_ = 0;

  std::mutex readyMu_;
  std::condition_variable readyCv_;
  bool ready_ = false;

  Context done_ = Context::Background();
  platform::CancelFunc markDone_;
  std::once_flag stopped_;
  // What stop runs: closing the client, ending the process, joining tasks.
  std::function<void()> stopFeed_;

  // Guarded by the manager's mutex.
  int peers_ = 0;
  Clock::time_point lastAccess_{};
  Key key_;

  bool transcode_ = false;
  std::shared_ptr<media::TranscodeLimiter> limiter_;
  std::once_flag released_;
};

// A passthrough ingest: the RTSP client on the pinned URL, dialled through
// the policy, read time-out of startTimeout + 2 s.
Result<std::shared_ptr<Ingest>> startIngest(const egress::Policy& policy, const std::string& pinnedURL,
                                            Nanos startTimeout);
// A transcode ingest: `program` re-encoding the pinned URL to H.264 at fps.
Result<std::shared_ptr<Ingest>> startTranscodeIngest(const egress::Policy& policy, const std::string& pinnedURL,
                                                     const std::string& program, int fps, Nanos startTimeout);

// The arguments of the transcoding `ffmpeg` (after the program name).
std::vector<std::string> transcodeArgs(const std::string& pinnedURL, int fps);

class Manager final : public camera::webrtcManager {
 public:
  using IngestStarter = std::function<Result<std::shared_ptr<Ingest>>(const egress::Policy&, const std::string&, Nanos)>;
  using TranscodeStarter = std::function<Result<std::shared_ptr<Ingest>>(
      const egress::Policy&, const std::string&, const std::string&, int, Nanos)>;

  Manager(egress::Policy policy, Config cfg);
  // Closes every viewer and stops every ingest still registered.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Acquire, then Offer: the answer SDP and the session id of a viewer owned
  // by `owner`.
  Result<std::pair<std::string, std::string>> StartSession(const Context& ctx, const Key& key,
                                                           std::string_view rawURL, const media::Credentials* creds,
                                                           media::Pipeline pipeline, std::string_view offerSDP,
                                                           std::string_view owner = {});
  Result<std::pair<std::string, std::string>> StartSession(const Context& ctx, const camera::WebRTCViewer& viewer,
                                                           std::string_view rtspURL, const media::Credentials* creds,
                                                           media::Pipeline pipeline,
                                                           std::string_view offerSDP) override;
  // The key's live ingest, or a newly started one (the URL pinned through
  // the policy, a transcode slot taken for media::PipelineTranscode).
  Result<std::shared_ptr<Ingest>> Acquire(const Context& ctx, const Key& key, std::string_view rawURL,
                                          const media::Credentials* creds, media::Pipeline pipeline);
  // Negotiates a viewer of the ingest owned by `owner`. Its place is taken
  // before negotiating: ErrUserShare past the owner's share, ErrTenantShare
  // past the tenant's share of a full host, ErrWebRTCBusy when the host is
  // full otherwise; ErrNegotiation when the offer is unusable or the
  // exchange fails (the place is given back then).
  Result<std::pair<std::string, std::string>> Offer(const Context& ctx, const std::shared_ptr<Ingest>& ingest,
                                                    std::string_view offerSDP, std::string_view owner = {});
  // Ends a viewer's session opened for this tenant and camera, by
  // `requester` unless anyOwner; ErrSessionNotFound for any other id (that
  // session keeps running).
  Error Close(std::string_view tenant, std::string_view camera, std::string_view sessionID,
              std::string_view requester, bool anyOwner) override;
  // Close by whoever opened it.
  Error Close(std::string_view tenant, std::string_view camera, std::string_view sessionID) {
    return Close(tenant, camera, sessionID, {}, true);
  }
  // Ends every viewer of the camera (any profile, negotiating ones included)
  // and stops its ingests.
  void CloseCamera(std::string_view tenant, std::string_view camera) override;

  // The reaper: every 2 s closes viewers not connected within the start
  // time-out after their answer, removes dead ingests (closing their
  // viewers' sessions) and those without viewers unused for longer than the
  // idle time-out. When ctx ends it closes every viewer, then stops every
  // ingest.
  void Run(const Context& ctx);
  void reapIdle();

  const Config& config() const { return cfg_; }

  // ---- for tests -------------------------------------------------------------
  void SetClock(std::function<Clock::time_point()> now);
  void SetIngestStarter(IngestStarter s) { ingestStarter_ = std::move(s); }
  void SetTranscodeStarter(TranscodeStarter s) { transcodeStarter_ = std::move(s); }
  // Extra host-candidate addresses for every viewer ("127.0.0.1" when a test
  // runs on loopback only).
  void SetLocalAddresses(std::vector<std::string> addrs) { localAddresses_ = std::move(addrs); }
  // Runs in Offer after the viewer's place is taken, before negotiating.
  void SetNegotiationHook(std::function<void()> hook) { negotiationHook_ = std::move(hook); }
  size_t ingestCount();
  size_t sessionCount();
  // The peer count of the key's registered ingest; -1 when none.
  int peersOf(const Key& key);
  // Waits until the session's viewer has connected; false when it has not
  // within the time-out or the session is gone.
  bool waitConnected(std::string_view sessionID, Nanos timeout);

 private:
  struct peerEntry {
    std::shared_ptr<viewer> pc;      // null while negotiating
    Key key;
    std::shared_ptr<Ingest> ingest;  // the ingest it joined
    std::string owner;
    Clock::time_point since;         // place taken, then answered
  };

  // A session taken out of the table, to be closed and recorded.
  struct ended {
    std::string id;
    Key key;
    std::string owner;
    std::shared_ptr<viewer> pc;  // null for one still negotiating
  };
  // Removes a session (under mu_) and lowers the count of the ingest it
  // joined; nullopt when there is none.
  std::optional<ended> unregisterLocked(const std::string& id);
  // Removes the sessions of the given ingests (under mu_).
  std::vector<ended> sessionsOfLocked(const std::vector<std::shared_ptr<Ingest>>& ingests);
  // Whether a new viewer of `key` owned by `owner` may take a place (under
  // mu_): nil, or ErrUserShare, ErrTenantShare or ErrWebRTCBusy. A place
  // taken back from another tenant for it is left in `preempted`.
  Error admitLocked(const Key& key, std::string_view owner, std::vector<ended>& preempted);
  // Closes the sessions' viewers, then records the end of each session that
  // had been answered, with how it ended (`reason`) and, for one ended by a
  // user, who ended it (`byUser`). The records are written on the closer
  // thread.
  void finish(std::vector<ended> sessions, std::string_view reason, std::string_view byUser = {});
  void drainAll();
  // Runs fn on the closer thread (viewers whose connection broke are closed
  // there, never on the GStreamer thread that reported it).
  void post(std::function<void()> fn);
  // Waits until everything posted so far has run.
  void flushCloser();

  egress::Policy policy_;
  Config cfg_;
  std::function<Clock::time_point()> now_;
  IngestStarter ingestStarter_;
  TranscodeStarter transcodeStarter_;
  std::vector<std::string> localAddresses_;
  std::function<void()> negotiationHook_;

  std::mutex mu_;
  std::map<Key, std::shared_ptr<Ingest>> ingests_;
  std::map<std::string, peerEntry, std::less<>> peers_;

  std::mutex closerMu_;
  std::condition_variable closerCv_;
  std::deque<std::function<void()>> closerQueue_;
  bool closerStop_ = false;
  std::thread closer_;
};

// A Manager with the defaults applied.
Result<std::shared_ptr<Manager>> NewManager(egress::Policy policy, Config cfg);

}  // namespace lw::webrtc
