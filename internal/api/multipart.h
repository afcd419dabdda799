// multipart/form-data request bodies (RFC 7578): the parts of a body held
// in memory, each with its field name, its file name when it is a file, its
// own Content-Type as sent and its content (a view into the body).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::api {

struct formPart {
  std::string name;
  std::optional<std::string> filename;  // set for a file part
  std::string content_type;             // the part's Content-Type as sent, or empty
  std::string_view data;
};

// The parts of `body` under the request's Content-Type; nothing when the
// type is not multipart/form-data with a boundary or the body is malformed
// (no closing delimiter, a part without a Content-Disposition form-data
// header, a header line without a colon).
std::optional<std::vector<formPart>> parseMultipartForm(std::string_view contentType, std::string_view body);

}  // namespace lw::api
