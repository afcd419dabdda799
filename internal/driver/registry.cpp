/*
 * Detection runs one Match per vendor on a thread of its own, joins them all and folds the
 * answers, in registration order, into one winner. The winner's id can go to Resolve, which looks
 * it up in the map that Register fills and pairs the driver found with the generic one. The Bound
 * made that way finds the interface for an optional call by a run-time cast, so a driver offers an
 * operation simply by inheriting its interface.
 */
#include "internal/driver/registry.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace lw::driver {

using lw::platform::Fail;

// ---- Bound -------------------------------------------------------------------

bool Bound::Native() const { return drv_->ID() != generic_->ID(); }

std::string Bound::DriverID() const { return drv_->ID(); }

// A cast across the object, from Driver to an interface T that need not be related to it. The
// pointer is borrowed from drv_ or generic_, so it must not outlive them.
template <class T>
T* Bound::pick() const {
  if (auto* t = dynamic_cast<T*>(drv_.get())) return t;
  if (auto* t = dynamic_cast<T*>(generic_.get())) return t;
  return nullptr;
}

Result<Capabilities> Bound::Capabilities(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const {
  return drv_->Capabilities(ctx, ep, creds);
}

Error Bound::PTZMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const PTZVector& v) const {
  PTZController* p = ptz();
  if (!p) return ErrUnsupported;
  return p->ContinuousMove(ctx, ep, creds, v);
}

Error Bound::PTZStop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const {
  PTZController* p = ptz();
  if (!p) return ErrUnsupported;
  return p->Stop(ctx, ep, creds);
}

Error Bound::PTZGotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                           const std::string& preset) const {
  PTZController* p = ptz();
  if (!p) return ErrUnsupported;
  return p->GotoPreset(ctx, ep, creds, preset);
}

Result<EventStream> Bound::Events(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const {
  EventSource* s = events();
  if (!s) return Fail(ErrUnsupported);
  return s->Subscribe(ctx, ep, creds);
}

Result<DeviceSettings> Bound::GetDeviceSettings(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) const {
  SettingsProvider* s = settings();
  if (!s) return Fail(ErrUnsupported);
  return s->GetDeviceSettings(ctx, ep, creds);
}

Error Bound::ApplyDeviceSettings(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                                 const DeviceSettingsPatch& patch) const {
  SettingsProvider* s = settings();
  if (!s) return ErrUnsupported;
  return s->ApplyDeviceSettings(ctx, ep, creds, patch);
}

// ---- Registry ----------------------------------------------------------------

Registry::Registry(std::shared_ptr<Driver> generic, std::vector<std::shared_ptr<Driver>> vendors)
    : generic_(std::move(generic)), matchTimeout_(std::chrono::seconds(20)) {
  if (!generic_) {
    std::fputs("driver: NewRegistry requires a non-nil generic driver\n", stderr);
    std::abort();
  }
  // Taking the generic id first makes Register drop a vendor that uses it. The generic driver
  // stays out of vendors_, so Detect never calls its Match.
  byID_.emplace(generic_->ID(), generic_);
  for (auto& v : vendors) Register(std::move(v));
}

std::unique_ptr<Registry> NewRegistry(std::shared_ptr<Driver> generic, std::vector<std::shared_ptr<Driver>> vendors) {
  return std::make_unique<Registry>(std::move(generic), std::move(vendors));
}

void Registry::Register(std::shared_ptr<Driver> d) {
  if (!d) return;
  std::string id = d->ID();
  if (byID_.contains(id)) return;
  // Copies the pointer, because the next line still needs d to move from.
  byID_.emplace(std::move(id), d);
  vendors_.push_back(std::move(d));
}

MatchResult Registry::Detect(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const {
  MatchResult best{.DriverID = generic_->ID()};
  if (vendors_.empty()) return best;

  // One slot per vendor, each written by its own task and read after the join.
  std::vector<std::optional<MatchResult>> slots(vendors_.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(vendors_.size());
    for (size_t i = 0; i < vendors_.size(); ++i) {
      // The index is captured by value because the loop changes it while tasks run; the captured
      // references hold because the join comes before those locals go.
      tasks.emplace_back([&, i] {
        Driver& d = *vendors_[i];
        Context mctx = ctx;
        lw::platform::CancelFunc release;
        if (matchTimeout_ > lw::platform::Nanos::zero())
          std::tie(mctx, release) = lw::platform::WithTimeout(ctx, matchTimeout_);
        auto r = d.Match(mctx, ep, creds);
        release();
        if (!r) return;
        MatchResult m = std::move(*r);
        if (m.DriverID.empty()) m.DriverID = d.ID();
        slots[i] = std::move(m);
      });
    }
  }  // joins every task

  // Strictly greater, so of two claims of 10 the first stays, while 8 followed by 10 is replaced.
  // Claims of 0 or below never displace the generic start value.
  for (auto& s : slots)
    if (s && s->Confidence > best.Confidence) best = std::move(*s);
  return best;
}

Bound Registry::Resolve(std::string_view driverID) const {
  auto it = byID_.find(driverID);
  // Both halves are the same driver here, so Native() is false.
  if (driverID.empty() || it == byID_.end()) return Bound(generic_, generic_);
  return Bound(it->second, generic_);
}

}  // namespace lw::driver
