// Output lines: status lines and detection lines, one JSON object each.
//
// The text follows the daemon's reader byte for byte: keys in a fixed order,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// floats in their shortest form.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "cmd/lumenward-analyzer/analyzer.h"

namespace lw::analyzer {

namespace {

using platform::Json;

// Appends s as a JSON string. nlohmann's writer escapes control characters
// and replaces invalid UTF-8; the HTML-significant characters and the two
// line separators are escaped here on top of that.
void appendString(std::string& out, std::string_view s) {
  // DumpJson's result already carries the surrounding quotes, so they pass through the loop and
  // callers add none. Going byte by byte is enough because "<", ">" and "&" never occur inside a
  // multi-byte UTF-8 sequence.
  std::string base = platform::DumpJson(Json(std::string(s)));
  for (size_t i = 0; i < base.size(); ++i) {
    char c = base[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xe2':
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The skip of two plus the loop's own step
        // consumes all three bytes. Any other character led by E2, such as the euro sign E2 82 AC,
        // is copied one byte at a time.
        if (i + 2 < base.size() && base[i + 1] == '\x80' && (base[i + 2] == '\xa8' || base[i + 2] == '\xa9')) {
          out += base[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

// Returns false and leaves out untouched for NaN and the infinities, which JSON cannot express.
bool appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  out += jsonFloat(v);
  return true;
}

template <class I>
void appendInt(std::string& out, I v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room and r.ec needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Recurses through arrays and objects. On false, out may already hold part of the value, so the
// caller must discard the whole text.
bool appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: appendInt(out, v.get<int64_t>()); return true;
    case Json::value_t::number_unsigned: appendInt(out, v.get<uint64_t>()); return true;
    case Json::value_t::number_float: return appendFloat(out, v.get<double>());
    case Json::value_t::string: appendString(out, v.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      // Orders by key bytes. Keys within an object are unique, so the pointers never decide. The
      // views borrow from v, which outlives them.
      std::sort(items.begin(), items.end());
      out += '{';
      bool first = true;
      for (auto& [k, e] : items) {
        if (!first) out += ',';
        first = false;
        appendString(out, k);
        out += ':';
        if (!appendValue(out, *e)) return false;
      }
      out += '}';
      return true;
    }
    default: return false;  // binary values have no JSON form
  }
}

}  // namespace

// Shortest digits that read back as the same double: 1e20 gives "100000000000000000000", 1e21
// gives "1e+21". Zero is kept out of the exponent branch, and negative zero gives "-0". Finiteness
// is left to the caller, as appendFloat does.
std::string jsonFloat(double v) {
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    // to_chars writes at least two exponent digits, so at most one leading zero needs removing;
    // "1e-10" stays as it is.
    if (e != std::string::npos && s.size() > e + 3 && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Chooses the layout from the decimal exponent but keeps all the shortest digits: 123456 has
// exponent 5 and stays "123456", while 1234567 becomes "1.234567e+06". Unlike jsonFloat, it drops
// the sign of negative zero.
std::string shortestG(double v) {
  char buf[64];
  if (v == 0) return "0";
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) {
    // printf writes at least two exponent digits: "1e+06", "1e-05".
    auto e = sci.find('e');
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    char eb[16];
    std::snprintf(eb, sizeof eb, "%02d", ax);
    return mant + "e" + sign + eb;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string encodeStatusLine(const StatusLine& s) {
  std::string out = "{\"type\":\"status\",\"ep\":";
  appendString(out, s.EP);
  out += ",\"model\":";
  appendString(out, s.Model);
  out += ",\"degraded\":";
  out += s.Degraded ? "true" : "false";
  // The comma operator keeps the key and its number under the one condition, so a zero counter
  // leaves out both.
  if (s.M.FramesDecoded != 0) out += ",\"frames_decoded\":", appendInt(out, s.M.FramesDecoded);
  if (s.M.FramesDropped != 0) out += ",\"frames_dropped\":", appendInt(out, s.M.FramesDropped);
  if (s.M.FramesInferred != 0) out += ",\"frames_inferred\":", appendInt(out, s.M.FramesInferred);
  // The finiteness test must precede the key: appendFloat would write nothing for NaN, leaving a
  // key without a value.
  if (s.M.EffectiveFPS != 0 && std::isfinite(s.M.EffectiveFPS)) out += ",\"effective_fps\":", appendFloat(out, s.M.EffectiveFPS);
  out += "}\n";
  return out;
}

Result<std::string> encodeDetectionLine(const Detection& d) {
  using std::chrono::floor;
  // Rounding down rather than toward zero keeps times before 1970 on their own day, and so in the
  // right year.
  auto year = int(std::chrono::year_month_day(floor<std::chrono::days>(d.TS)).year());
  if (year < 0 || year > 9999) return platform::Fail(Error::New("json: Time.MarshalJSON: year outside of range [0,9999]"));
  std::string out = "{\"ts\":";
  appendString(out, platform::FormatRFC3339Nano(d.TS));
  out += ",\"label\":";
  appendString(out, d.Label);
  out += ",\"confidence\":";
  // Once ok is false, later values are skipped while the punctuation still goes out. The malformed
  // text is never returned, because ok is tested before the end.
  bool ok = appendFloat(out, d.Confidence);
  out += ",\"bbox\":{\"x\":";
  ok = ok && appendFloat(out, d.Box.X);
  out += ",\"y\":";
  ok = ok && appendFloat(out, d.Box.Y);
  out += ",\"w\":";
  ok = ok && appendFloat(out, d.Box.W);
  out += ",\"h\":";
  ok = ok && appendFloat(out, d.Box.H);
  out += '}';
  if (!d.Attributes.empty()) {
    out += ",\"attributes\":{";
    bool first = true;
    for (const auto& [k, v] : d.Attributes) {  // std::map: ascending byte order
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      ok = ok && appendValue(out, v);
    }
    out += '}';
  }
  if (!ok) return platform::Fail(Error::New("json: unsupported value: a number that is not finite"));
  out += "}\n";
  return out;
}

}  // namespace lw::analyzer
