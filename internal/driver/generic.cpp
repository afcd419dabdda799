/*
 * Reads and changes camera settings, lists stream profiles and follows motion events purely
 * through ONVIF calls. NewGeneric wraps one shared client in an adapter that fills three roles,
 * and Generic reaches the device only through these. A settings read gathers its sections one by
 * one and keeps the first error for the case that nothing could be read; a settings write runs its
 * sections independently and collects their failures. Time and encoder writes start from the
 * values the device reports, so fields a patch leaves out are sent back as they were. Subscribe
 * alone leaves work running after it returns, on a detached thread that feeds the stream.
 */
#include "internal/driver/generic.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "internal/platform/strings.h"

namespace lw::driver {

namespace {

using lw::platform::Time;

// The shared ONVIF client seen through the driver's three roles.
class clientRoles final : public onvifCapClient, public onvifMotionSubscriber, public onvifSettingsClient {
 public:
  explicit clientRoles(std::shared_ptr<const onvif::HTTPClient> c) : c_(std::move(c)) {}

  // Like the other overrides here, forwards its arguments as they are; a null creds, meaning no
  // login, reaches the client as null.
  Result<onvif::Capabilities> FetchCapabilities(const Context& ctx, std::string_view deviceURL,
                                                const onvif::Credentials* creds) const override {
    return c_->FetchCapabilities(ctx, deviceURL, creds);
  }
  Error SubscribeMotion(const Context& ctx, std::string_view endpoint, onvif::Credentials creds,
                        const std::function<void()>& onMotion) const override {
    return c_->SubscribeMotion(ctx, endpoint, std::move(creds), onMotion);
  }
  Result<onvif::ImagingOptions> GetImagingOptions(const Context& ctx, std::string_view imagingXAddr,
                                                  std::string_view sourceToken,
                                                  const onvif::Credentials* creds) const override {
    return c_->GetImagingOptions(ctx, imagingXAddr, sourceToken, creds);
  }
  Result<onvif::ImagingValues> GetImagingSettings(const Context& ctx, std::string_view imagingXAddr,
                                                  std::string_view sourceToken,
                                                  const onvif::Credentials* creds) const override {
    return c_->GetImagingSettings(ctx, imagingXAddr, sourceToken, creds);
  }
  Result<onvif::NTPInfo> GetNTP(const Context& ctx, std::string_view deviceURL,
                                const onvif::Credentials* creds) const override {
    return c_->GetNTP(ctx, deviceURL, creds);
  }
  Result<onvif::NetworkInfo> GetNetworkInfo(const Context& ctx, std::string_view deviceURL,
                                            const onvif::Credentials* creds) const override {
    return c_->GetNetworkInfo(ctx, deviceURL, creds);
  }
  Result<onvif::Service> GetServiceAddrs(const Context& ctx, std::string_view deviceURL,
                                         const onvif::Credentials* creds) const override {
    return c_->GetServiceAddrs(ctx, deviceURL, creds);
  }
  Result<onvif::SystemDateTime> GetSystemDateAndTime(const Context& ctx, std::string_view deviceURL,
                                                     const onvif::Credentials* creds) const override {
    return c_->GetSystemDateAndTime(ctx, deviceURL, creds);
  }
  Result<std::vector<onvif::EncoderConfig>> GetVideoEncoderConfigurations(
      const Context& ctx, std::string_view mediaXAddr, const onvif::Credentials* creds) const override {
    return c_->GetVideoEncoderConfigurations(ctx, mediaXAddr, creds);
  }
  Result<onvif::EncoderOptions> GetVideoEncoderOptions(const Context& ctx, std::string_view mediaXAddr,
                                                       std::string_view configToken,
                                                       const onvif::Credentials* creds) const override {
    return c_->GetVideoEncoderOptions(ctx, mediaXAddr, configToken, creds);
  }
  Result<std::vector<std::string>> GetVideoSources(const Context& ctx, std::string_view mediaXAddr,
                                                   const onvif::Credentials* creds) const override {
    return c_->GetVideoSources(ctx, mediaXAddr, creds);
  }
  Error SetImagingSettings(const Context& ctx, std::string_view imagingXAddr, std::string_view sourceToken,
                           const onvif::Credentials* creds, const onvif::ImagingValues& v) const override {
    return c_->SetImagingSettings(ctx, imagingXAddr, sourceToken, creds, v);
  }
  Error SetNTP(const Context& ctx, std::string_view deviceURL, const onvif::Credentials* creds,
               std::string_view server) const override {
    return c_->SetNTP(ctx, deviceURL, creds, server);
  }
  Error SetSystemDateAndTime(const Context& ctx, std::string_view deviceURL, const onvif::Credentials* creds,
                             const onvif::SystemDateTimeSet& s) const override {
    return c_->SetSystemDateAndTime(ctx, deviceURL, creds, s);
  }
  Error SetVideoEncoderConfiguration(const Context& ctx, std::string_view mediaXAddr, const onvif::Credentials* creds,
                                     const onvif::EncoderConfig& cfg) const override {
    return c_->SetVideoEncoderConfiguration(ctx, mediaXAddr, creds, cfg);
  }

 private:
  // Shared ownership keeps the client alive for as long as anyone holds a role, including a
  // subscription thread that outlives the driver.
  std::shared_ptr<const onvif::HTTPClient> c_;
};

// The pointer leads into the optional itself, so it is valid only while that optional lives
// unchanged. Callers therefore keep the converted login in a local variable for all their requests
// instead of passing a temporary.
const onvif::Credentials* ptr(const std::optional<onvif::Credentials>& c) { return c ? &*c : nullptr; }

// Remembers the first error of a settings read.
struct firstError {
  // Empty until the first failure is noted.
  Error err;
  // Later errors and empty ones leave the stored error as it is.
  void note(const Error& e) {
    if (!err && e) err = e;
  }
};

}  // namespace

std::optional<onvif::Credentials> toONVIFCreds(const Credentials* creds) {
  if (!creds) return std::nullopt;
  return onvif::Credentials{creds->Username, creds->Password};
}

// Maps Min to 0 and Max to 100. In a range of -100 to 100 the value 50 gives 150 / 200 * 100 = 75;
// in 0 to 255 the value 128 gives 50.2, rounded to 50.
std::optional<int> normalize(double v, const std::optional<onvif::FloatRange>& r) {
  // Keeps the division below away from zero. Written as a negated comparison, it also rejects a
  // range with a NaN bound, for which a test of Max <= Min would be false.
  if (!r || !(r->Max > r->Min)) return std::nullopt;
  double n = std::round((v - r->Min) / (r->Max - r->Min) * 100.0);
  // NaN can come from the value itself or from infinite bounds. It passes both comparisons below,
  // and converting it to int would be undefined.
  if (std::isnan(n)) return std::nullopt;
  // The limits are applied while the number is still a double, since one too large for int must
  // not reach the cast.
  if (n < 0) return 0;
  if (n > 100) return 100;
  return static_cast<int>(n);
}

// The way back from normalize: 50 in a range of 0 to 255 gives 127.5, and 33 in a range of -1 to 1
// gives -0.34. The rounding removes binary noise from the number that goes to the device.
double denormalize(int n, const onvif::FloatRange& r) {
  n = std::clamp(n, 0, 100);
  double v = r.Min + (r.Max - r.Min) * (n / 100.0);
  return std::round(v * 10000.0) / 10000.0;
}

namespace {

// The image controls of the first video source on the 0 to 100 scale;
// nullopt when the device has no video source.
Result<std::optional<ImagingSettings>> readImaging(const onvifSettingsClient& c, const Context& ctx,
                                                   const onvif::Service& svc, const onvif::Credentials* cr) {
  // The media service lists the sources, while values and ranges come from the imaging service
  // under the source's token. The caller must therefore have both addresses.
  LW_TRY(std::vector<std::string> sources, c.GetVideoSources(ctx, svc.Media, cr));
  // This is a success without a value: GetDeviceSettings leaves the section out and notes no
  // error.
  if (sources.empty()) return std::nullopt;
  const std::string& source = sources.front();
  // Both requests are sent before either result is checked; when both fail, the error of the
  // values is the one returned.
  auto values = c.GetImagingSettings(ctx, svc.Imaging, source, cr);
  auto ranges = c.GetImagingOptions(ctx, svc.Imaging, source, cr);
  if (!values) return lw::platform::Fail(values.error());
  if (!ranges) return lw::platform::Fail(ranges.error());
  // A control is left out when the device gives no value for it or no usable range, since a raw
  // number would mean nothing on the common scale.
  auto conv = [](const std::optional<double>& v, const std::optional<onvif::FloatRange>& r) {
    return v ? normalize(*v, r) : std::nullopt;
  };
  ImagingSettings im;
  im.Brightness = conv(values->Brightness, ranges->Brightness);
  im.Contrast = conv(values->Contrast, ranges->Contrast);
  im.Saturation = conv(values->Saturation, ranges->Saturation);
  im.Sharpness = conv(values->Sharpness, ranges->Sharpness);
  return im;
}

// Every encoder configuration of the media service, with its ranges where
// the device gives them.
Result<std::vector<EncodingProfile>> readEncoding(const onvifSettingsClient& c, const Context& ctx,
                                                  const std::string& media, const onvif::Credentials* cr) {
  // Only a failure of this list fails the whole section.
  LW_TRY(std::vector<onvif::EncoderConfig> cfgs, c.GetVideoEncoderConfigurations(ctx, media, cr));
  std::vector<EncodingProfile> out;
  for (const onvif::EncoderConfig& cfg : cfgs) {
    EncodingProfile p;
    p.Token = cfg.Token;
    p.Name = cfg.Name;
    // Lower case is the driver's form of a codec name; applyEncoding turns it back to upper case,
    // so "H264" is read as "h264" and written as "H264".
    p.Codec = platform::ToLower(cfg.Encoding);
    p.Width = cfg.Width;
    p.Height = cfg.Height;
    p.FPS = cfg.FPS;
    p.BitrateKbps = cfg.BitrateKbps;
    p.GOP = cfg.GovLength;
    // Asks once per configuration. A failure here is not reported: the profile keeps its current
    // values and its range fields stay at their defaults.
    if (auto opts = c.GetVideoEncoderOptions(ctx, media, cfg.Token, cr)) {
      for (const auto& r : opts->Resolutions) p.Resolutions.push_back(onvif::ResolutionString(r.Width, r.Height));
      p.MinFPS = opts->MinFPS;
      p.MaxFPS = opts->MaxFPS;
      p.MinBitrate = opts->MinBitrate;
      p.MaxBitrate = opts->MaxBitrate;
      p.MinGOP = opts->MinGOP;
      p.MaxGOP = opts->MaxGOP;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

Generic::Generic(std::shared_ptr<const onvifCapClient> caps, std::shared_ptr<const onvifMotionSubscriber> motion,
                 std::shared_ptr<const onvifSettingsClient> settings, std::function<Time()> now)
    : caps_(std::move(caps)), motion_(std::move(motion)), settings_(std::move(settings)), now_(std::move(now)) {
  // Calling an empty std::function would throw, so after this line the methods can use now_
  // without a check.
  if (!now_) now_ = [] { return lw::platform::Now(); };
}

// One adapter object is shared by all three roles, and the clock is left to the constructor's
// default.
std::shared_ptr<Generic> NewGeneric(std::shared_ptr<const onvif::HTTPClient> client) {
  auto roles = std::make_shared<const clientRoles>(std::move(client));
  return std::make_shared<Generic>(roles, roles, roles);
}

Result<MatchResult> Generic::Match(const Context&, const DeviceEndpoint&, const Credentials*) {
  return MatchResult{std::string(kGenericID), "", "", 0};
}

Result<lw::driver::Capabilities> Generic::Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                       const Credentials* creds) {
  if (!caps_) return lw::platform::Fail(ErrUnsupported);
  auto oc = toONVIFCreds(creds);
  LW_TRY(onvif::Capabilities dev, caps_->FetchCapabilities(ctx, ep.ONVIFURL, ptr(oc)));

  lw::driver::Capabilities out;
  // The order matters from here on, because a profile's place in the ranking decides its kind.
  std::vector<onvif::MediaProfile> ranked = onvif::RankProfiles(dev.Profiles);
  for (size_t i = 0; i < ranked.size(); ++i) {
    const onvif::MediaProfile& p = ranked[i];
    StreamProfile sp;
    // Profiles ranked beyond the known kinds stay in the list with an empty kind.
    sp.Kind = i < profileKinds.size() ? std::string(profileKinds[i]) : std::string();
    sp.Codec = p.Codec;
    sp.Width = p.Width;
    sp.Height = p.Height;
    sp.FPS = p.FPS;
    sp.BitrateKbps = p.BitrateKbps;
    sp.RTSPURI = p.RTSPURI;
    sp.Token = p.Token;
    out.Profiles.push_back(std::move(sp));
    // Added once per profile, so Codecs runs parallel to Profiles and can repeat a codec.
    out.Codecs.push_back(p.Codec);
  }
  // Addresses are entered without a check, so a reader has to look at the value and not just at
  // the presence of the key.
  out.Services = {{"media", dev.Service.Media},
                  {"ptz", dev.Service.PTZ},
                  {"events", dev.Service.Events},
                  {"imaging", dev.Service.Imaging}};
  out.Native = {{"manufacturer", dev.Device.Manufacturer},
                {"model", dev.Device.Model},
                {"firmware", dev.Device.Firmware},
                {"serial", dev.Device.Serial}};
  out.PTZ = dev.PTZ;
  return out;
}

// Returns as soon as the thread is started, before the device has answered. The caller learns the
// outcome only from the stream.
Result<EventStream> Generic::Subscribe(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  if (!motion_) return lw::platform::Fail(ErrUnsupported);
  // The smallest channel the platform offers holds one event: a motion event
  // waits in it until the consumer takes it, and the next one waits in the
  // subscription's thread, which pulls nothing meanwhile.
  auto stream = std::make_shared<lw::platform::Channel<Event>>(1);
  // The subscriber takes the login by value and has no form for "none", so an absent login becomes
  // empty Credentials.
  onvif::Credentials oc = toONVIFCreds(creds).value_or(onvif::Credentials{});
  // Everything is captured by value and `this` is not, because the thread is detached and may
  // outlive both the driver and the caller's arguments. The callback inside refers to these
  // captures, so it must be called only while SubscribeMotion is running.
  std::thread([motion = motion_, now = now_, ctx, url = ep.ONVIFURL, oc = std::move(oc), stream] {
    (void)motion->SubscribeMotion(ctx, url, oc, [&] {
      // Each callback yields one event with Active set; no event is sent for the end of a motion.
      Event ev;
      ev.Kind = "motion";
      ev.Active = true;
      // The time of arrival by the driver's clock, not a time reported by the camera.
      ev.TS = now();
      stream->Send(ctx, std::move(ev));  // dropped when ctx ends first
    });
    // Runs after SubscribeMotion has returned for whatever reason; its error is discarded, and the
    // closed stream is the only sign left for the consumer.
    stream->Close();
  }).detach();
  return stream;
}

Result<DeviceSettings> Generic::GetDeviceSettings(const Context& ctx, const DeviceEndpoint& ep,
                                                  const Credentials* creds) {
  // Every section is read starting from ONVIFURL, so without it no request could be sent.
  if (!settings_ || ep.ONVIFURL.empty()) return lw::platform::Fail(ErrUnsupported);
  const onvifSettingsClient& c = *settings_;
  const std::string& url = ep.ONVIFURL;
  auto oc = toONVIFCreds(creds);
  // Points into oc, which has to stay in place until the last request below.
  const onvif::Credentials* cr = ptr(oc);
  firstError first;
  DeviceSettings doc;

  // Time.
  if (auto t = c.GetSystemDateAndTime(ctx, url, cr); !t) {
    // A failed section does not stop the read; the next ones are still tried.
    first.note(t.error());
  } else {
    TimeSettings ts;
    ts.Timezone = t->TZ;
    ts.NTPEnabled = t->NTP;
    // A device that reports no UTC time still gets a time section, without DeviceTime and
    // DriftSeconds.
    if (t->UTC) {
      ts.DeviceTime = *t->UTC;
      // Positive when the camera's clock is ahead: 12:00:10 on the device against 12:00:07.6 here
      // is 2.4 s, stored as 2. The local clock is read after the answer has arrived, so the delay
      // of the answer makes the camera look slightly behind.
      double drift = std::chrono::duration<double>(*t->UTC - now_()).count();
      ts.DriftSeconds = static_cast<int64_t>(std::llround(drift));
    }
    // The server name is an extra: if this request fails, the field stays unset and the error is
    // not noted.
    if (auto ntp = c.GetNTP(ctx, url, cr)) ts.NTPServer = ntp->Server;
    doc.Time = std::move(ts);
  }

  // Service addresses, then imaging and encoding at the addresses the device named.
  if (auto svc = c.GetServiceAddrs(ctx, url, cr); !svc) {
    // Without addresses both imaging and encoding are left out, but the network section is still
    // read.
    first.note(svc.error());
  } else {
    // Imaging needs the media address too, because the video sources are listed there.
    if (!svc->Imaging.empty() && !svc->Media.empty()) {
      if (auto im = readImaging(c, ctx, *svc, cr)) doc.Imaging = *im;
      else first.note(im.error());
    }
    // Does not depend on the imaging result, so a camera without image controls still reports its
    // encoders.
    if (!svc->Media.empty()) {
      if (auto enc = readEncoding(c, ctx, svc->Media, cr)) doc.Encoding = std::move(*enc);
      else first.note(enc.error());
    }
  }

  // Network.
  if (auto net = c.GetNetworkInfo(ctx, url, cr); !net) {
    first.note(net.error());
  } else {
    NetworkSettings ns;
    ns.DHCP = net->DHCP;
    ns.IP = net->IP;
    ns.Prefix = net->Prefix;
    ns.Gateway = net->Gateway;
    ns.DNS = net->DNS;
    ns.MAC = net->MAC;
    // Matches ApplyDeviceSettings, which has no step that writes network settings.
    ns.ReadOnly = true;
    doc.Network = std::move(ns);
  }

  // One section is enough for success, and errors noted for the others are then dropped. A time
  // section counts even if it holds few values.
  if (doc.Time || doc.Imaging || doc.Network || !doc.Encoding.empty()) return doc;
  // A successful time read would have set doc.Time, so getting here means it failed, and as the
  // first request its error is the one returned. ErrUnsupported stands in should no error have
  // been stored.
  return lw::platform::Fail(first.err ? first.err : ErrUnsupported);
}

Error Generic::ApplyDeviceSettings(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                                   const DeviceSettingsPatch& patch) {
  // Fails as a whole, with no entries per section, since nothing can be sent.
  if (!settings_ || ep.ONVIFURL.empty()) return ErrUnsupported;
  auto oc = toONVIFCreds(creds);
  const onvif::Credentials* cr = ptr(oc);
  SectionErrors failed;
  // Adds an entry only on failure, so a section that succeeded does not appear in the result.
  auto record = [&](const char* section, const Error& err) {
    if (err) failed.Sections[section] = summarizeSectionErr(err);
  };
  // Sections run in this fixed order, and a failure neither stops the later ones nor undoes the
  // earlier ones. With a bad time and a good imaging entry, the image controls are still changed
  // and only the time section is reported.
  if (patch.Time) record(kSectionTime, applyTime(ctx, ep.ONVIFURL, cr, *patch.Time));
  // Recorded without contacting the device, and the supported sections of the same patch still go
  // ahead.
  if (patch.OSD) failed.Sections[kSectionOSD] = std::string(kGenericUnsupportedSection);
  if (patch.Imaging) record(kSectionImaging, applyImaging(ctx, ep.ONVIFURL, cr, *patch.Imaging));
  if (!patch.Encoding.empty()) record(kSectionEncoding, applyEncoding(ctx, ep.ONVIFURL, cr, patch.Encoding));
  if (!patch.Advanced.empty()) failed.Sections[kSectionAdvanced] = std::string(kGenericUnsupportedSection);
  return failed.ToError();
}

Error Generic::applyTime(const Context& ctx, const std::string& url, const onvif::Credentials* creds,
                         const TimePatch& patch) const {
  // The set request carries clock, zone, NTP flag and daylight saving together, so the current
  // values are read first to fill in what the patch leaves out.
  auto cur = settings_->GetSystemDateAndTime(ctx, url, creds);
  if (!cur) return cur.error();
  onvif::SystemDateTimeSet want;
  // A device that reports no time is given the driver's clock, unless the patch names a time
  // below.
  want.UTC = cur->UTC ? *cur->UTC : now_();
  want.TZ = patch.Timezone ? *patch.Timezone : cur->TZ;
  want.NTP = patch.NTPEnabled ? *patch.NTPEnabled : cur->NTP;
  want.DaylightSavings = cur->DST;
  if (patch.DeviceTime) {
    // A manual time wins over NTPEnabled.
    want.NTP = false;
    want.UTC = *patch.DeviceTime;
  }
  // Comes before the clock is set, so a refused server ends the section with date, zone and NTP
  // flag untouched. An empty server name is ignored and does not clear the one on the device.
  if (patch.NTPServer && !patch.NTPServer->empty()) {
    if (Error err = settings_->SetNTP(ctx, url, creds, *patch.NTPServer)) return err;
  }
  return settings_->SetSystemDateAndTime(ctx, url, creds, want);
}

Error Generic::applyImaging(const Context& ctx, const std::string& url, const onvif::Credentials* creds,
                            const ImagingPatch& patch) const {
  auto svc = settings_->GetServiceAddrs(ctx, url, creds);
  if (!svc) return svc.error();
  // The sources come from one service and the controls from the other, as in readImaging, so a
  // missing address rules out the section.
  if (svc->Imaging.empty() || svc->Media.empty()) return ErrUnsupported;
  auto sources = settings_->GetVideoSources(ctx, svc->Media, creds);
  if (!sources) return sources.error();
  // Here a device without a video source is an error, while a settings read just leaves the
  // section out: a requested change must not seem to have worked.
  if (sources->empty()) return ErrUnsupported;
  const std::string& source = sources->front();
  auto ranges = settings_->GetImagingOptions(ctx, svc->Imaging, source, creds);
  if (!ranges) return ranges.error();

  // Fields for which the device reports no range are dropped.
  onvif::ImagingValues v;
  bool any = false;
  // Converts a control only if the patch names it and the device gives a range; the others stay
  // unset in v. Brightness 50 with a range of 0 to 255 is sent as 127.5.
  auto put = [&](const std::optional<int>& n, const std::optional<onvif::FloatRange>& r, std::optional<double>& out) {
    if (n && r) {
      out = denormalize(*n, *r);
      any = true;
    }
  };
  put(patch.Brightness, ranges->Brightness, v.Brightness);
  put(patch.Contrast, ranges->Contrast, v.Contrast);
  put(patch.Saturation, ranges->Saturation, v.Saturation);
  put(patch.Sharpness, ranges->Sharpness, v.Sharpness);
  // With nothing left to send, the section counts as applied and no request is made.
  if (!any) return {};
  return settings_->SetImagingSettings(ctx, svc->Imaging, source, creds, v);
}

Error Generic::applyEncoding(const Context& ctx, const std::string& url, const onvif::Credentials* creds,
                             const std::vector<EncodingPatch>& entries) const {
  auto svc = settings_->GetServiceAddrs(ctx, url, creds);
  if (!svc) return svc.error();
  if (svc->Media.empty()) return ErrUnsupported;
  auto cfgs = settings_->GetVideoEncoderConfigurations(ctx, svc->Media, creds);
  if (!cfgs) return cfgs.error();
  // Holds pointers into cfgs, which must stay unchanged until the loop below is done.
  std::unordered_map<std::string, const onvif::EncoderConfig*> byToken;
  for (const auto& cfg : *cfgs) byToken[cfg.Token] = &cfg;  // a repeated token keeps the last

  // Entries are sent one by one and the first failure ends the section. For the tokens A, X, B
  // with X unknown, A is already changed on the device and B is never sent.
  for (const EncodingPatch& e : entries) {
    auto it = byToken.find(e.Token);
    if (it == byToken.end()) return lw::platform::Errorf("unknown encoder token %q", e.Token);
    // A copy of the configuration as fetched, so fields the entry leaves out go back unchanged.
    // Two entries with the same token both start from the fetched values, not from each other's
    // result.
    onvif::EncoderConfig cfg = *it->second;
    if (e.Codec) cfg.Encoding = platform::ToUpper(*e.Codec);
    if (e.Width) cfg.Width = *e.Width;
    if (e.Height) cfg.Height = *e.Height;
    if (e.FPS) cfg.FPS = *e.FPS;
    if (e.BitrateKbps) cfg.BitrateKbps = *e.BitrateKbps;
    if (e.GOP) cfg.GovLength = *e.GOP;
    if (Error err = settings_->SetVideoEncoderConfiguration(ctx, svc->Media, creds, cfg)) return err;
  }
  return {};
}

}  // namespace lw::driver
