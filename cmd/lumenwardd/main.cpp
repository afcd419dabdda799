// lumenwardd: the daemon's entry. It reads its configuration, brings the
// database schema up to date, builds every component in a fixed order, starts
// the background tasks, serves the HTTP API and, on SIGINT or SIGTERM, shuts
// down in order.
//
// Start-up records are JSON lines on standard output. A failing fatal step
// logs one ERROR record named after the step and ends the process at once
// with status 1; an orderly shutdown ends with status 0.
#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/lumenwardd/adapters.h"
#include "internal/alarm/alarm.h"
#include "internal/access/access.h"
#include "internal/analytics/manager.h"
#include "internal/api/server.h"
#include "internal/audit/writer.h"
#include "internal/auth/lockout.h"
#include "internal/auth/login.h"
#include "internal/auth/sessions.h"
#include "internal/auth/token.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/camera/health.h"
#include "internal/camera/store.h"
#include "internal/camera/watchdog.h"
#include "internal/probe/probe.h"
#include "internal/config/config.h"
#include "internal/driver/aggregate.h"
#include "internal/driver/startup.h"
#include "internal/driver/subnetscan.h"
#include "internal/driver/vendordiscovery.h"
#include "internal/egress/egress.h"
#include "internal/exports/exports.h"
#include "internal/live/live.h"
#include "internal/media/media.h"
#include "internal/media/snapshot.h"
#include "internal/notify/notify.h"
#include "internal/motion/motion.h"
#include "internal/onvif/client.h"
#include "internal/onvif/discovery.h"
#include "internal/partition/partition.h"
#include "internal/playback/playback.h"
#include "internal/recording/recording.h"
#include "internal/retention/retention.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/flags.h"
#include "internal/platform/http_server.h"
#include "internal/platform/log.h"
#include "internal/platform/migrate.h"
#include "internal/platform/redis.h"
#include "internal/platform/time.h"
#include "internal/secret/secret.h"
#include "internal/storage/storage.h"
#include "internal/webrtc/webrtc.h"
#include "internal/update/update.h"
#include "internal/version/version.h"
#include "migrations/migrations.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using platform::Logger;

// Ends the process at once after a failed start-up step; no clean-up runs.
// Fields given as key-value pairs come before the error in the record.
template <class... Fields>
[[noreturn]] void Fatal(const Logger& log, std::string_view step, const Error& err, const Fields&... fields) {
  log.Error(step, fields..., "err", err);
  std::fflush(stdout);
  std::_Exit(1);
}

// The shutdown context: ended by the first SIGINT or SIGTERM. Later signals
// are absorbed until the process ends. The signals are blocked in every
// thread and taken by one waiting thread, so no thread is interrupted.
std::pair<Context, platform::CancelFunc> InstallShutdown(const sigset_t& set) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::thread([set, cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      cancel();  // the first signal starts the shutdown; the rest do nothing
    }
  }).detach();
  return {ctx, cancel};
}

// Runs one background task: its loop once, counted in the task group.
template <class Fn>
void StartTask(platform::WaitGroup& tasks, Fn fn) {
  tasks.Add();
  std::thread([&tasks, fn = std::move(fn)]() mutable {
    fn();
    tasks.Done();
  }).detach();
}

// The directory part of the configuration path as written on the command
// line, "." when it has none.
std::string ConfigDir(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  return dir.empty() ? "." : dir.string();
}

Error MakeDirs(const std::string& path, std::filesystem::perms mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  // Create the missing parents one by one so that each gets the mode.
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::exists(cur, ec)) continue;
    if (!std::filesystem::create_directory(cur, ec) && ec) {
      return platform::Errorf("mkdir %s: %s", cur.string(), ec.message());
    }
    std::filesystem::permissions(cur, mode, ec);
  }
  if (!std::filesystem::is_directory(p, ec)) return platform::Errorf("mkdir %s: not a directory", path);
  return Error();
}

// Raises the soft limit on open descriptors to the hard limit and gives the
// number of connections the API server may hold: half the limit, so that
// clients never take the descriptors recording, live view and the database
// need.
int RaiseDescriptorLimit(const Logger& log) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    else log.Warn("descriptor limit not raised", "soft", static_cast<int64_t>(rl.rlim_cur), "hard",
                  static_cast<int64_t>(rl.rlim_max));
  }
  const rlim_t limit = rl.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_cur;
  return static_cast<int>(std::clamp<rlim_t>(limit / 2, 16, rlim_t{1} << 20));
}

int Run(int argc, char** argv) {
  // 1. Command line and the start-up logger.
  std::string config_path;
  platform::FlagSet flags("lumenwardd");
  flags.String(&config_path, "config", "/etc/vms/lumenward.yaml", "path to lumenward.yaml");
  platform::ParseOrExit(flags, argc, argv);
  Logger log = platform::log::NewJSONLogger();

  // Signals are blocked before any thread exists, so every thread inherits
  // the mask and only the shutdown waiter takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int max_connections = RaiseDescriptorLimit(log);

  // 2. Configuration.
  auto loaded = config::Load(config_path);
  if (!loaded) Fatal(log, "config", loaded.error());
  const config::Config cfg = std::move(*loaded);

  // 3. Shutdown context.
  auto [ctx, cancel] = InstallShutdown(signals);

  // 4-5. Schema, then the pool.
  if (Error err = platform::Migrate(migrations::FS(), ".", cfg.database.DSN())) Fatal(log, "migrate", err);
  auto pool_r = platform::db::Connect(ctx, cfg.database.DSN());
  if (!pool_r) Fatal(log, "db", pool_r.error());
  std::shared_ptr<platform::db::Pool> pool = *pool_r;

  // 6. The first administrator.
  std::string bootstrap_path =
      (std::filesystem::path(ConfigDir(config_path)) / "secrets" / "bootstrap_admin").string();
  if (Error err = bootstrap::MaybeSeedFromFile(ctx, *pool, bootstrap_path)) Fatal(log, "bootstrap admin", err);

  // 7-8. Redis and authentication.
  auto redis = std::make_shared<platform::RedisClient>(cfg.redis.addr, cfg.redis.password);
  auto tokenizer = std::make_shared<auth::Tokenizer>(cfg.auth.jwt.signing_key, cfg.auth.jwt.issuer,
                                                     cfg.auth.jwt.access_ttl.Std());
  auto lockout = std::make_shared<auth::Lockout>(redis, cfg.redis.key_prefix, 5);
  auto sessions = std::make_shared<auth::SessionStore>(pool);
  auto login_audit = std::make_shared<audit::Writer>(pool);
  auto authenticator = std::make_shared<auth::Authenticator>(
      pool, redis, auth::Options{tokenizer, lockout, sessions, login_audit});

  // 9. Secret box.
  auto box_r = secret::New(cfg.encryption.data_key, cfg.encryption.key_version);
  if (!box_r) Fatal(log, "secret box", box_r.error());
  auto box = std::make_shared<const secret::Box>(std::move(*box_r));

  // 10. The per-camera health registry and the background task group.
  auto health = camera::NewHealthRegistry();
  platform::WaitGroup tasks;

  // 11. Partition ensurer: three months ahead, once a day.
  auto ensurer = std::make_shared<partition::Ensurer>(
      partition::NewEnsurer(pool, 3, std::chrono::hours(24), [] { return platform::Now(); }));
  StartTask(tasks, [ensurer, ctx = ctx] { ensurer->Run(ctx); });
  log.Info("partition ensurer started", "months_ahead", 3, "interval", "24h");

  // The one outbound policy every dialling component receives a copy of.
  const egress::Policy policy{false, egress::DefaultDialTimeout, egress::DefaultRequestTimeout,
                              egress::DefaultMaxBodyBytes};

  // 13. The transcode budget shared by live HLS, WebRTC and playback.
  auto transcode = media::NewTranscodeLimiter(static_cast<int>(cfg.transcode.max_concurrent));

  // 14. Live HLS.
  std::shared_ptr<live::Manager> live_mgr;
  if (cfg.live.LiveEnabled()) {
    live::Config lc;
    lc.CacheDir = cfg.live.cache_dir;
    lc.FFmpegBin = cfg.media.ffmpeg_path;
    lc.MaxSessions = static_cast<int>(cfg.live.max_sessions);
    lc.SegmentDuration = cfg.live.segment_duration.Std();
    lc.IdleTimeout = cfg.live.idle_timeout.Std();
    lc.StartTimeout = cfg.live.start_timeout.Std();
    lc.Transcode = transcode;
    lc.EncoderFPS = static_cast<int>(cfg.transcode.FPSOr());
    lc.EncoderPreset = cfg.transcode.PresetOr();
    lc.EncoderTune = cfg.transcode.TuneOr();
    lc.EncoderProfile = cfg.transcode.ProfileOr();
    live_mgr = live::NewManager(policy, std::move(lc));
  }

  // 15. WebRTC (WHEP), unless switched off.
  std::shared_ptr<webrtc::Manager> webrtc_mgr;
  if (cfg.webrtc.WebRTCEnabled()) {
    webrtc::Config wc;
    wc.MaxSessions = static_cast<int>(cfg.webrtc.max_sessions);
    wc.MaxPeers = static_cast<int>(cfg.webrtc.max_peers);
    wc.MaxPeersPerUser = static_cast<int>(cfg.webrtc.max_peers_per_user);
    wc.MaxPendingPerUser = static_cast<int>(cfg.webrtc.max_pending_per_user);
    for (const config::ICEServer& s : cfg.webrtc.ice_servers)
      wc.ICEServers.push_back(webrtc::ICEServer{.URLs = s.urls, .Username = s.username, .Credential = s.credential});
    wc.StartTimeout = cfg.webrtc.start_timeout.Std();
    wc.IdleTimeout = cfg.webrtc.idle_timeout.Std();
    wc.FFmpegBin = cfg.media.ffmpeg_path;
    wc.TranscodeFPS = static_cast<int>(cfg.transcode.FPSOr());
    wc.Transcode = transcode;
    // The end of every session is audited (its start is, by the store).
    wc.Audit = std::make_shared<audit::Writer>(pool);
    auto built = webrtc::NewManager(policy, std::move(wc));
    if (!built) Fatal(log, "webrtc manager", built.error());
    webrtc_mgr = std::move(*built);
  }

  // 16. The audit writer shared by the store and the background components.
  auto audit_writer = std::make_shared<audit::Writer>(pool);

  // 17. Storage and the components over it, only with a recording root.
  std::shared_ptr<storage::Service> storage_svc;
  std::shared_ptr<playback::Service> playback_svc;
  std::shared_ptr<recording::Manager> recorder;
  if (cfg.recording.root.empty())
    log.Warn("recording is off", "reason",
             "recording.root is not set: armed cameras are not recorded and nothing plays back until it is");
  std::shared_ptr<exports::Manager> export_mgr;
  if (!cfg.recording.root.empty()) {
    const std::vector<config::PoolConfig> resolved = cfg.recording.ResolvedPools();
    std::vector<storage::PoolConfig> pool_cfgs = StoragePoolConfigs(resolved);
    for (const auto& pc : pool_cfgs) {
      if (Error err = MakeDirs(pc.base_path, std::filesystem::perms(0750)))
        Fatal(log, "storage: mkdir pool base_path", err, "path", pc.base_path);
    }
    auto configured = storage::Reconcile(ctx, *pool, pool_cfgs);
    if (!configured) Fatal(log, "storage: reconcile pools", configured.error());
    storage_svc = storage::NewService(pool, *configured, cfg.recording.HealthIntervalOr().Std());
    if (auto api_pools = storage::LoadAPIPools(ctx, *pool); !api_pools) {
      log.Warn("storage: load api pools", "err", api_pools.error());
    } else {
      for (const auto& p : *api_pools) storage_svc->AddPool(p);
    }
    StartTask(tasks, [storage_svc, ctx = ctx] { storage_svc->Run(ctx); });

    // The configured pools only (not those added through the API) are the
    // recorder's pools and the roots of the components below.
    std::vector<recording::PoolSpec> rec_pools;
    std::vector<std::string> roots;
    for (const auto& p : *configured) {
      rec_pools.push_back(recording::PoolSpec{p.id, p.config.base_path});
      roots.push_back(p.config.base_path);
    }

    // The retention sweeper: the configured roots and, at each sweep, the
    // pools the storage service holds then (pools added through the API
    // are aged, capped and reclaimed like the others).
    auto sweeper = retention::NewService(
        pool, std::make_shared<retentionCap>(storage_svc), roots, static_cast<int>(cfg.retention.BatchSizeOr()),
        cfg.retention.IntervalOr().Std(), [] { return platform::Now(); },
        [svc = storage_svc] { return PoolRoots(*svc); });
    StartTask(tasks, [sweeper, ctx = ctx] { sweeper->Run(ctx); });
    log.Info("retention sweeper started", "interval", cfg.retention.IntervalOr().Std());

    // The recording manager with its own transcode budget.
    const auto& rc = cfg.recording;
    recording::Config rcfg;
    rcfg.Root = rc.root;
    rcfg.PoolName = rc.PoolNameOr();
    rcfg.PoolID = rc.pool_id;
    rcfg.SegmentSeconds = static_cast<int>(rc.SegmentSecondsOr());
    rcfg.MotionPreroll = std::chrono::seconds(rc.MotionPrerollSecondsOr());
    rcfg.MotionPostroll = std::chrono::seconds(rc.MotionPostrollSecondsOr());
    rcfg.FFmpegBin = rc.FFmpegBinOr();
    rcfg.FFprobeBin = rc.FFprobeBinOr();
    rcfg.ScanLookback = rc.ScanLookbackOr().Std();
    rcfg.QuarantineDir = rc.QuarantineDirOr(rc.root);
    rcfg.Transcode = media::NewTranscodeLimiter(static_cast<int>(rc.transcode.max_concurrent));
    rcfg.EncoderFPS = static_cast<int>(rc.transcode.FPSOr());
    rcfg.EncoderPreset = rc.transcode.PresetOr();
    rcfg.EncoderTune = rc.transcode.TuneOr();
    rcfg.EncoderProfile = rc.transcode.ProfileOr();
    recording::Options ro;
    ro.Pool = pool;
    ro.Box = *box;
    ro.Policy = policy;
    ro.Config = std::move(rcfg);
    ro.Placer = std::make_shared<storagePlacer>(storage_svc);
    ro.Pools = rec_pools;
    ro.Audit = audit_writer;
    recorder = recording::NewManager(std::move(ro));

    // Playback reads the configured roots and, on every call, the pools the
    // storage service holds now, so pools added through the API play back too.
    playback::Options po;
    po.roots = roots;
    po.roots_source = [svc = storage_svc] { return PoolRoots(*svc); };
    po.cache_dir = cfg.playback.CacheRootOr(cfg.recording.root);
    po.ffmpeg_bin = cfg.recording.FFmpegBinOr();
    po.limiter = transcode;
    po.max_cache_bytes = cfg.playback.MaxCacheBytesOr();
    po.max_window = cfg.playback.MaxWindowOr().Std();
    po.encoder_profile = cfg.transcode.ProfileOr();
    po.encoder_preset = cfg.transcode.PresetOr();
    po.encoder_tune = cfg.transcode.TuneOr();
    po.encoder_fps = static_cast<int>(cfg.transcode.FPSOr());
    auto pb = playback::NewService(std::move(po));
    if (!pb) Fatal(log, "playback service", pb.error());
    playback_svc = *pb;

    // The export manager reads segments from the same roots as playback.
    exports::Options eo;
    eo.pool = pool;
    eo.roots = roots;
    eo.roots_source = [svc = storage_svc] { return PoolRoots(*svc); };
    eo.export_dir = cfg.export_.RootOr(cfg.recording.root);
    eo.ffmpeg_bin = cfg.export_.FFmpegBinOr();
    eo.max_concurrent = static_cast<int>(cfg.export_.MaxConcurrentOr());
    eo.ttl = cfg.export_.TTLOr().Std();
    eo.sweep_interval = cfg.export_.SweepIntervalOr().Std();
    eo.max_window = cfg.export_.MaxWindowOr().Std();
    eo.encoder_preset = cfg.transcode.PresetOr();
    eo.encoder_tune = cfg.transcode.TuneOr();
    eo.encoder_profile = cfg.transcode.ProfileOr();
    export_mgr = exports::NewManager(std::move(eo));
  }

  // 18. The storage helper client, 60 s per exchange; it exists whether or
  // not the recording root is set.
  auto mount_helper = std::make_shared<mountHelperClient>(
      mounthelper::NewClient(cfg.recording.helper_socket, std::chrono::seconds(60)));
  // 20-22. The ONVIF client, the generic and vendor drivers and their
  // registry (detection waits 20 s for each vendor).
  auto onvif_client = std::make_shared<const onvif::HTTPClient>(onvif::NewHTTPClient(policy));
  std::shared_ptr<driver::Registry> drivers = driver::NewStartupRegistry(onvif_client, policy);
  // 23. The discovery aggregate over WS-Discovery, SADP, DHIP and the
  // subnet scan; the scan covers the configured networks and, unless
  // switched off, the host's own private networks.
  auto ws_discovery = std::make_shared<onvif::MulticastDiscoverer>();
  auto discovery = driver::NewAggregateDiscoverer(
      {driver::NewONVIFProvider(ws_discovery), std::make_shared<driver::SADPProvider>(),
       std::make_shared<driver::DHIPProvider>(),
       driver::NewSubnetScanProvider(cfg.discovery.subnet_cidrs, cfg.discovery.ScanConnectedEnabled(), policy)});
  // 24. The alarm generator; raised alarms queue their notifications. The
  // event writers (motion and analytics managers) hand it their stored
  // events through OnEvent.
  auto generator = alarm::NewGenerator(alarm::Options{.Pool = pool, .Enqueue = notify::Enqueue});

  // 19. The update manager, when updates are enabled and a feed is
  // configured (there is no built-in feed); the storage helper stages and
  // starts what it downloads and verifies.
  std::shared_ptr<update::Manager> updater;
  if (cfg.update.UpdateEnabled() && cfg.update.FeedBaseURLOr().empty()) {
    log.Info("update checks are off", "reason", "update.feed_base_url is not set");
  } else if (cfg.update.UpdateEnabled()) {
    update::Options uo;
    uo.FeedBaseURL = cfg.update.FeedBaseURLOr();
    uo.CheckInterval = cfg.update.CheckIntervalOr().Std();
    uo.DownloadDir = cfg.update.DownloadDirOr();
    uo.CurrentVersion = std::string(version::Version);
    uo.Arch = "amd64";
    uo.helper = [mount_helper](const platform::Context& c, const mounthelper::Request& req) {
      return mount_helper->Do(c, req);
    };
    uo.Audit = audit_writer;
    uo.Log = log;
    uo.PublicKeyFile = cfg.update.PublicKeyFileOr();
    updater = update::NewManager(std::move(uo));
    StartTask(tasks, [updater, ctx = ctx] { updater->Run(ctx); });
    log.Info("update checker started", "feed", cfg.update.FeedBaseURLOr(), "interval",
             cfg.update.CheckIntervalOr().Std());
  }

  // 25. Motion detection, unless switched off. Its observer reaches the
  // recording manager's motion gate (nothing without a recording manager).
  std::shared_ptr<motion::Manager> motion_mgr;
  if (cfg.motion.MotionEnabled()) {
    motion::Options mo;
    mo.Pool = pool;
    mo.Box = box;
    mo.Policy = policy;
    mo.ONVIF = onvif_client;
    mo.FFmpegBin = cfg.media.ffmpeg_path;
    mo.Config = cfg.motion;
    mo.Drivers = drivers;
    mo.Observer = [recorder](std::string_view cameraID, std::string_view tenantID, platform::Time at) {
      if (recorder) recorder->OnMotion(cameraID, tenantID, at);
    };
    mo.OnEvent = [generator](const alarm::EventInfo& ev) { generator->OnEvent(ev); };
    motion_mgr = motion::NewManager(std::move(mo));
  }

  // 26. Access control for the analytics manager: the snapshot of enabled
  // controllers and rules (refreshed after each reconcile pass) and the
  // decision writer that audits, stores and carries out each decision.
  // Its stored events reach the alarm generator.
  auto access_snapshot = std::make_shared<access::AccessSnapshot>(
      [pool](const platform::Context& c) { return access::dbLoadAccess(c, *pool); }, log);
  auto access_writer = std::make_shared<access::DecisionWriter>(
      access::DecisionWriter{.pool = pool,
                             .box = box,
                             .policy = policy,
                             .audit = audit_writer,
                             .onEvent = [generator](const alarm::EventInfo& ev) { generator->OnEvent(ev); },
                             .log = log,
                             .lifetime = ctx});

  // 26. The analytics manager, when analytics is on: detection events reach
  // the recording manager's motion gate and the alarm generator.
  std::shared_ptr<analytics::Manager> analytics_mgr;
  if (cfg.analytics.AnalyticsEnabled()) {
    analytics::Options ao;
    ao.Pool = pool;
    ao.Box = box;
    ao.Policy = policy;
    ao.FFmpegBin = cfg.media.ffmpeg_path;
    ao.AnalyzerBin = cfg.analytics.AnalyzerBinOr();
    ao.Config = cfg.analytics;
    if (recorder) {
      ao.Observer = [recorder](const std::string& cameraID, const std::string& tenantID, platform::Time at) {
        recorder->OnMotion(cameraID, tenantID, at);
      };
    }
    ao.OnEvent = [generator](const alarm::EventInfo& ev) { generator->OnEvent(ev); };
    // The flush's access step: the camera's controllers decide about the
    // recognised subject, each decision once per pipeline cooldown.
    ao.Access.Refresh = [access_snapshot](const platform::Context& c) { access_snapshot->Refresh(c); };
    ao.Access.Decide = [access_snapshot, access_writer](const platform::Context& c, const analytics::PipelineTarget& t,
                                                        const analytics::Det& d, const analytics::AccessSubject& s,
                                                        analytics::AccessGate& gate) {
      const access::Subject subject{s.Type, s.Value};
      for (const access::ControllerConfig& ctl : access_snapshot->Lookup(t.CameraID)) {
        const access::Decision decision = access::Decide(ctl, subject);
        if (!gate.Observe(ctl.ID + "|" + s.Type + "|" + s.Value, d.TS)) continue;
        access_writer->Write(c, access::Target{t.TenantID, t.CameraID}, d.TS, ctl, subject, decision);
      }
    };
    analytics_mgr = analytics::NewManager(std::move(ao));
  }

  // 27. Map image directory.
  const std::string maps_dir = cfg.maps.AssetDirOr();
  if (Error err = MakeDirs(maps_dir, std::filesystem::perms(0750))) Fatal(log, "create maps asset dir", err);

  // 28. The snapshotter ("ffmpeg" when no path is set, 10 s per capture).
  auto snapshotter = media::NewFFmpegSnapshotter(cfg.media.ffmpeg_path, policy);

  // 29. The domain store.
  camera::Options opts;
  opts.pool = pool;
  opts.box = box;
  opts.audit = audit_writer;
  opts.health = health;
  opts.snapshot = snapshotter;
  opts.live = live_mgr;
  opts.webrtc = webrtc_mgr;
  opts.playback = playback_svc;
  opts.recording = recorder;
  opts.exporter = export_mgr;
  opts.motion = motion_mgr;
  opts.analytics = analytics_mgr;
  if (storage_svc) {
    opts.storage = std::make_shared<storageCapacityReader>(storage_svc);
    opts.storage_admin = std::make_shared<storageAdminAdapter>(storage_svc);
  }
  opts.mount_helper = mount_helper;
  opts.drivers = drivers;
  opts.update = updater;
  opts.discoverer = ws_discovery;
  opts.discovery = discovery;
  // The shared ONVIF client serves capability reads and PTZ; its operations
  // are const, the store only holds it non-const by type.
  opts.onvif = std::const_pointer_cast<onvif::HTTPClient>(onvif_client);
  opts.ptz = std::const_pointer_cast<onvif::HTTPClient>(onvif_client);
  opts.scan_policy = policy;
  opts.notify_policy = policy;
  opts.maps_asset_dir = maps_dir;
  opts.push = camera::PushConfig{cfg.push.enabled, cfg.push.vapid_public_key, cfg.push.vapid_private_key,
                                 cfg.push.vapid_subject, static_cast<int>(cfg.push.ttl_seconds)};
  opts.csv_export_max_rows = static_cast<int>(cfg.export_.CSVMaxRowsOr());
  opts.csv_exports_per_user = static_cast<int>(cfg.export_.CSVExportsPerUserOr());
  opts.bundle_max_items = static_cast<int>(cfg.export_.BundleMaxItemsOr());
  opts.bundle_default_pre = cfg.export_.BundleDefaultPreOr().Std();
  opts.bundle_default_post = cfg.export_.BundleDefaultPostOr().Std();
  opts.bundle_max_pre = cfg.export_.BundleMaxPreOr().Std();
  opts.bundle_max_post = cfg.export_.BundleMaxPostOr().Std();
  std::shared_ptr<camera::Store> store = camera::NewStore(std::move(opts));

  // 12 and 30. The RTSP prober and the camera health watchdog over the
  // raw watchdog settings (the watchdog fills in its defaults).
  if (cfg.watchdog.WatchdogEnabled()) {
    auto prober = std::make_shared<probe::RTSPProber>(probe::NewRTSPProber(policy));
    camera::WatchdogConfig wc{cfg.watchdog.interval.Std(), cfg.watchdog.probe_timeout.Std(),
                              static_cast<int>(cfg.watchdog.concurrency), cfg.watchdog.backoff_ceiling.Std(),
                              static_cast<int>(cfg.watchdog.fail_threshold)};
    auto watchdog = std::make_shared<camera::Watchdog>(store, prober, health, wc);
    StartTask(tasks, [watchdog, ctx = ctx] { watchdog->Run(ctx); });
    log.Info("camera health watchdog started");
  }

  // 31. The component tasks.
  if (live_mgr) {
    StartTask(tasks, [live_mgr, ctx = ctx] { live_mgr->Run(ctx); });
    log.Info("live-view HLS manager started");
  }
  if (webrtc_mgr) {
    StartTask(tasks, [webrtc_mgr, ctx = ctx] { webrtc_mgr->Run(ctx); });
    log.Info("webrtc/WHEP manager started");
  }
  if (recorder) {
    StartTask(tasks, [recorder, ctx = ctx, log] {
      if (Error err = recorder->Run(ctx)) log.Error("recording manager exited with error", "err", err);
    });
    log.Info("recording manager started");
  }
  if (export_mgr) {
    StartTask(tasks, [export_mgr, ctx = ctx, log] {
      if (Error err = export_mgr->Run(ctx)) log.Error("export manager exited with error", "err", err);
    });
    log.Info("export manager started");
  }
  if (motion_mgr) {
    StartTask(tasks, [motion_mgr, ctx = ctx] { motion_mgr->Run(ctx); });
    log.Info("motion detection manager started");
  }
  if (analytics_mgr) {
    StartTask(tasks, [analytics_mgr, ctx = ctx] { (void)analytics_mgr->Run(ctx); });
    log.Info("object-detection analytics manager started");
  }

  // 32. The notification dispatcher.
  {
    const auto& nc = cfg.notifications;
    notify::Config dc{nc.DispatcherIntervalOr().Std(), static_cast<int>(nc.BatchSizeOr()), nc.BackoffBaseOr().Std(),
                      nc.BackoffMaxOr().Std(), nc.RequestTimeoutOr().Std()};
    notify::PushOptions po;
    if (cfg.push.enabled) {
      po = notify::PushOptions{cfg.push.vapid_public_key, cfg.push.vapid_private_key, cfg.push.vapid_subject,
                               static_cast<int>(cfg.push.ttl_seconds)};
    }
    auto dispatcher = notify::NewDispatcher(pool, box, policy, dc, std::move(po));
    StartTask(tasks, [dispatcher, ctx = ctx] { dispatcher->Run(ctx); });
    log.Info("notification dispatcher started");
  }

  // 33. The alarm escalator.
  {
    auto escalator = alarm::NewEscalator(pool, audit_writer, cfg.escalation.IntervalOr().Std(),
                                         static_cast<int>(cfg.escalation.BatchSizeOr()));
    StartTask(tasks, [escalator, ctx = ctx] { escalator->Run(ctx); });
    log.Info("alarm escalation worker started");
  }

  // 34. The API and its server, under the shutdown context.
  auto router = api::NewServer(authenticator, store);
  platform::http::ServerOptions server_opts;
  server_opts.addr = cfg.server.api.bind + ":" + std::to_string(cfg.server.api.port);
  server_opts.base = ctx;
  server_opts.header_timeout = 10s;
  server_opts.max_connections = max_connections;
  // One client prefix (/24, /64) holds at most 1/64 of the connections, and
  // the last eighth is kept for signed-in clients: many networks are needed
  // to crowd the server, and even then signed-in clients get in.
  server_opts.max_connections_per_client = max_connections > 0 ? std::max(1, max_connections / 64) : 0;
  server_opts.reserved_connections = max_connections / 8;
  server_opts.valid_token = api::ValidTokenCheck(authenticator);
  server_opts.max_handler_threads = static_cast<int>(std::clamp<int64_t>(cfg.server.api.max_handler_threads, 0, 1 << 16));
  server_opts.write_timeout = cfg.server.api.WriteTimeoutOr().Std();
  server_opts.error_log = [](std::string_view msg) { platform::log::Error("http: " + std::string(msg)); };
  auto server = std::make_shared<platform::http::Server>(router, server_opts);

  // The shutdown task: once the context ends, the server gets 10 s to finish
  // its requests in flight. The process does not wait for it.
  std::thread([server, ctx = ctx, log] {
    ctx.Wait();
    if (Error err = server->Shutdown(10s)) log.Error("server shutdown incomplete", "err", err);
  }).detach();
  // The address is bound before "listening" is logged, so a client that
  // waits for the record can connect at once; a failure to bind still comes
  // after the record, as the failure of serving.
  Error listen_err = server->Listen();
  log.Info("listening", "addr", server_opts.addr);
  if (listen_err) Fatal(log, "serve", listen_err);

  // 35. Serve until shut down.
  if (Error err = server->Serve(); err && !platform::Is(err, platform::http::ErrServerClosed)) {
    Fatal(log, "serve", err);
  }

  // 36. Wait for the background tasks, close the pool and end. The server
  // and its remaining requests end with the process.
  tasks.Wait();
  pool->Close();
  // Said last, so that an orderly stop can be told from a crash.
  log.Info("shutdown complete");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace lw::daemon

int main(int argc, char** argv) { return lw::daemon::Run(argc, argv); }
