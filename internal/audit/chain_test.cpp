/*
 * Pins the exact bytes that go into a record hash, the lock key derived from a tenant id, and the
 * place where verification reports a damaged chain. Expected digests are built by hand from
 * literal bytes, so a change of layout fails here even if hashing and verifying still agree with
 * each other. The break cases each damage a fresh five-record chain made by the Chain helper.
 */
#include "internal/audit/chain.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"

namespace lw::audit {
namespace {

TEST(ChainHash, ByteLayout) {
  Entry first{.tenant_id = "3f0c5e2a-0000-4000-8000-000000000001",
              .seq = 1,
              .actor_id = "ignored",
              .actor_type = "user",
              .action = "login.success",
              .ip = "10.0.0.1"};
  // The explicit length 8 is needed because the literal starts with zero bytes, which would
  // otherwise end the string at once. The two closing separators stand around an empty target type
  // and before an empty target id.
  std::string want_first = std::string("\0\0\0\0\0\0\0\x01", 8) + "\x1f" + first.tenant_id + "\x1f" + "user" +
                           "\x1f" + "login.success" + "\x1f" + "\x1f";
  std::string h1 = ChainHash("", first);
  EXPECT_EQ(h1, platform::SHA256(want_first));
  EXPECT_EQ(h1.size(), 32u);

  Entry second{.tenant_id = first.tenant_id,
               .seq = 0x0102030405060708,
               .actor_type = "system",
               .action = "update.apply",
               .target_type = "camera",
               .target_id = "abc"};
  // Eight different bytes show any mistake in byte order. The separator stays a literal of its
  // own: written as "\x1fabc", the hex escape would swallow the letters of the target id.
  std::string want_second = h1 + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "\x1f" + first.tenant_id +
                            "\x1f" + "system" + "\x1f" + "update.apply" + "\x1f" + "camera" + "\x1f" + "abc";
  EXPECT_EQ(ChainHash(h1, second), platform::SHA256(want_second));

  // Fields outside the hash do not change it.
  Entry other = first;
  other.actor_id = "someone else";
  other.ip = "192.0.2.7";
  other.prev_hash = "junk";
  other.record_hash = "junk";
  EXPECT_EQ(ChainHash("", other), h1);
}

TEST(TenantLockKey, FirstEightDigestBytesAsSignedInteger) {
  // SHA-256("abc") begins ba7816bf 8f01cfea.
  EXPECT_EQ(static_cast<uint64_t>(TenantLockKey("abc")), 0xba7816bf8f01cfeaULL);
  // The leading digest byte 0xba has its top bit set, so the signed key is negative.
  EXPECT_LT(TenantLockKey("abc"), 0);
}

// Links n records of one tenant as a writer would: seq runs from 1, and each hash is taken over
// the one before it.
std::vector<Entry> Chain(int n) {
  std::vector<Entry> rows;
  std::string prev;
  for (int i = 1; i <= n; ++i) {
    Entry e{.tenant_id = "t-1", .seq = i, .actor_type = "user", .action = "action." + std::to_string(i)};
    e.record_hash = ChainHash(prev, e);
    prev = e.record_hash;
    rows.push_back(e);
  }
  return rows;
}

TEST(VerifyChain, FindsTheFirstBreak) {
  EXPECT_FALSE(VerifyChain({}));
  EXPECT_FALSE(VerifyChain(Chain(5)));

  struct Case {
    const char* name;
    void (*mutate)(std::vector<Entry>&);
    int64_t seq, index;
  };
  // The last two numbers are the seq and index expected in the break. With the third record
  // removed, seq 4 sits at index 2 and is hashed over record 2's hash instead of record 3's. A
  // renumbered record is reported under its new number, 40, because the break copies the row's own
  // seq.
  const Case cases[] = {
      {"action of the third changed", [](std::vector<Entry>& r) { r[2].action = "x"; }, 3, 2},
      {"third removed", [](std::vector<Entry>& r) { r.erase(r.begin() + 2); }, 4, 2},
      {"third and fourth swapped", [](std::vector<Entry>& r) { std::swap(r[2], r[3]); }, 4, 2},
      {"first target filled", [](std::vector<Entry>& r) { r[0].target_type = "user"; }, 1, 0},
      {"tenant of the last changed", [](std::vector<Entry>& r) { r[4].tenant_id = "t-2"; }, 5, 4},
      {"hash cut short", [](std::vector<Entry>& r) { r[1].record_hash.pop_back(); }, 2, 1},
      {"seq renumbered", [](std::vector<Entry>& r) { r[3].seq = 40; }, 40, 3},
  };
  for (const auto& c : cases) {
    auto rows = Chain(5);
    c.mutate(rows);
    platform::Error err = VerifyChain(rows);
    ASSERT_TRUE(err) << c.name;
    const ChainBreak* brk = platform::As<ChainBreak>(err);
    ASSERT_NE(brk, nullptr) << c.name;
    EXPECT_EQ(brk->seq, c.seq) << c.name;
    EXPECT_EQ(brk->index, c.index) << c.name;
    EXPECT_EQ(err.message(), platform::Sprintf("audit chain broken at seq=%d (index %d)", c.seq, c.index));
  }

  // Fields outside the hash may change without breaking the chain.
  auto rows = Chain(5);
  rows[2].actor_id = "another";
  rows[2].ip = "198.51.100.1";
  rows[2].prev_hash = "whatever";
  EXPECT_FALSE(VerifyChain(rows));
}

}  // namespace
}  // namespace lw::audit
