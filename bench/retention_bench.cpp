// A retention pass over a large recording index with its files on tmpfs:
// N rows (default 1,000,000; the first argument changes it) of 100 cameras,
// one file each, 1 % of them under legal hold (a hold row each). The
// cameras are split in three: the first third ages out (a camera policy of
// age 0), the second is trimmed to half its bytes (a camera byte cap), the
// third lies on a pool that reports itself full and is reclaimed to free
// half its bytes. Each rule runs sweep after sweep until it deletes nothing
// more; its rows deleted per second are printed beside a bare baseline that
// deletes the same cameras' unlocked rows in batches of 10,000 (DELETE ...
// RETURNING path, then unlink) over a fresh copy of the same data, and the
// ratio.
// Afterwards every held row and file is checked to have survived.
//
// Needs a PostgreSQL server (LW_TEST_PG_URL; a fresh database is made and
// dropped) and, for tmpfs, root (otherwise the files go to a temporary
// directory).
//   retention_bench [rows]
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/uuid.h"
#include "internal/retention/retention.h"
#include "internal/testing/pgtest.h"

namespace {

namespace fs = std::filesystem;
namespace db = lw::platform::db;
using lw::platform::Context;
using lw::platform::Time;

constexpr int kCameras = 100;
constexpr int64_t kSize = 100;

class FullPool : public lw::retention::CapacityReader {
 public:
  std::vector<lw::retention::PoolCapacity> pools;
  std::vector<lw::retention::PoolCapacity> Pools() override { return pools; }
};

struct Bench {
  std::unique_ptr<lw::testing::TestDatabase> db;
  fs::path root;
  std::string tenant, site, poolA, poolFull;
  std::vector<std::string> cams;
  int64_t perCamera = 0;

  db::Pool& pool() { return db->pool(); }

  void must(const lw::platform::Error& err, const char* what) {
    if (err) {
      std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
      std::exit(1);
    }
  }
  template <class R>
  R must(lw::platform::Result<R> r, const char* what) {
    if (!r) must(r.error(), what);
    return std::move(*r);
  }
  std::string scalar(const std::string& sql) {
    auto row = must(pool().QueryOne(Context::Background(), sql), sql.c_str());
    return std::string(row.Raw(0).value_or(""));
  }

  std::string group(int third) const {
    std::string a = "{";
    for (int i = 0; i < kCameras; ++i)
      if (i * 3 / kCameras == third) a += (a.size() > 1 ? "," : "") + cams[static_cast<size_t>(i)];
    return a + "}";
  }

  // The index rows and their files; every hundredth segment held.
  void seed() {
    const Context bg = Context::Background();
    must(pool().Exec(bg, "TRUNCATE recordings"), "truncate");
    must(pool().Exec(bg,
                     "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                     " size_bytes, codec, mode, locked)"
                     " SELECT $1::uuid, c.id, CASE WHEN (c.ord1 - 1) * 3 / $7 = 2 THEN $3::uuid ELSE $2::uuid END,"
                     "        $4 || '/' || c.id || '/' || i || '.mp4',"
                     "        timestamptz '2026-06-01 00:00:00+00' + i * interval '5 s',"
                     "        timestamptz '2026-06-01 00:00:05+00' + i * interval '5 s', 5000, $6, 'h264',"
                     "        'continuous', i % 100 = 7"
                     "   FROM unnest($5::uuid[]) WITH ORDINALITY AS c(id, ord1)"
                     "  CROSS JOIN generate_series(0, $8 - 1) AS i",
                     tenant, poolA, poolFull, root.string(), cams, kSize, int64_t{kCameras}, perCamera),
         "seed rows");
    // Each held segment has its hold, which the deleting statements consult.
    must(pool().Exec(bg, "TRUNCATE legal_holds"), "truncate holds");
    must(pool().Exec(bg,
                     "INSERT INTO legal_holds (tenant_id, camera_id, from_ts, to_ts)"
                     " SELECT tenant_id, camera_id, start_ts, end_ts FROM recordings WHERE locked"),
         "seed holds");
    must(pool().Exec(bg, "ANALYZE legal_holds"), "analyze holds");
    const std::string body(kSize, 'v');
    for (const std::string& c : cams) {
      fs::create_directories(root / c);
      for (int64_t i = 0; i < perCamera; ++i) {
        const std::string p = (root / c / (std::to_string(i) + ".mp4")).string();
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, body.data(), body.size()) != kSize) {
          std::perror(p.c_str());
          std::exit(1);
        }
        ::close(fd);
      }
    }
    must(pool().Exec(bg, "ANALYZE recordings"), "analyze");
  }

  int64_t rows(int third) {
    return std::stoll(scalar("SELECT count(*) FROM recordings WHERE camera_id = ANY('" + group(third) + "')"));
  }

  // The least a deletion of these cameras' unlocked rows costs.
  double bare(int third, int64_t limitPerCamera) {
    const Context bg = Context::Background();
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& c : cams) {
      if (group(third).find(c) == std::string::npos) continue;
      int64_t left = limitPerCamera;
      while (left > 0) {
        const int64_t n = std::min<int64_t>(left, 10000);
        auto rs = must(pool().Query(bg,
                                    "DELETE FROM recordings WHERE camera_id = $1 AND start_ts IN (SELECT start_ts"
                                    " FROM recordings WHERE camera_id = $1 AND NOT locked ORDER BY start_ts LIMIT $2)"
                                    " AND NOT locked RETURNING path",
                                    c, n),
                       "bare delete");
        if (rs.empty()) break;
        for (const db::Row& r : rs) ::unlink(std::string(r.Raw(0).value_or("")).c_str());
        left -= static_cast<int64_t>(rs.size());
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("LW_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "retention_bench: LW_TEST_PG_URL not set\n");
    return 1;
  }
  const int64_t total = argc > 1 ? std::atoll(argv[1]) : 1000000;
  Bench b;
  b.db = lw::testing::NewMigratedDatabase();
  b.perCamera = total / kCameras;
  b.root = fs::temp_directory_path() / ("lw-retention-bench-" + lw::platform::NewUUIDString());
  fs::create_directories(b.root);
  const bool tmpfs = ::mount("tmpfs", b.root.c_str(), "tmpfs", 0, "size=6g,nr_inodes=4m") == 0;
  b.tenant = b.scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't') RETURNING id::text");
  b.site = b.scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + b.tenant + "', 'S') RETURNING id::text");
  b.poolA = lw::platform::NewUUIDString();
  b.poolFull = lw::platform::NewUUIDString();
  for (int i = 0; i < kCameras; ++i)
    b.cams.push_back(b.scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + b.tenant + "', '" + b.site +
                              "', 'c" + std::to_string(i) + "') RETURNING id::text"));
  const Context bg = Context::Background();
  for (int i = 0; i < kCameras; ++i) {
    const int third = i * 3 / kCameras;
    if (third == 2) continue;
    b.must(b.pool().Exec(bg,
                         "INSERT INTO retention_policies (tenant_id, name, scope, scope_id, max_age_days, max_bytes)"
                         " VALUES ($1, $2, 'camera', $3, $4, $5)",
                         b.tenant, "p" + std::to_string(i), b.cams[static_cast<size_t>(i)],
                         third == 0 ? std::optional<int64_t>(0) : std::nullopt,
                         third == 1 ? std::optional<int64_t>(b.perCamera * kSize / 2) : std::nullopt),
           "policy");
  }
  std::printf("seeding %lld rows and files (%s)...\n", static_cast<long long>(b.perCamera * kCameras),
              tmpfs ? "tmpfs" : "plain directory");
  b.seed();

  auto cap = std::make_shared<FullPool>();
  auto svc = lw::retention::NewService(b.db->shared_pool(), cap, {b.root.string()}, 500, std::chrono::hours(1),
                                       [] { return lw::platform::Now(); });
  const int64_t groupBytes = std::stoll(b.scalar("SELECT sum(size_bytes) FROM recordings WHERE pool_id = '" +
                                                 b.poolFull + "'"));
  cap->pools = {lw::retention::PoolCapacity{b.poolFull, b.root.string(), 0, groupBytes / 2, true}};

  struct Rule {
    const char* name;
    std::function<void()> once;
    int third;
  } rules[] = {
      {"age", [&] { b.must(svc->SweepAge(bg), "age"); }, 0},
      {"byte cap", [&] { b.must(svc->SweepByteCaps(bg), "byte cap"); }, 1},
      {"capacity", [&] { b.must(svc->SweepCapacity(bg).err, "capacity"); }, 2},
  };
  std::vector<std::pair<int64_t, double>> ours;
  for (const Rule& r : rules) {
    const int64_t before = b.rows(r.third);
    auto t0 = std::chrono::steady_clock::now();
    int64_t last = before + 1, now = before;
    while (now < last) {
      last = now;
      r.once();
      now = b.rows(r.third);
      if (r.third == 2) break;  // one capacity pass reclaims to the watermark
    }
    ours.emplace_back(before - now, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const int64_t heldRows = std::stoll(b.scalar("SELECT count(*) FROM recordings WHERE locked"));
  int64_t heldFiles = 0;
  auto held = b.must(b.pool().Query(bg, "SELECT path FROM recordings WHERE locked"), "held");
  for (const db::Row& r : held) heldFiles += fs::exists(std::string(r.Raw(0).value_or(""))) ? 1 : 0;
  const int64_t expectHeld = b.perCamera / 100 * kCameras + (b.perCamera % 100 > 7 ? kCameras : 0);

  b.seed();
  for (size_t i = 0; i < 3; ++i) {
    const int64_t perCam = ours[i].first / ((i == 0 || i == 1) ? 33 : 34) + 1;
    const int64_t before = b.rows(static_cast<int>(i));
    double secs = b.bare(static_cast<int>(i), perCam);
    const int64_t gone = before - b.rows(static_cast<int>(i));
    const double oursRate = ours[i].first / ours[i].second, bareRate = gone / secs;
    std::printf("%-9s ours %9lld rows in %7.2f s = %9.0f rows/s   bare %9lld rows in %7.2f s = %9.0f rows/s"
                "   bare/ours %.2f\n",
                rules[i].name, static_cast<long long>(ours[i].first), ours[i].second, oursRate,
                static_cast<long long>(gone), secs, bareRate, bareRate / oursRate);
  }
  std::printf("held: %lld rows of %lld expected, %lld files present\n", static_cast<long long>(heldRows),
              static_cast<long long>(expectHeld), static_cast<long long>(heldFiles));
  if (tmpfs) ::umount2(b.root.c_str(), MNT_DETACH);
  fs::remove_all(b.root);
  return heldRows == expectHeld && heldFiles == heldRows ? 0 : 1;
}
