// The camera inventory handlers (cameras, logins, profiles, tags of a
// camera, health, sites) and the group and tag handlers.
//
// A stream login never travels in a stored URL and never in an answer: a
// login inside an rtsp or rtsps URL given to create or update is lifted out,
// the URL is stored without it and the login is stored sealed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/api/decode.h"
#include "internal/api/middleware.h"
#include "internal/camera/store.h"

namespace lw::api {

// ---- Request records ---------------------------------------------------------------

struct createCameraReq {
  std::string site_id;
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string ip_address;
  std::string rtsp_url;
  std::string onvif_url;
  bool ptz_capable = false;
  static const FieldTable<createCameraReq>& jsonFields();
};

// Absent or null keys leave the camera's value unchanged.
struct updateCameraReq {
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> ip_address;
  std::optional<std::string> rtsp_url;
  std::optional<std::string> onvif_url;
  std::optional<bool> ptz_capable;
  std::optional<bool> enabled;
  static const FieldTable<updateCameraReq>& jsonFields();
};

struct credentialsReq {
  std::string username;
  std::string password;
  static const FieldTable<credentialsReq>& jsonFields();
};

struct cameraTagsReq {
  std::vector<std::string> tag_ids;
  static const FieldTable<cameraTagsReq>& jsonFields();
};

struct groupReq {
  std::string name;
  std::string description;
  static const FieldTable<groupReq>& jsonFields();
};

struct groupMembersReq {
  std::vector<std::string> camera_ids;
  static const FieldTable<groupMembersReq>& jsonFields();
};

struct tagReq {
  std::string name;
  std::string color;
  static const FieldTable<tagReq>& jsonFields();
};

// ---- Helpers ----------------------------------------------------------------------------

// A URL with its login lifted out.
struct rtspSplit {
  std::string url;                           // the URL to store
  std::optional<camera::Credentials> login;  // the login it carried, if any
  // False when the text carries a login that cannot be lifted out cleanly
  // (the URL does not parse, or has another scheme): it must be refused,
  // never stored with the login in clear.
  bool ok = true;
};

// For an rtsp or rtsps URL (white space around it ignored, scheme in any
// case) that carries user information: the URL without it (scheme in lower
// case, the rest in normal form) and, when the user name is not empty, the
// percent-decoded user name and password (empty when none was given). Text
// without a login comes back exactly as given; text with a login that is not
// such a URL comes back with ok false.
rtspSplit splitRTSPUserinfo(std::string_view raw);
// The same for a camera's ONVIF address, an http or https URL.
rtspSplit splitONVIFUserinfo(std::string_view raw);

// A time as the API writes it: RFC 3339 in the host's zone with up to nine
// fractional digits.
std::string jsonTime(platform::Time t);
// jsonTime appended to out.
void appendJSONTime(std::string& out, platform::Time t);

// The records of the answers, keys in ascending order.
Json cameraJSON(const camera::Camera& c);
// The text of cameraJSON(c) as the envelope writer writes it, appended to
// out without building the document (the camera list can be long).
void appendCameraJSON(std::string& out, const camera::Camera& c);
Json cameraHealthJSON(const camera::CameraHealth& h);
Json profileJSON(const camera::Profile& p);
Json groupJSON(const camera::Group& g);
Json tagJSON(const camera::Tag& t);

// 404 camera_not_found for ErrCameraNotFound, else 500 internal_error.
void writeHealthError(http::Response& w, const Error& err);

// ---- The camera list cache -----------------------------------------------------------------
//
// The rendered answers of GET /cameras, one per tenant and query form (the
// site, status and tag filters and the caller's camera scope), each kept
// under the tenant's camera list version read before its rows were read
// (camera::CameraListVersion) and used only while that version is current.
// A write that lands while an answer is being built moves the version on,
// so that answer is never used. One cache per process, like the versions:
// tenant ids are unique, so the answers of separate stores never meet.
class cameraListCache {
 public:
  using Body = std::shared_ptr<const std::string>;

  // The cache key of the tenant's list narrowed by f: every part with its
  // length, so no two query forms share a key; a tag name by its digest.
  static std::string key(std::string_view tenantID, const camera::ListFilter& f);

  // The answer stored under key for exactly this version; null when there
  // is none.
  Body find(const std::string& key, uint64_t version) const;
  // Keeps body under key for version, unless the answer there is of a later
  // version. Past the limits (entries, and bytes of keys and answers) the
  // cache starts over empty; an entry larger than the byte limit is not
  // kept.
  void put(std::string key, uint64_t version, Body body);
  // The bytes of the keys and answers held now, counted one by one.
  size_t heldBytes() const;

  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

 private:
  struct entry {
    uint64_t version = 0;
    Body body;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, entry> entries_;
  size_t bytes_ = 0;  // of the keys and bodies held
};

// The process's camera list cache.
cameraListCache& cameraLists();

// ---- Handler records ----------------------------------------------------------------------

struct cameraHandlers {
  std::shared_ptr<camera::Store> store;

  void list(http::Request& r, http::Response& w) const;
  void create(http::Request& r, http::Response& w) const;
  void get(http::Request& r, http::Response& w) const;
  void update(http::Request& r, http::Response& w) const;
  void del(http::Request& r, http::Response& w) const;
  void setCredentials(http::Request& r, http::Response& w) const;
  void listProfiles(http::Request& r, http::Response& w) const;
  void getTags(http::Request& r, http::Response& w) const;
  void setTags(http::Request& r, http::Response& w) const;
  void getCameraHealth(http::Request& r, http::Response& w) const;
};

struct siteHandlers {
  std::shared_ptr<camera::Store> store;

  void list(http::Request& r, http::Response& w) const;
};

struct groupHandlers {
  std::shared_ptr<camera::Store> store;

  void list(http::Request& r, http::Response& w) const;
  void create(http::Request& r, http::Response& w) const;
  void update(http::Request& r, http::Response& w) const;
  void listMembers(http::Request& r, http::Response& w) const;
  void setMembers(http::Request& r, http::Response& w) const;
};

struct tagHandlers {
  std::shared_ptr<camera::Store> store;

  void list(http::Request& r, http::Response& w) const;
  void create(http::Request& r, http::Response& w) const;
};

}  // namespace lw::api
