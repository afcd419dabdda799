// The floor map routes: maps with their plan image (PNG or SVG, uploaded
// once as a multipart form when the map is created, served back as a file
// with ranges) and the camera pins placed on them. Maps are visible to every
// holder of map.view in the tenant; the caller's camera scope narrows the
// pins listed and decides which pins may be placed, moved or removed.
#pragma once

#include <memory>

#include "internal/api/errors.h"
#include "internal/api/server.h"
#include "internal/camera/store.h"
#include "internal/platform/http.h"

namespace lw::api {

// The largest map image accepted, and the largest upload body: the image
// plus room for the form's other parts and headers.
inline constexpr int64_t mapUploadMaxBytes = 10485760;
inline constexpr int64_t mapUploadBodyLimit = mapUploadMaxBytes + 4096;

struct mapHandlers {
  std::shared_ptr<camera::Store> store;

  void list(http::Request& r, http::Response& w) const;
  void create(http::Request& r, http::Response& w) const;
  void get(http::Request& r, http::Response& w) const;
  void del(http::Request& r, http::Response& w) const;
  void image(http::Request& r, http::Response& w) const;
  void listObjects(http::Request& r, http::Response& w) const;
  void createObject(http::Request& r, http::Response& w) const;
  void updateObject(http::Request& r, http::Response& w) const;
  void deleteObject(http::Request& r, http::Response& w) const;
};

// Answers a Store error of the map family; false (and nothing written)
// when there is no error.
bool writeMapError(http::Response& w, const Error& err);

// Adds the map handlers to `h` under the names the route table uses.
void addMapHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
