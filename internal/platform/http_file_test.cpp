/*
 * Tests file serving from end to end: a real file in a temporary directory, a Router with handlers
 * that call ServeFile or ServeContent, a running server, and a client connection that reads the
 * answer back. The fixture builds all of this for each test, and the tests compare status, headers
 * and body with values worked out by hand for small files or taken from the generated data for
 * larger ones. A last test checks the date functions directly, without a server.
 */
#include "internal/platform/http_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/http_router.h"
#include "internal/platform/http_test_client.h"
#include "internal/testing/testing.h"

namespace lw::platform::http {
namespace {

using testclient::Conn;
using testclient::Running;

// kMod and kModText are the same instant in two forms and must be changed together; the dates one
// second before and after it in the cases depend on them too.
constexpr int64_t kMod = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kModText = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

void SetModTime(const std::filesystem::path& p, int64_t sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// googletest makes a new fixture object for each test, so files one test writes are not seen by
// another.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    small_ = dir_ / "small.bin";
    lw::testing::WriteFile(small_, kAlphabet);
    // Half a second past the whole second: comparisons use whole seconds.
    SetModTime(small_, kMod, 500000000);
    auto r = std::make_shared<Router>();
    auto serve = [this](Request& req, Response& resp) {
      // Set before ServeFile, as a real handler would do, so the tests can see that the type
      // survives in 200 and 206 answers, moves into the parts of a multipart one, and is gone from
      // a 304.
      resp.Headers().Set("Content-Type", "video/mp4");
      ServeFile(req, resp, (dir_ / std::string(req.PathValue("name"))).string());
    };
    // One handler under three methods, because the rules in ServeContent differ between GET, HEAD
    // and the rest. The router compares methods exactly, so HEAD needs a route of its own.
    r->Get("/f/{name}", serve);
    r->Handle("HEAD", "/f/{name}", serve);
    r->Post("/f/{name}", serve);
    r->Get("/untimed", [this](Request& req, Response& resp) {
      int fd = ::open(small_.c_str(), O_RDONLY | O_CLOEXEC);
      // A default time_point is the epoch, which stands for an unknown time. ServeContent does not
      // close the descriptor, so the handler does.
      ServeContent(req, resp, fd, std::chrono::system_clock::time_point());
      ::close(fd);
    });
    // Started last, once every route is registered, because Router takes no lock between adding
    // and matching.
    srv_ = std::make_unique<Running>(r);
  }

  // Sends one request on a new connection. The headers are raw lines, each ending in CRLF. Read
  // has to be told about HEAD, whose answer names a length but brings no body.
  testclient::Answer Get(std::string_view target, std::string_view headers, std::string_view method = "GET") {
    Conn c(srv_->Addr());
    c.Request(method, target, {}, headers);
    return c.Read(method == "HEAD");
  }

  // Members are destroyed in reverse order, so the server goes before the path and the directory
  // its handlers use.
  lw::testing::TempDir dir_;
  std::filesystem::path small_;
  std::unique_ptr<Running> srv_;
};

TEST_F(FileTest, RangesAndPreconditions) {
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string content_range;  // "" when absent
    std::string body;
  };
  const std::string whole = kAlphabet;
  // The file has 26 bytes, so offsets 0 to 25 exist. "26-" starts just past the end and gives 416,
  // while "30-40,1-2" still succeeds through its second range. "0-20,5-25" asks for 21 + 21 = 42
  // bytes, more than 26, and so gets the whole file although the two would merge into one range.
  const Case cases[] = {
      {"no range", "", 200, "", whole},
      {"first byte", "Range: bytes=0-0\r\n", 206, "bytes 0-0/26", "a"},
      {"middle", "Range: bytes=5-9\r\n", 206, "bytes 5-9/26", "fghij"},
      {"suffix", "Range: bytes=-3\r\n", 206, "bytes 23-25/26", "xyz"},
      {"suffix longer than the file", "Range: bytes=-100\r\n", 206, "bytes 0-25/26", whole},
      {"open ended", "Range: bytes=20-\r\n", 206, "bytes 20-25/26", "uvwxyz"},
      {"end past the file", "Range: bytes=20-100\r\n", 206, "bytes 20-25/26", "uvwxyz"},
      {"blanks around", "Range: bytes= 1-2 \r\n", 206, "bytes 1-2/26", "bc"},
      {"one of two satisfiable", "Range: bytes=30-40,1-2\r\n", 206, "bytes 1-2/26", "bc"},
      {"starts at the size", "Range: bytes=26-\r\n", 416, "bytes */26", "416 requested range not satisfiable\n"},
      {"empty suffix", "Range: bytes=-0\r\n", 416, "bytes */26", "416 requested range not satisfiable\n"},
      {"reversed", "Range: bytes=9-5\r\n", 416, "bytes */26", "416 requested range not satisfiable\n"},
      {"not a number", "Range: bytes=a-b\r\n", 416, "bytes */26", "416 requested range not satisfiable\n"},
      {"unknown unit", "Range: items=0-1\r\n", 200, "", whole},
      {"more than the whole", "Range: bytes=0-20,5-25\r\n", 200, "", whole},
      {"overlapping ranges merge", "Range: bytes=0-4,2-6\r\n", 206, "bytes 0-6/26", "abcdefg"},
      {"adjacent ranges merge", "Range: bytes=5-6,3-4\r\n", 206, "bytes 3-6/26", "defg"},
      {"if-range same second", "Range: bytes=0-1\r\nIf-Range: " + kModText + "\r\n", 206, "bytes 0-1/26", "ab"},
      {"if-range other date", "Range: bytes=0-1\r\nIf-Range: Tue, 14 Nov 2023 22:13:21 GMT\r\n", 200, "", whole},
      {"if-range entity tag", "Range: bytes=0-1\r\nIf-Range: \"abc\"\r\n", 200, "", whole},
      {"not modified", "If-Modified-Since: " + kModText + "\r\n", 304, "", ""},
      {"modified since", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, "", whole},
      {"modified since, bad date", "If-Modified-Since: yesterday\r\n", 200, "", whole},
      {"not modified, asctime", "If-Modified-Since: Tue Nov 14 22:13:20 2023\r\n", 304, "", ""},
      {"not modified, rfc 850", "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", 304, "", ""},
      {"unmodified since", "If-Unmodified-Since: " + kModText + "\r\n", 200, "", whole},
      {"changed since", "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 412, "",
       "412 precondition failed\n"},
      {"if-none-match star", "If-None-Match: *\r\n", 304, "", ""},
      {"if-none-match wins over the date",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: " + kModText + "\r\n", 200, "", whole},
      {"if-match tag", "If-Match: \"x\"\r\n", 412, "", "412 precondition failed\n"},
      {"if-match star", "If-Match: *\r\n", 200, "", whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Get("/f/small.bin", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Get("Content-Range"), c.content_range);
    EXPECT_EQ(a.body, c.body);
    // Expected in every case, 412 and 416 included, because the header is set before any condition
    // is checked.
    EXPECT_EQ(a.Get("Last-Modified"), kModText);
    EXPECT_FALSE(a.Has("ETag"));
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.Get("Content-Type"), "video/mp4");
    }
    if (c.status == 304) {
      EXPECT_FALSE(a.Has("Content-Type"));
    }
  }
}

TEST_F(FileTest, SeveralRangesAnswerMultipart) {
  // The three ranges leave gaps, so none merge: 0-1, 4-5, and the suffix -2, which becomes 24-25
  // of 26. The blank after the first comma must be ignored.
  auto a = Get("/f/small.bin", "Range: bytes=0-1, 4-5,-2\r\n");
  ASSERT_EQ(a.status, 206);
  const std::string ct = a.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  // The boundary is random for each answer, so the expected body is built from the one announced
  // in the header.
  const std::string b = ct.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // In a multipart answer each part states its own range, so there is none for the whole.
  EXPECT_FALSE(a.Has("Content-Range"));
  const std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: video/mp4\r\n\r\nab" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 4-5/26\r\nContent-Type: video/mp4\r\n\r\nef" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: video/mp4\r\n\r\nyz" +
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(a.body, want);  // read by its Content-Length: the length is exact
}

TEST_F(FileTest, MethodsOtherThanGet) {
  // HEAD: the length of the whole file, no body, ranges ignored.
  auto a = Get("/f/small.bin", "Range: bytes=0-1\r\n", "HEAD");
  EXPECT_EQ(a.status, 200);
  // The length is that of the full 26 bytes and not of the two asked for, since Range is not read
  // for HEAD.
  EXPECT_EQ(a.Get("Content-Length"), "26");
  a = Get("/f/small.bin", "If-Modified-Since: " + kModText + "\r\n", "HEAD");
  EXPECT_EQ(a.status, 304);
  // Other methods: Range is ignored and a failed If-None-Match is 412.
  a = Get("/f/small.bin", "Range: bytes=0-1\r\n", "POST");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kAlphabet);
  a = Get("/f/small.bin", "If-None-Match: *\r\n", "POST");
  EXPECT_EQ(a.status, 412);
}

TEST_F(FileTest, UnknownModificationTime) {
  auto a = Get("/untimed", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.Has("Last-Modified"));
  // This date is second 0, the very value an unknown time is stored as. Only the check that a time
  // is known keeps it from matching and giving 206.
  a = Get("/untimed", "Range: bytes=0-1\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
  EXPECT_EQ(a.status, 200);  // no time to match
  // Without If-Range no time is needed, so ranges still work.
  a = Get("/untimed", "Range: bytes=0-1\r\n");
  EXPECT_EQ(a.status, 206);
}

TEST_F(FileTest, MissingFilesAndDirectories) {
  std::filesystem::create_directory(dir_ / "sub");
  // "nope.bin" fails in open, while "sub" opens and is turned away by the directory check; both
  // must look the same to the client.
  for (const char* name : {"nope.bin", "sub"}) {
    auto a = Get(std::string("/f/") + name, "");
    EXPECT_EQ(a.status, 404) << name;
    EXPECT_EQ(a.body, "404 page not found\n");
    // The handler had already set video/mp4, so the error text must replace that type.
    EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Parts come in the order first asked for, merged ranges in the place of
// their earliest member; more than 16 pieces are answered with the whole
// file, so a long Range header cannot multiply what is sent.
TEST_F(FileTest, ManyRangesMergeOrGetTheWholeFile) {
  // Sorted by start, 0-1 (place 2) and 2-3 (place 1) touch and become 0-3 with place 1; 20-21 has
  // place 0 and so stays in front.
  auto a = Get("/f/small.bin", "Range: bytes=20-21,2-3,0-1\r\n");
  ASSERT_EQ(a.status, 206);
  const std::string b = a.Get("Content-Type").substr(std::string("multipart/byteranges; boundary=").size());
  EXPECT_EQ(a.body, "--" + b + "\r\nContent-Range: bytes 20-21/26\r\nContent-Type: video/mp4\r\n\r\nuv" + "\r\n--" + b +
                        "\r\nContent-Range: bytes 0-3/26\r\nContent-Type: video/mp4\r\n\r\nabcd" + "\r\n--" + b + "--\r\n");

  // One MiB is large enough that the sums for the sixteen, seventeen and repeated cases stay below
  // the size, which leaves merging and the piece limit to decide them.
  std::string data(1 << 20, 'x');
  lw::testing::WriteFile(dir_ / "mid.bin", data);
  struct Case {
    const char* name;
    std::string spec;
    int status;
    size_t max_body;
  };
  std::string sixteen, seventeen, repeated, overlapping;
  for (int i = 0; i < 17; ++i) {
    // Ten bytes out of every hundred: 0-9, 100-109 and so on, with gaps that keep them from
    // merging.
    std::string r = std::to_string(i * 100) + "-" + std::to_string(i * 100 + 9);
    if (i < 16) sixteen += (i ? "," : "") + r;
    seventeen += (i ? "," : "") + r;
  }
  while (repeated.size() < 60000) repeated += "0-0,";
  // Each "0-0," is 4 characters, so the loop makes 15000 of them and this adds one more. Their sum
  // of 15001 bytes is below the file size, and they merge into a single byte.
  repeated += "0-0";
  // Windows of 1000 bytes, each starting one byte later. An entry takes at most 10 characters
  // here, so there are at least 6000 of them, asking for over 6000000 bytes from a file of
  // 1048576.
  for (int i = 0; overlapping.size() < 60000; ++i) overlapping += std::to_string(i) + "-" + std::to_string(i + 999) + ",";
  overlapping += "0-0";
  const Case cases[] = {
      {"sixteen pieces", sixteen, 206, 16 * 200},
      {"seventeen pieces", seventeen, 200, data.size()},
      {"one byte asked thousands of times", repeated, 206, 1},
      {"overlapping windows", overlapping, 200, data.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Get("/f/mid.bin", "Range: bytes=" + c.spec + "\r\n");
    EXPECT_EQ(got.status, c.status);
    // An upper bound is enough, as the point is that the answer does not grow with the number of
    // ranges asked for.
    EXPECT_LE(got.body.size(), c.max_body);
  }
}

TEST_F(FileTest, LargeFilesStreamWholeAndInRanges) {
  // 48 blocks of 64 KiB plus 17 bytes, so the last read is a short one.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed gives the same bytes on every run, and varied content shows up blocks that are
  // swapped or repeated.
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  lw::testing::WriteFile(dir_ / "big.bin", data);

  // All three requests share one connection, so a body longer or shorter than its Content-Length
  // would upset the next answer.
  Conn c(srv_->Addr());
  c.Request("GET", "/f/big.bin");
  auto a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.chunked);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(a.body == data);
  c.Request("GET", "/f/big.bin", {}, "Range: bytes=1000000-2999999\r\n");
  a = c.Read();
  EXPECT_EQ(a.status, 206);
  EXPECT_TRUE(a.body == data.substr(1000000, 2000000));
  // The parts are 100000 and 145745 bytes long, each more than one block, so the copy loop runs
  // several times for both.
  c.Request("GET", "/f/big.bin", {}, "Range: bytes=0-99999,3000000-\r\n");
  a = c.Read();
  EXPECT_EQ(a.status, 206);
  EXPECT_NE(a.body.find(data.substr(0, 100000)), std::string::npos);
  EXPECT_NE(a.body.find(data.substr(3000000)), std::string::npos);
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two-digit year 94 must be read as 1994.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  // In turn: empty, no zone, an unknown month, an hour out of range, and a form that is not an
  // HTTP date.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "1994-11-06T08:49:37Z"})
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
}

}  // namespace
}  // namespace lw::platform::http
