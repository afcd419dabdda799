// The access-control routes: doors and gates (controllers) bound to a
// camera, and the allow-list rules of each. Configuration is tenant-wide:
// no route checks the caller's camera scope.
#pragma once

#include <memory>

#include "internal/api/errors.h"
#include "internal/api/server.h"
#include "internal/camera/store.h"
#include "internal/platform/http.h"

namespace lw::api {

struct accessHandlers {
  std::shared_ptr<camera::Store> store;

  void listControllers(http::Request& r, http::Response& w) const;
  void createController(http::Request& r, http::Response& w) const;
  void getController(http::Request& r, http::Response& w) const;
  void updateController(http::Request& r, http::Response& w) const;
  void deleteController(http::Request& r, http::Response& w) const;
  void listRules(http::Request& r, http::Response& w) const;
  void createRule(http::Request& r, http::Response& w) const;
  void getRule(http::Request& r, http::Response& w) const;
  void updateRule(http::Request& r, http::Response& w) const;
  void deleteRule(http::Request& r, http::Response& w) const;
};

// Answer a Store error of the controller or the rule family; false (and
// nothing written) when there is none.
bool writeAccessControllerError(http::Response& w, const Error& err);
bool writeAccessRuleError(http::Response& w, const Error& err);

// Adds the access handlers to `h` under the names the route table uses.
void addAccessHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
