// Serving an open file as the answer body, with byte ranges and date
// preconditions as RFC 9110 lays them down.
//
// The answer carries "Accept-Ranges: bytes" and, when the modification time
// is known (not the epoch), "Last-Modified"; no ETag is ever made, so
// If-Match only holds for "*" and If-None-Match "*" never does. In order:
//   - If-Match that fails, or else If-Unmodified-Since older than the file:
//     412 with a short plain-text body;
//   - If-None-Match "*", or else (GET and HEAD) If-Modified-Since not older
//     than the file (whole seconds): 304 without a body (412 for other
//     methods when If-None-Match fails);
//   - Range (GET only; a unit other than "bytes" is ignored), honoured only
//     when If-Range is absent or holds exactly the file's time to the second
//     (an entity tag never matches): one satisfiable range answers 206 with
//     Content-Range, several answer 206 "multipart/byteranges" (overlapping
//     and adjacent ranges merged, parts in the order first asked), ranges
//     that together ask for more bytes than the file holds or that are more
//     than 16 after merging answer the whole file with 200, and a malformed
//     or unsatisfiable Range answers 416 with
//     "Content-Range: bytes */<size>" and a short plain-text body;
//   - otherwise 200 with the whole file.
// The file is read with pread in blocks and streamed, so memory stays bounded
// whatever its size; the Content-Type set by the caller is kept (and repeated
// in each part of a multipart answer).
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/http.h"

namespace lw::platform::http {

// Serves the open file `fd` (left open; the caller closes it) whose
// modification time is `modtime` (the epoch: unknown).
void ServeContent(Request& req, Response& resp, int fd, std::chrono::system_clock::time_point modtime);

// Opens the file at `path` and serves it with its modification time. A file
// that does not exist (or is a directory) answers 404 "404 page not found",
// one that may not be read 403 "403 Forbidden", any other failure 500, all
// in plain text.
void ServeFile(Request& req, Response& resp, const std::string& path);

}  // namespace lw::platform::http
