// Records of the analytics configuration and results kept by the Store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::camera {

// Plain records that carry analytics settings into the Store and its results back out. A
// PipelineConfigInput is checked by validatePipelineInput and saved; it is read back as a
// PipelineConfig, which adds live status. Coordinates of lines and zones are fractions of the
// picture from 0 to 1, and an empty class list is stored as no list at all.
struct CountLine {
  std::string ID, Label;
  std::array<double, 2> A{}, B{};
  std::vector<std::string> Classes;
};

struct CountZone {
  std::string ID, Label;
  std::vector<std::array<double, 2>> Polygon;
  std::vector<std::string> Classes;
};

// Unset optionals take the Store's defaults on saving, and empty lists erase the stored geometry.
struct PipelineConfigInput {
  bool Enabled = false;
  std::optional<std::string> ModelID;
  std::optional<double> SampleFPS;
  std::optional<double> MinConfidence;
  std::vector<CountLine> CountLines;
  std::vector<CountZone> CountZones;
};

// The Store fills this by position, so the field order must not change alone.
struct PipelineStatus {
  bool Running = false;
  bool Degraded = false;
  std::string EP, Model;
  int64_t FramesDecoded = 0, FramesDropped = 0, FramesInferred = 0;
  double EffectiveFPS = 0;
};

struct PipelineConfig {
  bool Enabled = false;
  std::optional<std::string> ModelID;
  std::optional<double> SampleFPS;
  std::optional<double> MinConfidence;
  std::vector<CountLine> CountLines;
  std::vector<CountZone> CountZones;
  // False when the camera has no saved row; the optional fields above are then unset.
  bool Configured = false;
  PipelineStatus Status;
};

struct AIModel {
  std::string ID, Name, Version, Detector, Provider;
  std::string InputShape, Labels;  // raw JSON, empty when null
};

struct Detection {
  std::string ID, CameraID, Label;
  double Confidence = 0;
  std::string BBox;  // raw JSON
  platform::Time DetectedTS{};
  // Unset when the attribute is missing, or, for RecordingID, when no recording covers the
  // detection time.
  std::optional<std::string> RecordingID, PlateText, PlateNormalized, PlateRegion, Identity, Gender;
  std::optional<double> IdentityScore;
};

// A field left at its default adds no condition.
struct DetectionFilter {
  std::string CameraID, Label, Plate, Identity;
  platform::Time From{}, To{};
  int64_t Limit = 0;
  std::string Cursor;
  std::vector<std::string> RestrictCameras;
};

struct CountLineSummary {
  std::string LineID, Class;
  int64_t In = 0, Out = 0;
};
struct CountZoneSummary {
  std::string ZoneID, Class;
  // Current is live occupancy and ignores the requested time range.
  int64_t Enter = 0, Exit = 0, Current = 0;
};
struct CountSummary {
  std::vector<CountLineSummary> Lines;
  std::vector<CountZoneSummary> Zones;
};

struct HeatmapCell {
  int64_t X = 0, Y = 0, N = 0;
};
struct HeatmapLabelCount {
  std::string Label;
  int64_t N = 0;
};
struct Heatmap {
  int GridW = 0, GridH = 0;
  std::vector<HeatmapCell> Cells;
  // Max and Total follow the label filter; Labels does not.
  int64_t Max = 0, Total = 0;
  std::vector<HeatmapLabelCount> Labels;
};

// The checks of a pipeline configuration (ErrInvalidPipelineConfig).
platform::Error validatePipelineInput(const PipelineConfigInput& in);

}  // namespace lw::camera
