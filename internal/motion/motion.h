// Motion detection: one detector per camera whose motion detection is on,
// and the events its motion reports become.
//
// A Detector watches one camera and reports every motion as a Tick:
//   - ffmpegDetector runs ffmpeg with a scene-change filter on the camera's
//     stream and reports each sampled frame whose score passes the camera's
//     threshold (source "ffmpeg");
//   - driverDetector listens to the device events of a camera with a vendor
//     driver (source "onvif", score 1);
//   - onvifDetector holds an ONVIF PullPoint subscription (source "onvif",
//     score 1).
// The Manager keeps one detector running per wanted camera, passes every
// tick through the camera's cooldown (Debouncer), stores it as an "events"
// row and calls its two hooks: the observer (the recording manager's motion
// gate) and the event hook (alarm generation).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/alarm/event.h"
#include "internal/config/config.h"
#include "internal/driver/driver.h"
#include "internal/driver/registry.h"
#include "internal/egress/egress.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::platform::db {
class Pool;
}
namespace lw::secret {
class Box;
}
namespace lw::onvif {
class Client;
}

namespace lw::motion {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Time;

// "motion detection unavailable": no detector can be built or started for
// the camera (no ffmpeg, no usable ONVIF address, an unknown source).
extern const Error ErrMotionUnavailable;

// One motion report of a detector.
struct Tick {
  Time At{};
  double Score = 0;
  std::string Source;  // "ffmpeg" or "onvif"
};

using EmitFunc = std::function<void(const Tick&)>;

// Watches one camera until ctx ends or its source stops, calling emit once
// per motion report, from one thread at a time. A detector serves one run.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual Error Run(const Context& ctx, const EmitFunc& emit) = 0;
};

// One cooldown gate: the first tick passes, a later one only when at least
// the cooldown has passed since the last one let through; a cooldown of zero
// or less lets every tick through. Not synchronised.
class Debouncer {
 public:
  explicit Debouncer(platform::Nanos cooldown) : cooldown_(cooldown) {}
  bool Observe(Time at);

 private:
  platform::Nanos cooldown_;
  Time lastEvent_{};
  bool primed_ = false;
};

// ---- the scene-score detector
// ------------------------------------------------------

struct ffmpegParams {
  std::string URL;  // the pinned stream URL, login included
  double SampleFPS = 4;
  int Scale = 320;
  double Threshold = 0.04;
  int64_t TimeoutMicros = 5000000;
};

// The ffmpeg arguments: decode the stream, sample SampleFPS frames a second
// scaled to Scale pixels wide, pass the frames whose scene score exceeds
// Threshold and print their metadata on standard error.
std::vector<std::string> buildFFmpegArgs(const ffmpegParams& p);

// The number after the first "lavfi.scene_score=" in the line, up to the
// first blank, CR or LF; none when the key is missing or the number does
// not read.
std::optional<double> parseSceneScore(std::string_view line);

class ffmpegDetector final : public Detector {
 public:
  ffmpegDetector(std::string bin, ffmpegParams params) : bin_(std::move(bin)), params_(std::move(params)) {}
  Error Run(const Context& ctx, const EmitFunc& emit) override;

 private:
  std::string bin_;
  ffmpegParams params_;
};

// ---- the event detectors
// -----------------------------------------------------------

// Device events of a camera with a vendor driver, through Bound (the vendor's
// own event stream, else the generic driver's ONVIF subscription).
class driverDetector final : public Detector {
 public:
  driverDetector(driver::Bound bound, driver::DeviceEndpoint ep, std::optional<driver::Credentials> creds)
      : bound_(std::move(bound)), ep_(std::move(ep)), creds_(std::move(creds)) {}
  Error Run(const Context& ctx, const EmitFunc& emit) override;

 private:
  driver::Bound bound_;
  driver::DeviceEndpoint ep_;
  std::optional<driver::Credentials> creds_;
  driver::EventStream ch_;
};

// A motion subscription: blocks while it lasts and calls onMotion once per
// pull that reported motion.
using subscriberFunc =
    std::function<Error(const Context& ctx, std::string_view endpoint, const std::function<void()>& onMotion)>;

class onvifDetector final : public Detector {
 public:
  onvifDetector(subscriberFunc sub, std::string endpoint) : sub_(std::move(sub)), endpoint_(std::move(endpoint)) {}
  Error Run(const Context& ctx, const EmitFunc& emit) override;

 private:
  subscriberFunc sub_;
  std::string endpoint_;
};

// ---- the manager
// ---------------------------------------------------------------------

// A stored motion event, as the event hook receives it.
using EventInfo = alarm::EventInfo;

// Motion on a camera: camera id, tenant id, time.
using ObserverFunc = std::function<void(std::string_view cameraID, std::string_view tenantID, Time at)>;
using EventHook = std::function<void(const EventInfo&)>;

struct Options {
  std::shared_ptr<platform::db::Pool> Pool;
  std::shared_ptr<const secret::Box> Box;
  egress::Policy Policy;
  std::shared_ptr<const onvif::Client> ONVIF;  // may be null
  std::string FFmpegBin;                       // media.ffmpeg_path; empty: the section's ffmpeg_bin
  config::Motion Config;
  std::shared_ptr<driver::Registry> Drivers;  // may be null
  ObserverFunc Observer;                      // may be empty
  EventHook OnEvent;                          // may be empty
};

// One wanted detector, as read from the database with the defaults applied.
struct cameraMotion {
  std::string CameraID;
  std::string TenantID;
  bool Enabled = true;
  std::string Source;
  double Threshold = 0;
  platform::Nanos Cooldown{0};
  std::string RTSPURL;
  std::string ONVIFURL;
  std::string IPAddress;
  std::string Driver;
};

// The settings whose change restarts a running detector: source,
// threshold, cooldown and driver joined by "|" ("ffmpeg|0.04|15s|").
std::string signature(const cameraMotion& cr);

// The host a driver endpoint gets: the ONVIF address's host (port kept),
// else the stream URL's host without its port, else the IP address.
std::string driverHost(const cameraMotion& cr);

// How long a stop waits for a detector's task.
inline constexpr platform::Nanos detectorDrainTimeout = std::chrono::seconds(6);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using DetectorFactory = std::function<Result<std::unique_ptr<Detector>>(const cameraMotion&)>;
  using EventSink = std::function<std::string(const cameraMotion&, const Tick&)>;

  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reconciles at once and then every reconcile_interval until ctx ends;
  // then stops every detector (waiting up to 6 s for each) and returns
  // ctx's error.
  Error Run(const Context& ctx);

  // Stops the camera's detector and starts it again from the database
  // when its motion detection is still on. Returns only the query's error.
  Error RestartDetection(const Context& ctx, std::string_view cameraID);

  // One reconcile pass (Run's loop calls it; tests call it directly).
  void reconcile(const Context& ctx);
  // The cameras with a running detector, with their signatures.
  std::map<std::string, std::string> running() const;

  // Test seams: how detectors are built and events stored.
  void setDetectorFactory(DetectorFactory f) { newDetector_ = std::move(f); }
  void setEventSink(EventSink s) { sink_ = std::move(s); }

  // The wanted detectors (every camera, or only cameraID when given).
  Result<std::vector<cameraMotion>> queryTargets(const Context& ctx, std::optional<std::string_view> cameraID);
  // Builds the camera's detector (the default factory).
  Result<std::unique_ptr<Detector>> buildDetector(const cameraMotion& cr);

 private:
  struct detectorHandle {
    platform::CancelFunc cancel;
    platform::Context done;  // ends when the detector's task has ended
    platform::CancelFunc markDone;
    std::string sig;
  };

  void startDetector(const cameraMotion& cr);
  void stopDetector(const std::string& cameraID);
  void stopAll();
  void emitEvent(const cameraMotion& cr, const Tick& tick);
  std::string writeEvent(const cameraMotion& cr, const Tick& tick);

  Error vetONVIFEndpoint(const Context& ctx, std::string_view endpoint) const;
  Result<std::optional<driver::Credentials>> loadCredentials(const Context& ctx, const std::string& cameraID);

  std::shared_ptr<platform::db::Pool> pool_;
  std::shared_ptr<const secret::Box> box_;
  egress::Policy policy_;
  std::shared_ptr<const onvif::Client> onvif_;
  std::string ffmpegBin_;
  config::Motion cfg_;
  std::shared_ptr<driver::Registry> drivers_;
  Context lifeCtx_;
  platform::CancelFunc lifeCancel_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<detectorHandle>, std::less<>> active_;
  int maxDet_ = 16;
  DetectorFactory newDetector_;
  EventSink sink_;
  ObserverFunc observer_;
  EventHook onEvent_;
};

std::shared_ptr<Manager> NewManager(Options opts);

}  // namespace lw::motion
