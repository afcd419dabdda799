// The tenant administration handlers: users, roles, the permission
// catalogue, and the audit chain's listing and verification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/decode.h"
#include "internal/api/middleware.h"
#include "internal/auth/login.h"
#include "internal/camera/store.h"

namespace lw::api {

// ---- Request records ---------------------------------------------------------------

struct userRequest {
  std::string email;
  std::string display_name;
  std::string password;
  std::string status;
  std::optional<std::vector<std::string>> role_ids;  // absent or null: none (create), unchanged (update)
  static const FieldTable<userRequest>& jsonFields();
};

struct passwordResetRequest {
  std::string password;
  static const FieldTable<passwordResetRequest>& jsonFields();
};

struct roleRequest {
  std::string name;
  std::string description;
  std::vector<std::string> permissions;
  std::vector<std::string> cameras;
  static const FieldTable<roleRequest>& jsonFields();
};

// ---- Answer records ------------------------------------------------------------------

Json userJSON(const camera::User& u);
Json roleJSON(const camera::Role& r);
Json auditEntryJSON(const camera::AuditEntry& e);

// ---- Error mappers ---------------------------------------------------------------------

// Answer a Store error of the user and role routes; the fallbacks are 500
// "internal" "user operation failed" and "role operation failed".
void writeUserError(http::Response& w, const Error& err);
void writeRoleError(http::Response& w, const Error& err);

// ---- Handler records ---------------------------------------------------------------------

struct userHandlers {
  std::shared_ptr<camera::Store> store;
  // Clears the sign-in lock of a user whose password is reset; may be null.
  std::shared_ptr<auth::Authenticator> a;

  void list(http::Request& r, http::Response& w) const;
  void get(http::Request& r, http::Response& w) const;
  void create(http::Request& r, http::Response& w) const;
  void update(http::Request& r, http::Response& w) const;
  void resetPassword(http::Request& r, http::Response& w) const;
  void resetMFA(http::Request& r, http::Response& w) const;
  void del(http::Request& r, http::Response& w) const;
};

struct roleHandlers {
  std::shared_ptr<camera::Store> store;

  void list(http::Request& r, http::Response& w) const;
  void get(http::Request& r, http::Response& w) const;
  void create(http::Request& r, http::Response& w) const;
  void update(http::Request& r, http::Response& w) const;
  void del(http::Request& r, http::Response& w) const;
  // The permission catalogue in its own order.
  void permissions(http::Request& r, http::Response& w) const;
};

struct auditHandlers {
  std::shared_ptr<camera::Store> store;

  void list(http::Request& r, http::Response& w) const;
  void verify(http::Request& r, http::Response& w) const;
};

}  // namespace lw::api
