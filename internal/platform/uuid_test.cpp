/*
 * Checks the shape and uniqueness of the UUIDs from both generators, the separation of per-thread
 * sequences, and the strict parser's results and exact error messages. Printed and parsed forms
 * are checked against each other, so a fault in either direction shows.
 */
#include "internal/platform/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lw::platform {
namespace {

TEST(UUID, NewIsVersion4LowerCaseAndUnique) {
  struct Case {
    const char* name;
    UUID (*make)();
  };
  // Both makers share one signature, so one loop holds them to the same rules; the trace tells
  // which one failed.
  for (const Case& c : {Case{"cryptographic", NewUUID}, Case{"per-thread", NewFastUUID}}) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
      std::string s = c.make().String();
      ASSERT_EQ(s.size(), 36u);
      EXPECT_TRUE(IsUUID(s)) << s;
      EXPECT_EQ(s[14], '4') << s;                                  // version nibble
      EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;  // variant bits 10xx
      for (char ch : s) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << s;
      // insert reports false in second when the string is already in the set.
      EXPECT_TRUE(seen.insert(s).second) << "duplicate " << s;
    }
  }
  EXPECT_TRUE(IsUUID(NewUUIDString()));
  EXPECT_TRUE(IsUUID(NewFastUUIDString()));
}

// Each thread's generator is seeded on its own: threads do not repeat one
// another's sequence.
TEST(UUID, FastIdsOfDifferentThreadsDiffer) {
  std::vector<std::string> a, b;
  auto draw = [](std::vector<std::string>& out) {
    for (int i = 0; i < 100; ++i) out.push_back(NewFastUUIDString());
  };
  // std::thread copies its arguments, so std::ref is needed for draw to fill a and b themselves.
  // Each vector has one writer, and both are read only after the joins.
  std::thread ta(draw, std::ref(a)), tb(draw, std::ref(b));
  ta.join();
  tb.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // Two threads with 100 ids each; any repeat, within or across threads, would make the set
  // smaller.
  EXPECT_EQ(all.size(), 200u);
}

TEST(UUID, ParseRoundTripsAndLowersCase) {
  auto u = ParseUUID("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(u->bytes[0], 0x6b);
  EXPECT_EQ(u->bytes[15], 0xc8);
  auto nil = ParseUUID("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->IsNil());
  EXPECT_FALSE(u->IsNil());
  UUID n = NewUUID();
  EXPECT_EQ(ParseUUID(n.String()).value(), n);
  EXPECT_EQ(Errorf("camera %s", *u).message(), "camera 6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UUID, RejectsNonCanonicalText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first five fail on length alone. The other five have 36 characters and reach the decoder,
  // which refuses a shifted hyphen, a wrong separator, a letter past f, a space and a hyphen in a
  // digit's place.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b8109dad11d180b400c04fd430c8", "invalid UUID length: 32"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "invalid UUID length: 38"},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID length: 45"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4_00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430 8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4--0c04fd430c8", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto u = ParseUUID(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error().message(), c.error) << c.text;
    EXPECT_FALSE(IsUUID(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace lw::platform
