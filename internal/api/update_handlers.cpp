/*
 * Serves the software update routes by passing each request to the update manager and turning the
 * result into an HTTP answer. Each handler gets the manager through the helper and returns at once
 * when that yields nullptr, as the 503 is already written by then. A busy manager becomes a 409,
 * other failures a 502 carrying the error's text. The three handlers are bound to one shared
 * object, which holds the store.
 */
#include "internal/api/update_handlers.h"

#include "internal/api/handlers.h"
#include "internal/update/update.h"

namespace lw::api {

namespace {

// The manager, or nullptr after answering 503.
update::Manager* manager(const camera::Store& store, http::Response& w) {
  // Only a borrowed pointer: it does not keep the manager alive, so the handlers use it within the
  // call and do not store it.
  update::Manager* m = store.UpdateManager().get();
  if (!m) WriteError(w, 503, "update_unavailable", "software updates are disabled on this system");
  return m;
}

void inProgress(http::Response& w) { WriteError(w, 409, "update_in_progress", "an update is already in progress"); }

}  // namespace

void systemUpdateHandlers::status(http::Request&, http::Response& w) const {
  update::Manager* m = manager(*store, w);
  if (!m) return;
  WriteJSON(w, 200, m->Status().ToJSON());
}

void systemUpdateHandlers::check(http::Request& r, http::Response& w) const {
  update::Manager* m = manager(*store, w);
  if (!m) return;
  auto [st, err] = m->CheckNow(r.Ctx());
  // Tested before the general error branch, which would otherwise report a busy manager as an
  // unreachable feed.
  if (platform::Is(err, update::ErrBusy)) return inProgress(w);
  if (err) {
    WriteError(w, 502, "feed_unreachable", "could not reach the release feed", Json{{"detail", err.message()}});
    return;
  }
  WriteJSON(w, 200, st.ToJSON());
}

void systemUpdateHandlers::apply(http::Request& r, http::Response& w) const {
  update::Manager* m = manager(*store, w);
  if (!m) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  Error err = m->Apply(r.Ctx(), update::Actor{.TenantID = p.tenant_id, .UserID = p.user_id, .IP = clientIP(r)});
  if (platform::Is(err, update::ErrBusy)) return inProgress(w);
  if (platform::Is(err, update::ErrNoUpdate)) {
    WriteError(w, 409, "no_update_available", "no newer version is available");
    return;
  }
  if (err) {
    WriteError(w, 502, "update_failed", "could not start the update", Json{{"detail", err.message()}});
    return;
  }
  // 202 because the update has only been started; the status is read after Apply.
  WriteJSON(w, 202, m->Status().ToJSON());
}

void addSystemUpdateHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  auto uh = std::make_shared<systemUpdateHandlers>(systemUpdateHandlers{.store = std::move(store)});
  h.emplace("systemUpdateHandlers.status", bindMethod(uh, &systemUpdateHandlers::status));
  h.emplace("systemUpdateHandlers.check", bindMethod(uh, &systemUpdateHandlers::check));
  h.emplace("systemUpdateHandlers.apply", bindMethod(uh, &systemUpdateHandlers::apply));
}

}  // namespace lw::api
