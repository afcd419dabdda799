/*
 * Tests the JSON helpers through their public functions: key order and compact output, refusal of
 * bad text, the nesting limit, replacement of invalid UTF-8, and conversion errors. A small record
 * with its own to_json and from_json stands for the records that callers define.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <string>

namespace lw::platform {
namespace {

struct Probe {
  std::string name;
  int port = 0;
};

// Writes port before name, the reverse of the struct's declaration, so the test can tell that
// output order follows this function and not the members.
void to_json(Json& j, const Probe& p) {
  j = Json::object();
  j["port"] = p.port;
  j["name"] = p.name;
}
// A missing name throws from at(), while a missing port leaves the member's earlier value in
// place.
void from_json(const Json& j, Probe& p) {
  p.name = j.at("name").get<std::string>();
  if (auto it = j.find("port"); it != j.end()) it->get_to(p.port);
}

TEST(Json, ParseKeepsKeyOrderAndDumpIsCompact) {
  auto j = ParseJson(R"(  {"zeta": 1, "alpha": [true, null, 2.5], "mid": {"b": "x", "a": "y"}}  )");
  ASSERT_TRUE(j.has_value()) << j.error().message();
  EXPECT_EQ(DumpJson(*j), R"({"zeta":1,"alpha":[true,null,2.5],"mid":{"b":"x","a":"y"}})");
  // records serialise in the order their to_json writes the keys
  EXPECT_EQ(DumpJson(Json(Probe{"cam", 554})), R"({"port":554,"name":"cam"})");
}

TEST(Json, ParseRejectsBadTextWithoutThrowing) {
  // One level past the limit and correctly closed, so depth is the only reason to refuse it.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"a":1,})",
      R"({"a":1} {"b":2})",   // trailing value
      R"({"a":1} x)",         // trailing garbage
      "{'a':1}",              // single quotes
      "[1, 2] // comment",
      "NaN",
      std::string("\"\xff\xfe\""),  // invalid UTF-8 inside a string
      deep,
  };
  for (const auto& text : cases) {
    Result<Json> j;
    EXPECT_NO_THROW(j = ParseJson(text)) << text;
    ASSERT_FALSE(j.has_value()) << text;
    // rfind with position 0 matches only at the start, which makes this a prefix check.
    EXPECT_EQ(j.error().message().rfind("invalid JSON: ", 0), 0u) << j.error().message();
    EXPECT_EQ(j.error().message().find("[json.exception"), std::string::npos) << j.error().message();
  }
  // The depth refusal has its own wording because it is returned before the parser sees the text.
  EXPECT_NE(ParseJson(deep).error().message().find("nesting"), std::string::npos);
  // The column comes from the parser's message, so this fails if the second, message-collecting
  // pass is lost.
  EXPECT_NE(ParseJson(R"({"a":1,})").error().message().find("column"), std::string::npos);
}

TEST(Json, NestingLimitCountsOnlyStructure) {
  std::string at_limit(kMaxJsonDepth, '[');
  at_limit += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(at_limit).has_value());
  // brackets inside strings (also after escaped quotes) are not nesting
  std::string inside = "{\"k\": \"\\\"" + std::string(2000, '[') + "\"}";
  // The 2000 brackets far exceed the limit of 512, but they sit in a string behind an escaped
  // quote, so the real depth is 1.
  auto j = ParseJson(inside);
  ASSERT_TRUE(j.has_value()) << j.error().message();
  // One unescaped quote plus 2000 brackets.
  EXPECT_EQ((*j)["k"].get<std::string>().size(), 2001u);
}

TEST(Json, DumpReplacesInvalidUTF8) {
  Json j = Json::object();
  j["msg"] = std::string("bad \xff byte");
  std::string out;
  EXPECT_NO_THROW(out = DumpJson(j));
  // The single byte 0xff becomes the three bytes EF BF BD, which encode U+FFFD.
  EXPECT_EQ(out, "{\"msg\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(Json, DecodeTurnsExceptionsIntoErrors) {
  auto ok = DecodeJson<Probe>(std::string_view(R"({"name":"a","port":8554,"extra":1})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->name, "a");
  EXPECT_EQ(ok->port, 8554);

  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"port":1})", "key 'name' not found"},
      {R"({"name":"a","port":"x"})", "type must be number"},
      {R"([1,2])", "cannot use at()"},
      {R"({"name":)", "invalid JSON: "},
  };
  // The first three texts parse and fail in from_json; the last one fails in the parser, so both
  // sources of error go through the same call.
  for (const auto& c : cases) {
    auto r = DecodeJson<Probe>(std::string_view(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace lw::platform
