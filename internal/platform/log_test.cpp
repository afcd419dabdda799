#include "internal/platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/platform/json.h"
#include "internal/testing/testing.h"

namespace lw::platform {
namespace {

using namespace std::chrono_literals;

// Collects every record handed to the sink.
struct Capture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogSink sink() {
    auto l = lines;
    return [l](std::string_view line) { l->emplace_back(line); };
  }
};

// The part of a text record after "YYYY/MM/DD HH:MM:SS ".
std::string AfterStamp(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  return line.substr(20);
}

// The part of a JSON record after its "time" member.
std::string AfterTime(const std::string& line) {
  static const std::regex time(
      R"re(^\{"time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2})",)re");
  EXPECT_TRUE(std::regex_search(line, time)) << line;
  return line.substr(line.find("\",") + 2);
}

const Time kT = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 4h + 5min + 6s + 123456789ns;

TEST(TextLogger, FormatsValuesLikeKeyValueText) {
  struct Case {
    Attr attr;
    const char* want;
  };
  const Case cases[] = {
      {Attr("k", "plain"), "k=plain"},
      {Attr("k", ""), "k=\"\""},
      {Attr("k", std::string("two words")), "k=\"two words\""},
      {Attr("k", "a=b"), "k=\"a=b\""},
      {Attr("k", "say \"hi\""), R"(k="say \"hi\"")"},
      {Attr("k", "back\\slash"), R"(k=back\slash)"},
      {Attr("k", "line\nbreak"), R"(k="line\nbreak")"},
      {Attr("k", "tab\there"), R"(k="tab\there")"},
      {Attr("k", "h\xc3\xa9llo"), "k=h\xc3\xa9llo"},
      {Attr("k", "bad\xff"), R"(k="bad\xff")"},
      {Attr("k", "nb\xc2\xa0sp"), "k=\"nb\xc2\xa0sp\""},
      {Attr("two words", 1), "\"two words\"=1"},
      {Attr("k", -42), "k=-42"},
      {Attr("k", std::numeric_limits<uint64_t>::max()), "k=18446744073709551615"},
      {Attr("k", 0.5), "k=0.5"},
      {Attr("k", 123456.0), "k=123456"},
      {Attr("k", 1e6), "k=1e+06"},
      {Attr("k", 1234567.5), "k=1.2345675e+06"},
      {Attr("k", 0.0001), "k=0.0001"},
      {Attr("k", 1e-5), "k=1e-05"},
      {Attr("k", std::nan("")), "k=NaN"},
      {Attr("k", -std::numeric_limits<double>::infinity()), "k=-Inf"},
      {Attr("k", true), "k=true"},
      {Attr("err", Error()), "err=<nil>"},
      {Attr("err", Error::New("disk gone")), "err=\"disk gone\""},
      {Attr("err", Errorf("open %s: %w", "/x", Error::New("denied"))), "err=\"open /x: denied\""},
      {Attr("interval", 90s), "interval=1m30s"},
      {Attr("interval", 1500us), "interval=1.5ms"},
      {Attr::Duration("interval", 24LL * 3600 * 1000000000), "interval=24h0m0s"},
      {Attr("at", kT), "at=2026-12-17T04:05:06.123Z"},
  };
  for (const auto& c : cases) {
    Capture cap;
    log::NewTextLogger(cap.sink()).Info("m", c.attr);
    ASSERT_EQ(cap.lines->size(), 1u);
    EXPECT_EQ(AfterStamp(cap.lines->at(0)), std::string("INFO m ") + c.want + "\n");
  }
}

TEST(TextLogger, LevelsPairsAndWith) {
  Capture cap;
  Logger l = log::NewTextLogger(cap.sink());
  l.Debug("dropped", "k", 1);
  l.Info("storage: pool offline", "pool_id", 7, "err", Error::New("disk gone"));
  l.Warn("recording: ffmpeg", Attr("camera_id", "c1"), "msg", "x y");
  l.Error("boom");
  Logger scoped = l.With("camera_id", "c2", "pool_id", 3);
  scoped.Warn("placed", "seq", 9);
  l.Info("unscoped");
  ASSERT_EQ(cap.lines->size(), 5u);
  EXPECT_EQ(AfterStamp((*cap.lines)[0]), "INFO storage: pool offline pool_id=7 err=\"disk gone\"\n");
  EXPECT_EQ(AfterStamp((*cap.lines)[1]), "WARN recording: ffmpeg camera_id=c1 msg=\"x y\"\n");
  EXPECT_EQ(AfterStamp((*cap.lines)[2]), "ERROR boom\n");
  EXPECT_EQ(AfterStamp((*cap.lines)[3]), "WARN placed camera_id=c2 pool_id=3 seq=9\n");
  EXPECT_EQ(AfterStamp((*cap.lines)[4]), "INFO unscoped\n");
}

TEST(TextLogger, StampIsLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "<+14>-14", 1);
  tzset();
  Capture cap;
  log::NewTextLogger(cap.sink()).Info("m");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  // 14 hours ahead of UTC: the local date/time in the stamp is UTC + 14 h
  std::string expect = FormatRFC3339(Now() + 14h, Zone::kUTC);  // YYYY-MM-DDTHH:MM:SSZ
  std::string stamp = cap.lines->at(0).substr(0, 19);
  std::string want = expect.substr(0, 4) + "/" + expect.substr(5, 2) + "/" + expect.substr(8, 2) + " " +
                     expect.substr(11, 8);
  // allow the second to tick between the two readings
  EXPECT_EQ(stamp.substr(0, 16), want.substr(0, 16)) << stamp << " vs " << want;
}

TEST(JSONLogger, RecordLayoutAndValueKinds) {
  Capture cap;
  Logger l = log::NewJSONLogger(cap.sink());
  l.Debug("dropped");
  l.Info("update checker started", "feed", "https://u.example/x", Attr("interval", 6h));
  l.Warn("storage: load api pools", "err", Error::New("relation \"pools\" does not exist"));
  l.Error("config", "err", Error(), "ok", false, "n", -3, "u", uint64_t{7});
  l.With("months_ahead", 3).Info("partition ensurer started", "interval", "24h");
  l.Info("floats", "a", 0.5, "b", 1e6, "c", 1e21, "d", 1e-7, "e", 123456789.25, "f", std::nan(""));
  l.Info("text", "s", std::string("q\"b\\c\n\x01\xff\xe2\x80\xa8</>&"), "at", kT);
  ASSERT_EQ(cap.lines->size(), 6u);
  const char* want[] = {
      R"("level":"INFO","msg":"update checker started","feed":"https://u.example/x","interval":21600000000000})",
      R"("level":"WARN","msg":"storage: load api pools","err":"relation \"pools\" does not exist"})",
      R"("level":"ERROR","msg":"config","err":null,"ok":false,"n":-3,"u":7})",
      R"("level":"INFO","msg":"partition ensurer started","months_ahead":3,"interval":"24h"})",
      R"("level":"INFO","msg":"floats","a":0.5,"b":1000000,"c":1e+21,"d":1e-7,"e":123456789.25,"f":"NaN"})",
      R"("level":"INFO","msg":"text","s":"q\"b\\c\n\u0001\ufffd\u2028</>&","at":"2026-12-17T04:05:06.123456789Z"})",
  };
  for (size_t i = 0; i < 6; ++i) {
    const std::string& line = (*cap.lines)[i];
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(AfterTime(line), std::string(want[i]) + "\n");
    auto parsed = ParseJson(line);
    ASSERT_TRUE(parsed.has_value()) << line << parsed.error().message();
    EXPECT_EQ(parsed->begin().key(), "time");
  }
}

TEST(JSONLogger, TimeIsLocalWithMilliseconds) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* suffix;
  };
  for (const Case& c : {Case{"<-0330>3:30", "-03:30"}, Case{"UTC0", "Z"}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    Capture cap;
    Time before = Now();
    log::NewJSONLogger(cap.sink()).Info("m");
    auto j = ParseJson(cap.lines->at(0));
    ASSERT_TRUE(j.has_value());
    std::string t = (*j)["time"].get<std::string>();
    EXPECT_TRUE(t.ends_with(c.suffix)) << t;
    EXPECT_EQ(t[19], '.') << t;
    auto parsed = ParseRFC3339(t);
    ASSERT_TRUE(parsed.has_value()) << t;
    EXPECT_LE(std::chrono::abs(*parsed - before), 1s) << t;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  lw::testing::TempDir dir;
  auto path = dir / "log";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    Logger l = log::NewJSONLogger(log::FdSink(fd));
    const std::string big(10000, 'x');  // well past the size of an atomic pipe write
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) l.Info("rec", "thread", t, "i", i, "pad", big);
      });
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  std::istringstream in(lw::testing::ReadFile(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    auto j = ParseJson(line);
    ASSERT_TRUE(j.has_value()) << line.substr(0, 200);
    EXPECT_EQ((*j)["pad"].get<std::string>().size(), 10000u);
    ++count;
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(Logger, DefaultCanBeReplacedAndRestored) {
  Capture cap;
  Logger previous = log::SetDefault(log::NewTextLogger(cap.sink()));
  log::Debug("dropped");
  log::Info("analytics: worker exited", "err", Error::New("analytics worker unavailable"));
  log::Warn("w");
  log::Error("e", "camera_id", "c9");
  log::SetDefault(previous);
  log::Info("goes to standard error, not the capture");
  ASSERT_EQ(cap.lines->size(), 3u);
  EXPECT_EQ(AfterStamp((*cap.lines)[0]), "INFO analytics: worker exited err=\"analytics worker unavailable\"\n");
  EXPECT_EQ(AfterStamp((*cap.lines)[1]), "WARN w\n");
  EXPECT_EQ(AfterStamp((*cap.lines)[2]), "ERROR e camera_id=c9\n");
}

}  // namespace
}  // namespace lw::platform
