// The routes that talk to a camera's device: capabilities and their
// refresh, device settings (read, patch, clock synchronisation) and PTZ.
//
//   GET   /cameras/{id}/capabilities             200 capability view
//   POST  /cameras/{id}/capabilities:refresh     200 capability view
//   GET   /cameras/{id}/device-settings          200 settings document
//   PATCH /cameras/{id}/device-settings          200 settings document
//   POST  /cameras/{id}/device-settings:sync-time 200 settings document
//   POST  /cameras/{id}/ptz:move | ptz:stop | ptz:preset   204
//   GET   /cameras/{id}/ptz/presets              200 {presets: [...]}
#pragma once

#include <memory>

#include "internal/api/server.h"
#include "internal/camera/store.h"

namespace lw::api {

struct deviceHandlers {
  std::shared_ptr<camera::Store> store;

  void getCapabilities(http::Request& r, http::Response& w) const;
  void refreshCapabilities(http::Request& r, http::Response& w) const;
  void deviceSettingsGet(http::Request& r, http::Response& w) const;
  void deviceSettingsPatch(http::Request& r, http::Response& w) const;
  void deviceSettingsSyncTime(http::Request& r, http::Response& w) const;
  void ptzMove(http::Request& r, http::Response& w) const;
  void ptzStop(http::Request& r, http::Response& w) const;
  void ptzPreset(http::Request& r, http::Response& w) const;
  void ptzPresets(http::Request& r, http::Response& w) const;
};

// Registers the device routes' handlers.
void addDeviceHandlers(handlerSet& h, const std::shared_ptr<camera::Store>& store);

}  // namespace lw::api
