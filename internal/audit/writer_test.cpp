/*
 * Runs the writer against a real PostgreSQL database and checks what lands in audit_log:
 * numbering, links, NULL columns, and behaviour under threads and rollbacks. Tests create their
 * own tenants through NewTenant, so their chains start at seq 1 whatever other rows the table
 * holds. ReadChain reloads a tenant's rows in the form VerifyChain expects, which closes the loop
 * from append through storage to verification.
 */
#include "internal/audit/writer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"

namespace lw::audit {
namespace {

namespace db = platform::db;
using platform::Context;

class WriterTest : public lw::testing::DatabaseTest {
 protected:
  static std::string NewTenant() {
    // The random slug keeps tenants of repeated runs apart. The id comes back as text so that
    // appends hash the same spelling ReadChain later selects; a differently written UUID would
    // give another hash.
    auto row = Pool().QueryOne(Ctx(), "INSERT INTO tenants (name, slug) VALUES ('T', $1) RETURNING id::text",
                               "t-" + platform::NewUUIDString());
    EXPECT_TRUE(row.has_value()) << row.error().message();
    return row->Get<std::string>(0).value();
  }

  // The tenant's records as chain verification reads them.
  static std::vector<Entry> ReadChain(const std::string& tenant) {
    // The writer hashes an absent target as empty text but stores it as NULL, so coalesce must
    // turn it back before the hash can be recomputed. The ordering by seq is what VerifyChain
    // relies on.
    auto rows = Pool().Query(Ctx(),
                             "SELECT tenant_id::text, seq, actor_type, action, coalesce(target_type, ''), "
                             "coalesce(target_id::text, ''), record_hash FROM audit_log WHERE tenant_id = $1 "
                             "ORDER BY seq",
                             tenant);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<Entry> out;
    for (const db::Row& r : *rows) {
      Entry e;
      db::Bytes hash;
      // Scan returns an error object, so false means success here.
      EXPECT_FALSE(r.Scan(e.tenant_id, e.seq, e.actor_type, e.action, e.target_type, e.target_id, hash));
      e.record_hash = hash.data;
      out.push_back(std::move(e));
    }
    return out;
  }
};

TEST_F(WriterTest, AppendsChainedRecords) {
  Writer w(SharedPool());
  std::string tenant = NewTenant();
  std::string target = platform::NewUUIDString();

  // Whatever the caller puts into seq and the hashes is replaced.
  Entry first{.tenant_id = tenant, .seq = 99, .actor_type = "system", .action = "update.apply",
              .prev_hash = "bogus", .record_hash = "bogus"};
  ASSERT_FALSE(w.Append(Ctx(), first));
  Entry second{.tenant_id = tenant, .actor_type = "system", .action = "camera.update", .target_type = "camera",
               .target_id = target, .ip = "192.0.2.10"};
  ASSERT_FALSE(w.Append(Ctx(), second));

  auto rows = Pool().Query(Ctx(),
                           "SELECT seq, actor_user_id IS NULL, target_type IS NULL, target_id IS NULL, "
                           "coalesce(host(ip), ''), prev_hash, record_hash FROM audit_log WHERE tenant_id = $1 "
                           "ORDER BY seq",
                           tenant);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);

  int64_t seq;
  bool actor_null, ttype_null, tid_null;
  std::string ip;
  std::optional<db::Bytes> prev;
  db::Bytes hash1, hash2;
  ASSERT_FALSE((*rows)[0].Scan(seq, actor_null, ttype_null, tid_null, ip, prev, hash1));
  EXPECT_EQ(seq, 1);
  EXPECT_TRUE(actor_null && ttype_null && tid_null);
  EXPECT_EQ(ip, "");
  // The first record has no predecessor, so its prev_hash is NULL rather than an empty byte
  // string.
  EXPECT_FALSE(prev.has_value());
  Entry want1 = first;
  // The expected hash uses the assigned seq 1; the 99 passed in would give a different digest.
  want1.seq = 1;
  EXPECT_EQ(hash1.data, ChainHash("", want1));

  ASSERT_FALSE((*rows)[1].Scan(seq, actor_null, ttype_null, tid_null, ip, prev, hash2));
  EXPECT_EQ(seq, 2);
  EXPECT_FALSE(ttype_null || tid_null);
  EXPECT_EQ(ip, "192.0.2.10");
  ASSERT_TRUE(prev.has_value());
  // The link is stored as well as hashed: row 2 repeats row 1's hash byte for byte.
  EXPECT_EQ(prev->data, hash1.data);
  Entry want2 = second;
  want2.seq = 2;
  EXPECT_EQ(hash2.data, ChainHash(hash1.data, want2));

  EXPECT_FALSE(VerifyChain(ReadChain(tenant)));
}

TEST_F(WriterTest, ChangeBySuperuserIsFoundAtItsSeq) {
  Writer w(SharedPool());
  std::string tenant = NewTenant();
  for (int i = 1; i <= 5; ++i)
    ASSERT_FALSE(w.Append(Ctx(), Entry{.tenant_id = tenant, .actor_type = "user", .action = "step." + std::to_string(i)}));
  ASSERT_FALSE(VerifyChain(ReadChain(tenant)));

  // The append-only trigger stops everyone, the owner included...
  auto refused = Pool().Exec(Ctx(), "UPDATE audit_log SET action = 'x' WHERE tenant_id = $1 AND seq = 3", tenant);
  ASSERT_FALSE(refused.has_value());
  // P0001 is PostgreSQL's code for an exception raised in PL/pgSQL, so the refusal came from the
  // trigger and not from a missing privilege.
  EXPECT_EQ(db::SQLState(refused.error()), "P0001");

  // ...until a superuser switches it off: the chain still tells.
  {
    // ALTER TABLE is transactional in PostgreSQL: switching the trigger off, both edits and
    // switching it on again take effect together at the commit.
    auto tx = Pool().Begin(Ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE(tx->ExecScript(Ctx(), "ALTER TABLE audit_log DISABLE TRIGGER audit_log_no_update"));
    ASSERT_TRUE(tx->Exec(Ctx(), "UPDATE audit_log SET action = 'step.harmless' WHERE tenant_id = $1 AND seq = 3",
                         tenant)
                    .has_value());
    // Fields outside the hash change without a trace.
    ASSERT_TRUE(tx->Exec(Ctx(), "UPDATE audit_log SET ip = '203.0.113.9' WHERE tenant_id = $1 AND seq = 4", tenant)
                    .has_value());
    ASSERT_FALSE(tx->ExecScript(Ctx(), "ALTER TABLE audit_log ENABLE TRIGGER audit_log_no_update"));
    ASSERT_FALSE(tx->Commit(Ctx()));
  }
  platform::Error err = VerifyChain(ReadChain(tenant));
  ASSERT_TRUE(err);
  const ChainBreak* brk = platform::As<ChainBreak>(err);
  ASSERT_NE(brk, nullptr);
  // The action is hashed, so record 3 fails at itself. Its stored hash was left alone, and
  // verification stops there without looking at record 4.
  EXPECT_EQ(brk->seq, 3);
  EXPECT_EQ(brk->index, 2);
  EXPECT_EQ(err.message(), "audit chain broken at seq=3 (index 2)");
}

TEST_F(WriterTest, ConcurrentAppendsAreGapless) {
  Writer w(SharedPool());
  std::string tenant = NewTenant();
  std::string other = NewTenant();
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing t while threads run;
  // everything else is shared by reference and outlives the join.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 0 sends i = 0, 3, 6, 9 and 12 to the second tenant: 5 appends there and 115 to
        // the first, so two chains grow side by side under different lock keys.
        const std::string& which = (t == 0 && i % 3 == 0) ? other : tenant;
        if (w.Append(Context::Background(), Entry{.tenant_id = which, .actor_type = "user", .action = "a"}))
          failures++;
      }
    });
  for (auto& t : threads) t.join();
  // Threads only count their failures; the total is checked once all have joined.
  ASSERT_EQ(failures.load(), 0);

  for (const std::string& tid : {tenant, other}) {
    auto chain = ReadChain(tid);
    // Two appenders reading the same last row would show up here as a duplicate or missing number.
    for (size_t i = 0; i < chain.size(); ++i) ASSERT_EQ(chain[i].seq, static_cast<int64_t>(i + 1));
    EXPECT_FALSE(VerifyChain(chain));
  }
  // 115 + 5 = 8 * 15 = 120: no append was lost.
  EXPECT_EQ(ReadChain(tenant).size() + ReadChain(other).size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(WriterTest, AppendTxFollowsTheCallersTransaction) {
  Writer w(SharedPool());
  std::string tenant = NewTenant();
  ASSERT_FALSE(w.Append(Ctx(), Entry{.tenant_id = tenant, .actor_type = "user", .action = "one"}));

  {  // Rolled back together with the caller's change.
    auto tx = Pool().Begin(Ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE(w.AppendTx(Ctx(), *tx, Entry{.tenant_id = tenant, .actor_type = "user", .action = "lost"}));
    // The discarded record had taken seq 2. The rollback frees that number, because seq comes from
    // the last visible row and not from a database sequence, which would leave a gap.
    ASSERT_FALSE(tx->Rollback(Ctx()));
  }
  {  // Two appends in one transaction get consecutive numbers.
    auto tx = Pool().Begin(Ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE(w.AppendTx(Ctx(), *tx, Entry{.tenant_id = tenant, .actor_type = "user", .action = "two"}));
    // Sees the uncommitted row of the append before it, since both run in one transaction, and so
    // takes seq 3. Asking again for the advisory lock does not block, as the session already holds
    // it.
    ASSERT_FALSE(w.AppendTx(Ctx(), *tx, Entry{.tenant_id = tenant, .actor_type = "user", .action = "three"}));
    ASSERT_FALSE(tx->Commit(Ctx()));
  }
  auto chain = ReadChain(tenant);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[1].action, "two");
  EXPECT_EQ(chain[2].seq, 3);
  EXPECT_FALSE(VerifyChain(chain));

  // Values the schema refuses fail at the insert and abort the transaction.
  struct Case {
    const char* name;
    Entry e;
  };
  // The actor id fails its uuid cast and the address its inet cast; the actor type has no cast in
  // the insert and is refused by the table itself.
  const Case cases[] = {
      {"actor type", Entry{.tenant_id = tenant, .actor_type = "robot", .action = "x"}},
      {"actor id", Entry{.tenant_id = tenant, .actor_id = "nope", .actor_type = "user", .action = "x"}},
      {"ip", Entry{.tenant_id = tenant, .actor_type = "user", .action = "x", .ip = "not-an-ip"}},
  };
  for (const auto& c : cases) {
    auto tx = Pool().Begin(Ctx());
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(w.AppendTx(Ctx(), *tx, c.e)) << c.name;
    // After a failed statement PostgreSQL can only roll the transaction back, so the commit must
    // report an error.
    EXPECT_TRUE(tx->Commit(Ctx())) << c.name;
  }
  // Still the three records from before: failed appends use up no numbers.
  EXPECT_EQ(ReadChain(tenant).size(), 3u);
}

}  // namespace
}  // namespace lw::audit
