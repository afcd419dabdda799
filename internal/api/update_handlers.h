// The software update routes: the update manager's state, a check of the
// release feed now, and the start of an update. The manager is reached
// through the Store; a build with updates disabled has none.
#pragma once

#include <memory>

#include "internal/api/server.h"
#include "internal/camera/store.h"
#include "internal/platform/http.h"

namespace lw::api {

struct systemUpdateHandlers {
  std::shared_ptr<camera::Store> store;

  // 200 with the manager's status.
  void status(http::Request& r, http::Response& w) const;
  // 200 with the status after asking the feed.
  void check(http::Request& r, http::Response& w) const;
  // 202 with the status once the update has started.
  void apply(http::Request& r, http::Response& w) const;
};

// Adds the update handlers to `h` under the names the route table uses.
void addSystemUpdateHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
