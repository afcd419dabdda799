// The daemon's configuration: one YAML file read once at start, plus the
// secret files it names.
//
// Every section of the file is one record below, in file order; each field
// carries the YAML key it is read from. A zero, negative or empty value means
// "use the default": the accessors whose names end in Or or Enabled apply the
// defaults (integers and durations below 1, reals not above 0 and empty texts
// count as unset). Fields with no accessor are used as they stand, or get
// their default from the component that receives them.
//
// Switches are optional booleans: absent (or null) means on, only an explicit
// false turns the feature off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/error.h"

namespace lw::config {

using platform::Error;
using platform::Result;

// A signed span of nanoseconds, written in the file as duration text such as
// "90s", "1h30m" or "300ms" ("0" alone is zero).
class Duration {
 public:
  constexpr Duration() = default;
  // Any std::chrono duration that converts to nanoseconds without loss.
  template <class Rep, class Period>
    requires std::is_convertible_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::nanoseconds(d).count()) {}

  static constexpr Duration FromNanos(int64_t ns) { return Duration(std::chrono::nanoseconds(ns)); }

  constexpr int64_t Nanos() const { return ns_; }
  constexpr std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(ns_); }
  constexpr operator std::chrono::nanoseconds() const { return Std(); }  // NOLINT: implicit by design

  // The standard duration text: "1h30m0s", "1.5ms", "0s".
  std::string String() const;

  // Decodes the text of a duration value of the file, quoted or not.
  // Error: invalid duration "<text>": <cause of the duration parser>
  static Result<Duration> UnmarshalYAML(std::string_view text);

  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  int64_t ns_ = 0;
};

// Lets Errorf and Sprintf print a Duration with %v or %s.
inline std::string ToText(const Duration& d) { return d.String(); }

namespace detail {
inline int64_t IntOr(int64_t v, int64_t def) { return v >= 1 ? v : def; }
inline double RealOr(double v, double def) { return v > 0 ? v : def; }
inline Duration DurationOr(Duration v, Duration def) { return v.Nanos() >= 1 ? v : def; }
inline std::string TextOr(const std::string& v, std::string_view def) { return v.empty() ? std::string(def) : v; }
inline bool SwitchOn(const std::optional<bool>& v) { return v.value_or(true); }
}  // namespace detail

// server
struct API {
  std::string bind;  // bind; empty listens on every interface
  int64_t port = 0;  // port
  // max_handler_threads: the most request handlers running at once; the
  // server's own default (8 per core, at least 32, at most 1024) when unset.
  int64_t max_handler_threads = 0;
  // write_timeout: how long an answer may wait for the client to take a
  // byte before the connection is cut (30 s when unset).
  Duration write_timeout;

  Duration WriteTimeoutOr() const { return detail::DurationOr(write_timeout, std::chrono::seconds(30)); }
};
struct Server {
  API api;  // api
};

// database
struct Database {
  std::string host;           // host
  int64_t port = 0;           // port
  std::string name;           // name
  std::string user;           // user
  std::string password_file;  // password_file (required)
  std::string sslmode;        // sslmode ("disable" when empty)
  std::string password;       // read from password_file by Load

  // postgres://user:password@host:port/name?sslmode=mode, each part
  // percent-encoded for its place; an IPv6 host is bracketed; the ":" before
  // the "@" is always written.
  std::string DSN() const;
};

// redis
struct Redis {
  std::string addr;           // addr; "/..." is a Unix socket path
  std::string password_file;  // password_file (optional)
  std::string key_prefix;     // key_prefix
  std::string password;       // read from password_file by Load
};

// nats (read by nothing)
struct NATS {
  std::string url;  // url
};

// auth.jwt
struct JWT {
  std::string signing_key_file;  // signing_key_file (required)
  Duration access_ttl;           // access_ttl (no default)
  Duration refresh_ttl;          // refresh_ttl (read by nothing)
  std::string issuer;            // issuer
  std::string signing_key;       // the HMAC key bytes, read by Load
};
struct Auth {
  JWT jwt;  // jwt
};

// encryption
struct Encryption {
  std::string data_key_file;  // data_key_file (required)
  int64_t key_version = 0;    // key_version
  std::string data_key;       // the data key bytes, read by Load (length checked by the secret box)
};

// media
struct Media {
  std::string ffmpeg_path;  // ffmpeg_path
};

// watchdog
struct Watchdog {
  std::optional<bool> enabled;  // enabled (switch)
  Duration interval;            // interval (10 s, applied by the watchdog)
  Duration probe_timeout;       // probe_timeout (4 s, applied by the watchdog)
  int64_t concurrency = 0;      // concurrency (8, applied by the watchdog)
  Duration backoff_ceiling;     // backoff_ceiling (300 s, applied by the watchdog)
  int64_t fail_threshold = 0;   // fail_threshold (2, applied by the watchdog)

  bool WatchdogEnabled() const { return detail::SwitchOn(enabled); }
};

// discovery
struct Discovery {
  std::optional<bool> scan_connected;     // scan_connected (switch)
  std::vector<std::string> subnet_cidrs;  // subnet_cidrs

  bool ScanConnectedEnabled() const { return detail::SwitchOn(scan_connected); }
};

// live (defaults other than the switch are applied by the live manager)
struct Live {
  std::optional<bool> enabled;  // enabled (switch)
  std::string cache_dir;        // cache_dir ("/var/cache/vms")
  int64_t max_sessions = 0;     // max_sessions (8)
  Duration segment_duration;    // segment_duration (1 s)
  Duration idle_timeout;        // idle_timeout (30 s)
  Duration start_timeout;       // start_timeout (10 s)

  bool LiveEnabled() const { return detail::SwitchOn(enabled); }
};

// webrtc.ice_servers[]
struct ICEServer {
  std::vector<std::string> urls;  // urls
  std::string username;           // username
  std::string credential;         // credential (a password, kept in the file)
};

// webrtc (defaults other than the switch are applied by the WebRTC manager)
struct WebRTC {
  std::optional<bool> enabled;        // enabled (switch)
  int64_t max_sessions = 0;           // max_sessions (8)
  int64_t max_peers = 0;              // max_peers (32)
  int64_t max_peers_per_user = 0;     // max_peers_per_user (half of max_peers, at least 1)
  int64_t max_pending_per_user = 0;   // max_pending_per_user: offers not yet connected (4)
  std::vector<ICEServer> ice_servers;  // ice_servers
  Duration start_timeout;             // start_timeout (10 s)
  Duration idle_timeout;              // idle_timeout (30 s)

  bool WebRTCEnabled() const { return detail::SwitchOn(enabled); }
};

// transcode, and recording.transcode
struct Transcode {
  int64_t max_concurrent = 0;  // max_concurrent (0: no limit)
  int64_t fps = 0;             // fps
  std::string preset;          // preset
  std::string tune;            // tune
  std::string profile;         // profile

  int64_t FPSOr() const { return detail::IntOr(fps, 25); }
  std::string PresetOr() const { return detail::TextOr(preset, "veryfast"); }
  std::string TuneOr() const { return detail::TextOr(tune, "zerolatency"); }
  std::string ProfileOr() const { return detail::TextOr(profile, "baseline"); }
};

// recording.pools[]
struct PoolConfig {
  std::string name;                  // name
  std::string base_path;             // base_path
  std::string policy;                // policy ("fill")
  int64_t quota_bytes = 0;           // quota_bytes
  int64_t low_watermark_bytes = 0;   // low_watermark_bytes (5 GiB)
  int64_t high_watermark_bytes = 0;  // high_watermark_bytes (10 GiB)
};

// recording
struct Recording {
  std::string root;                     // root; empty: no storage, recording, playback or export
  std::string pool_name;                // pool_name
  std::string pool_id;                  // pool_id
  int64_t segment_seconds = 0;          // segment_seconds
  int64_t motion_preroll_seconds = 0;   // motion_preroll_seconds
  int64_t motion_postroll_seconds = 0;  // motion_postroll_seconds
  std::string ffmpeg_bin;               // ffmpeg_bin
  std::string ffprobe_bin;              // ffprobe_bin
  Duration scan_lookback;               // scan_lookback
  std::string quarantine_dir;           // quarantine_dir
  std::vector<PoolConfig> pools;        // pools
  Duration health_interval;             // health_interval
  std::string helper_socket;            // helper_socket (default applied by the storage helper client)
  Transcode transcode;                  // transcode

  int64_t SegmentSecondsOr() const { return detail::IntOr(segment_seconds, 5); }
  int64_t MotionPrerollSecondsOr() const { return detail::IntOr(motion_preroll_seconds, 5); }
  int64_t MotionPostrollSecondsOr() const { return detail::IntOr(motion_postroll_seconds, 15); }
  std::string FFmpegBinOr() const { return detail::TextOr(ffmpeg_bin, "ffmpeg"); }
  std::string FFprobeBinOr() const { return detail::TextOr(ffprobe_bin, "ffprobe"); }
  Duration ScanLookbackOr() const { return detail::DurationOr(scan_lookback, std::chrono::hours(48)); }
  Duration HealthIntervalOr() const { return detail::DurationOr(health_interval, std::chrono::seconds(10)); }
  std::string PoolNameOr() const { return detail::TextOr(pool_name, "local"); }
  // quarantine_dir, or `root` joined with "quarantine".
  std::string QuarantineDirOr(std::string_view root) const;

  // The storage pools with their blanks filled: the configured pools with an
  // empty policy as "fill" and watermarks below 1 as 5 GiB (low) and 10 GiB
  // (high); without configured pools and with a root, one pool named
  // PoolNameOr() at root joined with that name; with neither, none.
  std::vector<PoolConfig> ResolvedPools() const;
};

// motion (the motion manager calls the accessors)
struct Motion {
  std::optional<bool> enabled;    // enabled (switch)
  int64_t max_detectors = 0;      // max_detectors
  Duration reconcile_interval;    // reconcile_interval
  double sample_fps = 0;          // sample_fps
  int64_t scale = 0;              // scale
  double default_threshold = 0;   // default_threshold
  int64_t cooldown_seconds = 0;   // cooldown_seconds
  std::string ffmpeg_bin;         // ffmpeg_bin (the manager prefers media.ffmpeg_path)

  bool MotionEnabled() const { return detail::SwitchOn(enabled); }
  int64_t MaxDetectorsOr() const { return detail::IntOr(max_detectors, 16); }
  Duration ReconcileIntervalOr() const { return detail::DurationOr(reconcile_interval, std::chrono::seconds(30)); }
  double SampleFPSOr() const { return detail::RealOr(sample_fps, 4); }
  int64_t ScaleOr() const { return detail::IntOr(scale, 320); }
  double DefaultThresholdOr() const { return detail::RealOr(default_threshold, 0.04); }
  int64_t CooldownSecondsOr() const { return detail::IntOr(cooldown_seconds, 15); }
  std::string FFmpegBinOr() const { return detail::TextOr(ffmpeg_bin, "ffmpeg"); }
};

// analytics (the analytics manager calls the accessors)
struct Analytics {
  bool enabled = false;                 // enabled (plain boolean: absent means off)
  int64_t max_workers = 0;              // max_workers
  Duration reconcile_interval;          // reconcile_interval
  double default_sample_fps = 0;        // default_sample_fps
  int64_t scale = 0;                    // scale
  double default_min_confidence = 0;    // default_min_confidence
  int64_t cooldown_seconds = 0;         // cooldown_seconds
  std::string execution_provider;       // execution_provider
  std::string vector_store;             // vector_store
  std::string model_dir;                // model_dir (read by nothing)
  std::string analyzer_bin;             // analyzer_bin
  std::string ffmpeg_bin;               // ffmpeg_bin (the manager prefers media.ffmpeg_path)
  Duration track_max_age;               // track_max_age
  double iou_threshold = 0;             // iou_threshold
  std::string ocr_model_path;           // ocr_model_path
  double lpr_min_ocr_confidence = 0;    // lpr_min_ocr_confidence
  int64_t metrics_interval_seconds = 0;  // metrics_interval_seconds
  double face_match_threshold = 0;      // face_match_threshold
  std::string embed_model_path;         // embed_model_path
  std::string gender_model_path;        // gender_model_path
  double gender_min_confidence = 0;     // gender_min_confidence
  std::string landmark_model_path;      // landmark_model_path

  bool AnalyticsEnabled() const { return enabled; }
  int64_t MaxWorkersOr() const { return detail::IntOr(max_workers, 8); }
  Duration ReconcileIntervalOr() const { return detail::DurationOr(reconcile_interval, std::chrono::seconds(30)); }
  double DefaultSampleFPSOr() const { return detail::RealOr(default_sample_fps, 2); }
  int64_t ScaleOr() const { return detail::IntOr(scale, 640); }
  double DefaultMinConfidenceOr() const { return detail::RealOr(default_min_confidence, 0.5); }
  int64_t CooldownSecondsOr() const { return detail::IntOr(cooldown_seconds, 15); }
  std::string EPOr() const { return detail::TextOr(execution_provider, "cpu"); }
  std::string VectorStoreOr() const { return detail::TextOr(vector_store, "auto"); }
  std::string AnalyzerBinOr() const { return detail::TextOr(analyzer_bin, "lumenward-analyzer"); }
  std::string FFmpegBinOr() const { return detail::TextOr(ffmpeg_bin, "ffmpeg"); }
  Duration TrackMaxAgeOr() const { return detail::DurationOr(track_max_age, std::chrono::seconds(2)); }
  double IoUThresholdOr() const { return detail::RealOr(iou_threshold, 0.3); }
  std::string OCRModelPathOr() const { return detail::TextOr(ocr_model_path, "/opt/vms/models/lpr-ocr.onnx"); }
  double LPRMinOCRConfidenceOr() const { return detail::RealOr(lpr_min_ocr_confidence, 0.5); }
  int64_t MetricsIntervalSecondsOr() const { return detail::IntOr(metrics_interval_seconds, 10); }
  double FaceMatchThresholdOr() const { return detail::RealOr(face_match_threshold, 0.45); }
  std::string EmbedModelPathOr() const { return detail::TextOr(embed_model_path, "/opt/vms/models/face-embed.onnx"); }
  std::string GenderModelPathOr() const {
    return detail::TextOr(gender_model_path, "/opt/vms/models/face-gender.onnx");
  }
  double GenderMinConfidenceOr() const { return detail::RealOr(gender_min_confidence, 0.5); }
  std::string LandmarkModelPathOr() const {
    return detail::TextOr(landmark_model_path, "/opt/vms/models/face-landmark.onnx");
  }
};

// playback
struct Playback {
  std::string cache_root;       // cache_root
  int64_t max_cache_bytes = 0;  // max_cache_bytes
  Duration max_window;          // max_window

  // cache_root, or the parent of the cleaned recording root joined with
  // "cache": /srv/vms/recordings gives /srv/vms/cache.
  std::string CacheRootOr(std::string_view recording_root) const;
  int64_t MaxCacheBytesOr() const { return detail::IntOr(max_cache_bytes, int64_t{2} << 30); }
  Duration MaxWindowOr() const { return detail::DurationOr(max_window, std::chrono::hours(24)); }
};

// export
struct Export {
  std::string root;              // root
  int64_t max_concurrent = 0;    // max_concurrent
  Duration max_window;           // max_window
  Duration ttl;                  // ttl
  Duration sweep_interval;       // sweep_interval
  std::string ffmpeg_bin;        // ffmpeg_bin
  int64_t csv_max_rows = 0;      // csv_max_rows
  int64_t csv_exports_per_user = 0;  // csv_exports_per_user
  int64_t bundle_max_items = 0;  // bundle_max_items
  Duration bundle_default_pre;   // bundle_default_pre
  Duration bundle_default_post;  // bundle_default_post
  Duration bundle_max_pre;       // bundle_max_pre
  Duration bundle_max_post;      // bundle_max_post

  // root, or the parent of the cleaned recording root joined with "exports".
  std::string RootOr(std::string_view recording_root) const;
  int64_t MaxConcurrentOr() const { return detail::IntOr(max_concurrent, 1); }
  Duration MaxWindowOr() const { return detail::DurationOr(max_window, std::chrono::hours(1)); }
  Duration TTLOr() const { return detail::DurationOr(ttl, std::chrono::hours(72)); }
  Duration SweepIntervalOr() const { return detail::DurationOr(sweep_interval, std::chrono::minutes(15)); }
  std::string FFmpegBinOr() const { return detail::TextOr(ffmpeg_bin, "ffmpeg"); }
  int64_t CSVMaxRowsOr() const { return detail::IntOr(csv_max_rows, 10000); }
  // The most CSV exports of events and alarms one user runs at once.
  int64_t CSVExportsPerUserOr() const { return detail::IntOr(csv_exports_per_user, 3); }
  int64_t BundleMaxItemsOr() const { return detail::IntOr(bundle_max_items, 100); }
  Duration BundleDefaultPreOr() const { return detail::DurationOr(bundle_default_pre, std::chrono::seconds(5)); }
  Duration BundleDefaultPostOr() const { return detail::DurationOr(bundle_default_post, std::chrono::seconds(10)); }
  Duration BundleMaxPreOr() const { return detail::DurationOr(bundle_max_pre, std::chrono::seconds(300)); }
  Duration BundleMaxPostOr() const { return detail::DurationOr(bundle_max_post, std::chrono::seconds(300)); }
};

// retention
struct Retention {
  Duration interval;       // interval
  int64_t batch_size = 0;  // batch_size

  Duration IntervalOr() const { return detail::DurationOr(interval, std::chrono::minutes(10)); }
  int64_t BatchSizeOr() const { return detail::IntOr(batch_size, 500); }
};

// maps
struct Maps {
  std::string asset_dir;  // asset_dir

  std::string AssetDirOr() const { return detail::TextOr(asset_dir, "/var/lib/vms/state/maps"); }
};

// notifications
struct Notifications {
  Duration dispatcher_interval;  // dispatcher_interval
  int64_t batch_size = 0;        // batch_size
  Duration backoff_base;         // backoff_base
  Duration backoff_max;          // backoff_max
  Duration request_timeout;      // request_timeout

  Duration DispatcherIntervalOr() const { return detail::DurationOr(dispatcher_interval, std::chrono::seconds(15)); }
  int64_t BatchSizeOr() const { return detail::IntOr(batch_size, 100); }
  Duration BackoffBaseOr() const { return detail::DurationOr(backoff_base, std::chrono::seconds(30)); }
  Duration BackoffMaxOr() const { return detail::DurationOr(backoff_max, std::chrono::hours(1)); }
  Duration RequestTimeoutOr() const { return detail::DurationOr(request_timeout, std::chrono::seconds(5)); }
};

// escalation
struct Escalation {
  Duration interval;       // interval
  int64_t batch_size = 0;  // batch_size

  Duration IntervalOr() const { return detail::DurationOr(interval, std::chrono::seconds(30)); }
  int64_t BatchSizeOr() const { return detail::IntOr(batch_size, 50); }
};

// push (Web Push)
struct Push {
  std::string vapid_private_key_file;  // vapid_private_key_file (optional; set turns Web Push on)
  std::string vapid_subject;           // vapid_subject
  int64_t ttl_seconds = 0;             // ttl_seconds (300 when push is on and below 1)
  std::string vapid_private_key;       // the key file's text, read by Load
  std::string vapid_public_key;        // derived by Load: unpadded URL-safe Base64 of the 65-byte point
  bool enabled = false;                // set by Load when the key file is configured
};

// update
struct Update {
  std::optional<bool> enabled;  // enabled (switch)
  std::string feed_base_url;    // feed_base_url
  Duration check_interval;      // check_interval
  std::string download_dir;     // download_dir
  std::string public_key_file;  // public_key_file (the release signing key, PEM)

  bool UpdateEnabled() const { return detail::SwitchOn(enabled); }
  // feed_base_url without one trailing "/"; empty when none is configured:
  // there is no built-in feed, and update checks stay off until one is set.
  std::string FeedBaseURLOr() const;
  Duration CheckIntervalOr() const { return detail::DurationOr(check_interval, std::chrono::hours(6)); }
  std::string DownloadDirOr() const { return detail::TextOr(download_dir, "/var/cache/vms/updates"); }
  std::string PublicKeyFileOr() const { return detail::TextOr(public_key_file, "/etc/vms/update-signing.pub"); }
};

struct Config {
  Server server;                // server
  Database database;            // database
  Redis redis;                  // redis
  NATS nats;                    // nats
  Auth auth;                    // auth
  Encryption encryption;        // encryption
  Media media;                  // media
  Watchdog watchdog;            // watchdog
  Discovery discovery;          // discovery
  Live live;                    // live
  WebRTC webrtc;                // webrtc
  Transcode transcode;          // transcode
  Recording recording;          // recording
  Motion motion;                // motion
  Analytics analytics;          // analytics
  Playback playback;            // playback
  Export export_;               // export (a keyword in C++)
  Retention retention;          // retention
  Maps maps;                    // maps
  Notifications notifications;  // notifications
  Escalation escalation;        // escalation
  Push push;                    // push
  Update update;                // update
};

// Reads the configuration file at `path`, then the secret files it names,
// and derives the Web Push public key. Errors, in the order they can occur:
//   read config: <cause>
//   parse config: <cause>            (syntax, a value of the wrong type, or
//                                     invalid duration "<text>": <cause>)
//   missing required secret_file path
//   read secret <path>: <cause>
//   auth.jwt.signing_key_file: signing key is empty
//   vapid: decode private key: <cause>
//   vapid: invalid private key: <cause>
// Secret files are read whole, with leading and trailing white space
// (ASCII and Unicode) removed.
Result<Config> Load(const std::string& path);

}  // namespace lw::config
