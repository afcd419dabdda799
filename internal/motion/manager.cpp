#include <fmt/format.h>

#include <thread>

#include "internal/media/media.h"
#include "internal/motion/motion.h"
#include "internal/onvif/client.h"
#include "internal/platform/db.h"
#include "internal/platform/duration.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/net.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/url.h"
#include "internal/secret/secret.h"

namespace lw::motion {

namespace db = platform::db;
namespace log = platform::log;

namespace {

// The wanted detectors: cameras not deleted whose motion detection is on.
// The stream URL falls back to the 'main' profile's path (cameras added
// through a vendor driver keep it only there).
constexpr std::string_view kTargetsSQL =
    "SELECT c.id::text, c.tenant_id::text, "
    "COALESCE(NULLIF(c.rtsp_url, ''), p.rtsp_path, ''), COALESCE(c.onvif_url, "
    "''), "
    "m.source, m.threshold, m.cooldown_seconds, COALESCE(host(c.ip_address), "
    "''), COALESCE(c.driver, '') "
    "FROM cameras c JOIN camera_motion_config m ON m.camera_id = c.id AND "
    "m.enabled "
    "LEFT JOIN camera_profiles p ON p.camera_id = c.id AND p.kind = 'main' "
    "WHERE c.deleted_at IS NULL";

// Waits for a detector's task to end, at most `timeout`.
void waitDone(const Context& done, platform::Nanos timeout) {
  if (!done.WaitUntil(platform::Clock::now() + timeout))
    log::Warn("motion: detector drain timed out", "timeout", platform::FormatDuration(timeout.count()));
}

}  // namespace

std::string signature(const cameraMotion& cr) {
  return fmt::format("{}|{}|{}|{}", cr.Source, cr.Threshold, platform::FormatDuration(cr.Cooldown.count()), cr.Driver);
}

std::string driverHost(const cameraMotion& cr) {
  if (std::string h = driver::hostFromURL(cr.ONVIFURL); !h.empty()) return h;
  if (std::string h = driver::hostFromURL(cr.RTSPURL); !h.empty()) return driver::stripPort(h);
  return cr.IPAddress;
}

std::shared_ptr<Manager> NewManager(Options opts) { return std::make_shared<Manager>(std::move(opts)); }

Manager::Manager(Options opts)
    : pool_(std::move(opts.Pool)),
      box_(std::move(opts.Box)),
      policy_(opts.Policy),
      onvif_(std::move(opts.ONVIF)),
      cfg_(std::move(opts.Config)),
      drivers_(std::move(opts.Drivers)),
      lifeCtx_(Context::Background()),
      observer_(std::move(opts.Observer)),
      onEvent_(std::move(opts.OnEvent)) {
  ffmpegBin_ = !opts.FFmpegBin.empty() ? opts.FFmpegBin : cfg_.FFmpegBinOr();
  maxDet_ = static_cast<int>(cfg_.MaxDetectorsOr());
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  lifeCtx_ = ctx;
  lifeCancel_ = cancel;
  newDetector_ = [this](const cameraMotion& cr) { return buildDetector(cr); };
  sink_ = [this](const cameraMotion& cr, const Tick& t) { return writeEvent(cr, t); };
}

Manager::~Manager() { lifeCancel_(); }

Error Manager::Run(const Context& ctx) {
  reconcile(ctx);
  const platform::Nanos every = cfg_.ReconcileIntervalOr().Std();
  while (ctx.Sleep(every)) reconcile(ctx);
  lifeCancel_();
  stopAll();
  return ctx.Err();
}

std::map<std::string, std::string> Manager::running() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, h] : active_) out.emplace(id, h->sig);
  return out;
}

void Manager::reconcile(const Context& ctx) {
  auto wanted = queryTargets(ctx, std::nullopt);
  if (!wanted) {
    log::Warn("motion: reconcile query failed", "err", wanted.error());
    return;
  }
  std::map<std::string, std::string> want;
  for (const cameraMotion& cr : *wanted) want.emplace(cr.CameraID, signature(cr));
  for (const auto& [id, sig] : running()) {
    auto it = want.find(id);
    if (it == want.end() || it->second != sig) stopDetector(id);
  }
  const std::map<std::string, std::string> now = running();
  for (const cameraMotion& cr : *wanted) {
    auto it = now.find(cr.CameraID);
    if (it != now.end() && it->second == signature(cr)) continue;
    startDetector(cr);
  }
}

Result<std::vector<cameraMotion>> Manager::queryTargets(const Context& ctx, std::optional<std::string_view> cameraID) {
  db::Rows rows;
  if (cameraID) {
    LW_TRY(rows, pool_->Query(ctx, std::string(kTargetsSQL) + " AND c.id::text = $1", *cameraID));
  } else {
    LW_TRY(rows, pool_->Query(ctx, kTargetsSQL));
  }
  const double defThreshold = cfg_.default_threshold > 0 ? cfg_.default_threshold : 0.04;
  const int64_t defCooldown = cfg_.cooldown_seconds >= 1 ? cfg_.cooldown_seconds : 15;
  std::vector<cameraMotion> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    cameraMotion cr;
    std::optional<double> threshold;
    std::optional<int64_t> cooldown;
    LW_CHECK(rows[i].Scan(cr.CameraID, cr.TenantID, cr.RTSPURL, cr.ONVIFURL, cr.Source, threshold, cooldown,
                          cr.IPAddress, cr.Driver));
    cr.Enabled = true;
    cr.Threshold = threshold && *threshold > 0 ? *threshold : defThreshold;
    cr.Cooldown = std::chrono::seconds(cooldown && *cooldown > 0 ? *cooldown : defCooldown);
    out.push_back(std::move(cr));
  }
  return out;
}

void Manager::startDetector(const cameraMotion& cr) {
  {
    std::lock_guard lk(mu_);
    if (active_.contains(cr.CameraID)) return;
    if (static_cast<int>(active_.size()) >= maxDet_) {
      log::Warn("motion: detector budget full", "max", maxDet_, "camera_id", cr.CameraID);
      return;
    }
  }
  auto det = newDetector_(cr);
  if (!det) {
    log::Warn("motion: build detector failed", "camera_id", cr.CameraID, "source", cr.Source, "err", det.error());
    return;
  }
  auto [dctx, dcancel] = platform::WithCancel(lifeCtx_);
  auto [doneCtx, markDone] = platform::WithCancel(Context::Background());
  auto h = std::make_shared<detectorHandle>(detectorHandle{dcancel, doneCtx, markDone, signature(cr)});
  {
    std::lock_guard lk(mu_);
    if (active_.contains(cr.CameraID)) {
      dcancel();
      return;
    }
    active_.emplace(cr.CameraID, h);
  }
  std::shared_ptr<Detector> detector(std::move(*det));
  std::thread([self = shared_from_this(), cr, h, detector, dctx = dctx] {
    Debouncer deb(cr.Cooldown);
    Error err = detector->Run(dctx, [&](const Tick& t) {
      if (deb.Observe(t.At)) self->emitEvent(cr, t);
    });
    if (err && !dctx.Done())
      log::Warn("motion: detector exited", "camera_id", cr.CameraID, "source", cr.Source, "err", err);
    {
      std::lock_guard lk(self->mu_);
      auto it = self->active_.find(cr.CameraID);
      if (it != self->active_.end() && it->second == h) self->active_.erase(it);
    }
    h->markDone();
  }).detach();
}

void Manager::stopDetector(const std::string& cameraID) {
  std::shared_ptr<detectorHandle> h;
  {
    std::lock_guard lk(mu_);
    auto it = active_.find(cameraID);
    if (it == active_.end()) return;
    h = it->second;
    active_.erase(it);
  }
  h->cancel();
  waitDone(h->done, detectorDrainTimeout);
}

void Manager::stopAll() {
  std::vector<std::shared_ptr<detectorHandle>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, h] : active_) all.push_back(h);
    active_.clear();
  }
  for (auto& h : all) h->cancel();
  // One deadline for all: each waiter is bounded by the same 6 s.
  const auto until = platform::Clock::now() + detectorDrainTimeout;
  for (auto& h : all)
    if (!h->done.WaitUntil(until))
      log::Warn("motion: detector drain timed out", "timeout", platform::FormatDuration(detectorDrainTimeout.count()));
}

Error Manager::RestartDetection(const Context& ctx, std::string_view cameraID) {
  stopDetector(std::string(cameraID));
  LW_TRY(auto rows, queryTargets(ctx, cameraID));
  if (!rows.empty()) startDetector(rows.front());
  return {};
}

void Manager::emitEvent(const cameraMotion& cr, const Tick& tick) {
  std::string id = sink_(cr, tick);
  if (observer_) observer_(cr.CameraID, cr.TenantID, tick.At);
  if (onEvent_ && !id.empty()) onEvent_(EventInfo{cr.TenantID, cr.CameraID, id, "motion", "info", tick.At});
}

std::string Manager::writeEvent(const cameraMotion& cr, const Tick& tick) {
  platform::Json payload = platform::Json::object();
  payload["source"] = tick.Source;
  payload["score"] = tick.Score;
  const std::string body = platform::DumpJson(payload);
  auto [ctx, cancel] = platform::WithTimeout(lifeCtx_, std::chrono::seconds(5));
  auto row = pool_->QueryRow(ctx,
                             "INSERT INTO events (tenant_id, camera_id, "
                             "event_type, severity, event_ts, payload) "
                             "VALUES ($1::uuid, $2::uuid, 'motion', 'info', "
                             "$3, $4::jsonb) RETURNING id::text",
                             cr.TenantID, cr.CameraID, tick.At, body);
  cancel();
  std::string id;
  Error err = row ? (*row ? (*row)->Scan(id) : Error::New("no row returned")) : row.error();
  if (err) {
    log::Error("motion: insert event failed", "camera_id", cr.CameraID, "err", err);
    return {};
  }
  return id;
}

// ---- building detectors
// --------------------------------------------------------------------

Result<std::optional<driver::Credentials>> Manager::loadCredentials(const Context& ctx, const std::string& cameraID) {
  LW_TRY(auto row, pool_->QueryRow(ctx,
                                   "SELECT secret_enc, nonce, key_version FROM camera_credentials "
                                   "WHERE camera_id = $1::uuid",
                                   cameraID));
  if (!row) return std::optional<driver::Credentials>();
  db::Bytes sealed, nonce;
  int64_t version = 0;
  LW_CHECK(row->Scan(sealed, nonce, version));
  if (!box_) return platform::Fail(Error::New("motion: no secret box to open the camera login"));
  LW_TRY(std::string plain, box_->Decrypt(sealed.data, nonce.data, static_cast<int>(version)));
  LW_TRY(media::Credentials c, media::DecodeSealedCredentials(plain));
  return std::optional<driver::Credentials>(driver::Credentials{c.Username, c.Password});
}

Error Manager::vetONVIFEndpoint(const Context& ctx, std::string_view endpoint) const {
  if (endpoint.empty()) return ErrMotionUnavailable;
  auto u = platform::ParseURL(endpoint);
  if (!u) return egress::ErrBlocked;
  const std::string host = u->Hostname();
  if (host.empty()) return egress::ErrBlocked;
  if (platform::IPAddr ip = platform::ParseIP(host); ip.IsValid()) return policy_.CheckIP(ip);
  auto addrs = platform::LookupIP(ctx, host);
  if (!addrs) return egress::ErrBlocked;
  for (const platform::IPAddr& a : *addrs)
    if (!policy_.CheckIP(a)) return {};
  return egress::ErrBlocked;
}

Result<std::unique_ptr<Detector>> Manager::buildDetector(const cameraMotion& cr) {
  const Context& ctx = lifeCtx_;
  if (cr.Source == "onvif") {
    if (drivers_ && !cr.Driver.empty()) {
      driver::Bound bound = drivers_->Resolve(cr.Driver);
      if (bound.Native()) {
        LW_TRY(auto creds, loadCredentials(ctx, cr.CameraID));
        driver::DeviceEndpoint ep{cr.IPAddress, driverHost(cr), cr.ONVIFURL, cr.RTSPURL};
        return std::unique_ptr<Detector>(new driverDetector(std::move(bound), std::move(ep), std::move(creds)));
      }
    }
    if (onvif_) {
      LW_CHECK(vetONVIFEndpoint(ctx, cr.ONVIFURL));
      if (auto client = std::dynamic_pointer_cast<const onvif::HTTPClient>(onvif_)) {
        LW_TRY(auto creds, loadCredentials(ctx, cr.CameraID));
        onvif::Credentials oc;
        if (creds) oc = onvif::Credentials{creds->Username, creds->Password};
        subscriberFunc sub = [client, oc](const Context& c, std::string_view endpoint,
                                          const std::function<void()>& onMotion) {
          return client->SubscribeMotion(c, endpoint, oc, onMotion);
        };
        return std::unique_ptr<Detector>(new onvifDetector(std::move(sub), cr.ONVIFURL));
      }
    }
    return platform::Fail(ErrMotionUnavailable);
  }
  if (cr.Source == "ffmpeg") {
    LW_TRY(auto creds, loadCredentials(ctx, cr.CameraID));
    std::optional<media::Credentials> mc;
    if (creds) mc = media::Credentials{creds->Username, creds->Password};
    LW_TRY(std::string pinned, media::PinURL(ctx, cr.RTSPURL, mc ? &*mc : nullptr, policy_));
    ffmpegParams p;
    p.URL = std::move(pinned);
    p.SampleFPS = cfg_.SampleFPSOr();
    p.Scale = static_cast<int>(cfg_.ScaleOr());
    p.Threshold = cr.Threshold;
    const platform::Nanos dial =
        policy_.DialTimeout > platform::Nanos::zero() ? policy_.DialTimeout : std::chrono::seconds(5);
    p.TimeoutMicros = std::chrono::duration_cast<std::chrono::microseconds>(dial).count();
    return std::unique_ptr<Detector>(new ffmpegDetector(ffmpegBin_, std::move(p)));
  }
  return platform::Fail(ErrMotionUnavailable);
}

}  // namespace lw::motion
