// Small helpers shared by the benchmark programs that drive a database.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/platform/db.h"

namespace lw::bench {

// Prints what went wrong, after the program's name, and ends the run.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The first column of the one row `sql` gives, as text (empty for NULL);
// ends the run when the statement fails.
inline std::string scalar(platform::db::Pool& pool, const std::string& sql) {
  auto row = pool.QueryOne(platform::Context::Background(), sql);
  if (!row) die(sql + ": " + row.error().message());
  auto v = row->Get<std::string>(0);
  return v ? *v : std::string();
}

}  // namespace lw::bench
