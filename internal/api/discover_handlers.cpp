/*
 * Answers a discovery request in one pass: the optional JSON body is decoded, the camera store
 * searches on behalf of the caller's tenant, and the candidates go out as one array. The requested
 * listening time is brought into range before the store sees it. A failed search becomes a 422
 * when the subnet is at fault and a 500 otherwise.
 */
#include "internal/api/discover_handlers.h"

#include "internal/api/decode.h"
#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/camera/errors.h"
#include "internal/driver/driver.h"

namespace lw::api {

namespace {

struct discoverReq {
  std::optional<long long> timeout_seconds;
  std::string cidr;
  static const FieldTable<discoverReq>& jsonFields() {
    static const FieldTable<discoverReq> t{Field("timeout_seconds", &discoverReq::timeout_seconds),
                                           Field("cidr", &discoverReq::cidr)};
    return t;
  }
};

// One candidate with its keys in alphabetical order.
Json candidateJSON(const driver::Candidate& c) {
  Json j = Json::object();
  j["ip"] = c.IP;
  j["model"] = c.Model;
  j["name"] = c.Name;
  j["source"] = c.Source;
  j["vendor"] = c.Vendor;
  j["xaddrs"] = c.XAddrs;  // an empty array when there are none
  return j;
}

struct discoverHandlers {
  std::shared_ptr<camera::Store> store;

  // Each failure writes its own answer and returns, so one request never gets two answers.
  void discover(http::Request& r, http::Response& w) const {
    discoverReq req;
    // An empty body leaves every default.
    if (Error err = decodeJSONBody(w, r, req); err && !platform::Is(err, errEmptyBody))
      return writeDecodeError(w, err);
    const auth::Principal& p = principalOrEmpty(r.Ctx());
    auto found = store->Discover(r.Ctx(), p.tenant_id, actorFrom(r, p), discoveryListenTime(req.timeout_seconds),
                                 req.cidr);
    if (!found) {
      if (platform::Is(found.error(), camera::ErrInvalidScanCIDR)) {
        WriteError(w, 422, "invalid_scan_cidr", "cidr must be a valid IPv4 subnet within the scan size limit");
        return;
      }
      // The store's error text is left out of the answer; the client sees this fixed message
      // instead.
      WriteError(w, 500, "internal_error", "discovery failed");
      return;
    }
    // Starting from an explicit array makes a search without candidates answer {"data":[]} instead
    // of null.
    Json list = Json::array();
    for (const driver::Candidate& c : *found) list.push_back(candidateJSON(c));
    WriteJSON(w, 200, list);
  }
};

}  // namespace

std::chrono::seconds discoveryListenTime(std::optional<long long> timeoutSeconds) {
  // An absent field becomes 0 here and so shares the default with an explicit 0.
  long long s = timeoutSeconds.value_or(0);
  if (s == 0) return std::chrono::seconds(4);
  if (s < 0) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min(s, 10LL));
}

void addDiscoverHandlers(handlerSet& h, const std::shared_ptr<camera::Store>& store) {
  auto dh = std::make_shared<discoverHandlers>(discoverHandlers{.store = store});
  h.emplace("cameraHandlers.discover", bindMethod(dh, &discoverHandlers::discover));
}

}  // namespace lw::api
