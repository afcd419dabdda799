// The schema migration runner.
//
// Migration files are named "<version>_<title>.<up|down>.<ext>" (for example
// "0001_init_tenancy.up.sql"); other names are ignored. The database records
// the version of the last file run, and whether it ran to its end, in the
// one-row table schema_migrations(version bigint, dirty boolean) of the
// connection's current schema. Each run applies, in version order, every up
// file above the recorded version; each file is sent as one script, so it
// applies entirely or not at all. A session-level advisory lock (waited for
// at most 15 s) makes concurrent runners on one database take turns. Down
// files are never run.
#pragma once

#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/filetree.h"

namespace lw::platform {

// Brings the database at `url` up to the newest version among the files in
// `dir` of `fs`. Opens its own connection and closes it before returning.
// Errors begin with "migration source: " (unreadable tree, two files of one
// version and direction), "migrate init: " (connection, version table) or
// "migrate up: " (lock time-out, dirty database, a recorded version without
// a file, a failing file, whose error names the line and column in the file
// and carries the file's text). Files applied before a failing one stay
// applied; the failing one leaves the version row dirty.
Error Migrate(const FileTree& fs, std::string_view dir, std::string_view url);

}  // namespace lw::platform
