/*
 * Tests both probes at three levels. Probe first runs against real media made by ffmpeg, then
 * against scripts standing in for ffprobe, which pin down its arguments, its decoding and each
 * error text. ProbeFile is then compared with Probe on the same files, so ffprobe itself supplies
 * the expected values. The tests with real media need ffmpeg and ffprobe to be found by name, with
 * the H.264, HEVC and AAC encoders used here.
 */
#include "internal/media/probe.h"

#include <gtest/gtest.h>

#include "internal/media/fakeprog_test.h"
#include "internal/platform/process.h"
#include "internal/testing/testing.h"

namespace lw::media {
namespace {

using lw::platform::Context;
using lw::testing::ReadFile;
using lw::testing::TempDir;

// Makes a media file with the real ffmpeg.
void MakeFile(const std::string& path, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = "ffmpeg";
  // -nostdin keeps ffmpeg from reading the test's input, and -y lets it overwrite a file without
  // asking.
  cmd.args = {"-nostdin", "-loglevel", "error", "-y"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // The output comes last because ffmpeg applies options to the file that follows them.
  cmd.args.push_back(path);
  auto out = platform::RunCapture(Context::Background(), std::move(cmd));
  // A failed ASSERT leaves only this helper: the calling test goes on and fails later at the file
  // that was not made.
  ASSERT_FALSE(out.error) << out.error.message() << ": " << out.errors;
}

// The durations are compared loosely: at 10 frames a second, the 0.2 allowed is two frames.
TEST(Probe, RealFiles) {
  TempDir dir;
  const std::string h264 = (dir / "a.mp4").string(), hevc = (dir / "b.mp4").string(),
                    audio = (dir / "c.m4a").string();
  // These flags write a fragmented file whose opening moov describes no samples, so the 2 seconds
  // have to be worked out from the fragments.
  MakeFile(h264, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libx264", "-preset",
                  "ultrafast", "-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
  MakeFile(hevc, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx265", "-preset",
                  "ultrafast", "-x265-params", "log-level=error"});
  MakeFile(audio, {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});

  auto r = Probe(Context::Background(), "ffprobe", h264);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Codec, "h264");
  EXPECT_NEAR(r->DurationSeconds, 2.0, 0.2);
  EXPECT_NEAR(r->StartSeconds, 0.0, 0.1);

  r = Probe(Context::Background(), "ffprobe", hevc);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Codec, "hevc");
  EXPECT_NEAR(r->DurationSeconds, 1.0, 0.2);

  // The sound file has a good duration, so only the empty stream list can make this fail.
  r = Probe(Context::Background(), "ffprobe", audio);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ffprobe " + audio + ": no video stream");

  // A run that fails reports ffprobe's own message, trimmed.
  const std::string missing = (dir / "missing.mp4").string();
  r = Probe(Context::Background(), "ffprobe", missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ffprobe " + missing + ": exit status 1: " + missing + ": No such file or directory");
}

TEST(Probe, Arguments) {
  TempDir dir;
  std::string bin = WriteScript(dir, "ffprobe", RecordArgs(dir / "args") +
                                                    "\necho '{\"streams\":[{\"codec_name\":\"h264\"}],"
                                                    "\"format\":{\"duration\":\"1\"}}'");
  ASSERT_TRUE(Probe(Context::Background(), bin, "/rec/seg 1.mp4").has_value());
  EXPECT_EQ(ReadFile(dir / "args"),
            "-v\nerror\n-select_streams\nv:0\n-show_entries\nstream=codec_name\n-show_entries\n"
            "format=start_time,duration\n-of\njson\n/rec/seg 1.mp4\n");
}

// Each case is a script body with the result expected from it. An empty codec marks a case that
// must fail, and its start and duration are then not looked at.
TEST(Probe, ReadsOutput) {
  TempDir dir;
  struct Case {
    std::string script;  // the fake ffprobe's body
    std::string codec;   // expected codec, or empty when the probe fails
    double start = 0, duration = 0;
    // A text ending in ": " is only the beginning of the message, for cases where the decoder's
    // own wording follows; other texts must match in full.
    std::string err;  // the expected error text after "ffprobe[ parse] F: "
  };
  const std::string F = "/f.mp4";
  // The quoted EOF stops the shell from expanding anything inside the JSON.
  auto out = [](const std::string& json) { return "cat <<'EOF'\n" + json + "\nEOF"; };
  // The first case keeps "H264" in capitals, since the codec name is passed on as it was printed.
  // The "2.5s" case guards the rule that a number must fill the whole text.
  const Case cases[] = {
      {out(R"({"streams":[{"codec_name":"H264"}],"format":{"start_time":"1.5","duration":"4.04"}})"), "H264", 1.5,
       4.04, ""},
      {out(R"({"streams":[{"codec_name":"hevc"}],"format":{"start_time":"-0.08","duration":"2"}})"), "hevc", -0.08,
       2, ""},
      // A missing or unreadable start is 0.
      {out(R"({"streams":[{"codec_name":"h264"}],"format":{"duration":"2.5"}})"), "h264", 0, 2.5, ""},
      {out(R"({"streams":[{"codec_name":"h264"}],"format":{"start_time":"N/A","duration":"2.5"}})"), "h264", 0, 2.5,
       ""},
      // The duration must be a number above zero.
      {out(R"({"streams":[{"codec_name":"h264"}],"format":{"duration":""}})"), "", 0, 0,
       "ffprobe /f.mp4: unparseable duration \"\""},
      {out(R"({"streams":[{"codec_name":"h264"}],"format":{}})"), "", 0, 0,
       "ffprobe /f.mp4: unparseable duration \"\""},
      {out(R"({"streams":[{"codec_name":"h264"}],"format":{"duration":"N/A"}})"), "", 0, 0,
       "ffprobe /f.mp4: unparseable duration \"N/A\""},
      {out(R"({"streams":[{"codec_name":"h264"}],"format":{"duration":"0"}})"), "", 0, 0,
       "ffprobe /f.mp4: unparseable duration \"0\""},
      {out(R"({"streams":[{"codec_name":"h264"}],"format":{"duration":"-3"}})"), "", 0, 0,
       "ffprobe /f.mp4: unparseable duration \"-3\""},
      {out(R"({"streams":[{"codec_name":"h264"}],"format":{"duration":"2.5s"}})"), "", 0, 0,
       "ffprobe /f.mp4: unparseable duration \"2.5s\""},
      // No usable video stream.
      {out(R"({"streams":[],"format":{"duration":"2"}})"), "", 0, 0, "ffprobe /f.mp4: no video stream"},
      {out(R"({"format":{"duration":"2"}})"), "", 0, 0, "ffprobe /f.mp4: no video stream"},
      {out(R"({"streams":[{"codec_name":""}],"format":{"duration":"2"}})"), "", 0, 0,
       "ffprobe /f.mp4: no video stream"},
      // Output that does not decode.
      {out("not json"), "", 0, 0, "ffprobe parse /f.mp4: invalid JSON: "},
      {out(R"({"streams":{"codec_name":"h264"}})"), "", 0, 0, "ffprobe parse /f.mp4: "},
      {out(R"({"streams":[{"codec_name":264}]})"), "", 0, 0, "ffprobe parse /f.mp4: "},
      // Failed runs, with and without a message.
      {"echo '  Invalid data found when processing input  ' >&2; exit 1", "", 0, 0,
       "ffprobe /f.mp4: exit status 1: Invalid data found when processing input"},
      {"exit 3", "", 0, 0, "ffprobe /f.mp4: exit status 3"},
      {"kill -9 $$", "", 0, 0, "ffprobe /f.mp4: signal: killed"},
  };
  // Numbers the scripts, so each case runs a file of its own: ffprobe0, ffprobe1 and so on.
  int n = 0;
  for (const Case& c : cases) {
    std::string bin = WriteScript(dir, "ffprobe" + std::to_string(n++), c.script);
    auto r = Probe(Context::Background(), bin, F);
    if (c.codec.empty()) {
      ASSERT_FALSE(r.has_value()) << c.script;
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.script << "\n got: " << r.error().message();
      // The prefix check above would accept extra text at the end, so a complete message is
      // compared again for equality.
      if (!c.err.ends_with(": ")) {
        EXPECT_EQ(r.error().message(), c.err) << c.script;
      }
      // A failed result holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().message();
    EXPECT_EQ(r->Codec, c.codec) << c.script;
    EXPECT_DOUBLE_EQ(r->StartSeconds, c.start) << c.script;
    EXPECT_DOUBLE_EQ(r->DurationSeconds, c.duration) << c.script;
  }
}

TEST(Probe, MissingProgramAndCancellation) {
  auto r = Probe(Context::Background(), "/nonexistent/ffprobe", "/f.mp4");
  ASSERT_FALSE(r.has_value());
  // Probe wraps the run error with %w, so the cause can still be recognised under the added file
  // name.
  EXPECT_TRUE(platform::Is(r.error(), platform::ErrNotFound));
  EXPECT_TRUE(r.error().message().starts_with("ffprobe /f.mp4: ")) << r.error().message();

  TempDir dir;
  // exec replaces the shell with sleep, so the process Probe started is the one that sleeps, and
  // killing it leaves no child behind.
  std::string bin = WriteScript(dir, "ffprobe", "exec sleep 30");
  // The context ends after 200 ms while the script would sleep for 30 s. Returning within 5 s
  // therefore proves that the run was cut short, with room for a slow machine.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = platform::Clock::now();
  r = Probe(ctx, bin, "/f.mp4");
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(platform::Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace lw::media

namespace lw::media {
namespace {

// The in-process probe gives what ffprobe gives, file by file: the codec
// name, start and duration of segments as the recorder cuts them (and of
// other shapes), and a failure wherever ffprobe fails.
TEST(ProbeFile, SameAsFfprobe) {
  TempDir dir;
  // The segment muxer fills in the number, giving seg000.mp4, seg001.mp4 and so on.
  const std::string cut = (dir / "seg%03d.mp4").string();
  {
    platform::Command cmd;
    cmd.program = "ffmpeg";
    // A keyframe at least every 25 frames is one a second, so cuts can fall at 2 s and 4 s. The 5
    // seconds become three segments of about 2, 2 and 1 seconds, and -reset_timestamps starts each
    // one's timestamps again near zero.
    cmd.args = {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=5",
                "-c:v", "libx264", "-g", "25", "-f", "segment", "-segment_time", "2", "-reset_timestamps", "1",
                "-segment_format", "mp4", "-segment_format_options",
                "movflags=+frag_keyframe+empty_moov+default_base_moof", cut};
    auto out = platform::RunCapture(Context::Background(), std::move(cmd));
    // Asserted here and not through MakeFile, so a failure ends the test at once.
    ASSERT_FALSE(out.error) << out.errors;
  }
  struct File {
    std::string name;
    std::vector<std::string> args;  // ffmpeg arguments making it; empty: made otherwise
  };
  // The shapes vary what the two probes could disagree on: codec name, container, a duration that
  // is not a whole number, and timestamps shifted by 3.5 seconds in offset.mp4. audio.m4a is here
  // to fail.
  const std::vector<File> made = {
      {"hevc.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx265", "-preset",
                    "ultrafast", "-x265-params", "log-level=error"}},
      {"mjpeg.mov", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1.3", "-c:v", "mjpeg"}},
      {"offset.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libx264",
                      "-output_ts_offset", "3.5"}},
      {"audio.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"}},
      // Reordered frames (B-frames, so the first picture shows after the
      // start) beside a sound track, in fragments as the recorder writes.
      {"bframes.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
                       "sine=duration=3", "-c:v", "libx264", "-bf", "3", "-g", "25", "-c:a", "aac", "-movflags",
                       "+frag_keyframe+empty_moov+default_base_moof"}},
      {"stream.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264", "-bf", "2"}},
  };
  for (const File& f : made) MakeFile((dir / f.name).string(), f.args);
  std::vector<std::string> files = {(dir / "seg000.mp4").string(), (dir / "seg001.mp4").string(),
                                    (dir / "seg002.mp4").string()};
  for (const File& f : made) files.push_back((dir / f.name).string());
  // A segment cut short while written, one cut inside its header, text and
  // an empty file, and no file at all.
  const std::string whole = ReadFile(dir / "seg000.mp4");
  // The expected outcome for this one is not written down: whatever ffprobe makes of the file,
  // ProbeFile must match.
  lw::testing::WriteFile(dir / "short.mp4", whole.substr(0, whole.size() * 2 / 3));
  lw::testing::WriteFile(dir / "header.mp4", whole.substr(0, 40));
  lw::testing::WriteFile(dir / "text.mp4", "not a video\n");
  lw::testing::WriteFile(dir / "empty.mp4", "");
  for (const char* name : {"short.mp4", "header.mp4", "text.mp4", "empty.mp4", "missing.mp4"})
    files.push_back((dir / name).string());

  // Counts the files both probes refuse, so that the failure branch can't go untested unnoticed.
  int failures = 0;
  for (const std::string& f : files) {
    auto want = Probe(Context::Background(), "ffprobe", f);
    auto got = ProbeFile(Context::Background(), f);
    // Must come before the values are read: once both sides agree, checking want alone is enough
    // to know that got holds a value too.
    ASSERT_EQ(got.has_value(), want.has_value())
        << f << ": " << (got ? "in-process read it" : got.error().message()) << " / "
        << (want ? "ffprobe read it" : want.error().message());
    if (!want.has_value()) {
      ++failures;
      // Only the start is compared, because the two probes word their errors differently: one
      // gives the library's text, the other ffprobe's.
      EXPECT_TRUE(got.error().message().starts_with("probe " + f + ": ")) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->Codec, want->Codec) << f;
    // Near-exact equality works although the routes differ. ffprobe prints seconds with six
    // decimals and ProbeFile divides a count of microseconds, so "2.000000" and 2000000 / 1000000
    // give the same double.
    EXPECT_DOUBLE_EQ(got->StartSeconds, want->StartSeconds) << f;
    EXPECT_DOUBLE_EQ(got->DurationSeconds, want->DurationSeconds) << f;
  }
  // audio.m4a, header.mp4, text.mp4, empty.mp4 and missing.mp4 make five; short.mp4 may fall on
  // either side.
  EXPECT_GE(failures, 5);
  // Probed again to fix the full message, which the loop checks only up to the file name.
  auto audio = ProbeFile(Context::Background(), (dir / "audio.m4a").string());
  ASSERT_FALSE(audio.has_value());
  EXPECT_EQ(audio.error().message(), "probe " + (dir / "audio.m4a").string() + ": no video stream");

  // An ended context stops the reading.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  // Cancelled before the call, so the interrupt callback answers 1 from the first time the library
  // asks.
  cancel();
  // files[0] is seg000.mp4, an undamaged segment, so the failure is down to the context and not
  // the file.
  EXPECT_FALSE(ProbeFile(ctx, files[0]).has_value());
}

}  // namespace
}  // namespace lw::media
