// The device-settings document: one form for every make of camera.
//
// DeviceSettings is what a read returns, DeviceSettingsPatch what a change
// sends, and SectionErrors how a change reports the sections that the device
// did not take. The JSON forms leave an optional key out when its value is
// empty (absent section, empty text, zero number, empty list); inside a
// patch every field is nullable, so that an absent field and a zero value
// differ.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::driver {

struct TimeSettings {
  // The device's clock as read; nullopt when the device reported none
  // (written as the zero time, 0001-01-01T00:00:00Z).
  std::optional<lw::platform::Time> DeviceTime;
  // Device clock minus daemon clock in whole seconds (halves away from
  // zero); 0 when the device reported no time.
  int64_t DriftSeconds = 0;
  std::string Timezone;
  bool NTPEnabled = false;
  std::string NTPServer;
};

struct OSDSettings {
  std::string DeviceName;
  std::string OverlayText;
  bool ShowTimestamp = false;
  bool ShowName = false;
};

// Each on the 0 to 100 scale; nullopt when the device does not report it.
struct ImagingSettings {
  std::optional<int> Brightness;
  std::optional<int> Contrast;
  std::optional<int> Saturation;
  std::optional<int> Sharpness;
};

struct EncodingProfile {
  std::string Token;  // the device's identifier of the encoder
  std::string Name;
  std::string Codec;  // lower case
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  int BitrateKbps = 0;
  int GOP = 0;
  std::vector<std::string> Resolutions;  // "1920x1080"
  int MinFPS = 0;
  int MaxFPS = 0;
  int MinBitrate = 0;
  int MaxBitrate = 0;
  int MinGOP = 0;
  int MaxGOP = 0;
};

// Read only: there is no patch for it.
struct NetworkSettings {
  bool DHCP = false;
  std::string IP;
  int Prefix = 0;
  std::string Gateway;
  std::vector<std::string> DNS;
  std::string MAC;
  bool ReadOnly = true;
};

// One maker-specific control; the providers use the type "enum", whose
// allowed values are listed in Options.
struct AdvancedField {
  std::string Key;
  std::string Label;
  std::string Value;
  std::string Type;
  std::vector<std::string> Options;
  bool ReadOnly = false;
};

struct DeviceSettings {
  std::string Driver;  // stamped by the camera store after a read
  std::optional<TimeSettings> Time;
  std::optional<OSDSettings> OSD;
  std::optional<ImagingSettings> Imaging;
  std::vector<EncodingProfile> Encoding;
  std::optional<NetworkSettings> Network;
  std::vector<AdvancedField> Advanced;
};

struct TimePatch {
  std::optional<lw::platform::Time> DeviceTime;
  std::optional<std::string> Timezone;
  std::optional<bool> NTPEnabled;
  std::optional<std::string> NTPServer;
};

struct OSDPatch {
  std::optional<std::string> DeviceName;
  std::optional<std::string> OverlayText;
  std::optional<bool> ShowTimestamp;
  std::optional<bool> ShowName;
};

struct ImagingPatch {
  std::optional<int> Brightness;
  std::optional<int> Contrast;
  std::optional<int> Saturation;
  std::optional<int> Sharpness;
};

struct EncodingPatch {
  std::string Token;  // required: the encoder to change
  std::optional<std::string> Codec;
  std::optional<int> Width;
  std::optional<int> Height;
  std::optional<int> FPS;
  std::optional<int> BitrateKbps;
  std::optional<int> GOP;
};

struct DeviceSettingsPatch {
  std::optional<TimePatch> Time;
  std::optional<OSDPatch> OSD;
  std::optional<ImagingPatch> Imaging;
  std::vector<EncodingPatch> Encoding;
  std::map<std::string, std::string> Advanced;  // advanced field key to new value

  // No time, OSD or imaging section, no encoding entry and no advanced
  // entry: nothing to send to a device.
  bool Empty() const;
};

// JSON forms. from_json throws nlohmann's exceptions on a wrong type or a
// missing encoding token; decode through lw::platform::DecodeJson, which
// turns them into an Error.
void to_json(nlohmann::ordered_json& j, const DeviceSettings& s);
void from_json(const nlohmann::ordered_json& j, DeviceSettings& s);
void to_json(nlohmann::ordered_json& j, const DeviceSettingsPatch& p);
void from_json(const nlohmann::ordered_json& j, DeviceSettingsPatch& p);

// Section names, the keys of SectionErrors.
inline constexpr const char* kSectionTime = "time";
inline constexpr const char* kSectionOSD = "osd";
inline constexpr const char* kSectionImaging = "imaging";
inline constexpr const char* kSectionEncoding = "encoding";
inline constexpr const char* kSectionAdvanced = "advanced";

// The per-section failures of an apply: section name to a short message,
// failed sections only. It travels as an Error (ToError) whose detail
// callers read back with lw::platform::As<SectionErrors>.
struct SectionErrors {
  std::map<std::string, std::string> Sections;  // ordered by name, byte order

  // "device settings apply failed: " and "<name>: <message>" per section in
  // name order, joined by "; ".
  std::string Error() const;
  // Nil when no section failed, else an error with this detail and text.
  lw::platform::Error ToError() const;
};

// The message stored for a failed section, by the first matching cause:
// a refused login, an unreachable device, a blocked address, an unexpected
// answer, an unsupported operation; otherwise the error's own text.
std::string summarizeSectionErr(const lw::platform::Error& err);

}  // namespace lw::driver
