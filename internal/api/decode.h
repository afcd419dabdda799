// Request bodies: one JSON value decoded into a request record.
//
// Each request record declares its JSON fields once, in a static table:
//
//   struct loginReq {
//     std::string email;
//     std::string password;
//     static const FieldTable<loginReq>& jsonFields() {
//       static const FieldTable<loginReq> t{Field("email", &loginReq::email),
//                                           Field("password", &loginReq::password)};
//       return t;
//     }
//   };
//
// Decoding follows the usual JSON-to-record rules: a key matches a field by
// exact name first, else without regard to ASCII letter case; a key that
// matches no field is refused; null leaves a plain field unchanged and clears
// an optional or a list; a value of the wrong JSON type is refused. Field
// types: std::string, bool, integers (range-checked, no fractions), double,
// Json (any value, kept as is), std::optional<T>, std::vector<T> and nested
// records with their own table.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/ids.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace lw::api {

using platform::Error;
using platform::Json;

// The largest JSON request body, in bytes.
inline constexpr size_t maxJSONBody = 1048576;

// A body larger than maxJSONBody.
extern const Error errBodyTooLarge;
// An empty body (nothing but white space).
extern const Error errEmptyBody;

template <class R>
struct FieldDef {
  std::string_view name;
  std::function<Error(const Json&, R&)> set;
};

template <class R>
using FieldTable = std::vector<FieldDef<R>>;

template <class R>
concept JSONRecord = requires {
  { R::jsonFields() } -> std::convertible_to<const FieldTable<R>&>;
};

// The field of the body that a decoding error is about, as a path from the
// top-level object: "site_id", "windows[2].start". Carried in the error's
// chain; writeDecodeError answers it as details.field.
struct badField {
  std::string path;
};

namespace jsondecode {

Error typeError(const Json& j, std::string_view want);

// err, its text kept, about the member `key` of an object: the path of the
// field inside the member (when err has one) gets the key in front.
Error inField(const Error& err, std::string_view key);
// The same for the element `index` of an array.
Error inElement(const Error& err, size_t index);

Error assign(const Json& j, std::string& out);
Error assign(const Json& j, bool& out);
Error assign(const Json& j, double& out);
Error assign(const Json& j, Json& out);
Error assignInt(const Json& j, long long& out, long long lo, long long hi);
Error assignUint(const Json& j, unsigned long long& out, unsigned long long hi);

template <std::integral T>
  requires(!std::same_as<T, bool>)
Error assign(const Json& j, T& out);
template <class T>
Error assign(const Json& j, std::optional<T>& out);
template <class T>
Error assign(const Json& j, std::vector<T>& out);
template <JSONRecord R>
Error assign(const Json& j, R& out);

// The field of `fields` that a JSON key names, or nullptr.
template <class R>
const FieldDef<R>* findField(const FieldTable<R>& fields, std::string_view key);

template <std::integral T>
  requires(!std::same_as<T, bool>)
Error assign(const Json& j, T& out) {
  if (j.is_null()) return {};
  if constexpr (std::is_signed_v<T>) {
    long long v = 0;
    LW_CHECK(assignInt(j, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    out = static_cast<T>(v);
  } else {
    unsigned long long v = 0;
    LW_CHECK(assignUint(j, v, std::numeric_limits<T>::max()));
    out = static_cast<T>(v);
  }
  return {};
}

template <class T>
Error assign(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (out) v = *out;
  LW_CHECK(assign(j, v));
  out = std::move(v);
  return {};
}

template <class T>
Error assign(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return typeError(j, "array");
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    if (Error err = assign(e, item)) return inElement(err, v.size());
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return {};
}

template <class R>
const FieldDef<R>* findField(const FieldTable<R>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.name == key) return &f;
  for (const auto& f : fields)
    if (platform::EqualFold(f.name, key)) return &f;
  return nullptr;
}

template <JSONRecord R>
Error assign(const Json& j, R& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError(j, "object");
  const FieldTable<R>& fields = R::jsonFields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FieldDef<R>* f = findField(fields, it.key());
    if (!f) return inField(platform::Errorf("json: unknown field %q", it.key()), it.key());
    if (Error err = f->set(it.value(), out)) return inField(err, f->name);
  }
  return {};
}

}  // namespace jsondecode

// A field of record R stored in `member`, under the JSON key `name`.
template <class R, class T>
FieldDef<R> Field(std::string_view name, T R::*member) {
  return FieldDef<R>{name, [member](const Json& j, R& r) { return jsondecode::assign(j, r.*member); }};
}

namespace jsondecode {

inline void normalizeIDs(std::string& id) {
  if (!id.empty()) id = idOrNil(id);
}
inline void normalizeIDs(std::vector<std::string>& ids) {
  for (auto& id : ids) normalizeIDs(id);
}
template <class T>
void normalizeIDs(std::optional<T>& v) {
  if (v) normalizeIDs(*v);
}

}  // namespace jsondecode

// A field holding an id or a list of ids (text, optional text, a list of
// text): decoded as text, then read with idOrNil, so an id that is not a UUID
// names nothing and the Store answers it as unknown. Empty text stays empty.
template <class R, class T>
FieldDef<R> IDField(std::string_view name, T R::*member) {
  return FieldDef<R>{name, [member](const Json& j, R& r) {
                       Error err = jsondecode::assign(j, r.*member);
                       if (!err) jsondecode::normalizeIDs(r.*member);
                       return err;
                     }};
}

// Parses the first JSON value of `text`; what follows it is not looked at.
// Nesting deeper than platform::kMaxJsonDepth is refused.
platform::Result<Json> parseFirstJSONValue(std::string_view text);

// Decodes a parsed value into a record.
template <JSONRecord R>
Error decodeJSON(const Json& j, R& dst) {
  return jsondecode::assign(j, dst);
}

// Decodes the request body into dst: at most maxJSONBody bytes, one JSON
// value, unknown keys refused. Gives errBodyTooLarge past the limit (the
// server then closes the connection after the answer), errEmptyBody for an
// empty body, or the syntax or type error.
Error checkJSONBody(platform::http::Request& r);
template <JSONRecord R>
Error decodeJSONBody(platform::http::Response& w, platform::http::Request& r, R& dst) {
  (void)w;
  LW_CHECK(checkJSONBody(r));
  LW_TRY(Json j, parseFirstJSONValue(r.Body()));
  return decodeJSON(j, dst);
}

// Answers a failure of decodeJSONBody: 413 request_too_large past the
// limit, else 400 invalid_request, with details.field naming the field when
// the error is about one (a value of the wrong type or out of range, an
// unknown key).
void writeDecodeError(platform::http::Response& w, const Error& err);

// decodeJSONBody, answering its failure with writeDecodeError; false when
// the request has been answered.
template <JSONRecord R>
bool readJSONBody(platform::http::Response& w, platform::http::Request& r, R& dst) {
  Error err = decodeJSONBody(w, r, dst);
  if (err) writeDecodeError(w, err);
  return !err;
}

}  // namespace lw::api
