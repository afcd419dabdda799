#include <fmt/format.h>
#include <gst/gst.h>

#include <algorithm>
#include <set>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/webrtc/gst.h"
#include "internal/webrtc/webrtc.h"

namespace lw::webrtc {

using platform::Errorf;
using platform::Fail;

const Error ErrStreamUnreachable = Error::New("webrtc: stream unreachable");
const Error ErrNegotiation = Error::New("webrtc: negotiation failed");
const Error ErrUserShare = Error::Wrapping("webrtc: capacity exhausted: the user's share of viewers is in use",
                                           {ErrWebRTCBusy});
const Error ErrTenantShare = Error::Wrapping("webrtc: capacity exhausted: the tenant's share of viewers is in use",
                                             {ErrWebRTCBusy});

namespace {
constexpr Nanos kReapInterval = std::chrono::seconds(2);
// Longest wait for one end-of-session audit record.
constexpr Nanos kAuditTimeout = std::chrono::seconds(5);

// How a session ended, as its audit record says.
constexpr std::string_view kEndDeleted = "deleted";             // its client (or a camera manager) deleted it
constexpr std::string_view kEndPeerGone = "peer_gone";          // its connection closed, failed or broke
constexpr std::string_view kEndNotConnected = "not_connected";  // not connected within the start time-out
constexpr std::string_view kEndFeedEnded = "feed_ended";        // the camera's feed ended
constexpr std::string_view kEndCameraChanged = "camera_changed";  // the camera was deleted, disabled or moved
constexpr std::string_view kEndPreempted = "preempted";         // its place went to another tenant's viewer
constexpr std::string_view kEndShutdown = "shutdown";           // the daemon stopped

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
  if (cfg_.MaxPendingPerUser <= 0) cfg_.MaxPendingPerUser = 4;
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

void Manager::flushCloser() {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  post([&] {
    std::lock_guard lk(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ran; });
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
  std::vector<ended> orphans;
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
  finish(std::move(orphans), kEndFeedEnded);
  if (replaced) replaced->stop();
  return ingest;
}

Result<std::pair<std::string, std::string>> Manager::Offer(const Context& ctx, const std::shared_ptr<Ingest>& ingest,
                                                           std::string_view offerSDP, std::string_view owner) {
  LW_TRY(std::string id, newSessionID());
  Key key;
  std::vector<ended> preempted;
  {
    // The place is taken here, before negotiating, so that concurrent
    // offers never pass the limits together; a failure gives it back.
    std::lock_guard lk(mu_);
    key = ingest->key_;
    if (peers_.contains(id)) return Fail(Errorf("%w: session id drawn twice", ErrNegotiation));
    if (Error refused = admitLocked(key, owner, preempted); refused) return Fail(refused);
    ingest->lastAccess_ = now_();
    peers_[id] = peerEntry{.pc = nullptr, .key = key, .ingest = ingest, .owner = std::string(owner), .since = now_()};
  }
  finish(std::move(preempted), kEndPreempted);
  if (negotiationHook_) negotiationHook_();
  auto negotiated = viewer::negotiate(ctx, offerSDP, cfg_.ICEServers, localAddresses_, [this, id] {
    post([this, id] {
      std::optional<ended> e;
      {
        std::lock_guard lk(mu_);
        e = unregisterLocked(id);
      }
      if (e) finish({std::move(*e)}, kEndPeerGone);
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
  if (v->gone()) {
    std::optional<ended> e;
    {
      std::lock_guard lk(mu_);
      e = unregisterLocked(id);
    }
    if (e) finish({std::move(*e)}, kEndPeerGone);
  }
  return std::make_pair(std::move(answer), std::move(id));
}

std::optional<Manager::ended> Manager::unregisterLocked(const std::string& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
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
  return ended{.id = id, .key = std::move(entry.key), .owner = std::move(entry.owner), .pc = std::move(entry.pc)};
}

std::vector<Manager::ended> Manager::sessionsOfLocked(const std::vector<std::shared_ptr<Ingest>>& ingests) {
  std::vector<ended> out;
  if (ingests.empty()) return out;
  std::set<const Ingest*> gone;
  for (const auto& i : ingests) gone.insert(i.get());
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (gone.contains(it->second.ingest.get())) {
      peerEntry& e = it->second;
      if (e.pc) e.ingest->detach(e.pc.get());
      out.push_back(ended{.id = it->first, .key = std::move(e.key), .owner = std::move(e.owner), .pc = std::move(e.pc)});
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Error Manager::admitLocked(const Key& key, std::string_view owner, std::vector<ended>& preempted) {
  // Places held per tenant, and the user's own (all, and not yet connected).
  std::map<std::string_view, int> held;
  int mine = 0, minePending = 0;
  for (const auto& [_, e] : peers_) {
    ++held[e.key.Tenant];
    if (e.key.Tenant == key.Tenant && e.owner == owner) {
      ++mine;
      if (!e.pc || !e.pc->connected()) ++minePending;
    }
  }
  if (mine >= cfg_.MaxPeersPerUser || minePending >= cfg_.MaxPendingPerUser) return ErrUserShare;
  if (peers_.size() < static_cast<size_t>(cfg_.MaxPeers)) return {};

  // Every place is taken. Each tenant holding places, this one included, has
  // a fair share of them. A tenant alone is simply at the host's limit; a
  // tenant at or past its share is refused for it; one below its share takes
  // the place of the oldest viewer not yet connected of the tenant furthest
  // past its share. Connected viewers are never cut: when none can give way
  // the host is full.
  held.try_emplace(key.Tenant, 0);
  if (held.size() == 1) return ErrWebRTCBusy;
  const int share = std::max(1, cfg_.MaxPeers / static_cast<int>(held.size()));
  if (held[key.Tenant] >= share) return ErrTenantShare;
  const std::string* victim = nullptr;
  const peerEntry* victimEntry = nullptr;
  for (const auto& [id, e] : peers_) {
    if (!e.pc || e.pc->connected()) continue;
    const int h = held[e.key.Tenant];
    if (h <= share) continue;
    const int best = victimEntry ? held[victimEntry->key.Tenant] : 0;
    if (!victimEntry || h > best || (h == best && e.since < victimEntry->since)) {
      victim = &id;
      victimEntry = &e;
    }
  }
  if (!victim) return ErrWebRTCBusy;
  const std::string id = *victim;
  if (auto e = unregisterLocked(id)) preempted.push_back(std::move(*e));
  return {};
}

void Manager::finish(std::vector<ended> sessions, std::string_view reason, std::string_view byUser) {
  for (const ended& e : sessions)
    if (e.pc) e.pc->close();
  if (!cfg_.Audit) return;
  for (ended& e : sessions) {
    if (!e.pc) continue;  // never answered: its start was not recorded either
    audit::Entry rec{.tenant_id = e.key.Tenant,
                     .actor_id = std::string(byUser),
                     .actor_type = byUser.empty() ? "system" : "user",
                     .action = "webrtc.session.end",
                     .target_type = "camera",
                     .target_id = e.key.Camera};
    platform::Json meta = platform::Json::object();
    meta["session_id"] = e.id;
    meta["reason"] = std::string(reason);
    meta["owner"] = e.owner;
    rec.metadata = meta.dump();
    post([audit = cfg_.Audit, rec = std::move(rec)] {
      auto [ctx, cancel] = platform::WithTimeout(Context::Background(), kAuditTimeout);
      if (Error err = audit->Append(ctx, rec); err)
        platform::log::Warn("webrtc: audit session end", "camera_id", rec.target_id, "err", err.message());
    });
  }
}

Error Manager::Close(std::string_view tenant, std::string_view camera, std::string_view sessionID,
                     std::string_view requester, bool anyOwner) {
  std::optional<ended> e;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(sessionID);
    if (it == peers_.end() || !it->second.pc || it->second.key.Tenant != tenant || it->second.key.Camera != camera ||
        (!anyOwner && it->second.owner != requester))
      return ErrSessionNotFound;
    e = unregisterLocked(std::string(sessionID));
  }
  if (e) finish({std::move(*e)}, kEndDeleted, requester);
  return {};
}

void Manager::CloseCamera(std::string_view tenant, std::string_view camera) {
  std::vector<std::shared_ptr<Ingest>> removed;
  std::vector<ended> viewers;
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
        if (auto e = unregisterLocked(id)) viewers.push_back(std::move(*e));
      } else {
        ++it;
      }
    }
  }
  finish(std::move(viewers), kEndCameraChanged);
  for (const auto& i : removed) i->stop();
}

void Manager::reapIdle() {
  std::vector<std::shared_ptr<Ingest>> removed;
  std::vector<ended> unconnected, orphans;
  {
    std::lock_guard lk(mu_);
    const Clock::time_point now = now_();
    // Viewers that were answered but never connected give their place back.
    for (auto it = peers_.begin(); it != peers_.end();) {
      const peerEntry& e = it->second;
      if (e.pc && !e.pc->connected() && now - e.since > cfg_.StartTimeout) {
        std::string id = it->first;
        ++it;
        if (auto e = unregisterLocked(id)) unconnected.push_back(std::move(*e));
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
    orphans = sessionsOfLocked(removed);
  }
  finish(std::move(unconnected), kEndNotConnected);
  finish(std::move(orphans), kEndFeedEnded);
  for (const auto& i : removed) i->stop();
}

void Manager::drainAll() {
  std::vector<ended> viewers;
  std::vector<std::shared_ptr<Ingest>> ingests;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : peers_)
      viewers.push_back(ended{.id = id, .key = e.key, .owner = e.owner, .pc = std::move(e.pc)});
    peers_.clear();
    for (auto& [k, i] : ingests_) ingests.push_back(std::move(i));
    ingests_.clear();
  }
  // Viewers first, so none is left sending from a stopped feed.
  finish(std::move(viewers), kEndShutdown);
  for (const auto& i : ingests) i->stop();
}

void Manager::Run(const Context& ctx) {
  while (ctx.Sleep(kReapInterval)) reapIdle();
  drainAll();
  // The records of the sessions ended here are written before returning,
  // while the database is still open.
  flushCloser();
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
