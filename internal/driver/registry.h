// The driver registry, detection and Bound.
//
// The registry holds the generic ONVIF driver and the vendor drivers in
// registration order. Detect asks every vendor driver at once whether it
// recognises a device and picks the strictly highest confidence, the
// earlier-registered driver winning a tie, and the generic driver when
// nobody wins. Resolve turns a stored driver id into a Bound, which routes
// each optional operation to the camera's driver when it offers it, else to
// the generic driver, else fails with ErrUnsupported.
//
// The registry is filled at start-up and only read afterwards, so reading
// it needs no lock; Register must not run concurrently with other calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/driver/driver.h"

namespace lw::driver {

// A camera's driver paired with the generic one; a small value made per
// call by Resolve. Once a driver is chosen for an operation its result is
// returned as it is: a failing bound driver never falls back.
class Bound {
 public:
  Bound(std::shared_ptr<Driver> drv, std::shared_ptr<Driver> generic)
      : drv_(std::move(drv)), generic_(std::move(generic)) {}

  // A vendor driver is in use.
  bool Native() const;
  std::string DriverID() const;

  // The bound driver's capabilities, with no fallback.
  Result<lw::driver::Capabilities> Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) const;

  Error PTZMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const PTZVector& v) const;
  Error PTZStop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;
  Error PTZGotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                      const std::string& preset) const;

  Result<EventStream> Events(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;

  Result<DeviceSettings> GetDeviceSettings(const Context& ctx, const DeviceEndpoint& ep,
                                           const Credentials* creds) const;
  Error ApplyDeviceSettings(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                            const DeviceSettingsPatch& patch) const;

 private:
  // The first of the bound and the generic driver that implements T, or null.
  template <class T>
  T* pick() const;
  PTZController* ptz() const { return pick<PTZController>(); }
  SettingsProvider* settings() const { return pick<SettingsProvider>(); }
  EventSource* events() const { return pick<EventSource>(); }

  std::shared_ptr<Driver> drv_;
  std::shared_ptr<Driver> generic_;
};

class Registry {
 public:
  // The generic driver is required: without one the program stops with
  // "driver: NewRegistry requires a non-nil generic driver". The vendors
  // are registered in the given order, which is detection's tie-break.
  Registry(std::shared_ptr<Driver> generic, std::vector<std::shared_ptr<Driver>> vendors);

  // Adds a vendor driver; one whose id is already registered (the generic
  // id included) is ignored.
  void Register(std::shared_ptr<Driver> d);

  // The deadline of each vendor's Match in Detect (20 s by default); zero
  // or less: only the caller's context bounds it.
  void SetMatchTimeout(lw::platform::Nanos d) { matchTimeout_ = d; }

  // Picks a driver for the device. Never fails: a vendor's error counts as
  // no match, and without a winner the result is the generic driver's id
  // with confidence 0. Takes as long as the slowest Match.
  MatchResult Detect(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const;

  // The driver registered under id, or the generic driver for an empty or
  // unknown id, paired with the generic driver.
  Bound Resolve(std::string_view driverID) const;

 private:
  std::shared_ptr<Driver> generic_;
  std::vector<std::shared_ptr<Driver>> vendors_;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> byID_;
  lw::platform::Nanos matchTimeout_;
};

// Builds the registry (see Registry's constructor).
std::unique_ptr<Registry> NewRegistry(std::shared_ptr<Driver> generic, std::vector<std::shared_ptr<Driver>> vendors);

}  // namespace lw::driver
