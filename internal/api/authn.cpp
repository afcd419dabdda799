/*
 * Turns a bearer token into a Principal in the request context, where PrincipalFrom finds it;
 * without a valid token the request ends with 401 and the next handler is not called.
 */
#include "internal/api/authn.h"

#include "internal/api/errors.h"

namespace lw::api {

http::Middleware Authn(std::shared_ptr<const auth::Tokenizer> t) {
  return [t](http::Handler next) -> http::Handler {
    return [t, next = std::move(next)](http::Request& r, http::Response& w) {
      constexpr std::string_view prefix = "Bearer ";
      std::string_view h = r.Headers().Get("Authorization");
      // `<=` also refuses the bare prefix, 7 characters with no token after it.
      if (h.size() <= prefix.size() || h.substr(0, prefix.size()) != prefix) {
        WriteError(w, 401, "unauthenticated", "missing bearer token");
        return;
      }
      auto p = t->Validate(h.substr(prefix.size()));
      if (!p) {
        WriteError(w, 401, "unauthenticated", "invalid or expired token");
        return;
      }
      r.SetCtx(r.Ctx().WithValue(ctxPrincipal, std::move(*p)));
      next(r, w);
    };
  };
}

}  // namespace lw::api
