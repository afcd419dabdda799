// The camera health watchdog: a background loop that probes every enabled
// camera's RTSP endpoint, keeps the in-memory health registry, records
// health samples and moves the stored status between "online", "offline"
// and "error", backing off from unreachable cameras and reporting cameras
// that flap as "error" / "degraded".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/camera/health.h"
#include "internal/platform/context.h"
#include "internal/platform/time.h"

namespace lw::probe {
class Prober;
}

namespace lw::camera {

class Store;

// Values below 1 take the defaults (10 s, 4 s, 8, 300 s, 2).
struct WatchdogConfig {
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds ProbeTimeout{0};
  int Concurrency = 0;
  std::chrono::nanoseconds BackoffCeiling{0};
  int FailThreshold = 0;
};

// One camera to probe: its RTSP host and port and its stored status when
// the pass began.
struct ProbeTarget {
  std::string CameraID;
  std::string TenantID;
  std::string HostPort;
  std::string Status;
};

class Watchdog {
 public:
  // now: the clock of the probe decisions (the system clock by default).
  Watchdog(std::shared_ptr<Store> store, std::shared_ptr<const probe::Prober> prober,
           std::shared_ptr<healthRegistry> reg, WatchdogConfig cfg, std::function<platform::Time()> now = {});

  // Passes one interval apart, the first one interval after the start,
  // until ctx ends.
  void Run(const platform::Context& ctx);
  // One pass over every target not in back-off; returns when all its
  // probes have ended. A worker that cannot be started fails the pass: the
  // probes in progress are cut short (and not counted), the rest wait for
  // the next pass.
  void tick(const platform::Context& ctx);
  // One probe and its consequences; none when ctx ends during the probe.
  void probeOnce(const platform::Context& ctx, const ProbeTarget& t, platform::Time now);

  const WatchdogConfig& config() const { return cfg_; }

  // Starts one probe worker; throws std::system_error when no thread can
  // be had (EAGAIN under a process or memory limit). Null: std::thread.
  std::function<std::thread(std::function<void()>)> startThread;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<const probe::Prober> prober_;
  std::shared_ptr<healthRegistry> reg_;
  WatchdogConfig cfg_;
  std::function<platform::Time()> now_;
};

// "host:port" of an rtsp or rtsps URL (554 and 322 by default, an IPv6 host
// in brackets); empty for anything else.
std::string hostPortFromRTSP(std::string_view raw);
// The times of ts that lie at most window before now, in order.
std::vector<platform::Time> pruneWindow(const std::vector<platform::Time>& ts, platform::Time now,
                                        std::chrono::nanoseconds window);
// base × 2^(fails − threshold), at most ceiling, plus the camera's fixed
// jitter of (sum of the id's bytes mod 25) per cent.
std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, std::chrono::nanoseconds ceiling, int fails,
                                 int threshold, std::string_view key);
// "online" and "offline".
bool isUpDown(std::string_view status);

}  // namespace lw::camera
