// Floor maps: a tenant's floor-plan images (PNG or SVG) with cameras pinned
// at positions relative to the image's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/time.h"

namespace lw::camera {

// One floor map. A map without an image reads with empty path and type and
// a size of 0 (an SVG has no size either).
struct Map {
  std::string id;
  std::string name;
  std::string image_path;
  std::string image_mime;
  int64_t width_px = 0;
  int64_t height_px = 0;
  platform::Time created_at{};
  platform::Time updated_at{};
};

// One camera pin; x and y are fractions of the image's width and height.
struct MapObject {
  std::string id;
  std::string map_id;
  std::string camera_id;
  double x = 0;
  double y = 0;
  std::string label;  // empty when none is stored
};

// The whole content of a pin, for creation and for update alike.
struct MapObjectInput {
  std::string camera_id;
  double x = 0;
  double y = 0;
  std::string label;
};

// The largest map image accepted, in bytes.
inline constexpr size_t mapImageMaxBytes = 10485760;
// The largest width and height of a PNG map, in pixels: a small file may
// claim a huge image that every viewer's browser would have to decode.
inline constexpr uint32_t mapImageMaxSide = 16384;

// Width and height from a PNG header: the signature, the IHDR chunk that
// must follow it and, for a paletted image, every chunk up to PLTE, each
// with its length inside the data and a matching CRC. Nothing for any
// other format or a damaged or truncated header, and for a zero size.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::string_view data);

}  // namespace lw::camera
