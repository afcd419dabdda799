// Reading the configuration file and its secret files.
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "internal/config/config.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"

namespace lw::config {

using platform::ErrnoText;
using platform::Errorf;
using platform::Fail;

namespace {

// ---- files ------------------------------------------------------------------

// The whole content of a file. Errors: "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd;
  // A signal can interrupt open before it finishes; EINTR then means "try again", not a failure.
  // O_CLOEXEC keeps the descriptor from leaking into a program that this process later starts with
  // exec.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  std::string out;
  char buf[16384];
  // Reads until a read returns 0 bytes, so the size need not be known beforehand. A short read is
  // normal and just adds what arrived: a 20000-byte file may come as 16384 and then 3616 bytes. An
  // empty file gives an empty string, not an error.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it, and the message must give the reason
      // the read failed.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("read %s: %s", path, ErrnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Length of the white-space character that starts `s` (0 when none): the
// ASCII space, tab, line feed, vertical tab, form feed and carriage return,
// and the Unicode white space U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The range from tab to carriage return is codes 9 to 13, which takes in all five ASCII control
  // characters that count as white space.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // A position past the end reads as 0, which equals none of the bytes tested below. A character
  // cut off at the end of `s` is therefore not white space, and no test needs its own length
  // check.
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  // The other characters are matched by their UTF-8 bytes. U+00A0, for example, is C2 A0, so the
  // length is 2; a C2 followed by any other byte starts an ordinary character.
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  // U+2000 to U+203F share the lead bytes E2 80, and the third byte is 0x80 plus the low six bits:
  // U+2028 gives A8 and U+202F gives AF.
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned char t = byte(2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends `s` (0 when none).
size_t SpaceAtBack(std::string_view s) {
  // Tries the last 1, 2 and 3 bytes as one character and accepts a length only when SpaceAtFront
  // reports exactly that length. For text ending in C2 A0, the lone A0 gives 0, then the two bytes
  // give 2. The equality matters: the suffix "\n\n" gives 1, not 2, but has already matched at
  // length 1.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (SpaceAtFront(s.substr(s.size() - len)) == len) return len;
  return 0;
}

// Strips whole characters, never single bytes of one, from the front and then from the back. White
// space inside the text stays: " a b\n" becomes "a b". Text that is all white space ends up empty
// in the first loop.
std::string TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  // Copies the remaining part, so the result does not depend on the caller's buffer staying alive.
  return std::string(s);
}

// A secret file's content without surrounding white space.
Result<std::string> ReadSecret(const std::string& path) {
  // An empty path means the key was missing, null or empty in the configuration. It is refused
  // here, so the caller of an optional secret must test the path before calling.
  if (path.empty()) return Fail(platform::Error::New("missing required secret_file path"));
  auto content = ReadWholeFile(path);
  if (!content) return Fail(Errorf("read secret %s: %w", path, content.error()));
  // Trimming drops the line feed that editors put at the end of a file, which would otherwise
  // become part of the secret. A file of nothing but white space gives an empty string and no
  // error; Load tests for that where the signing key is concerned.
  return TrimSpace(*content);
}

// The Web Push public key of a private key file's text: the unpadded
// URL-safe Base64 of the 65-byte uncompressed P-256 point.
Result<std::string> VAPIDPublicKey(std::string_view private_key_text) {
  // Trimmed here as well, so the function also takes raw file text; for text that has come through
  // ReadSecret this changes nothing.
  std::string text = TrimSpace(private_key_text);
  auto scalar = platform::Base64RawURLDecode(text);
  if (!scalar) return Fail(Errorf("vapid: decode private key: %w", scalar.error()));
  auto point = platform::P256PublicFromPrivate(*scalar);
  if (!point) return Fail(Errorf("vapid: invalid private key: %w", point.error()));
  // 65 bytes are 520 bits, and at 6 bits a character that makes 87 characters without padding.
  return platform::Base64RawURLEncode(*point);
}

// ---- YAML decoding ------------------------------------------------------------
//
// Each record is decoded by a table of its keys; a key the table lacks is
// ignored, a key the file lacks keeps its zero value, and a null value
// leaves the zero value too.

using Decode = std::function<Error(const YAML::Node&, const std::string& key)>;
using Fields = std::vector<std::pair<std::string_view, Decode>>;

// yaml-cpp counts lines from 0, while editors and the error texts count from 1.
std::string Line(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1); }

Error Mismatch(const YAML::Node& n, const std::string& key, std::string_view want) {
  std::string got;
  switch (n.Type()) {
    case YAML::NodeType::Map: got = "a mapping"; break;
    case YAML::NodeType::Sequence: got = "a sequence"; break;
    default: got = platform::Quote(n.Scalar()); break;
  }
  return Errorf("%s: %s: cannot use %s as %s", Line(n), key, got, want);
}

// A quoted scalar is text, whatever it looks like; only a plain one may be
// read as a number or a boolean.
bool IsPlainScalar(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

// Extends the dotted path that error messages show. The root has an empty path, so its keys come
// out as "server" and not ".server"; one level down "server" and "api" give "server.api".
std::string Child(const std::string& key, std::string_view name) {
  return key.empty() ? std::string(name) : key + "." + std::string(name);
}

// Goes through the keys of the file, not the table, and looks each one up by exact name, upper and
// lower case being different. Fields are thus decoded in file order. The table is searched
// linearly, which is cheap for tables of this size.
Error DecodeMap(const YAML::Node& n, const std::string& key, const Fields& fields) {
  // A section written with nothing after its colon is null. It counts as an empty mapping, and so
  // does an empty document at the root.
  if (n.IsNull()) return Error();
  // The root has no key path to report, so the message calls it "document".
  if (!n.IsMap()) return Mismatch(n, key.empty() ? "document" : key, "a mapping");
  for (auto it = n.begin(); it != n.end(); ++it) {
    // A key that is itself a mapping, a sequence or null cannot equal a field name, so it is
    // passed over like any unknown key.
    if (!it->first.IsScalar()) continue;
    const std::string& name = it->first.Scalar();
    for (const auto& [field, decode] : fields) {
      if (field == name) {
        LW_CHECK(decode(it->second, Child(key, name)));
        break;
      }
    }
  }
  return Error();
}

// Returns a decoder that keeps a pointer to `out` and writes there when it runs later. The target
// must therefore outlive the decoder and must not move meanwhile; the same holds for the other
// decoder makers below. Plain scalars are taken as written, without conversion, so 0123 stays
// "0123" and yes stays "yes".
Decode Text(std::string& out) {
  return [p = &out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return Error();
    if (!n.IsScalar()) return Mismatch(n, key, "a text");
    *p = n.Scalar();
    return Error();
  };
}

// Integers of the YAML core schema: decimal with an optional sign, 0x hex
// and 0o octal.
Decode Int(int64_t& out) {
  // The sign, the base prefix and the digits are taken apart in that order, so -0x10 is accepted
  // and gives -16. A leading zero alone does not mean octal: 010 is 10, and 0o10 is 8.
  return [p = &out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return Error();
    if (!IsPlainScalar(n)) return Mismatch(n, key, "an integer");
    std::string_view s = n.Scalar();
    bool neg = false;
    // The sign is removed by hand because from_chars takes no plus, and no minus for an unsigned
    // type. That also refuses a second sign: "+-5" leaves "-5", which does not parse.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" stays in base 10, where parsing
    // stops at the x and the value is refused.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      base = s[1] == 'x' ? 16 : 8;
      s.remove_prefix(2);
    }
    uint64_t mag = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
    // The magnitude may reach 9223372036854775807 for a positive number and one more for a
    // negative one, since int64_t has one more value below zero than above.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    // The end test refuses trailing characters, such as the "s" of "10s", which from_chars would
    // leave unread while still reporting success. `ec` catches numbers too large for 64 bits, and
    // the limit those that fit in uint64_t but not in int64_t. The subtraction from 0 that follows
    // is done unsigned, so that the lowest value, whose magnitude is 2^63, does not overflow.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || mag > limit)
      return Mismatch(n, key, "an integer");
    *p = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return Error();
  };
}

// Reals of the YAML core schema, integers included, and .inf / .nan.
Decode Real(double& out) {
  return [p = &out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return Error();
    if (!IsPlainScalar(n)) return Mismatch(n, key, "a number");
    std::string_view s = n.Scalar();
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    double v = 0;
    // The sign is already off, so "-.inf" and "+.inf" match here too, and `neg` is applied at the
    // end.
    if (s == ".inf" || s == ".Inf" || s == ".INF") {
      v = std::numeric_limits<double>::infinity();
    } else if ((s == ".nan" || s == ".NaN" || s == ".NAN") && !neg && n.Scalar()[0] != '+') {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      // Digits must start the text (from_chars would also take "inf" and
      // "nan", which YAML writes differently).
      bool digit_or_point = !s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '.');
      // A value beyond the range of double, such as 1e999, sets `ec` and is refused instead of
      // becoming infinity. The digit test also stops a doubled sign: "--1" leaves "-1", which
      // from_chars alone would accept.
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (!digit_or_point || ec != std::errc() || end != s.data() + s.size()) return Mismatch(n, key, "a number");
    }
    *p = neg ? -v : v;
    return Error();
  };
}

// YAML booleans, with the older yes/no and on/off spellings.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",  "N",  "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
  // Spellings must match exactly, so "yEs" is in neither list and gives nullopt, which the callers
  // turn into a mismatch. An empty text gives nullopt as well.
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

Decode Bool(bool& out) {
  return [p = &out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) return Error();
    // A quoted "yes" is text and does not reach ParseBool; it ends in the same mismatch as an
    // unknown word.
    std::optional<bool> v = IsPlainScalar(n) ? ParseBool(n.Scalar()) : std::nullopt;
    if (!v) return Mismatch(n, key, "a boolean");
    *p = *v;
    return Error();
  };
}

// A switch: null stays absent (on).
Decode Switch(std::optional<bool>& out) {
  // Unlike Bool, this keeps three states apart: a missing or null key leaves the optional empty,
  // "off" stores false and "on" stores true. Code that reads the setting can thus tell "not
  // mentioned" from "turned off".
  return [p = &out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) {
      p->reset();
      return Error();
    }
    std::optional<bool> v = IsPlainScalar(n) ? ParseBool(n.Scalar()) : std::nullopt;
    if (!v) return Mismatch(n, key, "a boolean");
    *p = *v;
    return Error();
  };
}

// A duration: the scalar's text, quoted or not, as duration text.
Decode Dur(Duration& out) {
  // Quoting is not checked, because the value is parsed from its text in either case.
  // UnmarshalYAML decides which texts are durations, and the target is written only when it
  // succeeds.
  return [p = &out](const YAML::Node& n, const std::string& key) -> Error {
    if (n.IsNull()) {
      *p = Duration();
      return Error();
    }
    if (!n.IsScalar()) return Mismatch(n, key, "a duration");
    auto d = Duration::UnmarshalYAML(n.Scalar());
    if (!d) return d.error();
    *p = *d;
    return Error();
  };
}

// Wraps a table as a decoder, which is what lets tables nest. The decoder owns its table, so the
// temporary lists in ConfigFields may go away once it is built.
Decode Record(Fields fields) {
  return [fields = std::move(fields)](const YAML::Node& n, const std::string& key) -> Error {
    return DecodeMap(n, key, fields);
  };
}

// A sequence whose elements are decoded into fresh T values by the decoder
// that `element` makes for each.
template <class T>
Decode List(std::vector<T>& out, Decode (*element)(T&)) {
  // `element` is a plain function pointer, so it can hold no state; all it gets is the element to
  // bind to. Decoding replaces the old content of the list, and a null value leaves it empty.
  return [p = &out, element](const YAML::Node& n, const std::string& key) -> Error {
    p->clear();
    if (n.IsNull()) return Error();
    if (!n.IsSequence()) return Mismatch(n, key, "a sequence");
    p->reserve(n.size());
    size_t i = 0;
    for (auto it = n.begin(); it != n.end(); ++it, ++i) {
      // A fresh value for each element keeps the fields of one entry from carrying over into the
      // next. A null element is not skipped: it adds a zero value to the list.
      T value{};
      // The decoder is bound to the local `value` and is gone when this statement ends, so moving
      // the value into the vector afterwards leaves no decoder pointing at it. The index becomes
      // part of the path, as in "webrtc.ice_servers[0].urls".
      LW_CHECK(element(value)(*it, key + "[" + std::to_string(i) + "]"));
      p->push_back(std::move(value));
    }
    return Error();
  };
}

Decode TextList(std::vector<std::string>& out) {
  // T is written out because it lets the lambda convert to the function pointer that List expects.
  return List<std::string>(out, [](std::string& s) { return Text(s); });
}

// Serves both the top-level "transcode" and "recording.transcode". The decoders hold no path of
// their own, so errors still name the right one of the two.
Decode TranscodeRecord(Transcode& t) {
  return Record({{"max_concurrent", Int(t.max_concurrent)},
                 {"fps", Int(t.fps)},
                 {"preset", Text(t.preset)},
                 {"tune", Text(t.tune)},
                 {"profile", Text(t.profile)}});
}

Decode ICEServerRecord(ICEServer& s) {
  return Record({{"urls", TextList(s.urls)}, {"username", Text(s.username)}, {"credential", Text(s.credential)}});
}

Decode PoolRecord(PoolConfig& p) {
  return Record({{"name", Text(p.name)},
                 {"base_path", Text(p.base_path)},
                 {"policy", Text(p.policy)},
                 {"quota_bytes", Int(p.quota_bytes)},
                 {"low_watermark_bytes", Int(p.low_watermark_bytes)},
                 {"high_watermark_bytes", Int(p.high_watermark_bytes)}});
}

// The keys of the whole file, bound to the fields of `c`.
Fields ConfigFields(Config& c) {
  // A key without an entry here is ignored in silence, so a new setting needs its line in this
  // table as well as its field. The decoders point into `c`, which must stay in place while the
  // table is in use. "analytics.enabled" is a Bool, so leaving it out means false, whereas the
  // other "enabled" keys are Switches and stay absent. `export_` has its underscore because export
  // is a C++ keyword.
  return {
      {"server", Record({{"api", Record({{"bind", Text(c.server.api.bind)},
                                         {"port", Int(c.server.api.port)},
                                         {"max_handler_threads", Int(c.server.api.max_handler_threads)},
                                         {"write_timeout", Dur(c.server.api.write_timeout)}})}})},
      {"database", Record({{"host", Text(c.database.host)},
                           {"port", Int(c.database.port)},
                           {"name", Text(c.database.name)},
                           {"user", Text(c.database.user)},
                           {"password_file", Text(c.database.password_file)},
                           {"sslmode", Text(c.database.sslmode)}})},
      {"redis", Record({{"addr", Text(c.redis.addr)},
                        {"password_file", Text(c.redis.password_file)},
                        {"key_prefix", Text(c.redis.key_prefix)}})},
      {"nats", Record({{"url", Text(c.nats.url)}})},
      {"auth", Record({{"jwt", Record({{"signing_key_file", Text(c.auth.jwt.signing_key_file)},
                                       {"access_ttl", Dur(c.auth.jwt.access_ttl)},
                                       {"refresh_ttl", Dur(c.auth.jwt.refresh_ttl)},
                                       {"issuer", Text(c.auth.jwt.issuer)}})}})},
      {"encryption", Record({{"data_key_file", Text(c.encryption.data_key_file)},
                             {"key_version", Int(c.encryption.key_version)}})},
      {"media", Record({{"ffmpeg_path", Text(c.media.ffmpeg_path)}})},
      {"watchdog", Record({{"enabled", Switch(c.watchdog.enabled)},
                           {"interval", Dur(c.watchdog.interval)},
                           {"probe_timeout", Dur(c.watchdog.probe_timeout)},
                           {"concurrency", Int(c.watchdog.concurrency)},
                           {"backoff_ceiling", Dur(c.watchdog.backoff_ceiling)},
                           {"fail_threshold", Int(c.watchdog.fail_threshold)}})},
      {"discovery", Record({{"scan_connected", Switch(c.discovery.scan_connected)},
                            {"subnet_cidrs", TextList(c.discovery.subnet_cidrs)}})},
      {"live", Record({{"enabled", Switch(c.live.enabled)},
                       {"cache_dir", Text(c.live.cache_dir)},
                       {"max_sessions", Int(c.live.max_sessions)},
                       {"segment_duration", Dur(c.live.segment_duration)},
                       {"idle_timeout", Dur(c.live.idle_timeout)},
                       {"start_timeout", Dur(c.live.start_timeout)}})},
      {"webrtc", Record({{"enabled", Switch(c.webrtc.enabled)},
                         {"max_sessions", Int(c.webrtc.max_sessions)},
                         {"max_peers", Int(c.webrtc.max_peers)},
                         {"max_peers_per_user", Int(c.webrtc.max_peers_per_user)},
                         {"max_pending_per_user", Int(c.webrtc.max_pending_per_user)},
                         {"ice_servers", List<ICEServer>(c.webrtc.ice_servers, ICEServerRecord)},
                         {"start_timeout", Dur(c.webrtc.start_timeout)},
                         {"idle_timeout", Dur(c.webrtc.idle_timeout)}})},
      {"transcode", TranscodeRecord(c.transcode)},
      {"recording", Record({{"root", Text(c.recording.root)},
                            {"pool_name", Text(c.recording.pool_name)},
                            {"pool_id", Text(c.recording.pool_id)},
                            {"segment_seconds", Int(c.recording.segment_seconds)},
                            {"motion_preroll_seconds", Int(c.recording.motion_preroll_seconds)},
                            {"motion_postroll_seconds", Int(c.recording.motion_postroll_seconds)},
                            {"ffmpeg_bin", Text(c.recording.ffmpeg_bin)},
                            {"ffprobe_bin", Text(c.recording.ffprobe_bin)},
                            {"scan_lookback", Dur(c.recording.scan_lookback)},
                            {"quarantine_dir", Text(c.recording.quarantine_dir)},
                            {"pools", List<PoolConfig>(c.recording.pools, PoolRecord)},
                            {"health_interval", Dur(c.recording.health_interval)},
                            {"helper_socket", Text(c.recording.helper_socket)},
                            {"transcode", TranscodeRecord(c.recording.transcode)}})},
      {"motion", Record({{"enabled", Switch(c.motion.enabled)},
                         {"max_detectors", Int(c.motion.max_detectors)},
                         {"reconcile_interval", Dur(c.motion.reconcile_interval)},
                         {"sample_fps", Real(c.motion.sample_fps)},
                         {"scale", Int(c.motion.scale)},
                         {"default_threshold", Real(c.motion.default_threshold)},
                         {"cooldown_seconds", Int(c.motion.cooldown_seconds)},
                         {"ffmpeg_bin", Text(c.motion.ffmpeg_bin)}})},
      {"analytics", Record({{"enabled", Bool(c.analytics.enabled)},
                            {"max_workers", Int(c.analytics.max_workers)},
                            {"reconcile_interval", Dur(c.analytics.reconcile_interval)},
                            {"default_sample_fps", Real(c.analytics.default_sample_fps)},
                            {"scale", Int(c.analytics.scale)},
                            {"default_min_confidence", Real(c.analytics.default_min_confidence)},
                            {"cooldown_seconds", Int(c.analytics.cooldown_seconds)},
                            {"execution_provider", Text(c.analytics.execution_provider)},
                            {"vector_store", Text(c.analytics.vector_store)},
                            {"model_dir", Text(c.analytics.model_dir)},
                            {"analyzer_bin", Text(c.analytics.analyzer_bin)},
                            {"ffmpeg_bin", Text(c.analytics.ffmpeg_bin)},
                            {"track_max_age", Dur(c.analytics.track_max_age)},
                            {"iou_threshold", Real(c.analytics.iou_threshold)},
                            {"ocr_model_path", Text(c.analytics.ocr_model_path)},
                            {"lpr_min_ocr_confidence", Real(c.analytics.lpr_min_ocr_confidence)},
                            {"metrics_interval_seconds", Int(c.analytics.metrics_interval_seconds)},
                            {"face_match_threshold", Real(c.analytics.face_match_threshold)},
                            {"embed_model_path", Text(c.analytics.embed_model_path)},
                            {"gender_model_path", Text(c.analytics.gender_model_path)},
                            {"gender_min_confidence", Real(c.analytics.gender_min_confidence)},
                            {"landmark_model_path", Text(c.analytics.landmark_model_path)}})},
      {"playback", Record({{"cache_root", Text(c.playback.cache_root)},
                           {"max_cache_bytes", Int(c.playback.max_cache_bytes)},
                           {"max_window", Dur(c.playback.max_window)}})},
      {"export", Record({{"root", Text(c.export_.root)},
                         {"max_concurrent", Int(c.export_.max_concurrent)},
                         {"max_window", Dur(c.export_.max_window)},
                         {"ttl", Dur(c.export_.ttl)},
                         {"sweep_interval", Dur(c.export_.sweep_interval)},
                         {"ffmpeg_bin", Text(c.export_.ffmpeg_bin)},
                         {"csv_max_rows", Int(c.export_.csv_max_rows)},
                         {"csv_exports_per_user", Int(c.export_.csv_exports_per_user)},
                         {"bundle_max_items", Int(c.export_.bundle_max_items)},
                         {"bundle_default_pre", Dur(c.export_.bundle_default_pre)},
                         {"bundle_default_post", Dur(c.export_.bundle_default_post)},
                         {"bundle_max_pre", Dur(c.export_.bundle_max_pre)},
                         {"bundle_max_post", Dur(c.export_.bundle_max_post)}})},
      {"retention", Record({{"interval", Dur(c.retention.interval)}, {"batch_size", Int(c.retention.batch_size)}})},
      {"maps", Record({{"asset_dir", Text(c.maps.asset_dir)}})},
      {"notifications", Record({{"dispatcher_interval", Dur(c.notifications.dispatcher_interval)},
                                {"batch_size", Int(c.notifications.batch_size)},
                                {"backoff_base", Dur(c.notifications.backoff_base)},
                                {"backoff_max", Dur(c.notifications.backoff_max)},
                                {"request_timeout", Dur(c.notifications.request_timeout)}})},
      {"escalation",
       Record({{"interval", Dur(c.escalation.interval)}, {"batch_size", Int(c.escalation.batch_size)}})},
      {"push", Record({{"vapid_private_key_file", Text(c.push.vapid_private_key_file)},
                       {"vapid_subject", Text(c.push.vapid_subject)},
                       {"ttl_seconds", Int(c.push.ttl_seconds)}})},
      {"update", Record({{"enabled", Switch(c.update.enabled)},
                         {"feed_base_url", Text(c.update.feed_base_url)},
                         {"check_interval", Dur(c.update.check_interval)},
                         {"download_dir", Text(c.update.download_dir)},
                         {"public_key_file", Text(c.update.public_key_file)}})},
  };
}

// Decodes the document into `c`. yaml-cpp reports syntax errors (and some
// internal failures) by exception; this is the one place they are caught.
Error DecodeDocument(const std::string& text, Config& c) {
  try {
    // Empty text loads as a null node, which DecodeMap accepts, so an empty file leaves `c` as it
    // was. Load then fails at the first required secret, whose path is empty.
    YAML::Node root = YAML::Load(text);
    // The table is a temporary that lives until the call returns, and the decoders copy what they
    // need out of the nodes. Nothing in `c` refers to the table or the document afterwards.
    return DecodeMap(root, "", ConfigFields(c));
  } catch (const YAML::ParserException& e) {
    // ParserException derives from YAML::Exception, so its handler must stand first or the general
    // one would take it and the position would be lost. The mark counts from 0, hence the added
    // ones.
    return Errorf("yaml: line %d, column %d: %s", static_cast<int64_t>(e.mark.line + 1),
                  static_cast<int64_t>(e.mark.column + 1), e.msg);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: %s", e.what());
  }
}

}  // namespace

// Works in a fixed order: read the file, decode it, then read the secrets, because their paths are
// known only after decoding. The first failure ends the load, so a caller gets either a complete
// Config or an error, never a half-filled one.
Result<Config> Load(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(Errorf("read config: %w", text.error()));

  Config c;
  if (Error err = DecodeDocument(*text, c)) return Fail(Errorf("parse config: %w", err));

  // The database password file is required: with no path set, ReadSecret returns an error.
  LW_TRY(c.database.password, ReadSecret(c.database.password_file));
  // Redis may run without a password, so a missing path leaves the password empty. A path that is
  // set must be readable.
  if (!c.redis.password_file.empty()) {
    LW_TRY(c.redis.password, ReadSecret(c.redis.password_file));
  }
  LW_TRY(c.auth.jwt.signing_key, ReadSecret(c.auth.jwt.signing_key_file));
  // An empty HMAC key would let anyone sign access tokens.
  if (c.auth.jwt.signing_key.empty())
    return Fail(platform::Error::New("auth.jwt.signing_key_file: signing key is empty"));
  // Required like the database password, so a missing path is an error.
  LW_TRY(c.encryption.data_key, ReadSecret(c.encryption.data_key_file));

  // Push has no switch in the file: naming a private key file is what turns it on. Without one,
  // `enabled` and both keys keep their initial values.
  if (!c.push.vapid_private_key_file.empty()) {
    LW_TRY(std::string key, ReadSecret(c.push.vapid_private_key_file));
    // The public key is computed from the private one instead of being configured, so the two
    // cannot disagree. Both steps that can fail come before the push fields are set.
    LW_TRY(std::string pub, VAPIDPublicKey(key));
    c.push.vapid_private_key = std::move(key);
    c.push.vapid_public_key = std::move(pub);
    c.push.enabled = true;
    // A missing ttl_seconds decodes as 0, so it gets 300 here, as does a negative one; 1 and above
    // are kept.
    if (c.push.ttl_seconds < 1) c.push.ttl_seconds = 300;
  }
  return c;
}

}  // namespace lw::config
