/*
 * Converts the mount helper's requests and responses between C++ records and JSON text. Each
 * record has a to_json that builds an object and a from_json that first resets the record, then
 * copies in the members it knows, so unknown keys are ignored. The small readers at the top share
 * one rule: an absent or null member keeps the default, while one of the wrong type throws. Nested
 * records are handled by their own converter pair, and the four functions at the end join these
 * converters to the platform's JSON text routines.
 */
#include "internal/mounthelper/json.h"

namespace lw::mounthelper {

using platform::Json;

namespace {

// The value must be an object (or null, which reads as an empty record).
bool BeginObject(const Json& j, const char* record) {
  // False tells the caller to stop with the record it has just reset; a wrong type throws instead,
  // so the readers that follow only ever see an object.
  if (j.is_null()) return false;
  if (!j.is_object())
    throw Json::type_error::create(302, std::string(record) + " must be an object, but is " + j.type_name(), &j);
  return true;
}

// Member `key`, or null when it is absent or null. A member of another kind
// (`is` tells; `kind` names it in the message) throws type_error 302.
const Json* Field(const Json& j, const char* key, bool (Json::*is)() const noexcept, const char* kind) {
  // The returned pointer refers into j, so it is valid only while j lives and is not modified.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!((*it).*is)())
    throw Json::type_error::create(302, std::string("\"") + key + "\" must be " + kind + ", but is " + it->type_name(),
                                   &*it);
  return &*it;
}

// Each reads member `key` into out; absent or null leaves out unchanged.
void Text(const Json& j, const char* key, std::string& out) {
  if (const Json* v = Field(j, key, &Json::is_string, "a string")) out = v->get<std::string>();
}

void Bool(const Json& j, const char* key, bool& out) {
  if (const Json* v = Field(j, key, &Json::is_boolean, "a boolean")) out = v->get<bool>();
}

// Reads an integer that must fit 32 bits, and throws rather than letting the conversion to int
// wrap. A fraction such as 1.5 already fails the type check in Field.
void Int(const Json& j, const char* key, int& out) {
  const Json* v = Field(j, key, &Json::is_number_integer, "an integer");
  if (v == nullptr) return;
  // The library stores integers as either signed or unsigned 64-bit, so each form is compared in
  // its own type. An unsigned 3000000000 exceeds 2147483647 and throws, while a signed -1 lies
  // within both limits and passes.
  if (v->is_number_unsigned() ? v->get<uint64_t>() > uint64_t(INT32_MAX)
                              : (v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX))
    throw Json::out_of_range::create(406, std::string("\"") + key + "\" is out of range", v);
  out = v->get<int>();
}

// Reads a nested record and keeps presence distinct from content: null or no member leaves out as
// it was, while an empty object {} sets it to a record of defaults.
template <class T>
void Member(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Decoding goes into a local first, so out is not touched when from_json throws.
  T v;
  from_json(*it, v);
  out = std::move(v);
}

// Leaves out empty strings, so a reader cannot tell an empty value from one that was never set.
void PutIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(Json& j, const SMBSpec& v) {
  j = Json::object();
  j["server"] = v.Server;
  j["share"] = v.Share;
  PutIfSet(j, "subpath", v.Subpath);
  PutIfSet(j, "domain", v.Domain);
  j["username"] = v.Username;
  PutIfSet(j, "password", v.Password);
  PutIfSet(j, "version", v.Version);
}

void from_json(const Json& j, SMBSpec& v) {
  // The reset matters because the readers skip absent members; without it a reused record would
  // keep values from an earlier decode.
  v = {};
  if (!BeginObject(j, "smb")) return;
  Text(j, "server", v.Server);
  Text(j, "share", v.Share);
  Text(j, "subpath", v.Subpath);
  Text(j, "domain", v.Domain);
  Text(j, "username", v.Username);
  Text(j, "password", v.Password);
  Text(j, "version", v.Version);
}

void to_json(Json& j, const NFSSpec& v) {
  j = Json::object();
  j["server"] = v.Server;
  j["export"] = v.Export;
  PutIfSet(j, "version", v.Version);
}

void from_json(const Json& j, NFSSpec& v) {
  v = {};
  if (!BeginObject(j, "nfs")) return;
  Text(j, "server", v.Server);
  Text(j, "export", v.Export);
  Text(j, "version", v.Version);
}

void to_json(Json& j, const ISCSISpec& v) {
  j = Json::object();
  j["portal"] = v.Portal;
  j["iqn"] = v.IQN;
  // Written even when it is 0, so the number is explicit in the text.
  j["lun"] = v.LUN;
  PutIfSet(j, "chap_user", v.CHAPUser);
  PutIfSet(j, "chap_secret", v.CHAPSecret);
}

void from_json(const Json& j, ISCSISpec& v) {
  v = {};
  if (!BeginObject(j, "iscsi")) return;
  Text(j, "portal", v.Portal);
  Text(j, "iqn", v.IQN);
  Int(j, "lun", v.LUN);
  Text(j, "chap_user", v.CHAPUser);
  Text(j, "chap_secret", v.CHAPSecret);
}

void to_json(Json& j, const UpdateSpec& v) {
  j = Json::object();
  j["version"] = v.Version;
  j["deb_path"] = v.DebPath;
  j["sha256"] = v.SHA256;
}

void from_json(const Json& j, UpdateSpec& v) {
  v = {};
  if (!BeginObject(j, "update")) return;
  Text(j, "version", v.Version);
  Text(j, "deb_path", v.DebPath);
  Text(j, "sha256", v.SHA256);
}

void to_json(Json& j, const Request& v) {
  j = Json::object();
  j["verb"] = v.Verb;
  j["name"] = v.Name;
  PutIfSet(j, "kind", v.Kind);
  // Only the specs that are set are written; which of them suits the verb or kind is not checked
  // here.
  if (v.SMB) j["smb"] = *v.SMB;
  if (v.NFS) j["nfs"] = *v.NFS;
  if (v.ISCSI) j["iscsi"] = *v.ISCSI;
  if (v.Update) j["update"] = *v.Update;
  PutIfSet(j, "confirm", v.Confirm);
}

void from_json(const Json& j, Request& v) {
  v = {};
  if (!BeginObject(j, "request")) return;
  Text(j, "verb", v.Verb);
  Text(j, "name", v.Name);
  Text(j, "kind", v.Kind);
  Member(j, "smb", v.SMB);
  Member(j, "nfs", v.NFS);
  Member(j, "iscsi", v.ISCSI);
  Member(j, "update", v.Update);
  Text(j, "confirm", v.Confirm);
}

void to_json(Json& j, const MountStatus& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["kind"] = v.Kind;
  j["mount_point"] = v.MountPoint;
  j["mounted"] = v.Mounted;
  PutIfSet(j, "error", v.Error);
}

void from_json(const Json& j, MountStatus& v) {
  v = {};
  if (!BeginObject(j, "mount status")) return;
  Text(j, "name", v.Name);
  Text(j, "kind", v.Kind);
  Text(j, "mount_point", v.MountPoint);
  Bool(j, "mounted", v.Mounted);
  Text(j, "error", v.Error);
}

void to_json(Json& j, const Response& v) {
  j = Json::object();
  j["ok"] = v.OK;
  PutIfSet(j, "code", v.Code);
  PutIfSet(j, "error", v.Error);
  PutIfSet(j, "mount_point", v.MountPoint);
  // An empty list is omitted, and from_json then leaves Mounts empty, so the list survives the
  // round trip.
  if (!v.Mounts.empty()) {
    Json mounts = Json::array();
    for (const MountStatus& m : v.Mounts) mounts.push_back(m);
    j["mounts"] = std::move(mounts);
  }
}

void from_json(const Json& j, Response& v) {
  v = {};
  if (!BeginObject(j, "response")) return;
  Bool(j, "ok", v.OK);
  Text(j, "code", v.Code);
  Text(j, "error", v.Error);
  Text(j, "mount_point", v.MountPoint);
  if (const Json* mounts = Field(j, "mounts", &Json::is_array, "an array")) {
    v.Mounts.reserve(mounts->size());
    // Order and duplicates are kept. A null element becomes a default MountStatus, and an element
    // of another non-object type throws, which abandons the whole response.
    for (const Json& m : *mounts) {
      MountStatus s;
      from_json(m, s);
      v.Mounts.push_back(std::move(s));
    }
  }
}

// Json(req) selects the to_json overload above by argument type. The text carries no added line
// end; Client::Do appends the newline itself.
std::string EncodeRequest(const Request& req) { return platform::DumpJson(Json(req)); }
std::string EncodeResponse(const Response& resp) { return platform::DumpJson(Json(resp)); }
Result<Request> DecodeRequest(std::string_view text) { return platform::DecodeJson<Request>(text); }
Result<Response> DecodeResponse(std::string_view text) { return platform::DecodeJson<Response>(text); }

}  // namespace lw::mounthelper
