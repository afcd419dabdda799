/*
 * Checks segment naming, file placement and database registration by calling the recording
 * functions directly and comparing exact results. The path tests work on strings alone, so their
 * directories need not exist. The file tests build real files in a temporary directory and look at
 * content, mode and what is left behind after success and failure. The registration tests go
 * through a database fixture and read the stored rows back with SQL. A returned Error tests true
 * when it carries a failure, so ASSERT_FALSE on such a call asserts success.
 */
#include "internal/recording/segment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::recording {
namespace {

namespace fs = std::filesystem;
using lw::testing::ReadFile;
using lw::testing::TempDir;
using lw::testing::WriteFile;

const std::string kTenant = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
const std::string kCamera = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Keeps the permission bits together with setuid, setgid and sticky; the mask drops the file type
// bits, so the result compares directly with values such as 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SegmentPathTest, LayoutDateAndSequence) {
  // 2023-11-14 22:13:20.123 UTC.
  const int64_t ms = 1700000000123;
  // The base is normalised before joining, so a trailing slash, a doubled slash or a "." component
  // gives the same path. The sequence is padded to ten digits as a minimum width: 7 becomes
  // 0000000007, while the eleven digits of 12345678901 stay whole. 1700006400000 is exactly 19676
  // days of 86400000 ms, so it opens a new UTC date directory.
  struct Case {
    std::string base;
    int64_t start;
    int64_t seq;
    std::string want;
  } cases[] = {
      {"/srv/pool/", ms, 7,
       "/srv/pool/" + kTenant + "/" + kCamera + "/2023-11-14/" + kCamera + "_1700000000123_0000000007.mp4"},
      {"/srv/pool", ms, 7,
       "/srv/pool/" + kTenant + "/" + kCamera + "/2023-11-14/" + kCamera + "_1700000000123_0000000007.mp4"},
      {"/srv//pool/./", ms, 12345678901,
       "/srv/pool/" + kTenant + "/" + kCamera + "/2023-11-14/" + kCamera + "_1700000000123_12345678901.mp4"},
      // The last millisecond of a UTC day and the first of the next.
      {"/p", 1700006399999, 1,
       "/p/" + kTenant + "/" + kCamera + "/2023-11-14/" + kCamera + "_1700006399999_0000000001.mp4"},
      {"/p", 1700006400000, 1,
       "/p/" + kTenant + "/" + kCamera + "/2023-11-15/" + kCamera + "_1700006400000_0000000001.mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SegmentPath(c.base, kTenant, kCamera, c.start, c.seq), c.want) << c.base << " " << c.start;
}

TEST(ParseSegmentNameTest, RoundTripsSegmentPath) {
  const std::string path = SegmentPath("/srv/pool", kTenant, kCamera, 1700000000123, 42);
  // The path was built from a base without the trailing slash, so the two spellings of the root
  // must be treated as equal.
  auto p = ParseSegmentName("/srv/pool/", path);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->CameraID, kCamera);
  EXPECT_EQ(p->StartMS, 1700000000123);
  // The name holds 0000000042; leading zeros must not turn the number into octal, which would give
  // 34.
  EXPECT_EQ(p->Seq, 42);
}

TEST(ParseSegmentNameTest, Cases) {
  const std::string name = kCamera + "_1700000000123_0000000007.mp4";
  // Covers three kinds of refusal: a path outside the root, a name of the wrong shape, and digits
  // that do not fit the number. The root is matched by whole components, so /srv/pool2 is not
  // under /srv/pool, and ".." is resolved first, though the message quotes the path as given.
  // 12345678901234567890 would fit an unsigned 64-bit integer but exceeds the signed maximum of
  // 9223372036854775807.
  struct Case {
    std::string base, path;
    std::string err;  // empty: parses
  } cases[] = {
      // The tenant and date directories are not looked at.
      {"/srv/pool", "/srv/pool/x/" + name, ""},
      {"/srv/pool", "/srv/pool/" + name, ""},
      {"/srv/pool", "/srv/pool/a/b/c/" + std::string("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D_5_6.mp4"), ""},
      {"/srv/pool", "/srv/" + name, "path \"/srv/" + name + "\" outside root \"/srv/pool\""},
      {"/srv/pool", "/srv/pool2/" + name, "path \"/srv/pool2/" + name + "\" outside root \"/srv/pool\""},
      {"/srv/pool", "srv/pool/" + name, "path \"srv/pool/" + name + "\" outside root \"/srv/pool\""},
      {"/srv/pool", "/srv/pool/../" + name, "path \"/srv/pool/../" + name + "\" outside root \"/srv/pool\""},
      {"/srv/pool", "/srv/pool/t/" + name + ".part", "not a segment filename: \"" + name + ".part\""},
      {"/srv/pool", "/srv/pool/t/" + kCamera.substr(1) + "_1_1.mp4",
       "not a segment filename: \"" + kCamera.substr(1) + "_1_1.mp4\""},
      {"/srv/pool", "/srv/pool/t/" + kCamera + "_12345678901234567890_1.mp4",
       "bad start ms: parsing \"12345678901234567890\": value out of range"},
      {"/srv/pool", "/srv/pool/t/" + kCamera + "_1_99999999999999999999.mp4",
       "bad seq: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto p = ParseSegmentName(c.base, c.path);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // parsed result.
      EXPECT_TRUE(p.has_value()) << c.path << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p.has_value()) << c.path;
      EXPECT_EQ(p.error().message(), c.err);
    }
  }
}

TEST(PathHelpersTest, CleanAndRel) {
  // Cleaning is purely lexical. At the root an extra ".." is dropped, so /a/../../b gives /b,
  // while a relative path keeps it, so a/b/../../.. gives "..".
  struct {
    std::string in, want;
  } cleans[] = {{"", "."},        {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
                {"../a/..", ".."}, {"a/b/../../..", ".."}, {"./", "."}};
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  // No relative path exists between an absolute and a relative one, nor from ../x to y, since that
  // would need the name of the current directory.
  struct {
    std::string base, targ, want;
    bool ok;
  } rels[] = {{"/a/b", "/a/b/c/d", "c/d", true}, {"/a/b", "/a/b", ".", true}, {"/a/b", "/a/c", "../c", true},
              {"/a/b", "/a", "..", true},        {"/a", "a", "", false},      {"../x", "y", "", false}};
  for (const auto& c : rels) {
    auto r = RelPath(c.base, c.targ);
    // Must be fatal: the next step dereferences the result, which is valid only when it holds a
    // value.
    ASSERT_EQ(r.has_value(), c.ok) << c.base << " " << c.targ;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(PlaceFileTest, RenameWithinOneFileSystemKeepsMode) {
  TempDir dir;
  const fs::path src = dir / "seg.mp4.part";
  WriteFile(src, "segment bytes");
  ::chmod(src.c_str(), 0644);
  const fs::path dst = dir / "pool/t/c/2023-11-14/seg.mp4";

  ASSERT_FALSE(PlaceFile(src, dst));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadFile(dst), "segment bytes");
  // A rename moves the same inode, so 0644 survives; a copy would show 0600, as the next test
  // expects.
  EXPECT_EQ(ModeOf(dst), 0644u);
  EXPECT_EQ(ModeOf(dir / "pool/t/c/2023-11-14"), 0750u);
}

TEST(PlaceFileTest, AcrossFileSystemsCopiesWithOwnerOnlyMode) {
  TempDir dir;
  // A writable array, because mkdtemp replaces the six X characters in place.
  char other[] = "/dev/shm/lwrec.XXXXXX";
  if (::mkdtemp(other) == nullptr) GTEST_SKIP() << "no second file system at /dev/shm";
  struct stat a, b;
  ::stat(dir.path().c_str(), &a);
  ::stat(other, &b);
  // Equal device numbers mean a plain rename would succeed and the copy path would go untested.
  // The directory is removed first because GTEST_SKIP returns from the test.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system as the temporary directory";
  }
  const fs::path src = dir / "seg.mp4.part";
  WriteFile(src, std::string(300000, 'x'));
  ::chmod(src.c_str(), 0644);
  const fs::path dst = fs::path(other) / "t/c/seg.mp4";

  Error err = PlaceFile(src, dst);
  // Not fatal, so that a failed placement still reaches the removal of the second directory, which
  // TempDir does not own.
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadFile(dst), std::string(300000, 'x'));
  EXPECT_EQ(ModeOf(dst), 0600u);
  fs::remove_all(other);
}

TEST(PlaceFileTest, FailureLeavesSource) {
  TempDir dir;
  const fs::path src = dir / "seg.mp4.part";
  WriteFile(src, "data");
  // A regular file in the middle of the destination path makes creating the directories below it
  // fail with ENOTDIR.
  WriteFile(dir / "blocker", "a file where a directory should be");

  Error err = PlaceFile(src, dir / "blocker/t/seg.mp4");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
  EXPECT_EQ(ReadFile(src), "data");

  err = PlaceFile(dir / "missing.part", dir / "out/seg.mp4");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.message();
}

// A write that the file system refuses part-way (here: the file size limit,
// as a full disk would) leaves no partial copy and the source untouched.
TEST(CopyFileTest, FailedWriteLeavesNoPartialCopy) {
  TempDir dir;
  const fs::path src = dir / "seg.mp4";
  const std::string content(512 * 1024, 'y');
  WriteFile(src, content);
  const fs::path dst = dir / "mirror/seg.mp4";

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Crossing the size limit raises SIGXFSZ, which ends the process by default; once ignored, the
  // write fails with EFBIG instead.
  auto prevHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 512 KiB
  // source is eight times this limit, so the copy breaks off after some data could be written.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, so the result is kept and checked only after the limit
  // and handler are restored; a fatal assertion before that would leave them changed for later
  // tests.
  Error err = CopyFile(src, dst);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prevHandler);

  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(ReadFile(src), content);

  // CopyThenRemove keeps the source when the copy fails.
  ASSERT_TRUE(CopyThenRemove(dir / "absent", dst));
  EXPECT_FALSE(fs::exists(dst));
}

TEST(CopyFileTest, CopyIsCompleteAndOwnerOnly) {
  TempDir dir;
  const fs::path src = dir / "seg.mp4";
  WriteFile(src, "abc");
  ::chmod(src.c_str(), 0644);
  ASSERT_FALSE(CopyFile(src, dir / "m/x/seg.mp4"));
  EXPECT_EQ(ReadFile(dir / "m/x/seg.mp4"), "abc");
  // The source is 0644, so this shows that the copy does not inherit its mode.
  EXPECT_EQ(ModeOf(dir / "m/x/seg.mp4"), 0600u);
  EXPECT_EQ(ReadFile(src), "abc");
}

class RegisterTest : public lw::testing::DatabaseTest {};

TEST_F(RegisterTest, OneRowPerCameraStartAndPool) {
  const std::string poolA = platform::NewUUIDString(), poolB = platform::NewUUIDString();
  const Time start = Time(std::chrono::milliseconds(1700000000123));
  // Filled by position, so the order must follow the fields of SegmentRow.
  SegmentRow row{kTenant, kCamera, poolA, "/a/x.mp4", start, start + std::chrono::milliseconds(2000),
                 2000,    4096,    "h264", 0,          1,     ""};
  ASSERT_FALSE(Register(Ctx(), Pool(), row));
  ASSERT_FALSE(Register(Ctx(), Pool(), row));  // a duplicate counts as success
  row.PoolID = poolB;
  row.Path = "/b/x.mp4";
  row.Mode = "motion";
  ASSERT_FALSE(Register(Ctx(), Pool(), row));

  // Selecting by camera alone lets an unwanted duplicate show up as a third row. Ordering by path
  // puts /a/x.mp4, and so poolA, first, and the start time is turned back into whole milliseconds
  // for an exact comparison.
  auto rows = Pool().Query(Ctx(),
                           "SELECT pool_id::text, path, mode, container, keyframe_count, duration_ms, size_bytes, "
                           "codec, (extract(epoch from start_ts) * 1000)::bigint FROM recordings "
                           "WHERE camera_id = $1::uuid ORDER BY path",
                           kCamera);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  std::string pool, path, mode, container, codec;
  int64_t kf, dur, size, startMS;
  // The variables are filled in column order and must match the SELECT list.
  ASSERT_FALSE((*rows)[0].Scan(pool, path, mode, container, kf, dur, size, codec, startMS));
  EXPECT_EQ(pool, poolA);
  EXPECT_EQ(mode, "continuous");
  EXPECT_EQ(container, "fmp4");
  EXPECT_EQ(kf, 1);
  EXPECT_EQ(dur, 2000);
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(codec, "h264");
  EXPECT_EQ(startMS, 1700000000123);
  ASSERT_FALSE((*rows)[1].Scan(pool, path, mode, container, kf, dur, size, codec, startMS));
  EXPECT_EQ(pool, poolB);
  EXPECT_EQ(mode, "motion");
}

TEST_F(RegisterTest, DatabaseErrorsAreReturned) {
  SegmentRow row{kTenant, "not-a-uuid", platform::NewUUIDString(), "/a", Time{}, Time{}, 0, 0, "h264", 0, 1, ""};
  Error err = Register(Ctx(), Pool(), row);
  ASSERT_TRUE(err);
  // 22P02 is PostgreSQL's code for invalid text input, here the malformed camera id; it must stay
  // readable from the error Register returns.
  EXPECT_EQ(platform::db::SQLState(err), "22P02") << err.message();
}

}  // namespace
}  // namespace lw::recording
