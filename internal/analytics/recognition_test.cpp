// Plate normalisation and face matching.

#include <gtest/gtest.h>

#include "internal/analytics/recognition.h"

namespace lw::analytics {
namespace {

TEST(Plates, Normalize) {
  struct Case {
    std::string raw, want;  // want empty: nothing usable
  };
  std::vector<Case> cases = {
      {"ab 12-3", "AB123"},
      {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\x91", "AB1"},               // full-width A B 1
      {"\xd9\xa1\xd9\xa2\xdb\xb3 \xd8\xa8\xd8\xb3", "123BS"},         // Arabic-Indic digits, beh, seen
      {"\xc3\xa9-\xce\xb1", ""},                                       // other letters are dropped
      {" .-", ""},
      {"x\xff" "9", "X9"},                                             // invalid UTF-8 dropped
  };
  for (const auto& c : cases) {
    auto got = NormalizePlate(c.raw);
    EXPECT_EQ(got.value_or(""), c.want) << c.raw;
    // A nullopt and an engaged empty string look alike through value_or, so this check pins down
    // that nothing usable comes back as nullopt.
    EXPECT_EQ(got.has_value(), !c.want.empty());
  }
}

TEST(Faces, MatchAndSimilarity) {
  EXPECT_DOUBLE_EQ(cosineSimilarity({1, 0}, {1, 0}), 1);
  // Only direction counts, not length: 6 / (2 * 3) = 1.
  EXPECT_DOUBLE_EQ(cosineSimilarity({2, 0}, {3, 0}), 1);
  EXPECT_EQ(cosineSimilarity({1, 0}, {1, 0, 0}), 0);
  // A zero vector has no direction; the result is 0, not the NaN that 0 / 0 would give.
  EXPECT_EQ(cosineSimilarity({0, 0}, {0, 0}), 0);
  Gallery g;
  g.Replace({{"t1", {{"i1", "Jo", {1, 0}}, {"i2", "Al", {1, 0}}, {"i3", "Bo", {0, 1}}}}});
  // i1 and i2 both score 0.9 / sqrt(0.82), about 0.99, while i3 scores about 0.11 and falls below
  // the threshold.
  auto m = g.Match("t1", {0.9f, 0.1f}, 0.45);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->IdentityID, "i1") << "the first of equal scores wins";
  EXPECT_FALSE(g.Match("t2", {1, 0}, 0.45)) << "another tenant's gallery";
  // The scores here are -1, -1 and 0, so the tenant has entries but none reaches 0.45.
  EXPECT_FALSE(g.Match("t1", {-1, 0}, 0.45));
  EXPECT_FALSE(embeddingFromJson(platform::Json::array()));
  EXPECT_FALSE(embeddingFromJson(platform::Json::array({1, "x"})));
  EXPECT_TRUE(embeddingFromJson(platform::Json::array({1, 2.5})));
}

}  // namespace
}  // namespace lw::analytics
