/*
 * Checks the parts of playback that need neither a service nor ffmpeg: playlist text, the length
 * of an MP4 file's leading boxes, merging segments into a timeline, and confining paths to the
 * roots. Playlists and timelines are built from values in memory, while the box and path tests
 * write small files under a temporary directory. Most tests walk a table of inputs and expected
 * results through one function, with small helpers turning millisecond offsets into times and box
 * sizes into bytes. Playlists and error messages are largely compared as whole strings, so a
 * changed tag order, newline or wording fails here.
 */
#include "internal/playback/playback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace lw::playback {
namespace {

using namespace std::chrono_literals;
using platform::Time;

// Times are built from nanoseconds, so the milliseconds are widened first; the conversion loses
// nothing.
Time T(std::chrono::milliseconds ms) { return Time(std::chrono::duration_cast<platform::Nanos>(ms)); }
// 10:00:00 UTC on some day, plus an offset.
Time At(std::chrono::milliseconds offset) { return T(1'780'000'000'000ms + offset); }

// ---- BuildManifest ---------------------------------------------------------

TEST(BuildManifestTest, EmptyListIsSixLinePlaylist) {
  // With no rows there is no longest duration, so the target duration falls back to its minimum of
  // 1.
  auto out = BuildManifest({}, "segment");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-ENDLIST\n");
}

TEST(BuildManifestTest, EntriesDurationsAndTargetDuration) {
  // The fourth field is the duration in milliseconds; the start and end times stay at their
  // defaults because the playlist does not use them. The longest duration, 4001 ms, is 4.001 s and
  // rounds up to a target of 5, while each entry keeps its own exact value. The three slashes
  // ending the base collapse into the single one before the id.
  std::vector<ManifestRow> rows = {{"a1", {}, {}, 4000}, {"b2", {}, {}, 4001}, {"c3", {}, {}, 999}};
  auto out = BuildManifest(rows, "http://h/api/v1/cameras/x/playback/segment///");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:4.000,\nhttp://h/api/v1/cameras/x/playback/segment/a1.mp4\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:4.001,\nhttp://h/api/v1/cameras/x/playback/segment/b2.mp4\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:0.999,\nhttp://h/api/v1/cameras/x/playback/segment/c3.mp4\n"
            "#EXT-X-ENDLIST\n");
}

TEST(BuildManifestTest, TargetDurationIsCeilingAndAtLeastOne) {
  struct Case {
    std::vector<int64_t> durations;
    std::string want;
  };
  // Rounding is upwards, so one millisecond over 10 s gives 11, and 1 ms gives 1. Zero and
  // negative durations would round to less than 1 and are raised to it. The row of 10001 and 2000
  // shows that the longest duration counts, not the last one.
  const Case cases[] = {
      {{10000}, "#EXT-X-TARGETDURATION:10\n"},
      {{10001, 2000}, "#EXT-X-TARGETDURATION:11\n"},
      {{1}, "#EXT-X-TARGETDURATION:1\n"},
      {{0}, "#EXT-X-TARGETDURATION:1\n"},
      {{-5000}, "#EXT-X-TARGETDURATION:1\n"},
  };
  for (const Case& c : cases) {
    std::vector<ManifestRow> rows;
    for (int64_t d : c.durations) rows.push_back({"id", {}, {}, d});
    auto out = BuildManifest(rows, "s");
    ASSERT_TRUE(out);
    // Each expected line ends in a newline, so a target of 1 cannot be matched by the beginning of
    // 10 or 11.
    EXPECT_NE(out->find(c.want), std::string::npos) << c.durations[0] << "\n" << *out;
  }
}

TEST(BuildManifestTest, EmptyBaseStillSeparatesWithOneSlash) {
  // Stripping the slashes leaves an empty base, and the separator is still added, giving "/r.mp4".
  // The newline in front of the searched text proves that nothing precedes that slash.
  auto out = BuildManifest({{"r", {}, {}, 1000}}, "///");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\n/r.mp4\n"), std::string::npos) << *out;
}

TEST(BuildManifestTest, EmptyRecordingIdFailsWithItsIndex) {
  // The index counts from zero, so the third row is reported as 2. The two valid rows before it do
  // not yield a partial playlist.
  auto out = BuildManifest({{"a", {}, {}, 1000}, {"b", {}, {}, 1000}, {"", {}, {}, 1000}}, "segment");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "manifest row 2: empty recording id");
}

TEST(BuildManifestTest, KnownInitSectionGetsAMapOfItsOwnFile) {
  // The last field is init_bytes. The first row's 812 becomes the range "812@0", which is 812
  // bytes from offset 0 of the segment's own URL, placed before its #EXTINF. The second row's zero
  // means unknown, so it gets no map at all. Path and codec can stay empty because the playlist
  // ignores them.
  std::vector<ManifestRow> rows = {{"a1", {}, {}, 2000, "", "", 812}, {"b2", {}, {}, 2000, "", "", 0}};
  auto out = BuildManifest(rows, "segment/");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:2\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"segment/a1.mp4\",BYTERANGE=\"812@0\"\n#EXTINF:2.000,\n"
            "segment/a1.mp4\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\nsegment/b2.mp4\n"
            "#EXT-X-ENDLIST\n");
}

// ---- InitSectionBytes --------------------------------------------------------

// A box of `type` with `body` bytes of zeros; `size32` overrides the length
// field (1 writes a 64-bit length of the true size).
std::string Box(std::string_view type, size_t body, std::optional<uint32_t> size32 = std::nullopt) {
  std::string b;
  // MP4 box lengths are big-endian, so the highest byte is written first.
  auto be = [&b](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const bool large = size32 && *size32 == 1;
  // A plain header is 8 bytes, a 4-byte length and a 4-byte type; the large form adds an 8-byte
  // length after the type. The total includes the header, so a body of 700 gives 708, or 716 in
  // the large form.
  const uint64_t total = body + (large ? 16 : 8);
  // An override is written as given, even when it disagrees with the bytes that follow; this is
  // how the tests make boxes with false lengths.
  be(size32 ? *size32 : total, 4);
  b.append(type);
  if (large) be(total, 8);
  b.append(body, '\0');
  return b;
}

TEST(InitSectionBytesTest, ReadsFtypAndMoovOfFragmentedFilesOnly) {
  lw::testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string content;
    int64_t want;
  };
  // The expected value is the sum of both boxes with their headers: 24 + 8 and 700 + 8 make 740,
  // and the 64-bit form makes 32 + 716 = 748. The zero cases each break one condition: the box
  // after "moov" is not a fragment, the order is wrong, a length runs past the end of the file or
  // is smaller than its own header, or nothing follows "moov".
  const Case cases[] = {
      {"fragmented", Box("ftyp", 24) + Box("moov", 700) + Box("moof", 100) + Box("mdat", 5000), 32 + 708},
      {"styp after moov", Box("ftyp", 24) + Box("moov", 700) + Box("styp", 16) + Box("moof", 10), 740},
      {"64-bit moov length", Box("ftyp", 24) + Box("moov", 700, 1) + Box("moof", 10), 32 + 716},
      {"mdat after moov (not fragmented)", Box("ftyp", 24) + Box("moov", 700) + Box("mdat", 5000), 0},
      {"moov first", Box("moov", 700) + Box("ftyp", 24) + Box("moof", 10), 0},
      {"moov longer than the file", Box("ftyp", 24) + Box("moov", 700, 99999) + Box("moof", 10), 0},
      {"length below the header", Box("ftyp", 24, 4) + Box("moov", 700) + Box("moof", 10), 0},
      {"cut after moov", Box("ftyp", 24) + Box("moov", 700), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    const std::string path = (tmp / "f.mp4").string();
    lw::testing::WriteFile(path, c.content);
    EXPECT_EQ(InitSectionBytes(path), c.want) << c.name;
  }
  // Failure to read is reported as zero, the same value as for a file of the wrong shape, so
  // callers have a single "unknown" case.
  EXPECT_EQ(InitSectionBytes((tmp / "missing.mp4").string()), 0);
  EXPECT_EQ(InitSectionBytes(tmp.path().string()), 0);  // a directory
}

// ---- Coalesce ---------------------------------------------------------------

Seg S(int64_t start_ms, int64_t end_ms, std::string mode, int64_t size) {
  return Seg{At(std::chrono::milliseconds(start_ms)), At(std::chrono::milliseconds(end_ms)), std::move(mode), size};
}

// Expected ranges and gaps hold millisecond offsets, which are passed through At before
// comparison, just as S does for the input segments.
struct WantRange {
  int64_t start_ms, end_ms;
  std::string mode;
  int64_t size;
};
struct WantGap {
  int64_t start_ms, end_ms;
};

TEST(CoalesceTest, Table) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    std::vector<WantRange> ranges;
    std::vector<WantGap> gaps;
  };
  // Holes are measured against a tolerance of 2 s: from 5000 to 7000 is exactly 2000 and merges,
  // while 7001 leaves a gap. The end compared is that of the current range, not of the previous
  // segment. With a range ending at 10000 and a nested segment ending at 4000, a start at 11000 is
  // a hole of 1000 and merges; measured from 4000 it would be 7000 and split. After a mode change
  // the new range's own end counts, so 6000 to 9000 is a gap even though the earlier range runs to
  // 20000.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"one segment", {S(0, 5000, "continuous", 7)}, {{0, 5000, "continuous", 7}}, {}},
      {"hole of 1.5 s merges",
       {S(0, 5000, "continuous", 10), S(6500, 11500, "continuous", 20)},
       {{0, 11500, "continuous", 30}},
       {}},
      {"hole of exactly the tolerance merges",
       {S(0, 5000, "continuous", 10), S(7000, 12000, "continuous", 20)},
       {{0, 12000, "continuous", 30}},
       {}},
      {"hole one millisecond over the tolerance makes a gap",
       {S(0, 5000, "continuous", 10), S(7001, 12000, "continuous", 20)},
       {{0, 5000, "continuous", 10}, {7001, 12000, "continuous", 20}},
       {{5000, 7001}}},
      {"hole of 2.5 s makes a gap",
       {S(0, 5000, "motion", 1), S(7500, 9000, "motion", 2)},
       {{0, 5000, "motion", 1}, {7500, 9000, "motion", 2}},
       {{5000, 7500}}},
      {"mode change without a hole: two ranges, no gap",
       {S(0, 5000, "continuous", 1), S(6000, 9000, "motion", 2)},
       {{0, 5000, "continuous", 1}, {6000, 9000, "motion", 2}},
       {}},
      {"mode change after a long hole: gap and new range",
       {S(0, 5000, "continuous", 1), S(60000, 65000, "motion", 2)},
       {{0, 5000, "continuous", 1}, {60000, 65000, "motion", 2}},
       {{5000, 60000}}},
      {"segment inside the range does not shorten it",
       {S(0, 10000, "continuous", 5), S(2000, 4000, "continuous", 3), S(11000, 12000, "continuous", 1)},
       {{0, 12000, "continuous", 9}},
       {}},
      {"hole measured from the range's latest end",
       {S(0, 10000, "continuous", 1), S(1000, 3000, "continuous", 1), S(12500, 13000, "continuous", 1)},
       {{0, 10000, "continuous", 2}, {12500, 13000, "continuous", 1}},
       {{10000, 12500}}},
      {"mirror copies with the same start and overlapping ranges",
       {S(0, 5000, "motion", 4), S(0, 5000, "motion", 4)},
       {{0, 5000, "motion", 8}},
       {}},
      {"a new range after a mode change measures holes from its own end",
       {S(0, 20000, "continuous", 1), S(5000, 6000, "motion", 1), S(9000, 10000, "motion", 1)},
       {{0, 20000, "continuous", 1}, {5000, 6000, "motion", 1}, {9000, 10000, "motion", 1}},
       {{6000, 9000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result got = Coalesce(c.segs, 2s);
    // The sizes are asserted before indexing, since a shorter result would otherwise be read past
    // its end.
    ASSERT_EQ(got.ranges.size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(got.ranges[i].start, At(std::chrono::milliseconds(c.ranges[i].start_ms))) << i;
      EXPECT_EQ(got.ranges[i].end, At(std::chrono::milliseconds(c.ranges[i].end_ms))) << i;
      EXPECT_EQ(got.ranges[i].mode, c.ranges[i].mode) << i;
      EXPECT_EQ(got.ranges[i].size_bytes, c.ranges[i].size) << i;
    }
    ASSERT_EQ(got.gaps.size(), c.gaps.size());
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      EXPECT_EQ(got.gaps[i].start, At(std::chrono::milliseconds(c.gaps[i].start_ms))) << i;
      EXPECT_EQ(got.gaps[i].end, At(std::chrono::milliseconds(c.gaps[i].end_ms))) << i;
    }
  }
}

TEST(CoalesceTest, ContinuousDayIsOneRangeWithSummedSize) {
  std::vector<Seg> segs;
  // Each segment starts where the one before ends, so no hole ever appears: 8640 segments of 10 s
  // make 86,400 s, and 8640 times 100 bytes make 864,000.
  for (int i = 0; i < 8640; ++i) segs.push_back(S(i * 10000LL, i * 10000LL + 10000, "continuous", 100));
  Result got = Coalesce(segs, 2s);
  ASSERT_EQ(got.ranges.size(), 1u);
  EXPECT_EQ(got.ranges[0].end, At(86'400'000ms));
  EXPECT_EQ(got.ranges[0].size_bytes, 864000);
  EXPECT_TRUE(got.gaps.empty());
}

// ---- ContainedPath -----------------------------------------------------------

class ContainedPathTest : public ::testing::Test {
 protected:
  // Builds one root, "pool", with a recording inside it, and two directories beside it that must
  // stay out of reach. The name "pool-sibling" begins with "pool", so a plain string prefix test
  // would wrongly accept it. The fixture is built anew for each test, so links made in one do not
  // appear in another.
  void SetUp() override {
    root_ = tmp_ / "pool";
    std::filesystem::create_directories(root_ / "t" / "c");
    std::filesystem::create_directories(tmp_ / "outside");
    std::filesystem::create_directories(tmp_ / "pool-sibling");
    lw::testing::WriteFile(root_ / "t" / "c" / "seg.mp4", "x");
    lw::testing::WriteFile(tmp_ / "outside" / "secret.mp4", "x");
    lw::testing::WriteFile(tmp_ / "pool-sibling" / "seg.mp4", "x");
  }
  // The temporary directory may itself be reached through a symbolic link, so expected paths are
  // resolved too before being compared. The file must exist, or canonical throws.
  std::string Canon(const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); }

  lw::testing::TempDir tmp_;
  std::filesystem::path root_;
};

TEST_F(ContainedPathTest, AcceptsFilesInsideAndResolvesThem) {
  std::filesystem::create_symlink(root_ / "t" / "c" / "seg.mp4", root_ / "link.mp4");
  // Gives the root a second name, used below both as the configured root and as the start of a
  // requested path; resolving both sides makes either one match.
  std::filesystem::create_symlink(root_, tmp_ / "pool-link");
  struct Case {
    std::vector<std::string> roots;
    std::string path;
  };
  const std::string seg = (root_ / "t" / "c" / "seg.mp4").string();
  const Case cases[] = {
      {{root_.string()}, seg},
      {{root_.string() + "/"}, seg},
      {{root_.string() + "/./t/.."}, seg},
      {{(tmp_ / "missing").string(), root_.string()}, seg},  // unresolvable root skipped
      {{"", root_.string()}, seg},
      {{root_.string()}, root_.string() + "//t/./c/seg.mp4"},
      {{root_.string()}, (root_ / "link.mp4").string()},       // link inside to inside
      {{(tmp_ / "pool-link").string()}, seg},                 // root given through a link
      {{root_.string()}, (tmp_ / "pool-link" / "t" / "c" / "seg.mp4").string()},
  };
  for (const Case& c : cases) {
    auto got = ContainedPath(c.roots, c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    // Whichever spelling was asked for, the result is the same resolved path, not the text passed
    // in.
    EXPECT_EQ(*got, Canon(seg)) << c.path;
  }
}

TEST_F(ContainedPathTest, RefusesPathsOutsideEveryRoot) {
  // Both links lie inside the root by name and lead outside it, so only resolving them reveals
  // where the file really is.
  std::filesystem::create_symlink(tmp_ / "outside" / "secret.mp4", root_ / "escape.mp4");
  std::filesystem::create_symlink(tmp_ / "outside", root_ / "t" / "dirlink");
  const std::string paths[] = {
      (tmp_ / "outside" / "secret.mp4").string(),
      (root_ / "escape.mp4").string(),                    // symbolic link out of the root
      (root_ / "t" / "dirlink" / "secret.mp4").string(),  // through a linked directory
      (root_ / ".." / "outside" / "secret.mp4").string(),
      (tmp_ / "pool-sibling" / "seg.mp4").string(),  // shares the root's name as a prefix
  };
  for (const std::string& p : paths) {
    auto got = ContainedPath({root_.string()}, p);
    ASSERT_FALSE(got) << p;
    EXPECT_TRUE(platform::Is(got.error(), ErrPathEscapesRoot)) << got.error().message();
    // Every path in the list exists, so the refusal is about containment rather than resolution.
    // The message quotes the path as it was requested, not the target it resolves to.
    EXPECT_EQ(got.error().message(), "recording path escapes root: " + platform::Quote(p) + " not within configured roots");
  }
  // No roots at all contain nothing.
  auto none = ContainedPath({}, (root_ / "t" / "c" / "seg.mp4").string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(platform::Is(none.error(), ErrPathEscapesRoot));
}

TEST_F(ContainedPathTest, UnresolvablePathNamesTheCause) {
  // The parent directory exists and only the last component is missing, so resolution fails before
  // any root is compared. The error still matches ErrPathEscapesRoot, with the system's reason at
  // the end of its message.
  const std::string p = (root_ / "t" / "c" / "gone.mp4").string();
  auto got = ContainedPath({root_.string()}, p);
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::Is(got.error(), ErrPathEscapesRoot));
  EXPECT_EQ(got.error().message(),
            "recording path escapes root: resolve " + platform::Quote(p) + ": no such file or directory");
}

}  // namespace
}  // namespace lw::playback
