// First-administrator bootstrap.
//
// A fresh installation has no user who could log in. The operator writes a
// one-shot file with "email=" and "password=" lines; at start the daemon
// reads it and, when the database holds no user at all, creates the default
// tenant, its first site "HQ", the administrator and the administrator's
// grant of the system role "admin". Once read with both values the file is
// overwritten with zeros and removed, whatever happens next, so it can never
// be used to reset a password of a running system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"

namespace lw::bootstrap {

// Seeds the first administrator from the file at `path` when it exists.
// No file: nothing happens. An unreadable or incomplete file is an error and
// stays in place; any later failure leaves the file shredded.
platform::Error MaybeSeedFromFile(const platform::Context& ctx, platform::db::Pool& pool, const std::string& path);

// Creates (or updates, through upserts) the default tenant "default" named
// "LumenWard", its site "HQ", the user with `email` and the hash of
// `password` (an existing user of that address, in any letter case, only
// gets the new hash) and the user's grant of the system role "admin" without
// a site. Gives the user's id. Does not look at the users table first.
platform::Result<std::string> BootstrapAdmin(const platform::Context& ctx, platform::db::Pool& pool,
                                             std::string_view email, std::string_view password);

// The contents of a bootstrap file.
struct CredFile {
  std::string email;
  std::string password;
  bool found = false;  // false when the file does not exist
};

// Reads the file: lines split at their first "="; key "email" (value
// trimmed) and "password" (value as written); blank lines, "#" comments,
// other keys and lines without "=" skipped; the last of repeated keys counts;
// a CR before the LF is dropped; a line longer than 65,535 bytes fails.
platform::Result<CredFile> readCredFile(const std::string& path);

// Overwrites a regular file with zeros (one pass, flushed to disk) and
// removes the path; both are tried whatever fails. The first failure is
// returned (a path that is already gone is none).
platform::Error shred(const std::string& path);

}  // namespace lw::bootstrap
