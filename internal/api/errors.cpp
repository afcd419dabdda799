#include "internal/api/errors.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace lw::api {

namespace {

// True when every number in j is finite (JSON has no NaN or infinity).
bool encodable(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_float:
      return std::isfinite(j.get_ref<const Json::number_float_t&>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& v : j)
        if (!encodable(v)) return false;
      return true;
    default:
      return true;
  }
}

}  // namespace

// "<", ">" and "&" never occur in JSON syntax outside strings, so replacing
// them everywhere in the text escapes exactly the string contents (keys
// included), which keeps an answer safe to embed in HTML.
std::string escapeHTML(std::string s) {
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::optional<std::string> encode(const Json& envelope) {
  if (!encodable(envelope)) return std::nullopt;
  return escapeHTML(platform::DumpJson(envelope));
}

void write(platform::http::Response& w, int status, const std::optional<std::string>& body) {
  w.Headers().Set("Content-Type", kJSONContentType);
  if (!body) {
    w.WriteHeader(500);
    (void)w.Write(kFallbackErrorBody);
    return;
  }
  w.WriteHeader(status);
  (void)w.Write(*body);  // a client that went away is not our failure
}

}  // namespace

Json SortedObject(const Json& j) {
  if (!j.is_object()) return j;
  std::vector<std::pair<std::string, const Json*>> members;
  members.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = *v;
  return out;
}

std::optional<std::string> encodeSuccess(const Json& data) {
  // Written around the value rather than through a wrapping document, so a
  // large answer is not copied.
  if (!encodable(data)) return std::nullopt;
  std::string text = platform::DumpJson(data);
  std::string out;
  out.reserve(text.size() + 9);
  out += "{\"data\":";
  out += text;
  out += '}';
  return escapeHTML(std::move(out));
}

std::optional<std::string> encodeError(std::string_view code, std::string_view message, const Json& details) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  if (details.is_object() ? !details.empty() : !details.is_null()) err["details"] = SortedObject(details);
  Json env = Json::object();
  env["error"] = std::move(err);
  return encode(env);
}

void WriteEncoded(platform::http::Response& w, int status, const std::optional<std::string>& body) {
  write(w, status, body);
}

void WriteJSON(platform::http::Response& w, int status, const Json& data) {
  write(w, status, encodeSuccess(data));
}

void WriteError(platform::http::Response& w, int status, std::string_view code, std::string_view message,
                const Json& details) {
  write(w, status, encodeError(code, message, details));
}

}  // namespace lw::api
