// The schema migrations that the daemon carries inside its executable: the
// numbered *.sql files of this folder, at the root of the tree, generated at
// build time (see embed.cmake).
#pragma once

#include "internal/platform/filetree.h"

namespace lw::migrations {

// Every migration file by name ("0001_init_tenancy.up.sql" ...).
const platform::FileTree& FS();

}  // namespace lw::migrations
