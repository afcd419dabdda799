#include <fmt/format.h>
#include <gst/gst.h>

#include <algorithm>
#include <set>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/webrtc/gst.h"
#include "internal/webrtc/webrtc.h"

namespace lw::webrtc {

using platform::Errorf;
using platform::Fail;

const Error ErrStreamUnreachable = Error::New("webrtc: stream unreachable");
const Error ErrNegotiation = Error::New("webrtc: negotiation failed");

namespace {
constexpr Nanos kReapInterval = std::chrono::seconds(2);

// "s" and 128 random bits in hex: not guessable from another session's id.
Result<std::string> newSessionID() {
  LW_TRY(std::string rnd, platform::RandomBytes(16));
  return "s" + platform::HexEncode(rnd);
}
}  // namespace

Manager::Manager(egress::Policy policy, Config cfg) : policy_(std::move(policy)), cfg_(std::move(cfg)) {
  if (cfg_.MaxSessions <= 0) cfg_.MaxSessions = 8;
  if (cfg_.MaxPeers <= 0) cfg_.MaxPeers = 32;
  if (cfg_.MaxPeersPerUser <= 0) cfg_.MaxPeersPerUser = std::max(1, cfg_.MaxPeers / 2);
  if (cfg_.StartTimeout <= Nanos::zero()) cfg_.StartTimeout = std::chrono::seconds(10);
  if (cfg_.IdleTimeout <= Nanos::zero()) cfg_.IdleTimeout = std::chrono::seconds(30);
  if (cfg_.FFmpegBin.empty()) cfg_.FFmpegBin = "ffmpeg";
  now_ = [] { return Clock::now(); };
  ingestStarter_ = startIngest;
  transcodeStarter_ = startTranscodeIngest;
  closer_ = std::thread([this] {
    std::unique_lock lk(closerMu_);
    for (;;) {
      closerCv_.wait(lk, [&] { return closerStop_ || !closerQueue_.empty(); });
      if (closerQueue_.empty()) return;
      auto fn = std::move(closerQueue_.front());
      closerQueue_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  });
}

Manager::~Manager() {
  drainAll();
  {
    std::lock_guard lk(closerMu_);
    closerStop_ = true;
  }
  closerCv_.notify_all();
  closer_.join();
}

Result<std::shared_ptr<Manager>> NewManager(egress::Policy policy, Config cfg) {
  gst::init();
  for (const char* element : {"webrtcbin", "appsrc", "nicesrc", "dtlssrtpenc"}) {
    GstElementFactory* f = gst_element_factory_find(element);
    if (!f) return Fail(Errorf("webrtc: GStreamer element %s is not installed", element));
    gst_object_unref(f);
  }
  return std::make_shared<Manager>(std::move(policy), std::move(cfg));
}

void Manager::SetClock(std::function<Clock::time_point()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

void Manager::post(std::function<void()> fn) {
  {
    std::lock_guard lk(closerMu_);
    closerQueue_.push_back(std::move(fn));
  }
  closerCv_.notify_all();
}

Result<std::pair<std::string, std::string>> Manager::StartSession(const Context& ctx, const Key& key,
                                                                  std::string_view rawURL,
                                                                  const media::Credentials* creds,
                                                                  media::Pipeline pipeline, std::string_view offerSDP,
                                                                  std::string_view owner) {
  // An offer no browser would send is refused before anything starts.
  if (auto picked = pickOfferedH264(offerSDP); !picked && platform::Is(picked.error(), ErrInvalidOffer))
    return Fail(picked.error());
  LW_TRY(std::shared_ptr<Ingest> ingest, Acquire(ctx, key, rawURL, creds, pipeline));
  return Offer(ctx, ingest, offerSDP, owner);
}

Result<std::pair<std::string, std::string>> Manager::StartSession(const Context& ctx,
                                                                  const camera::WebRTCViewer& viewer,
                                                                  std::string_view rtspURL,
                                                                  const media::Credentials* creds,
                                                                  media::Pipeline pipeline, std::string_view offerSDP) {
  return StartSession(ctx, Key{.Tenant = viewer.tenant, .Camera = viewer.camera, .Profile = viewer.profile}, rtspURL,
                      creds, pipeline, offerSDP, viewer.owner);
}

Result<std::shared_ptr<Ingest>> Manager::Acquire(const Context& ctx, const Key& key, std::string_view rawURL,
                                                 const media::Credentials* creds, media::Pipeline pipeline) {
  {
    std::lock_guard lk(mu_);
    if (auto it = ingests_.find(key); it != ingests_.end() && !it->second->dead()) {
      it->second->lastAccess_ = now_();
      return it->second;
    }
    if (ingests_.size() >= static_cast<size_t>(cfg_.MaxSessions)) return Fail(ErrWebRTCBusy);
  }
  LW_TRY(std::string pinned, media::PinURL(ctx, rawURL, creds, policy_));
  const bool transcode = pipeline == media::PipelineTranscode;
  if (transcode && !media::TryAcquire(cfg_.Transcode.get())) return Fail(ErrWebRTCBusy);
  auto started = transcode ? transcodeStarter_(policy_, pinned, cfg_.FFmpegBin, cfg_.TranscodeFPS, cfg_.StartTimeout)
                           : ingestStarter_(policy_, pinned, cfg_.StartTimeout);
  if (!started) {
    if (transcode) media::Release(cfg_.Transcode.get());
    return Fail(started.error());
  }
  std::shared_ptr<Ingest> ingest = std::move(*started);
  if (transcode) {
    ingest->limiter_ = cfg_.Transcode;
    ingest->transcode_ = true;
  }

  std::shared_ptr<Ingest> replaced;
  std::vector<std::shared_ptr<viewer>> orphans;
  {
    std::unique_lock lk(mu_);
    if (auto it = ingests_.find(key); it != ingests_.end() && !it->second->dead()) {
      it->second->lastAccess_ = now_();
      std::shared_ptr<Ingest> live = it->second;
      lk.unlock();
      ingest->stop();
      return live;
    } else if (it != ingests_.end()) {
      // A dead ingest of the key is replaced; its viewers' sessions end
      // with it so that they can offer again.
      replaced = it->second;
      orphans = sessionsOfLocked({replaced});
    }
    ingest->lastAccess_ = now_();
    ingest->key_ = key;
    ingests_[key] = ingest;
  }
  closeViewers(orphans);
  if (replaced) replaced->stop();
  return ingest;
}

Result<std::pair<std::string, std::string>> Manager::Offer(const Context& ctx, const std::shared_ptr<Ingest>& ingest,
                                                           std::string_view offerSDP, std::string_view owner) {
  LW_TRY(std::string id, newSessionID());
  Key key;
  {
    // The place is taken here, before negotiating, so that concurrent
    // offers never pass the limits together; a failure gives it back.
    std::lock_guard lk(mu_);
    if (peers_.size() >= static_cast<size_t>(cfg_.MaxPeers)) return Fail(ErrWebRTCBusy);
    key = ingest->key_;
    int mine = 0;
    for (const auto& [_, e] : peers_)
      if (e.owner == owner && e.key.Tenant == key.Tenant) ++mine;
    if (mine >= cfg_.MaxPeersPerUser) return Fail(ErrWebRTCBusy);
    if (peers_.contains(id)) return Fail(Errorf("%w: session id drawn twice", ErrNegotiation));
    ingest->lastAccess_ = now_();
    peers_[id] = peerEntry{.pc = nullptr, .key = key, .ingest = ingest, .owner = std::string(owner), .since = now_()};
  }
  if (negotiationHook_) negotiationHook_();
  auto negotiated = viewer::negotiate(ctx, offerSDP, cfg_.ICEServers, localAddresses_, [this, id] {
    post([this, id] {
      std::shared_ptr<viewer> v;
      {
        std::lock_guard lk(mu_);
        v = unregisterLocked(id);
      }
      if (v) v->close();
    });
  }, ingest->ssrc());
  if (!negotiated) {
    std::lock_guard lk(mu_);
    peers_.erase(id);
    return Fail(Errorf("%w: %v", ErrNegotiation, negotiated.error()));
  }
  std::shared_ptr<viewer> v = std::move(*negotiated);
  std::string answer = v->answer();
  bool current = false;
  {
    std::lock_guard lk(mu_);
    auto entry = peers_.find(id);
    auto it = ingests_.find(key);
    current = entry != peers_.end() && it != ingests_.end() && it->second == ingest && !ingest->dead();
    if (current) {
      ++ingest->peers_;
      entry->second.pc = v;
      entry->second.since = now_();  // the start time-out to connect runs from the answer
      ingest->attach(v);
    } else if (entry != peers_.end()) {
      peers_.erase(entry);
    }
  }
  if (!current) {
    // The feed ended, or the camera's viewing was ended, while this viewer
    // negotiated: it would never get a picture.
    v->close();
    return Fail(Errorf("%w: the stream ended during negotiation", ErrStreamUnreachable));
  }
  // A connection that broke before it was registered is closed now.
  if (v->gone()) (void)Close(key.Tenant, key.Camera, id);
  return std::make_pair(std::move(answer), std::move(id));
}

std::shared_ptr<viewer> Manager::unregisterLocked(const std::string& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return nullptr;
  peerEntry entry = std::move(it->second);
  peers_.erase(it);
  // The count belongs to the ingest this session joined, which need not be
  // the one registered under its key any more (the camera may have been
  // restarted since). A negotiating session was not counted yet.
  if (entry.ingest && entry.pc) {
    if (entry.ingest->peers_ > 0) {
      --entry.ingest->peers_;
      entry.ingest->lastAccess_ = now_();
    }
    entry.ingest->detach(entry.pc.get());
  }
  return entry.pc;
}

std::vector<std::shared_ptr<viewer>> Manager::sessionsOfLocked(const std::vector<std::shared_ptr<Ingest>>& ingests) {
  std::vector<std::shared_ptr<viewer>> out;
  if (ingests.empty()) return out;
  std::set<const Ingest*> gone;
  for (const auto& i : ingests) gone.insert(i.get());
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (gone.contains(it->second.ingest.get())) {
      if (it->second.pc) {
        it->second.ingest->detach(it->second.pc.get());
        out.push_back(std::move(it->second.pc));
      }
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Manager::closeViewers(const std::vector<std::shared_ptr<viewer>>& viewers) {
  for (const auto& v : viewers)
    if (v) v->close();
}

Error Manager::Close(std::string_view tenant, std::string_view camera, std::string_view sessionID,
                     std::string_view requester, bool anyOwner) {
  std::shared_ptr<viewer> v;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(sessionID);
    if (it == peers_.end() || !it->second.pc || it->second.key.Tenant != tenant || it->second.key.Camera != camera ||
        (!anyOwner && it->second.owner != requester))
      return ErrSessionNotFound;
    v = unregisterLocked(std::string(sessionID));
  }
  if (v) v->close();
  return {};
}

void Manager::CloseCamera(std::string_view tenant, std::string_view camera) {
  std::vector<std::shared_ptr<Ingest>> removed;
  std::vector<std::shared_ptr<viewer>> viewers;
  {
    std::lock_guard lk(mu_);
    for (auto it = ingests_.begin(); it != ingests_.end();) {
      if (it->first.Tenant == tenant && it->first.Camera == camera) {
        removed.push_back(it->second);
        it = ingests_.erase(it);
      } else {
        ++it;
      }
    }
    // Every session of the camera, also one joined to an ingest that is no
    // longer registered, and one still negotiating (which then fails).
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second.key.Tenant == tenant && it->second.key.Camera == camera) {
        std::string id = it->first;
        ++it;
        viewers.push_back(unregisterLocked(id));
      } else {
        ++it;
      }
    }
  }
  closeViewers(viewers);
  for (const auto& i : removed) i->stop();
}

void Manager::reapIdle() {
  std::vector<std::shared_ptr<Ingest>> removed;
  std::vector<std::shared_ptr<viewer>> orphans;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point now = now_();
    // Viewers that were answered but never connected give their place back.
    for (auto it = peers_.begin(); it != peers_.end();) {
      const peerEntry& e = it->second;
      if (e.pc && !e.pc->connected() && now - e.since > cfg_.StartTimeout) {
        std::string id = it->first;
        ++it;
        orphans.push_back(unregisterLocked(id));
      } else {
        ++it;
      }
    }
    for (auto it = ingests_.begin(); it != ingests_.end();) {
      const Ingest& ing = *it->second;
      if (ing.dead() || (ing.peers_ == 0 && now - ing.lastAccess_ > cfg_.IdleTimeout)) {
        removed.push_back(it->second);
        it = ingests_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& v : sessionsOfLocked(removed)) orphans.push_back(std::move(v));
  }
  closeViewers(orphans);
  for (const auto& i : removed) i->stop();
}

void Manager::drainAll() {
  std::vector<std::shared_ptr<viewer>> viewers;
  std::vector<std::shared_ptr<Ingest>> ingests;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : peers_)
      if (e.pc) viewers.push_back(std::move(e.pc));
    peers_.clear();
    for (auto& [k, i] : ingests_) ingests.push_back(std::move(i));
    ingests_.clear();
  }
  // Viewers first, so none is left sending from a stopped feed.
  closeViewers(viewers);
  for (const auto& i : ingests) i->stop();
}

void Manager::Run(const Context& ctx) {
  while (ctx.Sleep(kReapInterval)) reapIdle();
  drainAll();
}

size_t Manager::ingestCount() {
  std::lock_guard lk(mu_);
  return ingests_.size();
}

size_t Manager::sessionCount() {
  std::lock_guard lk(mu_);
  return peers_.size();
}

bool Manager::waitConnected(std::string_view sessionID, Nanos timeout) {
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), timeout);
  do {
    std::lock_guard lk(mu_);
    auto it = peers_.find(sessionID);
    if (it == peers_.end()) return false;
    if (it->second.pc && it->second.pc->connected()) return true;
  } while (ctx.Sleep(std::chrono::milliseconds(5)));
  return false;
}

int Manager::peersOf(const Key& key) {
  std::lock_guard lk(mu_);
  auto it = ingests_.find(key);
  return it == ingests_.end() ? -1 : it->second->peers_;
}

}  // namespace lw::webrtc
