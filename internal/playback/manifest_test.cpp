// A playlist over real recordings, played by ffmpeg's own HLS reader: the
// segments are cut by ffmpeg from a generated test pattern (one of them
// H.265), indexed in a migrated database, and served over HTTP the way the
// API serves them, the playlist at .../playback/manifest and each recording
// at the relative address segment/<recording id>.mp4. The readers run with
// their default options, as a user runs them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/http_file.h"
#include "internal/platform/http_router.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/playback/index.h"
#include "internal/playback/playback.h"
#include "internal/testing/browser.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::playback {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Time;
namespace fs = std::filesystem;
namespace http = platform::http;

const std::string kTenant = "11111111-1111-4111-8111-111111111111";
const std::string kCam = "cccccccc-0000-4000-8000-000000000001";
const Time T0 = Time(std::chrono::sys_days(std::chrono::year(2026) / 6 / 11)) + 10h;

platform::RunOutput RunTool(std::vector<std::string> argv) {
  platform::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.stderr_to_stdout = true;
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
  platform::RunOutput out = platform::RunCapture(ctx, std::move(cmd));
  cancel();
  return out;
}

class HLSPlaylistTest : public lw::testing::DatabaseTest {
 protected:
  void SetUp() override {
    pool_ = tmp_ / "pool";
    fs::path cut = tmp_ / "cut";
    fs::create_directories(cut);
    // Three 2-second H.264 segments, as the recorder cuts them.
    auto seg = RunTool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=10", "-t", "6", "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p",
                    "-f", "segment", "-segment_time", "2", "-reset_timestamps", "1", "-segment_format", "mp4",
                    "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof",
                    (cut / "seg%03d.mp4").string()});
    ASSERT_FALSE(seg.error) << seg.output;
    // A fourth from an H.265 camera.
    auto hevc = RunTool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                     "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "libx265", "-x265-params", "log-level=error",
                     "-pix_fmt", "yuv420p", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
                     (cut / "seg003.mp4").string()});
    ASSERT_FALSE(hevc.error) << hevc.output;

    // The suite shares one database: the rows of an earlier test name files
    // that are gone.
    ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM recordings WHERE camera_id = $1", kCam));
    for (int i = 0; i < 4; ++i) {
      const Time start = T0 + std::chrono::seconds(2 * i);
      const int64_t ms = platform::UnixMilli(start);
      fs::path dir = pool_ / kTenant / kCam / platform::FormatDate(start);
      fs::create_directories(dir);
      fs::path file = dir / (kCam + "_" + std::to_string(ms) + "_" + std::string(9, '0') + std::to_string(i + 1) + ".mp4");
      fs::copy_file(cut / ("seg00" + std::to_string(i) + ".mp4"), file);
      auto row = Pool().QueryOne(
          Ctx(),
          "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, size_bytes,"
          "                        codec, mode)"
          " VALUES ($1, $2, gen_random_uuid(), $3, $4, $5, 2000, $6, $7, 'continuous') RETURNING id",
          kTenant, kCam, file.string(), start, start + 2s, static_cast<int64_t>(fs::file_size(file)),
          std::string(i == 3 ? "hevc" : "h264"));
      ASSERT_TRUE(row) << row.error().message();
    }

    Options o;
    o.roots = {pool_.string()};
    o.cache_dir = (tmp_ / "cache").string();
    auto svc = NewService(o);
    ASSERT_TRUE(svc);
    svc_ = *svc;

    auto router = std::make_shared<http::Router>();
    router->Get("/api/v1/cameras/{id}/playback/manifest", [this](http::Request& req, http::Response& resp) {
      auto from = platform::ParseRFC3339(req.QueryValue("from"));
      auto to = platform::ParseRFC3339(req.QueryValue("to"));
      if (!from || !to) return http::WriteText(resp, 422, "window");
      auto rows = LoadManifestRows(req.Ctx(), Pool(), kTenant, std::string(req.PathValue("id")), *from, *to);
      if (!rows) return http::WriteText(resp, 500, rows.error().message());
      svc_->FillInitSections(*rows);
      auto playlist = BuildManifest(*rows, "segment");
      if (!playlist) return http::WriteText(resp, 500, playlist.error().message());
      resp.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
      resp.Headers().Set("Cache-Control", "no-store");
      (void)resp.Write(*playlist);
    });
    router->Get("/api/v1/cameras/{id}/playback/segment/{recording_id}.mp4", [this](http::Request& req,
                                                                                    http::Response& resp) {
      auto ref = LoadSegmentRef(req.Ctx(), Pool(), kTenant, std::string(req.PathValue("id")),
                                std::string(req.PathValue("recording_id")));
      if (!ref) return http::WriteText(resp, 404, ref.error().message());
      auto file = svc_->SegmentFile(req.Ctx(), *ref);
      if (!file) return http::WriteText(resp, 500, file.error().message());
      resp.Headers().Set("Content-Type", file->content_type);
      http::ServeFile(req, resp, file->path);
    });
    player_.AddRoutes(*router);
    server_ = std::make_unique<http::testclient::Running>(router);
  }

  std::string ManifestURL(Time from, Time to) {
    return "http://" + server_->Addr() + "/api/v1/cameras/" + kCam + "/playback/manifest?from=" +
           platform::FormatRFC3339(from) + "&to=" + platform::FormatRFC3339(to);
  }

  lw::testing::TempDir tmp_;
  fs::path pool_;
  std::shared_ptr<Service> svc_;
  lw::testing::HlsBrowserPlayer player_;
  std::unique_ptr<http::testclient::Running> server_;
};

TEST_F(HLSPlaylistTest, FfmpegPlaysTheWindow) {
  const std::string url = ManifestURL(T0, T0 + 1min);
  auto probe = RunTool({"ffprobe", "-v", "error", "-show_entries",
                        "format=format_name,duration:stream=codec_name", "-of", "json", url});
  ASSERT_FALSE(probe.error) << probe.output;
  auto parsed = platform::ParseJson(probe.output);
  ASSERT_TRUE(parsed) << probe.output;
  const platform::Json& doc = *parsed;
  EXPECT_EQ(doc["format"]["format_name"], "hls");
  EXPECT_NEAR(std::stod(doc["format"]["duration"].get<std::string>()), 8.0, 0.05) << probe.output;
  EXPECT_EQ(doc["streams"][0]["codec_name"], "h264");

  // The playlist as served: one entry per recording in start order, each at
  // the relative address segment/<id>.mp4; every entry plays on its own as
  // H.264, the H.265 recording through its transcoded copy.
  const std::string target = url.substr(url.find("/api/"));
  http::testclient::Conn conn(server_->Addr());
  conn.Request("GET", target, {}, "");
  http::testclient::Answer answer = conn.Read();
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Get("Content-Type"), "application/vnd.apple.mpegurl");
  std::vector<std::string> entries;
  for (size_t at = 0, nl; (nl = answer.body.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = answer.body.substr(at, nl - at);
    if (!line.starts_with("#")) entries.push_back(line);
  }
  auto ids = Pool().Query(Ctx(), "SELECT id::text FROM recordings WHERE camera_id = $1 ORDER BY start_ts", kCam);
  ASSERT_TRUE(ids);
  ASSERT_EQ(entries.size(), 4u) << answer.body;
  const std::string base = url.substr(0, url.find("/manifest?")) + "/";
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i], "segment/" + (*ids)[i].Get<std::string>(0).value() + ".mp4");
    auto seg = RunTool({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
                        "-of", "csv=p=0", base + entries[i]});
    ASSERT_FALSE(seg.error) << seg.output;
    EXPECT_EQ(seg.output, "h264,20\n") << i;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "cache"), fs::directory_iterator()), 1);
}

// Every stored H.264 recording is listed with a map of its own file's
// initialisation section, whose bytes are exactly the file's ftyp and moov
// boxes; the H.265 recording has no transcoded copy yet, so no map.
TEST_F(HLSPlaylistTest, EachRecordingMapsItsOwnInitialisationSection) {
  const std::string url = ManifestURL(T0, T0 + 1min);
  http::testclient::Conn conn(server_->Addr());
  conn.Request("GET", url.substr(url.find("/api/")), {}, "");
  const std::string body = conn.Read().body;
  auto rows = Pool().Query(Ctx(), "SELECT id::text, path FROM recordings WHERE camera_id = $1 ORDER BY start_ts", kCam);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    const std::string id = (*rows)[i].Get<std::string>(0).value();
    const int64_t init = InitSectionBytes((*rows)[i].Get<std::string>(1).value());
    ASSERT_GT(init, 0);
    const std::string want = "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"segment/" + id + ".mp4\",BYTERANGE=\"" +
                             std::to_string(init) + "@0\"\n#EXTINF:2.000,\nsegment/" + id + ".mp4\n";
    size_t found = body.find(want, at);
    ASSERT_NE(found, std::string::npos) << body;
    at = found + want.size();
    // The range is the file's ftyp and moov, the first moof right after.
    auto file = lw::testing::ReadFile((*rows)[i].Get<std::string>(1).value());
    ASSERT_GT(file.size(), static_cast<size_t>(init) + 8);
    EXPECT_EQ(file.substr(4, 4), "ftyp");
    EXPECT_EQ(file.substr(static_cast<size_t>(init) + 4, 4), "moof");
  }
  EXPECT_NE(body.find("#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\nsegment/" + (*rows)[3].Get<std::string>(0).value() +
                      ".mp4\n"),
            std::string::npos)
      << body;
}

// The playlist plays in a browser's web player across every join,
// including the transcoded recording, with frames decoded all the way.
TEST_F(HLSPlaylistTest, BrowserPlaysTheWindow) {
  if (std::string why = lw::testing::HlsBrowserPlayer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string url = ManifestURL(T0, T0 + 1min);
  std::string why;
  auto played = player_.Play(server_->Addr(), url.substr(url.find("/api/")), 7.5, 40s, &why);
  ASSERT_TRUE(played) << why;
  EXPECT_TRUE(played->errors.empty()) << ::testing::PrintToString(played->errors);
  EXPECT_GE(played->current_time - played->start_time, 7.5);
  // 8 s at 10 frames a second; the last frames may still be on their way.
  EXPECT_GE(played->decoded_frames, 70);
}

TEST_F(HLSPlaylistTest, NarrowWindowPlaysOnlyItsRecordings) {
  // 3 s to 5 s into the recordings: the second and third segments.
  auto probe = RunTool({"ffprobe", "-v", "error", "-show_entries",
                        "format=duration", "-of", "json", ManifestURL(T0 + 3s, T0 + 5s)});
  ASSERT_FALSE(probe.error) << probe.output;
  auto parsed = platform::ParseJson(probe.output);
  ASSERT_TRUE(parsed) << probe.output;
  const platform::Json& doc = *parsed;
  EXPECT_NEAR(std::stod(doc["format"]["duration"].get<std::string>()), 4.0, 0.05) << probe.output;
  EXPECT_FALSE(fs::exists(tmp_ / "cache"));  // the H.265 recording was not asked for
}

}  // namespace
}  // namespace lw::playback
