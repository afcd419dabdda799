// Bearer-token authentication of the API's authenticated route group.
#pragma once

#include <memory>

#include "internal/api/middleware.h"
#include "internal/auth/token.h"

namespace lw::api {

// A middleware that requires "Authorization: Bearer <token>" (exactly this
// scheme spelling and one blank), validates the token with `tk` and stores
// the caller's Principal in the request context.
http::Middleware Authn(std::shared_ptr<const auth::Tokenizer> tk);

}  // namespace lw::api
