#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/url.h"
#include "internal/testing/testing.h"

namespace lw::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A P-256 private key of 1, whose public point is the curve's generator.
const std::string kScalarOne = std::string(31, '\0') + '\x01';
const char* const kGeneratorHex =
    "04"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// A directory with the three required secret files and a helper that loads a
// configuration text naming them.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Secret("db_password", "s3cret\n");
    Secret("jwt_key", "jwt-signing-key\n");
    Secret("data_key", std::string(32, 'k') + "\n");
  }

  std::string Secret(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    lw::testing::WriteFile(path, content);
    return path.string();
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The required keys, pointing at the secret files.
  std::string Required() const {
    return "database:\n"
           "  password_file: " + Path("db_password") + "\n"
           "auth:\n"
           "  jwt:\n"
           "    signing_key_file: " + Path("jwt_key") + "\n"
           "encryption:\n"
           "  data_key_file: " + Path("data_key") + "\n";
  }

  Result<Config> LoadText(const std::string& yaml) {
    lw::testing::WriteFile(dir_ / "lumenward.yaml", yaml);
    return Load(Path("lumenward.yaml"));
  }

  // Loads the required keys followed by `extra` and expects success.
  Config LoadOK(const std::string& extra) {
    auto c = LoadText(Required() + extra);
    EXPECT_TRUE(c.has_value()) << extra << "\n-> " << c.error().message();
    return c.has_value() ? *c : Config{};
  }

  std::string LoadError(const std::string& yaml) {
    auto c = LoadText(yaml);
    EXPECT_FALSE(c.has_value()) << yaml;
    return c.has_value() ? std::string() : c.error().message();
  }

  lw::testing::TempDir dir_;
};

TEST_F(ConfigFile, ReadsEverySectionAndSecret) {
  Secret("redis_password", "  redis pw \t\n");
  Config c = LoadOK(
      "server:\n  api:\n    bind: 127.0.0.1\n    port: 8080\n    max_handler_threads: 48\n    write_timeout: 20s\n"
      "redis:\n  addr: /run/redis.sock\n  key_prefix: lw\n  password_file: " + Path("redis_password") + "\n"
      "nats:\n  url: nats://x\n"
      "database:\n  host: db\n  port: 5433\n  name: vms\n  user: app\n  sslmode: require\n"
      "auth:\n  jwt:\n    access_ttl: 15m\n    refresh_ttl: 720h\n    issuer: lumenward\n"
      "encryption:\n  key_version: 3\n"
      "media:\n  ffmpeg_path: /usr/bin/ffmpeg\n"
      "watchdog:\n  interval: 20s\n  concurrency: 4\n  fail_threshold: 3\n"
      "discovery:\n  subnet_cidrs: [10.0.0.0/24, 192.168.1.0/24]\n"
      "live:\n  cache_dir: /tmp/live\n  max_sessions: 2\n"
      "webrtc:\n  max_peers: 4\n  max_peers_per_user: 3\n  max_pending_per_user: 2\n  ice_servers:\n"
      "    - urls: [\"stun:stun.example.org\"]\n"
      "    - urls:\n        - turn:turn.example.org\n      username: u\n      credential: c\n"
      "transcode:\n  max_concurrent: 2\n  fps: 15\n  preset: fast\n"
      "recording:\n  root: /srv/rec\n  pool_id: p1\n  segment_seconds: 6\n  scan_lookback: 1h\n"
      "  pools:\n    - name: a\n      base_path: /mnt/a\n      quota_bytes: 1000\n"
      "  transcode:\n    fps: 10\n    profile: main\n"
      "motion:\n  sample_fps: 2.5\n  default_threshold: 0.1\n"
      "analytics:\n  enabled: true\n  iou_threshold: 0.6\n  execution_provider: cuda\n"
      "playback:\n  max_cache_bytes: 1024\n"
      "export:\n  ttl: 24h\n  csv_max_rows: 50\n"
      "retention:\n  batch_size: 10\n"
      "maps:\n  asset_dir: /srv/maps\n"
      "notifications:\n  backoff_max: 2h\n"
      "escalation:\n  interval: 1m\n"
      "push:\n  vapid_subject: mailto:ops@example.org\n"
      "update:\n  feed_base_url: https://feed.example.org/\n  download_dir: /var/tmp/up\n");

  EXPECT_EQ(c.server.api.bind, "127.0.0.1");
  EXPECT_EQ(c.server.api.port, 8080);
  EXPECT_EQ(c.server.api.max_handler_threads, 48);
  EXPECT_EQ(c.server.api.WriteTimeoutOr(), Duration(std::chrono::seconds(20)));
  EXPECT_EQ(c.database.password, "s3cret");
  EXPECT_EQ(c.database.DSN(), "postgres://app:s3cret@db:5433/vms?sslmode=require");
  EXPECT_EQ(c.redis.addr, "/run/redis.sock");
  EXPECT_EQ(c.redis.key_prefix, "lw");
  EXPECT_EQ(c.redis.password, "redis pw");
  EXPECT_EQ(c.nats.url, "nats://x");
  EXPECT_EQ(c.auth.jwt.signing_key, "jwt-signing-key");
  EXPECT_EQ(c.auth.jwt.access_ttl, 15min);
  EXPECT_EQ(c.auth.jwt.refresh_ttl, 720h);
  EXPECT_EQ(c.auth.jwt.issuer, "lumenward");
  EXPECT_EQ(c.encryption.data_key, std::string(32, 'k'));
  EXPECT_EQ(c.encryption.key_version, 3);
  EXPECT_EQ(c.media.ffmpeg_path, "/usr/bin/ffmpeg");
  EXPECT_EQ(c.watchdog.interval, 20s);
  EXPECT_EQ(c.watchdog.concurrency, 4);
  EXPECT_EQ(c.watchdog.fail_threshold, 3);
  EXPECT_EQ(c.discovery.subnet_cidrs, (std::vector<std::string>{"10.0.0.0/24", "192.168.1.0/24"}));
  EXPECT_EQ(c.live.cache_dir, "/tmp/live");
  EXPECT_EQ(c.live.max_sessions, 2);
  EXPECT_EQ(c.webrtc.max_peers, 4);
  EXPECT_EQ(c.webrtc.max_peers_per_user, 3);
  EXPECT_EQ(c.webrtc.max_pending_per_user, 2);
  ASSERT_EQ(c.webrtc.ice_servers.size(), 2u);
  EXPECT_EQ(c.webrtc.ice_servers[0].urls, std::vector<std::string>{"stun:stun.example.org"});
  EXPECT_EQ(c.webrtc.ice_servers[0].username, "");
  EXPECT_EQ(c.webrtc.ice_servers[1].urls, std::vector<std::string>{"turn:turn.example.org"});
  EXPECT_EQ(c.webrtc.ice_servers[1].username, "u");
  EXPECT_EQ(c.webrtc.ice_servers[1].credential, "c");
  EXPECT_EQ(c.transcode.max_concurrent, 2);
  EXPECT_EQ(c.transcode.FPSOr(), 15);
  EXPECT_EQ(c.transcode.PresetOr(), "fast");
  EXPECT_EQ(c.transcode.ProfileOr(), "baseline");
  EXPECT_EQ(c.recording.root, "/srv/rec");
  EXPECT_EQ(c.recording.pool_id, "p1");
  EXPECT_EQ(c.recording.SegmentSecondsOr(), 6);
  EXPECT_EQ(c.recording.ScanLookbackOr(), 1h);
  ASSERT_EQ(c.recording.pools.size(), 1u);
  EXPECT_EQ(c.recording.pools[0].name, "a");
  EXPECT_EQ(c.recording.pools[0].base_path, "/mnt/a");
  EXPECT_EQ(c.recording.pools[0].quota_bytes, 1000);
  EXPECT_EQ(c.recording.transcode.FPSOr(), 10);
  EXPECT_EQ(c.recording.transcode.ProfileOr(), "main");
  EXPECT_EQ(c.recording.transcode.PresetOr(), "veryfast");
  EXPECT_DOUBLE_EQ(c.motion.SampleFPSOr(), 2.5);
  EXPECT_DOUBLE_EQ(c.motion.DefaultThresholdOr(), 0.1);
  EXPECT_TRUE(c.analytics.AnalyticsEnabled());
  EXPECT_DOUBLE_EQ(c.analytics.IoUThresholdOr(), 0.6);
  EXPECT_EQ(c.analytics.EPOr(), "cuda");
  EXPECT_EQ(c.playback.MaxCacheBytesOr(), 1024);
  EXPECT_EQ(c.export_.TTLOr(), 24h);
  EXPECT_EQ(c.export_.CSVMaxRowsOr(), 50);
  EXPECT_EQ(c.retention.BatchSizeOr(), 10);
  EXPECT_EQ(c.maps.AssetDirOr(), "/srv/maps");
  EXPECT_EQ(c.notifications.BackoffMaxOr(), 2h);
  EXPECT_EQ(c.escalation.IntervalOr(), 1min);
  EXPECT_EQ(c.push.vapid_subject, "mailto:ops@example.org");
  EXPECT_FALSE(c.push.enabled);
  EXPECT_EQ(c.update.FeedBaseURLOr(), "https://feed.example.org");
  EXPECT_EQ(c.update.DownloadDirOr(), "/var/tmp/up");
}

TEST_F(ConfigFile, DurationValues) {
  struct Case {
    std::string value;
    Duration want;
    std::string err;  // whole message when the load fails
  } cases[] = {
      {"90s", 90s, ""},
      {"\"1h30m\"", 90min, ""},
      {"'250ms'", 250ms, ""},
      {"0", Duration(), ""},
      {"-5s", -5s, ""},
      {"", Duration(), ""},  // null
      {"30", Duration(),
       R"(parse config: invalid duration "30": time: missing unit in duration "30")"},
      {"\"1d\"", Duration(), R"(parse config: invalid duration "1d": time: unknown unit "d" in duration "1d")"},
      {"1.5.5h", Duration(), R"(parse config: invalid duration "1.5.5h": time: missing unit in duration "1.5.5h")"},
      {"3000000h", Duration(), R"(parse config: invalid duration "3000000h": time: invalid duration "3000000h")"},
      {"[1s]", Duration(), ""},  // a sequence: message checked below
  };
  for (const auto& c : cases) {
    std::string yaml = Required() + "live:\n  idle_timeout: " + c.value + "\n";
    auto got = LoadText(yaml);
    if (c.value == "[1s]") {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), StartsWith("parse config: "));
      EXPECT_THAT(got.error().message(), HasSubstr("live.idle_timeout"));
    } else if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().message();
      EXPECT_EQ(got->live.idle_timeout, c.want) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST_F(ConfigFile, NegativeAndZeroValuesCountAsUnset) {
  Config c = LoadOK(
      "retention:\n  interval: -5s\n  batch_size: -1\n"
      "notifications:\n  dispatcher_interval: 0\n  batch_size: 0\n"
      "motion:\n  sample_fps: -1.5\n  default_threshold: 0\n"
      "analytics:\n  iou_threshold: 1e-9\n  max_workers: 1\n  track_max_age: 1ns\n");
  EXPECT_EQ(c.retention.interval, -5s);  // kept as written
  EXPECT_EQ(c.retention.IntervalOr(), 10min);
  EXPECT_EQ(c.retention.BatchSizeOr(), 500);
  EXPECT_EQ(c.notifications.DispatcherIntervalOr(), 15s);
  EXPECT_EQ(c.notifications.BatchSizeOr(), 100);
  EXPECT_DOUBLE_EQ(c.motion.SampleFPSOr(), 4);
  EXPECT_DOUBLE_EQ(c.motion.DefaultThresholdOr(), 0.04);
  // The smallest set values are kept.
  EXPECT_DOUBLE_EQ(c.analytics.IoUThresholdOr(), 1e-9);
  EXPECT_EQ(c.analytics.MaxWorkersOr(), 1);
  EXPECT_EQ(c.analytics.TrackMaxAgeOr(), 1ns);
}

TEST_F(ConfigFile, Switches) {
  struct Case {
    std::string live;  // the live section as written
    bool want;
  } cases[] = {
      {"", true},
      {"live:\n  cache_dir: /x\n", true},
      {"live:\n  enabled:\n", true},
      {"live:\n  enabled: null\n", true},
      {"live:\n  enabled: ~\n", true},
      {"live:\n  enabled: true\n", true},
      {"live:\n  enabled: false\n", false},
      {"live:\n  enabled: off\n", false},
  };
  for (const auto& c : cases) {
    Config cfg = LoadOK(c.live);
    EXPECT_EQ(cfg.live.LiveEnabled(), c.want) << c.live;
  }

  Config defaults = LoadOK("");
  EXPECT_TRUE(defaults.watchdog.WatchdogEnabled());
  EXPECT_TRUE(defaults.discovery.ScanConnectedEnabled());
  EXPECT_TRUE(defaults.webrtc.WebRTCEnabled());
  EXPECT_TRUE(defaults.motion.MotionEnabled());
  EXPECT_TRUE(defaults.update.UpdateEnabled());
  EXPECT_FALSE(defaults.analytics.AnalyticsEnabled());  // a plain boolean: absent is off

  Config off = LoadOK(
      "watchdog: {enabled: false}\ndiscovery: {scan_connected: false}\nwebrtc: {enabled: false}\n"
      "motion: {enabled: false}\nupdate: {enabled: false}\nanalytics: {enabled: false}\n");
  EXPECT_FALSE(off.watchdog.WatchdogEnabled());
  EXPECT_FALSE(off.discovery.ScanConnectedEnabled());
  EXPECT_FALSE(off.webrtc.WebRTCEnabled());
  EXPECT_FALSE(off.motion.MotionEnabled());
  EXPECT_FALSE(off.update.UpdateEnabled());
  EXPECT_FALSE(off.analytics.AnalyticsEnabled());
}

TEST_F(ConfigFile, WrongTypesAndSyntaxFailToParse) {
  struct Case {
    std::string yaml;
    std::string key;  // named in the message
  } cases[] = {
      {"server:\n  api:\n    port: abc\n", "server.api.port"},
      {"server:\n  api:\n    port: \"8080\"\n", "server.api.port"},  // quoted: a text
      {"server:\n  api:\n    port: 1.5\n", "server.api.port"},
      {"server:\n  api:\n    port: 9223372036854775808\n", "server.api.port"},
      {"live:\n  enabled: maybe\n", "live.enabled"},
      {"analytics:\n  enabled: \"true\"\n", "analytics.enabled"},
      {"motion:\n  sample_fps: fast\n", "motion.sample_fps"},
      {"motion:\n  sample_fps: inf\n", "motion.sample_fps"},
      {"live: [1, 2]\n", "live"},
      {"live:\n  cache_dir: {a: b}\n", "live.cache_dir"},
      {"discovery:\n  subnet_cidrs: 10.0.0.0/8\n", "discovery.subnet_cidrs"},
      {"webrtc:\n  ice_servers:\n    - urls: [a]\n    - urls: {x: y}\n", "webrtc.ice_servers[1].urls"},
  };
  for (const auto& c : cases) {
    std::string msg = LoadError(Required() + c.yaml);
    EXPECT_THAT(msg, StartsWith("parse config: ")) << c.yaml;
    EXPECT_THAT(msg, HasSubstr(c.key)) << c.yaml;
  }

  EXPECT_THAT(LoadError(Required() + "live: [1,\n  enabled: x\n"), StartsWith("parse config: yaml: line "));
  EXPECT_THAT(LoadError("just a text\n"), StartsWith("parse config: "));
  EXPECT_THAT(LoadError("- a\n- b\n"), StartsWith("parse config: "));
}

TEST_F(ConfigFile, NumbersInYAMLNotation) {
  Config c = LoadOK(
      "server:\n  api:\n    port: +0x1F90\n"
      "encryption:\n  key_version: -0o17\n"
      "motion:\n  sample_fps: 5\n  default_threshold: .5e-1\n"
      "playback:\n  max_cache_bytes: -9223372036854775808\n");
  EXPECT_EQ(c.server.api.port, 8080);
  EXPECT_EQ(c.encryption.key_version, -15);
  EXPECT_DOUBLE_EQ(c.motion.sample_fps, 5);
  EXPECT_DOUBLE_EQ(c.motion.default_threshold, 0.05);
  EXPECT_EQ(c.playback.max_cache_bytes, std::numeric_limits<int64_t>::min());
}

TEST_F(ConfigFile, UnknownKeysAndFilledFieldsAreIgnored) {
  Config c = LoadOK(
      "database:\n  password: hunter2\n  Host: upper\n  bogus: {a: [1, 2]}\n"
      "encryption:\n  data_key: inline\n"
      "push:\n  vapid_public_key: fake\n  enabled: true\n"
      "nats:\n  url: 42\n"
      "analytics:\n  model_dir: /m\n"
      "no_such_section:\n  x: [1, 2, 3]\n"
      "LIVE:\n  enabled: false\n"
      "? [complex, key]\n: value\n");
  EXPECT_EQ(c.database.password, "s3cret");
  EXPECT_EQ(c.database.host, "");
  EXPECT_EQ(c.encryption.data_key, std::string(32, 'k'));
  EXPECT_EQ(c.push.vapid_public_key, "");
  EXPECT_FALSE(c.push.enabled);
  EXPECT_EQ(c.nats.url, "42");
  EXPECT_EQ(c.analytics.model_dir, "/m");
  EXPECT_TRUE(c.live.LiveEnabled());
}

TEST_F(ConfigFile, ReadFailures) {
  auto missing = Load(Path("absent.yaml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "read config: open " + Path("absent.yaml") + ": no such file or directory");

  auto dir = Load(dir_.path().string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_THAT(dir.error().message(), StartsWith("read config: read " + dir_.path().string() + ": "));
}

TEST_F(ConfigFile, SecretFiles) {
  const std::string db = "  password_file: " + Path("db_password") + "\n";
  const std::string jwt = "auth:\n  jwt:\n    signing_key_file: " + Path("jwt_key") + "\n";
  const std::string data = "encryption:\n  data_key_file: " + Path("data_key") + "\n";
  struct Case {
    std::string name, yaml, err;
  } cases[] = {
      {"empty file", "", "missing required secret_file path"},
      {"no database password", "database:\n  host: h\n" + jwt + data, "missing required secret_file path"},
      {"no signing key", "database:\n" + db + data, "missing required secret_file path"},
      {"no data key", "database:\n" + db + jwt, "missing required secret_file path"},
      {"unreadable database password", "database:\n  password_file: " + Path("nope") + "\n" + jwt + data,
       "read secret " + Path("nope") + ": open " + Path("nope") + ": no such file or directory"},
      {"unreadable redis password",
       Required() + "redis:\n  password_file: " + Path("nope") + "\n",
       "read secret " + Path("nope") + ": open " + Path("nope") + ": no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.yaml), c.err) << c.name;

  Config no_redis = LoadOK("redis:\n  addr: localhost:6379\n");
  EXPECT_EQ(no_redis.redis.password, "");
}

TEST_F(ConfigFile, SecretsLoseSurroundingWhiteSpaceOnly) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"plain", "plain"},
      {"line\n", "line"},
      {"\r\n\t crlf \r\n", "crlf"},
      {"inner  white\tspace\n", "inner  white\tspace"},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},                                 // U+00A0
      {"\xE3\x80\x80ideographic\xE2\x80\xA8", "ideographic"},           // U+3000, U+2028
      {"\xE2\x80\x8Bzero-width\xE2\x80\x8B", "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // U+200B is not space
      {"caf\xC3\xA9", "caf\xC3\xA9"},                                   // a non-space ending
      {"\xEF\xBB\xBF" "bom", "\xEF\xBB\xBF" "bom"},                       // U+FEFF is not space
  };
  for (const auto& c : cases) {
    Secret("db_password", c.content);
    Config cfg = LoadOK("");
    EXPECT_EQ(cfg.database.password, c.want);
  }
}

TEST_F(ConfigFile, DataKeyLengthIsLeftToItsUser) {
  Secret("data_key", std::string(33, 'k') + "\n");
  EXPECT_EQ(LoadOK("").encryption.data_key.size(), 33u);
  Secret("data_key", std::string(32, 'k') + "\n");
  EXPECT_EQ(LoadOK("").encryption.data_key.size(), 32u);
}

TEST_F(ConfigFile, EmptySigningKeyIsRefused) {
  for (const char* content : {"", "\n", " \t\r\n"}) {
    Secret("jwt_key", content);
    EXPECT_EQ(LoadError(Required()), "auth.jwt.signing_key_file: signing key is empty");
  }
}

TEST_F(ConfigFile, WebPushKey) {
  std::string one = platform::Base64RawURLEncode(kScalarOne);
  std::string push = "push:\n  vapid_private_key_file: " + Path("vapid") + "\n";

  Secret("vapid", one + "\n");
  Config c = LoadOK(push);
  EXPECT_TRUE(c.push.enabled);
  EXPECT_EQ(c.push.vapid_private_key, one);
  auto generator = platform::HexDecode(kGeneratorHex);
  ASSERT_TRUE(generator.has_value());
  EXPECT_EQ(c.push.vapid_public_key, platform::Base64RawURLEncode(*generator));
  EXPECT_EQ(c.push.vapid_public_key.size(), 87u);
  EXPECT_EQ(c.push.ttl_seconds, 300);

  EXPECT_EQ(LoadOK(push + "  ttl_seconds: 60\n").push.ttl_seconds, 60);
  EXPECT_EQ(LoadOK(push + "  ttl_seconds: -3\n").push.ttl_seconds, 300);

  Config off = LoadOK("push:\n  ttl_seconds: 0\n");
  EXPECT_FALSE(off.push.enabled);
  EXPECT_EQ(off.push.ttl_seconds, 0);
  EXPECT_EQ(off.push.vapid_public_key, "");

  // A fresh key gives the public point the key generator computed.
  auto pair = platform::P256GenerateKey();
  ASSERT_TRUE(pair.has_value());
  Secret("vapid", platform::Base64RawURLEncode(pair->private_scalar));
  EXPECT_EQ(LoadOK(push).push.vapid_public_key, platform::Base64RawURLEncode(pair->public_point));

  struct Case {
    std::string content, prefix;
  } bad[] = {
      {platform::Base64URLEncode(std::string(31, '\x07') + '\x01'), "vapid: decode private key: "},  // "=" padding
      {"not+base64/", "vapid: decode private key: "},
      {platform::Base64RawURLEncode(std::string(31, '\x01')), "vapid: invalid private key: "},
      {platform::Base64RawURLEncode(std::string(33, '\x01')), "vapid: invalid private key: "},
      {platform::Base64RawURLEncode(std::string(32, '\0')), "vapid: invalid private key: "},
      {platform::Base64RawURLEncode(std::string(32, '\xff')), "vapid: invalid private key: "},  // above the order
      {"", "vapid: invalid private key: "},
  };
  for (const auto& b : bad) {
    Secret("vapid", b.content);
    EXPECT_THAT(LoadError(Required() + push), StartsWith(b.prefix)) << b.content;
  }

  EXPECT_THAT(LoadError(Required() + "push:\n  vapid_private_key_file: " + Path("nope") + "\n"),
              StartsWith("read secret " + Path("nope") + ": "));
}

TEST(Accessors, DefaultsOfUnsetValues) {
  Config c;
  EXPECT_EQ(c.server.api.WriteTimeoutOr(), 30s);
  EXPECT_EQ(c.transcode.FPSOr(), 25);
  EXPECT_EQ(c.transcode.PresetOr(), "veryfast");
  EXPECT_EQ(c.transcode.TuneOr(), "zerolatency");
  EXPECT_EQ(c.transcode.ProfileOr(), "baseline");

  const Recording& r = c.recording;
  EXPECT_EQ(r.SegmentSecondsOr(), 5);
  EXPECT_EQ(r.MotionPrerollSecondsOr(), 5);
  EXPECT_EQ(r.MotionPostrollSecondsOr(), 15);
  EXPECT_EQ(r.FFmpegBinOr(), "ffmpeg");
  EXPECT_EQ(r.FFprobeBinOr(), "ffprobe");
  EXPECT_EQ(r.ScanLookbackOr(), 48h);
  EXPECT_EQ(r.HealthIntervalOr(), 10s);
  EXPECT_EQ(r.PoolNameOr(), "local");

  const Motion& m = c.motion;
  EXPECT_EQ(m.MaxDetectorsOr(), 16);
  EXPECT_EQ(m.ReconcileIntervalOr(), 30s);
  EXPECT_DOUBLE_EQ(m.SampleFPSOr(), 4);
  EXPECT_EQ(m.ScaleOr(), 320);
  EXPECT_DOUBLE_EQ(m.DefaultThresholdOr(), 0.04);
  EXPECT_EQ(m.CooldownSecondsOr(), 15);
  EXPECT_EQ(m.FFmpegBinOr(), "ffmpeg");

  const Analytics& a = c.analytics;
  EXPECT_EQ(a.MaxWorkersOr(), 8);
  EXPECT_EQ(a.ReconcileIntervalOr(), 30s);
  EXPECT_DOUBLE_EQ(a.DefaultSampleFPSOr(), 2);
  EXPECT_EQ(a.ScaleOr(), 640);
  EXPECT_DOUBLE_EQ(a.DefaultMinConfidenceOr(), 0.5);
  EXPECT_EQ(a.CooldownSecondsOr(), 15);
  EXPECT_EQ(a.EPOr(), "cpu");
  EXPECT_EQ(a.VectorStoreOr(), "auto");
  EXPECT_EQ(a.AnalyzerBinOr(), "lumenward-analyzer");
  EXPECT_EQ(a.FFmpegBinOr(), "ffmpeg");
  EXPECT_EQ(a.TrackMaxAgeOr(), 2s);
  EXPECT_DOUBLE_EQ(a.IoUThresholdOr(), 0.3);
  EXPECT_EQ(a.OCRModelPathOr(), "/opt/vms/models/lpr-ocr.onnx");
  EXPECT_DOUBLE_EQ(a.LPRMinOCRConfidenceOr(), 0.5);
  EXPECT_EQ(a.MetricsIntervalSecondsOr(), 10);
  EXPECT_DOUBLE_EQ(a.FaceMatchThresholdOr(), 0.45);
  EXPECT_EQ(a.EmbedModelPathOr(), "/opt/vms/models/face-embed.onnx");
  EXPECT_EQ(a.GenderModelPathOr(), "/opt/vms/models/face-gender.onnx");
  EXPECT_DOUBLE_EQ(a.GenderMinConfidenceOr(), 0.5);
  EXPECT_EQ(a.LandmarkModelPathOr(), "/opt/vms/models/face-landmark.onnx");

  EXPECT_EQ(c.playback.MaxCacheBytesOr(), 2147483648);
  EXPECT_EQ(c.playback.MaxWindowOr(), 24h);

  const Export& e = c.export_;
  EXPECT_EQ(e.MaxConcurrentOr(), 1);
  EXPECT_EQ(e.MaxWindowOr(), 1h);
  EXPECT_EQ(e.TTLOr(), 72h);
  EXPECT_EQ(e.SweepIntervalOr(), 15min);
  EXPECT_EQ(e.FFmpegBinOr(), "ffmpeg");
  EXPECT_EQ(e.CSVMaxRowsOr(), 10000);
  EXPECT_EQ(e.BundleMaxItemsOr(), 100);
  EXPECT_EQ(e.BundleDefaultPreOr(), 5s);
  EXPECT_EQ(e.BundleDefaultPostOr(), 10s);
  EXPECT_EQ(e.BundleMaxPreOr(), 300s);
  EXPECT_EQ(e.BundleMaxPostOr(), 300s);

  EXPECT_EQ(c.retention.IntervalOr(), 10min);
  EXPECT_EQ(c.retention.BatchSizeOr(), 500);
  EXPECT_EQ(c.maps.AssetDirOr(), "/var/lib/vms/state/maps");
  EXPECT_EQ(c.notifications.DispatcherIntervalOr(), 15s);
  EXPECT_EQ(c.notifications.BatchSizeOr(), 100);
  EXPECT_EQ(c.notifications.BackoffBaseOr(), 30s);
  EXPECT_EQ(c.notifications.BackoffMaxOr(), 1h);
  EXPECT_EQ(c.notifications.RequestTimeoutOr(), 5s);
  EXPECT_EQ(c.escalation.IntervalOr(), 30s);
  EXPECT_EQ(c.escalation.BatchSizeOr(), 50);
  EXPECT_EQ(c.update.FeedBaseURLOr(), "");  // no built-in feed: checks are off
  EXPECT_EQ(c.update.PublicKeyFileOr(), "/etc/vms/update-signing.pub");
  EXPECT_EQ(c.update.CheckIntervalOr(), 6h);
  EXPECT_EQ(c.update.DownloadDirOr(), "/var/cache/vms/updates");
}

TEST(Accessors, FeedBaseURLLosesOneTrailingSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://feed.example.org/releases", "https://feed.example.org/releases"},
      {"https://feed.example.org/releases/", "https://feed.example.org/releases"},
      {"https://feed.example.org/releases//", "https://feed.example.org/releases/"},
  };
  for (const auto& c : cases) {
    Update u;
    u.feed_base_url = c.in;
    EXPECT_EQ(u.FeedBaseURLOr(), c.want);
  }
}

TEST(Accessors, ResolvedPools) {
  constexpr int64_t kLow = 5368709120, kHigh = 10737418240;
  Recording r;
  EXPECT_TRUE(r.ResolvedPools().empty());

  r.root = "/data/rec";
  auto implicit = r.ResolvedPools();
  ASSERT_EQ(implicit.size(), 1u);
  EXPECT_EQ(implicit[0].name, "local");
  EXPECT_EQ(implicit[0].base_path, "/data/rec/local");
  EXPECT_EQ(implicit[0].policy, "fill");
  EXPECT_EQ(implicit[0].quota_bytes, 0);
  EXPECT_EQ(implicit[0].low_watermark_bytes, kLow);
  EXPECT_EQ(implicit[0].high_watermark_bytes, kHigh);

  r.pool_name = "main";
  r.root = "/data/rec/";
  implicit = r.ResolvedPools();
  ASSERT_EQ(implicit.size(), 1u);
  EXPECT_EQ(implicit[0].name, "main");
  EXPECT_EQ(implicit[0].base_path, "/data/rec/main");

  r.pools = {{"a", "/mnt/a", "", 7, 0, -1}, {"b", "relative/b", "balance", 0, 100, 200}};
  auto configured = r.ResolvedPools();
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[0].name, "a");
  EXPECT_EQ(configured[0].base_path, "/mnt/a");
  EXPECT_EQ(configured[0].policy, "fill");
  EXPECT_EQ(configured[0].quota_bytes, 7);
  EXPECT_EQ(configured[0].low_watermark_bytes, kLow);
  EXPECT_EQ(configured[0].high_watermark_bytes, kHigh);
  EXPECT_EQ(configured[1].base_path, "relative/b");
  EXPECT_EQ(configured[1].policy, "balance");
  EXPECT_EQ(configured[1].low_watermark_bytes, 100);
  EXPECT_EQ(configured[1].high_watermark_bytes, 200);
  // The record itself keeps its blanks.
  EXPECT_EQ(r.pools[0].policy, "");
  EXPECT_EQ(r.pools[0].low_watermark_bytes, 0);
}

TEST(Accessors, DirectoriesDerivedFromTheRecordingRoot) {
  struct Case {
    std::string root, quarantine, cache, exports;
  } cases[] = {
      {"/srv/vms/recordings", "/srv/vms/recordings/quarantine", "/srv/vms/cache", "/srv/vms/exports"},
      {"/data/rec/", "/data/rec/quarantine", "/data/cache", "/data/exports"},
      {"/data//rec/./x/..", "/data/rec/quarantine", "/data/cache", "/data/exports"},
      {"/rec", "/rec/quarantine", "/cache", "/exports"},
      {"/", "/quarantine", "/cache", "/exports"},
      {"rec", "rec/quarantine", "cache", "exports"},
      {"../rec", "../rec/quarantine", "../cache", "../exports"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Recording{}.QuarantineDirOr(c.root), c.quarantine) << c.root;
    EXPECT_EQ(Playback{}.CacheRootOr(c.root), c.cache) << c.root;
    EXPECT_EQ(Export{}.RootOr(c.root), c.exports) << c.root;
  }
  Recording r;
  r.quarantine_dir = "/q";
  Playback p;
  p.cache_root = "/c/";
  Export e;
  e.root = "/e";
  EXPECT_EQ(r.QuarantineDirOr("/srv"), "/q");
  EXPECT_EQ(p.CacheRootOr("/srv"), "/c/");
  EXPECT_EQ(e.RootOr("/srv"), "/e");
}

TEST(DSN, EncodesEachPart) {
  struct Case {
    Database db;
    std::string want;
  } cases[] = {
      {{"::1", 5432, "vms", "app", "", "", "p@ss:word"}, "postgres://app:p%40ss%3Aword@[::1]:5432/vms?sslmode=disable"},
      {{"db.local", 5432, "vms", "app", "", "", ""}, "postgres://app:@db.local:5432/vms?sslmode=disable"},
      {{"db", 0, "vms", "app", "", "verify-full", "x"}, "postgres://app:x@db:0/vms?sslmode=verify-full"},
      {{"10.0.0.1", 6432, "a/b c", "us er/1", "", "a b&c", "p/?# %"},
       "postgres://us%20er%2F1:p%2F%3F%23%20%25@10.0.0.1:6432/a/b%20c?sslmode=a+b%26c"},
      {{"fe80::1%eth0", 5432, "", "u", "", "", "p"}, "postgres://u:p@[fe80::1%25eth0]:5432/?sslmode=disable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.db.DSN(), c.want);

  // Whatever the password holds, a URL parser gets it back unchanged.
  for (std::string pw : {"p@ss:w/rd?#%", "sp ace+plus", "\xC3\xA4\xE2\x82\xAC", "a%41b"}) {
    Database db{"db", 5432, "vms", "app", "", "", pw};
    auto u = platform::ParseURL(db.DSN());
    ASSERT_TRUE(u.has_value()) << db.DSN();
    EXPECT_EQ(u->password, pw);
    EXPECT_EQ(u->Hostname(), "db");
    EXPECT_EQ(u->path, "/vms");
  }
}

TEST(DurationType, TextAndConversion) {
  EXPECT_EQ(Duration(90min).String(), "1h30m0s");
  EXPECT_EQ(Duration(1500us).String(), "1.5ms");
  EXPECT_EQ(Duration().String(), "0s");
  EXPECT_EQ(Duration(-2s).String(), "-2s");
  EXPECT_EQ(platform::Sprintf("every %v", Duration(24h)), "every 24h0m0s");
  std::chrono::nanoseconds ns = Duration(3s);
  EXPECT_EQ(ns.count(), 3'000'000'000);
  EXPECT_EQ(Duration::FromNanos(7).Nanos(), 7);
  EXPECT_LT(Duration(1s), Duration(2s));

  auto bad = Duration::UnmarshalYAML("5 s");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(invalid duration "5 s": time: unknown unit " s" in duration "5 s")");
}

}  // namespace
}  // namespace lw::config
