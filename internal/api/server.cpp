/*
 * Builds the HTTP router of the API from one table of routes. The handlers are gathered by name,
 * `extra` may replace or add some, and names and table rows are checked against each other in both
 * directions before a router is returned. Each row is then registered with a middleware chain
 * derived from its guard, its path and its camera flag: public rows go into a group without
 * authentication, the others into one that runs Authn. NewServer fills in the default logger and a
 * resolver over the store's database pool, while ValidTokenCheck offers a bare token test on the
 * same tokenizer.
 */
#include "internal/api/server.h"

#include <set>
#include <stdexcept>
#include <vector>

#include "internal/api/access_handlers.h"
#include "internal/api/admin_handlers.h"
#include "internal/api/alarm_handlers.h"
#include "internal/api/device_handlers.h"
#include "internal/api/discover_handlers.h"
#include "internal/api/analytics_handlers.h"
#include "internal/api/auth_handlers.h"
#include "internal/api/authn.h"
#include "internal/api/authz_resolver.h"
#include "internal/api/camera_handlers.h"
#include "internal/api/decode.h"
#include "internal/api/export_handlers.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"
#include "internal/api/live_handlers.h"
#include "internal/api/map_handlers.h"
#include "internal/api/middleware.h"
#include "internal/api/motion_handlers.h"
#include "internal/api/playback_handlers.h"
#include "internal/api/recording_handlers.h"
#include "internal/api/storage_handlers.h"
#include "internal/api/webrtc_handlers.h"
#include "internal/api/update_handlers.h"

namespace lw::api {

// clang-format off
const std::array<routeDef, 139> routeTable = {{
    // Sign-in, identity and push subscriptions
    {"POST", "/auth/login", "public", false, "authHandlers.login"},
    {"POST", "/auth/refresh", "public", false, "authHandlers.refresh"},
    {"GET", "/me", "authenticated", false, "authHandlers.me"},
    {"POST", "/auth/logout", "auth.logout", false, "authHandlers.logout"},
    {"GET", "/notifications/push/public-key", "authenticated", false, "pushHandlers.publicKey"},
    {"POST", "/notifications/push/subscriptions", "authenticated", false, "pushHandlers.subscribe"},
    {"DELETE", "/notifications/push/subscriptions", "authenticated", false, "pushHandlers.unsubscribe"},
    {"GET", "/sites", "camera.view", false, "siteHandlers.list"},
    {"GET", "/cameras", "camera.view", false, "cameraHandlers.list"},
    {"POST", "/cameras", "camera.manage", false, "cameraHandlers.create"},
    {"GET", "/cameras/{id}", "camera.view", true, "cameraHandlers.get"},
    {"PATCH", "/cameras/{id}", "camera.manage", true, "cameraHandlers.update"},
    {"DELETE", "/cameras/{id}", "camera.manage", true, "cameraHandlers.del"},
    {"PUT", "/cameras/{id}/credentials", "camera.credentials", true, "cameraHandlers.setCredentials"},
    {"GET", "/cameras/{id}/profiles", "camera.device.read", true, "cameraHandlers.listProfiles"},
    {"GET", "/cameras/{id}/tags", "camera.view", true, "cameraHandlers.getTags"},
    {"PUT", "/cameras/{id}/tags", "camera.tag.assign", true, "cameraHandlers.setTags"},
    {"POST", "/cameras/discover", "camera.manage", false, "cameraHandlers.discover"},
    {"GET", "/cameras/{id}/capabilities", "camera.device.read", true, "cameraHandlers.getCapabilities"},
    {"POST", "/cameras/{id}/capabilities:refresh", "camera.manage", true, "cameraHandlers.refreshCapabilities"},
    {"GET", "/cameras/{id}/device-settings", "camera.device.read", true, "cameraHandlers.deviceSettingsGet"},
    {"PATCH", "/cameras/{id}/device-settings", "camera.manage", true, "cameraHandlers.deviceSettingsPatch"},
    {"POST", "/cameras/{id}/device-settings:sync-time", "camera.manage", true, "cameraHandlers.deviceSettingsSyncTime"},
    {"GET", "/cameras/{id}/snapshot", "camera.snapshot", true, "cameraHandlers.getSnapshot"},
    {"GET", "/cameras/{id}/health", "camera.view", true, "cameraHandlers.getCameraHealth"},
    {"POST", "/cameras/{id}/ptz:move", "ptz.control", true, "cameraHandlers.ptzMove"},
    {"POST", "/cameras/{id}/ptz:stop", "ptz.control", true, "cameraHandlers.ptzStop"},
    {"POST", "/cameras/{id}/ptz:preset", "ptz.control", true, "cameraHandlers.ptzPreset"},
    {"GET", "/cameras/{id}/ptz/presets", "ptz.control", true, "cameraHandlers.ptzPresets"},
    {"POST", "/cameras/{id}/recording:start", "recording.control", true, "cameraHandlers.recordingStart"},
    {"POST", "/cameras/{id}/recording:stop", "recording.control", true, "cameraHandlers.recordingStop"},
    {"GET", "/cameras/{id}/recording", "recording.view", true, "cameraHandlers.recordingStatus"},
    {"PUT", "/cameras/{id}/recording", "recording.control", true, "cameraHandlers.setRecordingConfig"},
    {"GET", "/cameras/{id}/recording/config", "recording.view", true, "cameraHandlers.recordingConfigGet"},
    {"PUT", "/cameras/{id}/recording/config", "recording.config.manage", true, "cameraHandlers.recordingConfigPut"},
    {"POST", "/cameras/{id}/legal-hold", "retention.manage", true, "cameraHandlers.legalHoldSet"},
    {"DELETE", "/cameras/{id}/legal-hold", "retention.manage", true, "cameraHandlers.legalHoldClear"},
    {"GET", "/events", "event.read", false, "cameraHandlers.listEvents"},
    {"GET", "/events/export", "event.read", false, "cameraHandlers.exportEventsCSV"},
    {"GET", "/cameras/{id}/motion/config", "motion.config.read", true, "cameraHandlers.motionConfigGet"},
    {"PUT", "/cameras/{id}/motion/config", "motion.config.manage", true, "cameraHandlers.motionConfigPut"},
    {"GET", "/detections", "detection.read", false, "cameraHandlers.listDetections"},
    {"GET", "/cameras/{id}/analytics/config", "analytics.config.read", true, "cameraHandlers.analyticsConfigGet"},
    {"PUT", "/cameras/{id}/analytics/config", "analytics.config.manage", true, "cameraHandlers.analyticsConfigPut"},
    {"GET", "/ai/models", "ai.model.read", false, "cameraHandlers.listModels"},
    {"GET", "/cameras/{id}/counts", "detection.read", true, "cameraHandlers.cameraCounts"},
    {"GET", "/cameras/{id}/heatmap", "detection.read", true, "cameraHandlers.cameraHeatmap"},
    {"GET", "/cameras/{id}/hls/{profile}/index.m3u8", "liveview.view", true, "cameraHandlers.getHLSManifest"},
    {"GET", "/cameras/{id}/hls/{profile}/{seg}", "liveview.view", true, "cameraHandlers.getHLSSegment"},
    {"GET", "/cameras/{id}/timeline", "playback.view", true, "cameraHandlers.getTimeline"},
    {"POST", "/cameras/timeline:batch", "playback.view", false, "cameraHandlers.batchTimeline"},
    {"GET", "/recordings", "playback.view", false, "cameraHandlers.listRecordings"},
    {"GET", "/cameras/{id}/playback/manifest", "playback.view", true, "cameraHandlers.getPlaybackManifest"},
    {"GET", "/cameras/{id}/playback/segment/{recording_id}", "playback.view", true, "cameraHandlers.getPlaybackSegment"},
    // The same segment under the name the playlist gives it, "<recording id>.mp4".
    {"GET", "/cameras/{id}/playback/segment/{recording_id}.mp4", "playback.view", true, "cameraHandlers.getPlaybackSegment"},
    {"POST", "/recordings/export", "export.create", false, "cameraHandlers.requestExport"},
    {"POST", "/exports/bundle", "export.create", false, "cameraHandlers.requestBundle"},
    {"GET", "/exports/{id}", "export.create", false, "cameraHandlers.getExport"},
    {"GET", "/exports/{id}/download", "export.create", false, "cameraHandlers.downloadExport"},
    {"POST", "/cameras/{id}/whep/{profile}", "liveview.view", true, "cameraHandlers.postWHEP"},
    {"DELETE", "/cameras/{id}/whep/{profile}/{session}", "liveview.view", true, "cameraHandlers.deleteWHEP"},
    {"GET", "/alarms", "alarm.read", false, "alarmHandlers.list"},
    {"GET", "/alarms/export", "alarm.read", false, "cameraHandlers.exportAlarmsCSV"},
    {"GET", "/alarms/summary", "alarm.read", false, "alarmHandlers.summary"},
    {"GET", "/alarms/{id}", "alarm.read", false, "alarmHandlers.get"},
    {"POST", "/alarms/{id}:acknowledge", "alarm.handle", false, "alarmHandlers.acknowledge"},
    {"POST", "/alarms/{id}:assign", "alarm.handle", false, "alarmHandlers.assign"},
    {"POST", "/alarms/{id}:clear", "alarm.handle", false, "alarmHandlers.clear"},
    {"POST", "/alarms/{id}:escalate", "alarm.handle", false, "alarmHandlers.escalate"},
    {"GET", "/alarm-rules", "alarm.rule.manage", false, "alarmHandlers.listRules"},
    {"POST", "/alarm-rules", "alarm.rule.manage", false, "alarmHandlers.createRule"},
    {"GET", "/alarm-rules/{id}", "alarm.rule.manage", false, "alarmHandlers.getRule"},
    {"PATCH", "/alarm-rules/{id}", "alarm.rule.manage", false, "alarmHandlers.updateRule"},
    {"DELETE", "/alarm-rules/{id}", "alarm.rule.manage", false, "alarmHandlers.deleteRule"},
    {"GET", "/notification-channels", "notify.manage", false, "notificationHandlers.listChannels"},
    {"POST", "/notification-channels", "notify.manage", false, "notificationHandlers.createChannel"},
    {"GET", "/notification-channels/{id}", "notify.manage", false, "notificationHandlers.getChannel"},
    {"PATCH", "/notification-channels/{id}", "notify.manage", false, "notificationHandlers.updateChannel"},
    {"DELETE", "/notification-channels/{id}", "notify.manage", false, "notificationHandlers.delChannel"},
    {"POST", "/notification-channels/{id}:test", "notify.manage", false, "notificationHandlers.test"},
    {"GET", "/notification-rules", "notify.manage", false, "notificationHandlers.listRules"},
    {"POST", "/notification-rules", "notify.manage", false, "notificationHandlers.createRule"},
    {"GET", "/notification-rules/{id}", "notify.manage", false, "notificationHandlers.getRule"},
    {"PATCH", "/notification-rules/{id}", "notify.manage", false, "notificationHandlers.updateRule"},
    {"DELETE", "/notification-rules/{id}", "notify.manage", false, "notificationHandlers.delRule"},
    {"GET", "/notification-deliveries", "notify.manage", false, "notificationHandlers.listDeliveries"},
    {"GET", "/access-controllers", "access.read", false, "accessHandlers.listControllers"},
    {"POST", "/access-controllers", "access.manage", false, "accessHandlers.createController"},
    {"GET", "/access-controllers/{id}", "access.read", false, "accessHandlers.getController"},
    {"PATCH", "/access-controllers/{id}", "access.manage", false, "accessHandlers.updateController"},
    {"DELETE", "/access-controllers/{id}", "access.manage", false, "accessHandlers.deleteController"},
    {"GET", "/access-rules", "access.read", false, "accessHandlers.listRules"},
    {"POST", "/access-rules", "access.manage", false, "accessHandlers.createRule"},
    {"GET", "/access-rules/{id}", "access.read", false, "accessHandlers.getRule"},
    {"PATCH", "/access-rules/{id}", "access.manage", false, "accessHandlers.updateRule"},
    {"DELETE", "/access-rules/{id}", "access.manage", false, "accessHandlers.deleteRule"},
    {"GET", "/roles", "role.manage", false, "roleHandlers.list"},
    {"POST", "/roles", "role.manage", false, "roleHandlers.create"},
    {"GET", "/roles/{id}", "role.manage", false, "roleHandlers.get"},
    {"PATCH", "/roles/{id}", "role.manage", false, "roleHandlers.update"},
    {"DELETE", "/roles/{id}", "role.manage", false, "roleHandlers.del"},
    {"GET", "/permissions", "role.manage", false, "roleHandlers.permissions"},
    {"GET", "/users", "user.manage", false, "userHandlers.list"},
    {"POST", "/users", "user.manage", false, "userHandlers.create"},
    {"GET", "/users/{id}", "user.manage", false, "userHandlers.get"},
    {"PATCH", "/users/{id}", "user.manage", false, "userHandlers.update"},
    {"POST", "/users/{id}:reset-password", "user.manage", false, "userHandlers.resetPassword"},
    {"POST", "/users/{id}:reset-mfa", "user.manage", false, "userHandlers.resetMFA"},
    {"DELETE", "/users/{id}", "user.manage", false, "userHandlers.del"},
    {"GET", "/maps", "map.view", false, "mapHandlers.list"},
    {"POST", "/maps", "map.manage", false, "mapHandlers.create"},
    {"GET", "/maps/{id}", "map.view", false, "mapHandlers.get"},
    {"DELETE", "/maps/{id}", "map.manage", false, "mapHandlers.del"},
    {"GET", "/maps/{id}/image", "map.view", false, "mapHandlers.image"},
    {"GET", "/maps/{id}/objects", "map.view", false, "mapHandlers.listObjects"},
    {"POST", "/maps/{id}/objects", "map.manage", false, "mapHandlers.createObject"},
    {"PATCH", "/maps/{id}/objects/{objId}", "map.manage", false, "mapHandlers.updateObject"},
    {"DELETE", "/maps/{id}/objects/{objId}", "map.manage", false, "mapHandlers.deleteObject"},
    {"GET", "/audit/verify", "audit.read", false, "auditHandlers.verify"},
    {"GET", "/audit", "audit.read", false, "auditHandlers.list"},
    {"GET", "/storage/pools", "storage.read", false, "cameraHandlers.storagePools"},
    {"POST", "/storage/pools", "storage.manage", false, "cameraHandlers.createStoragePool"},
    {"POST", "/storage/pools:test", "storage.manage", false, "cameraHandlers.testStoragePool"},
    {"DELETE", "/storage/pools/{id}", "storage.manage", false, "cameraHandlers.deleteStoragePool"},
    {"GET", "/system/update", "system.update", false, "systemUpdateHandlers.status"},
    {"POST", "/system/update/check", "system.update", false, "systemUpdateHandlers.check"},
    {"POST", "/system/update/apply", "system.update", false, "systemUpdateHandlers.apply"},
    {"GET", "/retention-policies", "retention.manage", false, "cameraHandlers.listRetentionPolicies"},
    {"POST", "/retention-policies", "retention.manage", false, "cameraHandlers.createRetentionPolicy"},
    {"GET", "/retention-policies/{id}", "retention.manage", false, "cameraHandlers.getRetentionPolicy"},
    {"PATCH", "/retention-policies/{id}", "retention.manage", false, "cameraHandlers.updateRetentionPolicy"},
    {"DELETE", "/retention-policies/{id}", "retention.manage", false, "cameraHandlers.deleteRetentionPolicy"},
    {"GET", "/camera-groups", "group.view", false, "groupHandlers.list"},
    {"POST", "/camera-groups", "group.manage", false, "groupHandlers.create"},
    {"PATCH", "/camera-groups/{id}", "group.manage", false, "groupHandlers.update"},
    {"GET", "/camera-groups/{id}/members", "group.view", false, "groupHandlers.listMembers"},
    {"PUT", "/camera-groups/{id}/members", "group.manage", false, "groupHandlers.setMembers"},
    {"GET", "/tags", "tag.view", false, "tagHandlers.list"},
    {"POST", "/tags", "tag.manage", false, "tagHandlers.create"},
}};
// clang-format on

namespace {

// The handlers served by this build, bound to the handler records.
handlerSet servedHandlers(const std::shared_ptr<authHandlers>& ah, const std::shared_ptr<camera::Store>& store) {
  // Each record gets its own copy of the shared store pointer, so they all work on one store. The
  // pointer is only copied in these lines and not dereferenced.
  auto ph = std::make_shared<pushHandlers>(pushHandlers{.store = store});
  // This camera record is used twice: for the methods bound below and for the recording handlers
  // merged in further down.
  auto ch = std::make_shared<cameraHandlers>(cameraHandlers{.store = store});
  auto sh = std::make_shared<siteHandlers>(siteHandlers{.store = store});
  auto gh = std::make_shared<groupHandlers>(groupHandlers{.store = store});
  auto th = std::make_shared<tagHandlers>(tagHandlers{.store = store});
  // Takes the authenticator out of `ah`, so user management works with the very object that login
  // and refresh use.
  auto uh = std::make_shared<userHandlers>(userHandlers{.store = store, .a = ah->a});
  auto rh = std::make_shared<roleHandlers>(roleHandlers{.store = store});
  auto audh = std::make_shared<auditHandlers>(auditHandlers{.store = store});
  // The keys are the handler texts of routeTable. With emplace, a name that is already present
  // keeps its first handler and the second is dropped without an error, so each name should be
  // added once.
  handlerSet h;
  h.emplace("authHandlers.login", bindMethod(ah, &authHandlers::login));
  h.emplace("authHandlers.refresh", bindMethod(ah, &authHandlers::refresh));
  h.emplace("authHandlers.me", bindMethod(ah, &authHandlers::me));
  h.emplace("authHandlers.logout", bindMethod(ah, &authHandlers::logout));
  h.emplace("pushHandlers.publicKey", bindMethod(ph, &pushHandlers::publicKey));
  h.emplace("pushHandlers.subscribe", bindMethod(ph, &pushHandlers::subscribe));
  h.emplace("pushHandlers.unsubscribe", bindMethod(ph, &pushHandlers::unsubscribe));
  h.emplace("siteHandlers.list", bindMethod(sh, &siteHandlers::list));
  h.emplace("cameraHandlers.list", bindMethod(ch, &cameraHandlers::list));
  h.emplace("cameraHandlers.create", bindMethod(ch, &cameraHandlers::create));
  h.emplace("cameraHandlers.get", bindMethod(ch, &cameraHandlers::get));
  h.emplace("cameraHandlers.update", bindMethod(ch, &cameraHandlers::update));
  h.emplace("cameraHandlers.del", bindMethod(ch, &cameraHandlers::del));
  h.emplace("cameraHandlers.setCredentials", bindMethod(ch, &cameraHandlers::setCredentials));
  h.emplace("cameraHandlers.listProfiles", bindMethod(ch, &cameraHandlers::listProfiles));
  h.emplace("cameraHandlers.getTags", bindMethod(ch, &cameraHandlers::getTags));
  h.emplace("cameraHandlers.setTags", bindMethod(ch, &cameraHandlers::setTags));
  h.emplace("cameraHandlers.getCameraHealth", bindMethod(ch, &cameraHandlers::getCameraHealth));
  h.emplace("groupHandlers.list", bindMethod(gh, &groupHandlers::list));
  h.emplace("groupHandlers.create", bindMethod(gh, &groupHandlers::create));
  h.emplace("groupHandlers.update", bindMethod(gh, &groupHandlers::update));
  h.emplace("groupHandlers.listMembers", bindMethod(gh, &groupHandlers::listMembers));
  h.emplace("groupHandlers.setMembers", bindMethod(gh, &groupHandlers::setMembers));
  h.emplace("tagHandlers.list", bindMethod(th, &tagHandlers::list));
  h.emplace("tagHandlers.create", bindMethod(th, &tagHandlers::create));
  h.emplace("roleHandlers.list", bindMethod(rh, &roleHandlers::list));
  h.emplace("roleHandlers.create", bindMethod(rh, &roleHandlers::create));
  h.emplace("roleHandlers.get", bindMethod(rh, &roleHandlers::get));
  h.emplace("roleHandlers.update", bindMethod(rh, &roleHandlers::update));
  h.emplace("roleHandlers.del", bindMethod(rh, &roleHandlers::del));
  h.emplace("roleHandlers.permissions", bindMethod(rh, &roleHandlers::permissions));
  h.emplace("userHandlers.list", bindMethod(uh, &userHandlers::list));
  h.emplace("userHandlers.create", bindMethod(uh, &userHandlers::create));
  h.emplace("userHandlers.get", bindMethod(uh, &userHandlers::get));
  h.emplace("userHandlers.update", bindMethod(uh, &userHandlers::update));
  h.emplace("userHandlers.resetPassword", bindMethod(uh, &userHandlers::resetPassword));
  h.emplace("userHandlers.resetMFA", bindMethod(uh, &userHandlers::resetMFA));
  h.emplace("userHandlers.del", bindMethod(uh, &userHandlers::del));
  h.emplace("auditHandlers.list", bindMethod(audh, &auditHandlers::list));
  h.emplace("auditHandlers.verify", bindMethod(audh, &auditHandlers::verify));
  // merge moves the entries over from the temporary set. A name that `h` already holds is skipped,
  // so the earlier binding wins, as with emplace.
  h.merge(recordingHandlerSet(ch));
  // From here on each call adds its names to `h` in place. They have to supply the rest of the
  // names in routeTable, for example those of the alarms and maps; if one call is dropped,
  // newServerWith throws at the first row left without a handler, unless `extra` provides it.
  addLiveHandlers(h, store);
  addWebRTCHandlers(h, store);
  addPlaybackHandlers(h, store);
  addStoragePoolHandlers(h, store);
  addExportHandlers(h, store);
  addAlarmHandlers(h, store);
  addMapHandlers(h, store);
  addSystemUpdateHandlers(h, store);
  addAccessHandlers(h, store);
  addMotionHandlers(h, store);
  addDeviceHandlers(h, store);
  addDiscoverHandlers(h, store);
  addAnalyticsHandlers(h, store);
  return h;
}

}  // namespace

// Wiring mistakes end in a std::logic_error while the server is being built, so a route never
// stays registered without a handler and a misspelt handler name does not go unnoticed. The order
// matters: overrides are applied before the checks, and both before any handler is copied into the
// router.
std::shared_ptr<http::Router> newServerWith(std::shared_ptr<auth::Authenticator> authenticator,
                                            std::shared_ptr<camera::Store> store,
                                            std::shared_ptr<authzResolver> resolver, platform::Logger logger,
                                            handlerSet extra) {
  // One authz object supplies the permission guards of all routes, and the auth handlers created
  // next get the same resolver, so both sides ask one source.
  std::shared_ptr<authz> az = newAuthz(resolver);
  // The authenticator is copied, not moved, because its tokenizer is needed again for the
  // authenticated group.
  auto ah = std::make_shared<authHandlers>(authHandlers{.a = authenticator, .resolver = resolver});
  handlerSet handlers = servedHandlers(ah, store);
  // insert_or_assign lets an entry of `extra` replace the built-in handler of that name, where
  // emplace would keep the old one. `extra` is a by-value parameter, so moving the handlers out
  // does not touch the caller's set.
  for (auto& [name, h] : extra) handlers.insert_or_assign(name, std::move(h));

  // Holds views of the table's own texts, which stay valid because routeTable has static storage.
  // It is a set because a handler may serve several rows: cameraHandlers.getPlaybackSegment is
  // named by two.
  std::set<std::string_view> named;
  for (const routeDef& rd : routeTable) named.insert(rd.handler);
  // Checks the direction the registration loop cannot see: a handler that no row names would
  // otherwise just be unreachable. This also catches a misspelt name in `extra`, which was added
  // above as a new entry instead of replacing one.
  for (const auto& [name, h] : handlers)
    if (!named.contains(name)) throw std::logic_error("api: no route is served by handler " + name);

  // The callback is set through a free function of the camera namespace and not on this store, so
  // it does not belong to this router alone, and building another router sets it again.
  camera::SetAuthzInvalidator(bumpAuthzVersion);

  // Created once and copied into each host-wide route. A null store gives a null pool here instead
  // of a crash, so this function can get past this point without a store, which NewServer cannot.
  const http::Middleware operator_tenant = requireOperatorTenant(store ? store->Pool() : nullptr);

  auto router = std::make_shared<http::Router>();
  // These three are set on the router itself, not on a group, so they cover the public routes as
  // well as the authenticated ones.
  router->Use(RequestID);
  router->Use(SecurityHeaders);
  router->Use(Recover(logger));

  // Both groups share the same prefix and differ only in Authn. Which group a row is registered in
  // therefore decides whether a request needs a token at all.
  http::RouteGroup open = router->Group(apiPrefix);
  http::RouteGroup authed = router->Group(apiPrefix, {Authn(authenticator->tokenizer())});
  for (const routeDef& rd : routeTable) {
    // The other half of the name check. Rows before the failing one are already registered by
    // then, but the router is still local and is destroyed when the exception leaves the function.
    auto found = handlers.find(rd.handler);
    if (found == handlers.end()) throw std::logic_error("api: route " + std::string(rd.method) + " " +
                                                        std::string(rd.path) + " has no handler");
    // The handler has to be copied out of the map. Both playback segment rows look up the same
    // entry, and moving it out for the first would leave the second with an emptied handler.
    http::Handler h = found->second;
    http::RouteOptions opts;
    // The default for every row. It must be set before the map upload case below, which overwrites
    // it with its larger form limit.
    opts.body_limit = static_cast<int64_t>(maxJSONBody);
    // Every 500 answer is logged. Past the permission guard, path ids that
    // are not UUIDs name nothing (except where the handler answers 400
    // invalid_id itself) and a query holding a NUL or bytes that are not
    // UTF-8 is refused.
    opts.middleware.push_back(LogServerErrors(logger, std::string(rd.method), std::string(apiPrefix) + std::string(rd.path)));
    // The input checks are collected apart from the main chain because their place differs: right
    // after the logging on public rows, but behind the permission and operator checks on guarded
    // ones. A caller without the permission is thus refused before learning anything about the id
    // or query it sent.
    std::vector<http::Middleware> input;
    // Decided by the prefix of the handler name, so a new handler under either prefix is exempt as
    // well and must check its path ids itself. For /notification-rules/{id} the general check is
    // left out, while for /alarm-rules/{id}, served by alarmHandlers, it is used.
    bool own_id_check = rd.handler.starts_with("notificationHandlers.") || rd.handler.starts_with("accessHandlers.");
    // The condition also tests the result: an empty middleware, be it from the exemption or from
    // pathIDs, is not added to the chain.
    if (http::Middleware ids = own_id_check ? nullptr : pathIDs(rd.path)) input.push_back(std::move(ids));
    // Added for every row, also those exempt from the id check, since a query string can come with
    // any path.
    input.push_back(refuseBadQueryText);
    // A map upload carries its image in a multipart form.
    if (rd.handler == "mapHandlers.create") opts.body_limit = mapUploadBodyLimit;
    // Public rows end here with only the logging and the input checks. The `continue` keeps them
    // out of the authenticated group, and it also means that a camera flag or host-wide path on a
    // public row would have no effect; both public rows, login and refresh, have the flag off.
    if (rd.guard == "public") {
      opts.middleware.insert(opts.middleware.end(), input.begin(), input.end());
      open.Handle(rd.method, rd.path, std::move(h), std::move(opts));
      continue;
    }
    // The word "authenticated" asks for a valid token and nothing more. Any other text is taken as
    // a permission code, such as "camera.view", and is not checked here against a list of known
    // codes, so a misspelt guard is simply required as a permission of that name.
    if (rd.guard != "authenticated") opts.middleware.push_back(az->requirePermission(std::string(rd.guard)));
    // Chosen by path and not by a column of the table, so a new route that affects the whole host
    // needs hostWideRoute to recognise it. It comes in addition to the permission and does not
    // replace it.
    if (hostWideRoute(rd.path)) opts.middleware.push_back(operator_tenant);
    // Appended only now so that permission and operator checks run first. For PATCH /cameras/{id}
    // the chain reads: error logging, permission "camera.manage", path ids, query text, camera
    // scope, then the handler.
    opts.middleware.insert(opts.middleware.end(), input.begin(), input.end());
    // Comes last, so the scope check sees only path ids that have passed the id check. It is set
    // only where {id} names a camera; in a path such as /alarm-rules/{id} the id is another
    // record, and this chain does not limit such a request to the caller's cameras.
    if (rd.cameraScoped) opts.middleware.push_back(authz::requireCameraScope);
    // `h` and `opts` are made anew for each row, so they can be moved into the router without
    // affecting the next pass.
    authed.Handle(rd.method, rd.path, std::move(h), std::move(opts));
  }
  return router;
}

// Returns a check for callers that have only the text of an Authorization header. It tells whether
// the token validates and looks at neither permissions nor camera scope, so a true result is
// weaker than passing a guarded route.
std::function<bool(std::string_view)> ValidTokenCheck(std::shared_ptr<auth::Authenticator> authenticator) {
  // The returned function keeps the tokenizer alive by its shared pointer and does not hold on to
  // the authenticator.
  std::shared_ptr<const auth::Tokenizer> tokenizer = authenticator->tokenizer();
  return [tokenizer](std::string_view authorization) {
    constexpr std::string_view prefix = "Bearer ";
    // The prefix is seven characters long and compared exactly, so "bearer abc" is refused. The <=
    // also refuses a bare "Bearer " with nothing after it, and "Bearer abc" goes on to validate
    // "abc".
    if (authorization.size() <= prefix.size() || authorization.substr(0, prefix.size()) != prefix) return false;
    // Only success or failure is passed on; the content of the validated token is dropped, so a
    // caller cannot learn from this who the user is.
    return tokenizer->Validate(authorization.substr(prefix.size())).has_value();
  };
}

std::shared_ptr<http::Router> NewServer(std::shared_ptr<auth::Authenticator> authenticator,
                                        std::shared_ptr<camera::Store> store) {
  platform::Logger logger = platform::log::Default();
  // Needs a non-null store, as it is dereferenced here. This has to stay a statement of its own
  // before the return: the arguments of one call have no fixed order, so the store could already
  // be moved from when its pool is asked for.
  std::shared_ptr<authzResolver> resolver = newDBResolver(store->Pool());
  // No handler set is passed, so the default of that parameter applies.
  return newServerWith(std::move(authenticator), std::move(store), std::move(resolver), std::move(logger));
}

}  // namespace lw::api
