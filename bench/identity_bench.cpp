// Identity and audit throughput:
//   - access-token validation per second (no I/O);
//   - audit appends per second for one tenant, which all queue on the
//     tenant's advisory lock, from one and from several threads.
// The audit benchmarks need a PostgreSQL server: they run in a fresh
// migrated database on the server named by LW_TEST_PG_URL and are skipped
// when it is not set.
//   identity_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "internal/audit/writer.h"
#include "internal/auth/token.h"
#include "internal/testing/pgtest.h"

namespace {

using lw::platform::Context;

lw::auth::Tokenizer& BenchTokenizer() {
  static lw::auth::Tokenizer tz(std::string(32, 'k'), "lumenward", std::chrono::minutes(15));
  return tz;
}

void BM_TokenValidate(benchmark::State& state) {
  lw::auth::Principal p{"3f0c5e2a-0000-4000-8000-000000000001", "3f0c5e2a-0000-4000-8000-000000000002",
                        {"admin", "operator"}, {"3f0c5e2a-0000-4000-8000-000000000003"},
                        "3f0c5e2a-0000-4000-8000-000000000004"};
  std::string token = BenchTokenizer().Issue(p).value();
  for (auto _ : state) {
    auto r = BenchTokenizer().Validate(token);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenValidate)->ThreadRange(1, 8)->UseRealTime();

void BM_TokenIssue(benchmark::State& state) {
  lw::auth::Principal p{"u", "t", {"admin"}, {}, "f"};
  for (auto _ : state) benchmark::DoNotOptimize(BenchTokenizer().Issue(p));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenIssue);

struct AuditSetup {
  std::unique_ptr<lw::testing::TestDatabase> db;
  std::unique_ptr<lw::audit::Writer> writer;
  std::string tenant;
};
AuditSetup* audit_setup = nullptr;

void BM_AuditAppendOneTenant(benchmark::State& state) {
  if (audit_setup == nullptr) {
    state.SkipWithError("LW_TEST_PG_URL not set or database unavailable");
    return;
  }
  lw::audit::Entry e{.tenant_id = audit_setup->tenant, .actor_type = "user", .action = "bench.append",
                     .ip = "192.0.2.1"};
  for (auto _ : state) {
    if (auto err = audit_setup->writer->Append(Context::Background(), e)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditAppendOneTenant)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* url = std::getenv("LW_TEST_PG_URL");
  if (url != nullptr && *url != '\0') {
    try {
      auto setup = std::make_unique<AuditSetup>();
      setup->db = lw::testing::NewMigratedDatabase();
      setup->writer = std::make_unique<lw::audit::Writer>(setup->db->shared_pool());
      auto row = setup->db->pool().QueryOne(Context::Background(),
                                            "INSERT INTO tenants (name, slug) VALUES ('Bench', 'bench') RETURNING id::text");
      if (row) {
        setup->tenant = row->Get<std::string>(0).value();
        audit_setup = setup.release();
      }
    } catch (const std::exception&) {
      // The audit benchmarks report the missing database themselves.
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete audit_setup;
  return 0;
}
