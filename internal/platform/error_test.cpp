/*
 * Exercises error values from creation to propagation. One sentinel shared by the tests is
 * wrapped, joined and searched for, which shows that identity and not text decides a match. Typed
 * details are looked up through several layers, the format verbs are compared with expected
 * strings, and small halving functions drive LW_TRY and LW_CHECK.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

namespace lw::platform {
namespace {

const Error ErrSentinel = Error::New("pkg: sentinel");

struct Detail {
  int code;
};

TEST(Error, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.ok());
  EXPECT_EQ(nil.message(), "");
  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "boom");
}

TEST(Error, IsThroughWrappingAndJoin) {
  Error w1 = Errorf("read config: %w", ErrSentinel);
  Error w2 = Errorf("outer %q: %w", "x", w1);
  EXPECT_EQ(w2.message(), "outer \"x\": read config: pkg: sentinel");
  EXPECT_TRUE(Is(w2, ErrSentinel));
  EXPECT_FALSE(Is(w2, Error::New("pkg: sentinel")));  // same text, other error
  // %v prints but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrSentinel), ErrSentinel));
  // The nil entry is dropped and adds no blank line to the text, while w1 still leads down to the
  // sentinel.
  Error j = Join({Error(), Error::New("a"), w1});
  EXPECT_EQ(j.message(), "a\nread config: pkg: sentinel");
  EXPECT_TRUE(Is(j, ErrSentinel));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, AsFindsDetailAnywhereInChain) {
  Error d = Error::WithDetail(Detail{7}, "detailed");
  // The detail sits two layers down: Errorf wraps the joined error, which wraps d as its second
  // cause. As has to pass the plain "other" error before it reaches d.
  Error w = Errorf("ctx: %w", Join({Error::New("other"), d}));
  const Detail* got = As<Detail>(w);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, 7);
  EXPECT_EQ(As<int>(w), nullptr);
}

TEST(Error, SprintfVerbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d|%5d|%-4d|%05d", 42, 7, 3, -12), "42|    7|3   |-0012"},
      {Sprintf("%s %v %t", std::string("a"), 1.5, true), "a 1.5 true"},
      {Sprintf("%q", "tab\there \"q\" \\ é"), "\"tab\\there \\\"q\\\" \\\\ é\""},
      {Sprintf("%q", std::string("\x01\xff")), "\"\\x01\\xff\""},
      {Sprintf("%x %X", 255, std::string("\x01\xab")), "ff 01AB"},
      {Sprintf("%.2f%%", 12.345), "12.35%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%02d-%04d", 7, 2026), "07-2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd value %d", v));
  return v / 2;
}

// Either step can fail: 6 halves to 3 and the second Half refuses 3, so the caller sees "odd value
// 3".
Result<int> Quarter(int v) {
  LW_TRY(int h, Half(v));
  LW_TRY(int q, Half(h));
  return q;
}

// LW_CHECK drops the value of a successful Result<int> and passes on only a failure.
Error CheckQuarter(int v) {
  LW_CHECK(Quarter(v));
  return Error();
}

TEST(Error, TryAndCheckPropagate) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd value 3");
  EXPECT_FALSE(CheckQuarter(4));
  EXPECT_EQ(CheckQuarter(2).message(), "odd value 1");
}

}  // namespace
}  // namespace lw::platform
