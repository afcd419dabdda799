// Facts about a refusal that the client whose request caused it may be
// shown: what was refused and what is allowed. The API adds them to its
// error answer as "details". They ride in the error's chain like any detail,
// so every layer that wraps the error passes them on.
//
//   return platform::WithClientDetails(ErrWindowTooLarge, {{"max_window_seconds", 86400}});
#pragma once

#include <utility>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace lw::platform {

struct ClientDetails {
  Json fields;  // a JSON object
};

// err, with its text and its identity for Is kept, carrying `fields`.
inline Error WithClientDetails(const Error& err, Json fields) {
  return Error::WithDetail(ClientDetails{std::move(fields)}, err.message(), {err});
}

// The fields of the outermost ClientDetails in err's chain; null when none.
inline Json ClientDetailsOf(const Error& err) {
  const ClientDetails* d = As<ClientDetails>(err);
  return d ? d->fields : Json();
}

}  // namespace lw::platform
