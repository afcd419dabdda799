// Capabilities, device settings and PTZ: the store operations that talk to
// the device behind a camera, through its bound driver or over ONVIF.
#include "internal/camera/device.h"

#include <cmath>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/driver/registry.h"
#include "internal/onvif/client.h"
#include "internal/platform/strings.h"
#include "internal/platform/netaddr.h"

namespace lw::camera {

namespace {

// Codecs the profile table accepts.
constexpr std::string_view kStorableCodecs[] = {"h264", "h265", "mjpeg", "av1", "mpeg4"};

// A login for the device drivers, copied from the ONVIF one.
std::optional<driver::Credentials> toDriverCreds(const std::optional<onvif::Credentials>& c) {
  // No login stays no login; it does not become a pair of empty strings.
  if (!c) return std::nullopt;
  return driver::Credentials{c->Username, c->Password};
}

// The pointer refers to the value inside the optional, so the optional must outlive the call that
// receives it. An empty optional gives null, which is how the calls below pass "no login".
template <class T>
const T* ptrOf(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}

// Translates the driver's "unsupported" into the settings error of this package, even when it is
// wrapped. Other errors, and the empty one, pass through unchanged.
Error mapSettingsErr(const Error& err) {
  if (err && platform::Is(err, driver::ErrUnsupported)) return ErrSettingsUnsupported;
  return err;
}

// The PTZ counterpart of mapSettingsErr. Because success passes through as well, PTZStop can wrap
// its driver call in this directly.
Error mapDriverErr(const Error& err) {
  if (err && platform::Is(err, driver::ErrUnsupported)) return ErrPTZUnsupported;
  return err;
}

// Counts the kinds of settings a patch touches, not the single changes: a patch with Time and two
// Encoding entries counts 2. ApplyDeviceSettings compares this with the number of failed sections
// to tell a total failure from a partial one.
int countSections(const driver::DeviceSettingsPatch& p) {
  return (p.Time ? 1 : 0) + (p.OSD ? 1 : 0) + (p.Imaging ? 1 : 0) + (p.Encoding.empty() ? 0 : 1) +
         (p.Advanced.empty() ? 0 : 1);
}

// Both ends are allowed, so -1, 0 and 1 pass while 1.01, NaN and the infinities are refused.
bool velOK(double v) { return std::isfinite(v) && v >= -1 && v <= 1; }

// One stream profile as it is written to the profile table.
struct storedProfile {
  // The kind is half of the table's conflict key (camera_id, kind), so a camera keeps at most one
  // row for each kind.
  std::string kind, codec;
  int width = 0, height = 0, fps = 0, bitrate = 0;
  // Written to the rtsp_path and onvif_token columns; ptzSession later reads the token of the
  // 'main' row.
  std::string uri, token;
};

}  // namespace

// Both words must match exactly, case included: "h264" is accepted and "H264" is not. A known
// codec does not make up for an empty or unknown kind.
bool storableProfile(std::string_view kind, std::string_view codec) {
  bool kindOK = false, codecOK = false;
  for (std::string_view k : profileKinds) kindOK = kindOK || k == kind;
  for (std::string_view c : kStorableCodecs) codecOK = codecOK || c == codec;
  return kindOK && codecOK;
}

std::string driverHostFromURL(std::string_view u) {
  // A login written into the URL is not part of the host; the stored
  // credentials are the device login.
  return driver::hostFromURL(u);
}

std::string stripDriverPort(std::string_view hp) { return driver::stripPort(hp); }

// Tries the ONVIF URL, then the RTSP URL, then the plain address. Only the RTSP host goes through
// stripDriverPort, since a port in that URL belongs to the stream and not to the device's control
// interface. The result is empty when none of the three is set.
std::string hostFromCamera(const Camera& c) {
  if (std::string h = driverHostFromURL(c.onvif_url); !h.empty()) return h;
  if (std::string h = driverHostFromURL(c.rtsp_url); !h.empty()) return stripDriverPort(h);
  return c.ip_address;
}

// ---- Capabilities --------------------------------------------------------------------

Result<CapabilityView> Store::GetCapabilities(const Context& ctx, std::string_view tenantID,
                                              std::string_view cameraID) {
  // A camera with no stored driver reads as an empty string, and a deleted camera counts as not
  // found.
  LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                       "SELECT ptz_capable, capabilities::text, COALESCE(driver,'') FROM cameras "
                                       "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                       cameraID, tenantID));
  if (!row) return Fail(ErrCameraNotFound);
  CapabilityView v;
  v.CameraID = std::string(cameraID);
  std::string doc;
  LW_CHECK(row->Scan(v.PTZCapable, doc, v.Driver));
  LW_TRY(v.Profiles, ListProfiles(ctx, tenantID, cameraID));
  // The document is optional detail. If it does not parse or is not an object, Capabilities keeps
  // its default and the PTZ flag, driver and profiles are still returned.
  if (!doc.empty())
    if (auto j = platform::ParseJson(doc); j && j->is_object()) v.Capabilities = std::move(*j);
  return v;
}

// Probes the device first and gathers the findings in local variables, then writes profiles and
// camera row in one audited transaction, and finally reads the result back through
// GetCapabilities. A failed probe returns before the write, so the capabilities stored earlier
// survive, and no transaction is held open while the device answers.
Result<CapabilityView> Store::RefreshCapabilities(const Context& ctx, std::string_view tenantID,
                                                  std::string_view cameraID, const Actor& actor) {
  LW_TRY(Camera cam, GetCamera(ctx, tenantID, cameraID));
  // With drivers, one of the three addresses is enough. Without them the probe speaks ONVIF only,
  // so the ONVIF URL is required.
  if (opt_.drivers) {
    if (cam.onvif_url.empty() && cam.rtsp_url.empty() && cam.ip_address.empty())
      return Fail(ErrDeviceAddressRequired);
  } else if (cam.onvif_url.empty()) {
    return Fail(ErrONVIFURLRequired);
  }
  if (!opt_.drivers && !opt_.onvif) return Fail(ErrONVIFURLRequired);
  // A camera without a stored login is probed without one; a login that exists but cannot be
  // opened ends the refresh here.
  LW_TRY(std::optional<onvif::Credentials> login, openONVIFCreds(ctx, tenantID, cameraID));

  bool ptz = false;
  // Null means "not reported". In the stored document services and codecs are then written as
  // null, while native is left out altogether.
  platform::Json codecs = nullptr;
  platform::Json services = nullptr;
  platform::Json native = nullptr;
  std::string driverID;
  std::vector<storedProfile> profiles;

  if (opt_.drivers) {
    driver::DeviceEndpoint ep{.IP = cam.ip_address, .Host = hostFromCamera(cam), .ONVIFURL = cam.onvif_url,
                              .RTSPURL = cam.rtsp_url};
    std::optional<driver::Credentials> dc = toDriverCreds(login);
    // Detection happens here only. The ID found is saved in the driver column, and
    // loadDeviceTarget later resolves the driver from that column without asking the device again.
    driverID = opt_.drivers->Detect(ctx, ep, ptrOf(dc)).DriverID;
    driver::Bound bound = opt_.drivers->Resolve(driverID);
    auto caps = bound.Capabilities(ctx, ep, ptrOf(dc));
    // The cause is wrapped with %w, so callers can still test for it with platform::Is.
    if (!caps) return Fail(platform::Errorf("fetch capabilities: %w", caps.error()));
    ptz = caps->PTZ;
    // On this path codecs becomes an array even when the driver lists none. On the ONVIF path it
    // stays null if there are no profiles.
    codecs = platform::Json::array();
    for (const std::string& c : caps->Codecs) codecs.push_back(c);
    if (!caps->Services.empty()) {
      services = platform::Json::object();
      for (const auto& [k, v] : caps->Services) services[k] = v;
    }
    if (!caps->Native.empty()) {
      native = platform::Json::object();
      for (const auto& [k, v] : caps->Native) native[k] = v;
    }
    // Drivers report every stream they find; only the three ranked kinds
    // with a codec the profile table knows are stored (a fourth channel has
    // no kind, a vendor codec such as H.264+ no codec word).
    for (const driver::StreamProfile& p : caps->Profiles) {
      // This filter affects the profile rows only. A codec refused here can still appear in the
      // codecs list of the document, which was copied whole above.
      if (!storableProfile(p.Kind, p.Codec)) continue;
      profiles.push_back({p.Kind, p.Codec, p.Width, p.Height, p.FPS, p.BitrateKbps, p.RTSPURI, p.Token});
    }
  } else {
    auto caps = opt_.onvif->FetchCapabilities(ctx, cam.onvif_url, ptrOf(login));
    if (!caps) return Fail(platform::Errorf("fetch capabilities: %w", caps.error()));
    std::vector<onvif::MediaProfile> ranked = onvif::RankProfiles(caps->Profiles);
    // The rank decides the kind: the first ranked profile takes profileKinds[0], the second
    // profileKinds[1], and so on. Profiles beyond the last kind are dropped from both the rows and
    // the codecs list.
    for (size_t i = 0; i < ranked.size() && i < std::size(profileKinds); ++i) {
      const onvif::MediaProfile& p = ranked[i];
      if (codecs.is_null()) codecs = platform::Json::array();
      codecs.push_back(p.Codec);
      profiles.push_back({std::string(profileKinds[i]), p.Codec, p.Width, p.Height, p.FPS, p.BitrateKbps, p.RTSPURI,
                          p.Token});
    }
    ptz = caps->PTZ;
    // ptzSession looks up "ptz" and "media" by these names in the stored document, so renaming a
    // key here would cut off ONVIF PTZ.
    services = platform::Json{{"media", caps->Service.Media},
                              {"ptz", caps->Service.PTZ},
                              {"events", caps->Service.Events},
                              {"imaging", caps->Service.Imaging}};
  }

  platform::Json doc = platform::Json::object();
  doc["ptz"] = ptz;
  doc["services"] = std::move(services);
  doc["codecs"] = std::move(codecs);
  if (!native.is_null()) doc["native"] = std::move(native);
  std::string docText = platform::DumpJson(doc);

  cameraListChange listChanged(tenantID);  // ptz_capable, status, driver and updated_at
  LW_CHECK(runAudited(ctx, tenantID, actor, {"camera.capabilities.refresh", "camera", std::string(cameraID)},
                      std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
                        // Collects the kinds written in this run, so that the delete below can
                        // tell current rows from stale ones.
                        std::vector<std::string> kinds;
                        for (const storedProfile& p : profiles) {
                          // If two profiles share a kind, the later one overwrites the earlier
                          // through the conflict clause, and the repeated entry in kinds does no
                          // harm.
                          auto r = tx.Exec(
                              ctx,
                              "INSERT INTO camera_profiles (camera_id, tenant_id, kind, codec, resolution, fps, "
                              "bitrate_kbps, rtsp_path, onvif_token) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) "
                              "ON CONFLICT (camera_id, kind) DO UPDATE SET codec=EXCLUDED.codec, "
                              "resolution=EXCLUDED.resolution, fps=EXCLUDED.fps, bitrate_kbps=EXCLUDED.bitrate_kbps, "
                              "rtsp_path=EXCLUDED.rtsp_path, onvif_token=EXCLUDED.onvif_token",
                              cameraID, tenantID, p.kind, p.codec, onvif::ResolutionString(p.width, p.height), p.fps,
                              p.bitrate, p.uri, p.token);
                          if (!r) return r.error();
                          kinds.push_back(p.kind);
                        }
                        // Removes the rows of streams the device no longer reports. If a camera
                        // had main and sub and now reports only main, the sub row goes. With no
                        // profile to store the array is empty, no kind matches it, and all the
                        // camera's rows are removed.
                        auto del = tx.Exec(ctx,
                                           "DELETE FROM camera_profiles WHERE camera_id=$1 AND tenant_id=$2 "
                                           "AND NOT (kind = ANY($3::text[]))",
                                           cameraID, tenantID, kinds);
                        if (!del) return del.error();
                        // The probe has just succeeded, which is why the status becomes online. On
                        // the ONVIF path driverID is still empty here.
                        auto upd = tx.Exec(ctx,
                                           "UPDATE cameras SET capabilities=$3::jsonb, ptz_capable=$4, status='online', "
                                           "driver=$5, updated_at=now() "
                                           "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                           cameraID, tenantID, docText, ptz, nullableText(driverID));
                        if (!upd) return upd.error();
                        return {};
                      })));
  // Read back from the database, so the caller gets what was stored, including the effect of the
  // profile filter and the delete.
  return GetCapabilities(ctx, tenantID, cameraID);
}

// ---- Device settings -----------------------------------------------------------------

Result<std::optional<onvif::Credentials>> Store::openONVIFCreds(const Context& ctx, std::string_view tenantID,
                                                                std::string_view cameraID) {
  auto c = GetCredentials(ctx, tenantID, cameraID);
  if (!c) {
    // Only a missing login becomes an empty optional. A missing camera, an absent secret box or a
    // failed decryption remains an error, so the device is not contacted without a login by
    // mistake.
    if (platform::Is(c.error(), ErrCredentialsNotFound)) return std::optional<onvif::Credentials>{};
    return Fail(c.error());
  }
  return std::optional<onvif::Credentials>(onvif::Credentials{c->username, c->password});
}

// The camera's stored driver bound, its endpoint and login.
struct Store::deviceTarget {
  driver::Bound bound;
  driver::DeviceEndpoint ep;
  // Empty after loadDeviceTarget; deviceSession and nativePTZ fill it once they know that the
  // driver can be used.
  std::optional<driver::Credentials> creds;
};

Result<Store::deviceTarget> Store::loadDeviceTarget(const Context& ctx, std::string_view tenantID,
                                                    std::string_view cameraID) {
  LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                       "SELECT COALESCE(driver,''), COALESCE(host(ip_address),''), "
                                       "COALESCE(onvif_url,''), COALESCE(rtsp_url,'') FROM cameras "
                                       "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                       cameraID, tenantID));
  if (!row) return Fail(ErrCameraNotFound);
  std::string driverID;
  Camera c;
  LW_CHECK(row->Scan(driverID, c.ip_address, c.onvif_url, c.rtsp_url));
  deviceTarget t{opt_.drivers->Resolve(driverID),
                 driver::DeviceEndpoint{.IP = c.ip_address, .Host = hostFromCamera(c), .ONVIFURL = c.onvif_url,
                                        .RTSPURL = c.rtsp_url},
                 std::nullopt};
  return t;
}

// The common start of the settings operations: a bound driver, its endpoint and the login. Cameras
// that cannot offer settings are turned away before the login is decrypted.
Result<Store::deviceTarget> Store::deviceSession(const Context& ctx, std::string_view tenantID,
                                                 std::string_view cameraID) {
  if (!opt_.drivers) return Fail(ErrSettingsUnsupported);
  LW_TRY(deviceTarget t, loadDeviceTarget(ctx, tenantID, cameraID));
  // A driver that is not native needs an ONVIF URL to reach the device; a native one may do
  // without.
  if (!t.bound.Native() && t.ep.ONVIFURL.empty()) return Fail(ErrSettingsUnsupported);
  LW_TRY(auto login, openONVIFCreds(ctx, tenantID, cameraID));
  t.creds = toDriverCreds(login);
  return t;
}

Result<driver::DeviceSettings> Store::GetDeviceSettings(const Context& ctx, std::string_view tenantID,
                                                        std::string_view cameraID) {
  LW_TRY(deviceTarget t, deviceSession(ctx, tenantID, cameraID));
  auto s = t.bound.GetDeviceSettings(ctx, t.ep, ptrOf(t.creds));
  // Here a failed read is the result itself and is reported, unlike in readBack, which follows a
  // change already made.
  if (!s) return Fail(mapSettingsErr(s.error()));
  s->Driver = t.bound.DriverID();
  return std::move(*s);
}

namespace {

// The settings read back after a change: empty when the read fails.
driver::DeviceSettings readBack(const Context& ctx, const driver::Bound& b, const driver::DeviceEndpoint& ep,
                                const driver::Credentials* creds) {
  // Both callers get here after the device has taken the change and the audit entry is written. A
  // failed read must not look like a failed change, so it gives empty settings instead of an
  // error.
  auto s = b.GetDeviceSettings(ctx, ep, creds);
  if (!s) return {};
  s->Driver = b.DriverID();
  return std::move(*s);
}

}  // namespace

// Returns a pair because a partial success has both parts: the settings as they now stand and the
// error naming the sections that failed. Callers must look at the error even when settings come
// back. A total failure returns empty settings and writes no audit entry.
std::pair<driver::DeviceSettings, Error> Store::ApplyDeviceSettings(const Context& ctx, std::string_view tenantID,
                                                                    std::string_view cameraID,
                                                                    const driver::DeviceSettingsPatch& patch,
                                                                    const Actor& actor) {
  // An empty patch is refused before any lookup, so no device is contacted and no change is
  // recorded for it.
  if (countSections(patch) == 0) return {{}, ErrSettingsUnsupported};
  auto t = deviceSession(ctx, tenantID, cameraID);
  if (!t) return {{}, t.error()};
  Error applyErr = t->bound.ApplyDeviceSettings(ctx, t->ep, ptrOf(t->creds), patch);
  const driver::SectionErrors* partial = applyErr ? platform::As<driver::SectionErrors>(applyErr) : nullptr;
  // An error without a list of sections is taken as a failure of the whole patch.
  if (applyErr && !partial) return {{}, mapSettingsErr(applyErr)};
  if (partial) {
    // Encoding counts as one section however many entries it has, so its failure may hide entries
    // that were applied. Take a patch with Time and two Encoding entries where both sections fail:
    // the counts are 2 and 2, yet the change is still recorded as partial. With a single Encoding
    // entry the same counts mean that nothing was applied, and the function returns without a
    // record.
    bool encodingMany = partial->Sections.contains(driver::kSectionEncoding) && patch.Encoding.size() > 1;
    if (static_cast<int>(partial->Sections.size()) == countSections(patch) && !encodingMany)
      return {{}, applyErr};
  }
  // Some sections failed while others were applied: the record says which
  // ones failed (their names only; the device's messages stay out of it).
  auditRecord rec{"camera.settings.update", "camera", std::string(cameraID), ""};
  Error audited;
  if (partial) {
    std::string failed;
    for (const auto& [section, _] : partial->Sections) failed += (failed.empty() ? "" : ", ") + section;
    audited = appendOutcome(ctx, tenantID, actor, rec, kOutcomePartial, "sections not applied: " + failed);
  } else {
    audited = appendAudit(ctx, tenantID, actor, rec);
  }
  // The device has already changed at this point. A failed audit entry is still reported, and it
  // takes the place of both the settings and any section errors.
  if (audited) return {{}, audited};
  // applyErr is empty after full success and holds the section errors after a partial one.
  return {readBack(ctx, t->bound, t->ep, ptrOf(t->creds)), applyErr};
}

// Sends a patch holding only the time. With a single section there is no partial outcome to sort
// out, so any error is a failure of the whole call and nothing is audited.
Result<driver::DeviceSettings> Store::SyncDeviceTime(const Context& ctx, std::string_view tenantID,
                                                     std::string_view cameraID, const Actor& actor) {
  LW_TRY(deviceTarget t, deviceSession(ctx, tenantID, cameraID));
  driver::DeviceSettingsPatch patch;
  // The clock is read after the session is set up, so the time spent on the database and on
  // opening the login does not make the value stale.
  patch.Time = driver::TimePatch{.DeviceTime = platform::Now()};
  if (Error err = t.bound.ApplyDeviceSettings(ctx, t.ep, ptrOf(t.creds), patch)) return Fail(mapSettingsErr(err));
  LW_CHECK(appendAudit(ctx, tenantID, actor, {"camera.settings.time_sync", "camera", std::string(cameraID)}));
  return readBack(ctx, t.bound, t.ep, ptrOf(t.creds));
}

// ---- PTZ ------------------------------------------------------------------------------

Result<std::optional<Store::deviceTarget>> Store::nativePTZ(const Context& ctx, std::string_view tenantID,
                                                            std::string_view cameraID) {
  // An empty optional is not an error: it tells PTZMove, PTZStop and PTZGotoPreset to go through
  // ptzSession instead. A missing camera is still reported as an error.
  if (!opt_.drivers) return std::optional<deviceTarget>{};
  LW_TRY(deviceTarget t, loadDeviceTarget(ctx, tenantID, cameraID));
  // Decided before the login is opened, because ptzSession opens it itself on the other path.
  if (!t.bound.Native()) return std::optional<deviceTarget>{};
  LW_TRY(auto login, openONVIFCreds(ctx, tenantID, cameraID));
  t.creds = toDriverCreds(login);
  return std::optional<deviceTarget>(std::move(t));
}

// The ONVIF PTZ addressing of a camera: service address, profile token and
// login.
struct Store::ptzTarget {
  // Taken from the capabilities document that RefreshCapabilities stores, so a changed service
  // address is picked up only after a refresh.
  std::string xaddr;
  // The stored token of the main profile, or one asked from the device. It is not empty when
  // ptzSession succeeds.
  std::string token;
  std::optional<onvif::Credentials> creds;
};

// Gathers what an ONVIF PTZ call needs from stored data, and asks the device only when no profile
// token is stored. The checks run from cheap to costly: client, camera row, service address,
// login, token.
Result<Store::ptzTarget> Store::ptzSession(const Context& ctx, std::string_view tenantID, std::string_view cameraID) {
  if (!opt_.ptz) return Fail(ErrPTZUnsupported);
  LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                       "SELECT ptz_capable, capabilities::text FROM cameras "
                                       "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                       cameraID, tenantID));
  if (!row) return Fail(ErrCameraNotFound);
  bool capable = false;
  std::string doc;
  LW_CHECK(row->Scan(capable, doc));
  ptzTarget t;
  // Needed only for the token lookup at the end, so its absence does not rule out PTZ here.
  std::string media;
  if (!doc.empty())
    if (auto j = platform::ParseJson(doc); j && j->is_object()) {
      auto svc = j->find("services");
      if (svc != j->end() && svc->is_object()) {
        if (auto p = svc->find("ptz"); p != svc->end() && p->is_string()) t.xaddr = p->get<std::string>();
        if (auto m = svc->find("media"); m != svc->end() && m->is_string()) media = m->get<std::string>();
      }
    }
  // Both the flag and the service address are required. A document that is missing, unreadable or
  // without a "ptz" string leaves the address empty and ends here too.
  if (!capable || t.xaddr.empty()) return Fail(ErrPTZUnsupported);
  LW_TRY(t.creds, openONVIFCreds(ctx, tenantID, cameraID));
  LW_TRY(auto tok, opt_.pool->QueryRow(ctx,
                                       "SELECT COALESCE(p.onvif_token,'') FROM camera_profiles p "
                                       "WHERE p.camera_id=$1 AND p.tenant_id=$2 AND p.kind='main'",
                                       cameraID, tenantID));
  // No main profile row and a row without a token come to the same thing: the token stays empty
  // and the device is asked.
  if (tok) LW_CHECK(tok->Scan(t.token));
  if (t.token.empty()) {
    // The token found is used for this call and not stored, so the question is repeated on each
    // call until the main profile row holds a token.
    LW_TRY(t.token, opt_.ptz->ResolveProfileToken(ctx, media, ptrOf(t.creds)));
    if (t.token.empty()) return Fail(ErrPTZProfileUnknown);
  }
  return t;
}

// PTZMove and PTZGotoPreset call this after the device has accepted the command, so refused
// commands leave no entry. An error from here reaches the caller although the camera is already
// moving.
Error Store::auditPTZ(const Context& ctx, std::string_view tenantID, std::string_view cameraID, const Actor& actor,
                      std::string_view action) {
  return appendAudit(ctx, tenantID, actor, {std::string(action), "camera", std::string(cameraID)});
}

Error Store::PTZMove(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                     const onvif::PTZVelocity& vel, const Actor& actor) {
  // Checked for both paths before any lookup, so an out-of-range or NaN speed reaches neither a
  // driver nor the ONVIF client.
  if (!velOK(vel.Pan) || !velOK(vel.Tilt) || !velOK(vel.Zoom)) return ErrBadVelocity;
  LW_TRY(auto native, nativePTZ(ctx, tenantID, cameraID));
  // A native driver takes precedence. If its call fails, the error is returned and ONVIF is not
  // tried as a second attempt.
  if (native) {
    if (Error err = native->bound.PTZMove(ctx, native->ep, ptrOf(native->creds),
                                          driver::PTZVector{vel.Pan, vel.Tilt, vel.Zoom}))
      return mapDriverErr(err);
  } else {
    LW_TRY(ptzTarget t, ptzSession(ctx, tenantID, cameraID));
    LW_CHECK(opt_.ptz->ContinuousMove(ctx, t.xaddr, t.token, vel, ptrOf(t.creds)));
  }
  return auditPTZ(ctx, tenantID, cameraID, actor, "camera.ptz.move");
}

// Follows the same choice of path as PTZMove but writes no audit entry, which is why the actor is
// unnamed. A stop therefore cannot fail because of the audit log.
Error Store::PTZStop(const Context& ctx, std::string_view tenantID, std::string_view cameraID, const Actor&) {
  LW_TRY(auto native, nativePTZ(ctx, tenantID, cameraID));
  if (native) return mapDriverErr(native->bound.PTZStop(ctx, native->ep, ptrOf(native->creds)));
  LW_TRY(ptzTarget t, ptzSession(ctx, tenantID, cameraID));
  return opt_.ptz->Stop(ctx, t.xaddr, t.token, ptrOf(t.creds));
}

// The preset token is passed on as given on either path; an unknown one is left for the device to
// refuse. Only a recall that succeeded is audited.
Error Store::PTZGotoPreset(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                           const std::string& presetToken, const Actor& actor) {
  LW_TRY(auto native, nativePTZ(ctx, tenantID, cameraID));
  if (native) {
    if (Error err = native->bound.PTZGotoPreset(ctx, native->ep, ptrOf(native->creds), presetToken))
      return mapDriverErr(err);
  } else {
    LW_TRY(ptzTarget t, ptzSession(ctx, tenantID, cameraID));
    LW_CHECK(opt_.ptz->GotoPreset(ctx, t.xaddr, t.token, presetToken, ptrOf(t.creds)));
  }
  return auditPTZ(ctx, tenantID, cameraID, actor, "camera.ptz.preset");
}

// Goes straight to ptzSession without trying nativePTZ, so listing presets needs the PTZ flag and
// service address from a refresh even when the camera has a native driver. It only reads, and
// leaves no audit entry.
Result<std::vector<onvif::Preset>> Store::PTZPresets(const Context& ctx, std::string_view tenantID,
                                                     std::string_view cameraID, const Actor&) {
  LW_TRY(ptzTarget t, ptzSession(ctx, tenantID, cameraID));
  return opt_.ptz->GetPresets(ctx, t.xaddr, t.token, ptrOf(t.creds));
}

}  // namespace lw::camera
