/*
 * Checks which pools Select picks from a plain list of states, with no service, database or file
 * system involved. Each row of the table becomes one test: its short pool descriptions are
 * converted to PoolState, passed to Select with an affinity and a redundancy flag, and the primary
 * and secondary are compared with the expected ids. An empty expected primary means the call must
 * fail. A separate test covers a list that names the same pool twice, which the table's uniform
 * checks don't single out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/storage/storage.h"

namespace lw::storage {
namespace {

// A measured pool with the watermarks low 10 and high 100 unless changed.
struct P {
  std::string id;
  // With these defaults a pool has half its space free and lies above both watermarks (500 > 10
  // and 500 > 100), so it is eligible and can keep its affinity. A case needs to state only what
  // departs from that.
  int64_t total = 1000;
  int64_t free = 500;
  Status status = Status::kHealthy;
  std::string policy = "fill";
  int64_t low = 10;
  int64_t high = 100;
  std::string name;  // the id when empty

  // Implicit, so that a vector of P can be turned into a vector of PoolState by its iterator
  // range. The base path is derived from the id, not the name: pool "a" gets "/srv/a", which lets
  // the checks rebuild the expected Target from an id alone.
  operator PoolState() const {
    PoolState s;
    s.id = id;
    s.config = PoolConfig{.name = name.empty() ? id : name,
                          .base_path = "/srv/" + id,
                          .policy = policy,
                          .low_watermark_bytes = low,
                          .high_watermark_bytes = high};
    s.total_bytes = total;
    s.free_bytes = free;
    s.status = status;
    return s;
  }
};

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct Case {
  std::string name;
  std::vector<P> pools;
  std::string affinity;
  bool redundant = false;
  std::string primary;                   // empty: ErrNoEligiblePool
  std::optional<std::string> secondary;  // only read when redundant
};

class SelectTest : public ::testing::TestWithParam<Case> {};

// Every successful row must match the id and base path of its primary exactly. The secondary then
// has three outcomes: not asked for, asked for but impossible, and asked for and found.
TEST_P(SelectTest, ChoosesPools) {
  const Case& c = GetParam();
  std::vector<PoolState> states(c.pools.begin(), c.pools.end());
  auto r = Select(states, c.affinity, c.redundant);
  if (c.primary.empty()) {
    // The message reads the result's value, which is valid because it is evaluated only when the
    // assertion fails, that is, when a pool was chosen.
    ASSERT_FALSE(r.has_value()) << "chose " << r->primary.pool_id;
    EXPECT_EQ(r.error(), ErrNoEligiblePool);
    EXPECT_EQ(r.error().message(), "storage: no eligible pool");
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->primary, (Target{c.primary, "/srv/" + c.primary}));
  // Without redundancy a secondary must be absent even when other pools were eligible.
  if (!c.redundant) {
    EXPECT_FALSE(r->secondary.has_value());
  } else if (!c.secondary) {
    EXPECT_FALSE(r->secondary.has_value()) << "second: " << r->secondary->pool_id;
  } else {
    // Fatal, since the next check dereferences the secondary.
    ASSERT_TRUE(r->secondary.has_value());
    EXPECT_EQ(*r->secondary, (Target{*c.secondary, "/srv/" + *c.secondary}));
  }
}

const Status kDegraded = Status::kDegraded, kFull = Status::kFull, kOffline = Status::kOffline;

// The rows fix the ranking and its boundaries. Free fraction comes before free bytes: 4000 of
// 10000 is 0.4 and loses to 500 of 1000, 0.5. Equal fractions go to more bytes, then the smaller
// name, then the earlier entry. The low watermark is exclusive, so 10 free fails and 11 passes.
// Affinity needs more than the high watermark: 101 is kept against a roomier pool, 100 is not, yet
// 100 still beats 50 in the ordinary ranking. Failover pools serve only when no other candidate
// remains, unless affinity names one.
INSTANTIATE_TEST_SUITE_P(
    Rules, SelectTest,
    ::testing::Values(
        Case{.name = "no_pools", .pools = {}, .primary = ""},
        Case{.name = "unmeasured_pool", .pools = {{.id = "a", .total = 0, .free = 0}}, .primary = ""},
        Case{.name = "free_equal_to_low_watermark", .pools = {{.id = "a", .free = 10}}, .primary = ""},
        Case{.name = "free_one_above_low_watermark", .pools = {{.id = "a", .free = 11}}, .primary = "a"},
        Case{.name = "only_healthy_pools_are_candidates",
             .pools = {{.id = "deg", .free = 900, .status = kDegraded},
                       {.id = "full", .free = 900, .status = kFull},
                       {.id = "off", .free = 900, .status = kOffline}},
             .primary = ""},
        Case{.name = "unhealthy_pools_skipped",
             .pools = {{.id = "deg", .free = 900, .status = kDegraded},
                       {.id = "off", .free = 900, .status = kOffline},
                       {.id = "ok", .free = 50}},
             .redundant = true,
             .primary = "ok",
             .secondary = std::nullopt},
        Case{.name = "largest_free_fraction_not_largest_free_bytes",
             .pools = {{.id = "big", .total = 10000, .free = 4000}, {.id = "small", .total = 1000, .free = 500}},
             .primary = "small"},
        Case{.name = "equal_fraction_more_free_bytes",
             .pools = {{.id = "a", .total = 1000, .free = 500}, {.id = "b", .total = 2000, .free = 1000}},
             .primary = "b"},
        Case{.name = "equal_fraction_and_bytes_smaller_name",
             .pools = {{.id = "x", .name = "zeta"}, {.id = "y", .name = "alpha"}},
             .primary = "y"},
        Case{.name = "complete_tie_first_in_order",
             .pools = {{.id = "first", .name = "same"}, {.id = "second", .name = "same"}},
             .primary = "first"},
        Case{.name = "no_total_counts_as_no_free_fraction",
             .pools = {{.id = "nototal", .total = 0, .free = 900}, {.id = "some", .total = 1000, .free = 50}},
             .primary = "some"},
        Case{.name = "reserve_unused_while_another_is_eligible",
             .pools = {{.id = "reserve", .free = 990, .policy = "failover"}, {.id = "main", .free = 20}},
             .primary = "main"},
        Case{.name = "round_robin_placed_like_fill",
             .pools = {{.id = "fill", .free = 300}, {.id = "rr", .free = 600, .policy = "round_robin"}},
             .primary = "rr"},
        Case{.name = "only_reserves_best_then_next",
             .pools = {{.id = "r1", .free = 300, .policy = "failover"},
                       {.id = "r2", .free = 700, .policy = "failover"},
                       {.id = "r3", .free = 500, .policy = "failover"},
                       {.id = "down", .free = 900, .status = kFull}},
             .redundant = true,
             .primary = "r2",
             .secondary = "r3"},
        Case{.name = "mirror_falls_back_to_reserve",
             .pools = {{.id = "reserve", .free = 900, .policy = "failover"}, {.id = "main", .free = 200}},
             .redundant = true,
             .primary = "main",
             .secondary = "reserve"},
        Case{.name = "single_candidate_has_no_mirror",
             .pools = {{.id = "only"}, {.id = "gone", .status = kOffline}},
             .redundant = true,
             .primary = "only",
             .secondary = std::nullopt},
        Case{.name = "mirror_is_next_best",
             .pools = {{.id = "a", .free = 400}, {.id = "b", .free = 800}, {.id = "c", .free = 600}},
             .redundant = true,
             .primary = "b",
             .secondary = "c"},
        Case{.name = "affinity_kept_above_high_watermark",
             .pools = {{.id = "prev", .free = 101}, {.id = "roomy", .free = 900}},
             .affinity = "prev",
             .primary = "prev"},
        Case{.name = "affinity_at_high_watermark_not_kept",
             .pools = {{.id = "prev", .free = 100}, {.id = "roomy", .free = 900}},
             .affinity = "prev",
             .primary = "roomy"},
        Case{.name = "affinity_at_high_watermark_may_still_win",
             .pools = {{.id = "prev", .free = 100}, {.id = "tight", .free = 50}},
             .affinity = "prev",
             .primary = "prev"},
        Case{.name = "affinity_reserve_kept",
             .pools = {{.id = "reserve", .free = 200, .policy = "failover"}, {.id = "main", .free = 900}},
             .affinity = "reserve",
             .primary = "reserve"},
        Case{.name = "affinity_not_eligible",
             .pools = {{.id = "prev", .free = 900, .status = kDegraded}, {.id = "other", .free = 300}},
             .affinity = "prev",
             .primary = "other"},
        Case{.name = "affinity_unknown",
             .pools = {{.id = "a", .free = 300}, {.id = "b", .free = 400}},
             .affinity = "vanished",
             .primary = "b"},
        Case{.name = "affinity_with_mirror_takes_best_other",
             .pools = {{.id = "prev", .free = 200}, {.id = "best", .free = 900}, {.id = "mid", .free = 500}},
             .affinity = "prev",
             .redundant = true,
             .primary = "prev",
             .secondary = "best"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Both entries of "a" rank first with 0.9 free. The second pick leaves out candidates by id, not
// by position, so the duplicate drops out as well and "b" is taken with 0.1, its 100 free bytes
// being above the low watermark of 10.
TEST(SelectRepeatedIds, SecondaryIsNeverThePrimary) {
  // The same pool listed twice is still one pool.
  std::vector<PoolState> states = {P{.id = "a", .free = 900}, P{.id = "a", .free = 900}, P{.id = "b", .free = 100}};
  auto r = Select(states, "", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->primary.pool_id, "a");
  ASSERT_TRUE(r->secondary.has_value());
  EXPECT_EQ(r->secondary->pool_id, "b");
}

}  // namespace
}  // namespace lw::storage
