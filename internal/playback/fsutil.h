// Small file-system helpers of the playback package.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::playback {

// "<op> <path>: <reason>", the reason being the system's text for `errnum`
// with a lower-case first letter ("open /x: no such file or directory").
platform::Error SysError(std::string_view op, std::string_view path, int errnum);

// The shortest equivalent path by lexical processing: repeated separators,
// "." elements and ".." elements after a name are removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// dir + "/" + name, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of a path (trailing separators ignored).
std::string BaseName(std::string_view path);

// Creates the directory and any missing parents with `mode`; an existing
// directory is fine.
platform::Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace lw::playback
