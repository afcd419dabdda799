// The Store's export orders and reads, retention policies and the legal
// hold, against a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/audit/writer.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/clientdetails.h"
#include "internal/exports/exports.h"
#include "internal/platform/json.h"
#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Time;

// The result is dereferenced unchecked, so this is meant for literals that are known to parse.
Time T(const char* s) { return *platform::ParseRFC3339(s); }

// Gives each test its own tenant, site and user, and a store with a real export manager. Tests
// read the outcome back with plain SQL, and where they need a job in a certain state they write
// that state into the row themselves.
class ExportStoreTest : public lw::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The random slug keeps tests apart in a database they share. The counts below are filtered by
    // tenant or camera and so see just the rows of their own test.
    tenant_ = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 'x-" + platform::NewUUIDString() +
                     "') RETURNING id::text");
    site_ = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant_ + "', 'S') RETURNING id::text");
    user_ = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant_ + "', 'u-" +
                   platform::NewUUIDString() + "@x', 'U') RETURNING id::text");
    actor_ = Actor{.user_id = user_, .ip = "192.0.2.7"};
    exports::Options eo;
    eo.pool = SharedPool();
    eo.export_dir = (tmp_ / "exports").string();
    // The window tests depend on this hour: it is the limit that the oversized clip order breaks
    // and that its error reports as 3600 seconds.
    eo.max_window = 1h;
    exporter_ = exports::NewManager(eo);
    // The bundle and queue limits are not set here, so tests on this store run against the
    // defaults of Options. The queue test builds its own store to get small caps.
    store_ = NewStore(Options{.pool = SharedPool(), .audit = std::make_shared<audit::Writer>(SharedPool()),
                              .exporter = exporter_});
  }

  std::string Camera() {
    return Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant_ + "', '" + site_ + "', 'c-" +
                  platform::NewUUIDString() + "') RETURNING id::text");
  }
  // Stores one copy of a recording. Path, duration and size are fixed fillers; the hold tests
  // depend on the camera, the start and the end. The ASSERT leaves only this helper, not the test
  // that calls it.
  void Rec(const std::string& cam, const char* start, const char* end, const std::string& pool) {
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode) VALUES ($1, $2, $3, '/p', $4, $5, 5000, 1, 'h264', 'continuous')",
                         tenant_, cam, pool, T(start), T(end));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Counts within the test's tenant, so an exact number also shows that refused calls wrote no
  // record.
  int64_t Audits(const std::string& action) {
    return std::stoll(Scalar("SELECT count(*) FROM audit_log WHERE tenant_id = '" + tenant_ + "' AND action = '" +
                             action + "'"));
  }

  lw::testing::TempDir tmp_;
  std::string tenant_, site_, user_;
  Actor actor_;
  std::shared_ptr<exports::Manager> exporter_;
  std::shared_ptr<Store> store_;
};

// ---- Legal hold ------------------------------------------------------------------------------

TEST_F(ExportStoreTest, LegalHoldCoversEveryCopyOverlappingTheWindowAndClearReleasesTheSameSet) {
  const std::string cam = Camera();
  const std::string poolA = platform::NewUUIDString(), poolB = platform::NewUUIDString();
  Rec(cam, "2026-06-01T09:59:57Z", "2026-06-01T10:00:02Z", poolA);  // starts before the window, runs into it
  Rec(cam, "2026-06-01T09:59:57Z", "2026-06-01T10:00:02Z", poolB);  // its mirror copy
  Rec(cam, "2026-06-01T10:00:02Z", "2026-06-01T10:00:07Z", poolA);
  Rec(cam, "2026-06-01T10:00:07Z", "2026-06-01T10:00:12Z", poolA);  // starts at `to`: outside
  Rec(cam, "2026-06-01T09:59:52Z", "2026-06-01T09:59:57Z", poolA);  // ends before `from`: outside
  const Time from = T("2026-06-01T10:00:00Z"), to = T("2026-06-01T10:00:07Z");
  // The second round sets the same hold again and must report 3 once more: the result counts the
  // copies the window overlaps, not those whose lock changed.
  for (int i = 0; i < 2; ++i) {
    auto n = store_->SetLegalHold(Ctx(), tenant_, cam, from, to, actor_);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3);
  }
  // Windows are half-open. The copy that ends at 59:57 and the one that starts at 00:07 stay
  // unlocked, while both copies from 59:57 and the one from 00:02 are held. The sort on `locked`
  // settles the order of the two mirrors.
  EXPECT_EQ(Scalar("SELECT string_agg(to_char(start_ts AT TIME ZONE 'UTC', 'MI:SS') || ':' || locked, ',' ORDER BY"
                   " start_ts, locked) FROM recordings WHERE camera_id = '" + cam + "'"),
            "59:52:false,59:57:true,59:57:true,00:02:true,00:07:false");
  auto cleared = store_->ClearLegalHold(Ctx(), tenant_, cam, from, to, actor_);
  ASSERT_TRUE(cleared);
  // After two identical sets, one clear is enough to release the copies. Holds do not have to be
  // undone as often as they were set.
  EXPECT_EQ(*cleared, 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM recordings WHERE locked AND camera_id = '" + cam + "'"), "0");
  EXPECT_EQ(Audits("recording.legal_hold.set"), 2);
  EXPECT_EQ(Audits("recording.legal_hold.clear"), 1);

  // A window without recordings: 0, still audited.
  EXPECT_EQ(*store_->SetLegalHold(Ctx(), tenant_, cam, T("2027-01-01T00:00:00Z"), T("2027-01-02T00:00:00Z"), actor_),
            0);
  EXPECT_EQ(Audits("recording.legal_hold.set"), 3);
}

// Clearing a window cuts it out of the hold around it: the parts on either
// side stay held, with the hold's author and time, and only the copies no
// part overlaps any more are unlocked; a hold that only reaches into a
// cleared window stays whole. The audit records carry the window and
// how many copies changed.
TEST_F(ExportStoreTest, ClearingSplitsAHoldAndUnlocksOnlyWhatNoPartCovers) {
  const std::string cam = Camera();
  const std::string pool = platform::NewUUIDString();
  // Five copies of ten seconds, end to end from second 0 to second 50. The expected strings below
  // name each copy by its starting second.
  for (const char* s : {"2026-06-01T10:00:00Z", "2026-06-01T10:00:10Z", "2026-06-01T10:00:20Z", "2026-06-01T10:00:30Z",
                        "2026-06-01T10:00:40Z"}) {
    Time start = T(s);
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode) VALUES ($1, $2, $3, '/p', $4, $5, 10000, 1, 'h264', 'continuous')",
                         tenant_, cam, pool, start, start + 10s);
    ASSERT_TRUE(r) << r.error().message();
  }
  ASSERT_EQ(*store_->SetLegalHold(Ctx(), tenant_, cam, T("2026-06-01T10:00:00Z"), T("2026-06-01T10:00:50Z"), actor_),
            5);
  // The window lies inside the hold and matches the third copy exactly. The copies before and
  // after merely touch its edges, so one copy is unlocked.
  auto cleared = store_->ClearLegalHold(Ctx(), tenant_, cam, T("2026-06-01T10:00:20Z"), T("2026-06-01T10:00:30Z"),
                                        actor_);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(*cleared, 1);
  EXPECT_EQ(Scalar("SELECT string_agg(to_char(start_ts AT TIME ZONE 'UTC', 'SS') || ':' || locked, ',' ORDER BY"
                   " start_ts) FROM recordings WHERE camera_id = '" + cam + "'"),
            "00:true,10:true,20:false,30:true,40:true");
  // The hold 00-50 has become 00-20 and 30-50. A single distinct created_at shows that both parts
  // kept the time of the original and were not stamped anew.
  EXPECT_EQ(Scalar("SELECT string_agg(to_char(from_ts AT TIME ZONE 'UTC', 'SS') || '-' ||"
                   " to_char(to_ts AT TIME ZONE 'UTC', 'SS') || ':' || (created_by::text = '" + user_ + "'), ','"
                   " ORDER BY from_ts) || ' ' || count(DISTINCT created_at) FROM legal_holds WHERE camera_id = '" +
                   cam + "'"),
            "00-20:true,30-50:true 1");

  // A second hold over the cleared gap; a clear that only reaches into the
  // holds leaves them whole and the copies locked; then a clear of all.
  EXPECT_EQ(*store_->SetLegalHold(Ctx(), tenant_, cam, T("2026-06-01T10:00:15Z"), T("2026-06-01T10:00:35Z"), actor_),
            3);
  // The hold 30-50 begins before this window and ends inside it, so it is not cut. The copy from
  // second 40 stays held and the count is 0.
  EXPECT_EQ(*store_->ClearLegalHold(Ctx(), tenant_, cam, T("2026-06-01T10:00:40Z"), T("2026-06-01T10:00:55Z"), actor_),
            0);
  // The three holds overlap and are still kept as separate rows; setting 15-35 did not merge it
  // with its neighbours.
  EXPECT_EQ(Scalar("SELECT string_agg(to_char(from_ts AT TIME ZONE 'UTC', 'SS') || '-' ||"
                   " to_char(to_ts AT TIME ZONE 'UTC', 'SS'), ',' ORDER BY from_ts) FROM legal_holds"
                   " WHERE camera_id = '" + cam + "'"),
            "00-20,15-35,30-50");
  EXPECT_EQ(Scalar("SELECT count(*) FROM recordings WHERE locked AND camera_id = '" + cam + "'"), "5");
  // This window encloses the holds completely, which removes them. No copy is covered afterwards,
  // so the five are unlocked.
  EXPECT_EQ(*store_->ClearLegalHold(Ctx(), tenant_, cam, T("2026-06-01T09:00:00Z"), T("2026-06-01T11:00:00Z"), actor_),
            5);
  EXPECT_EQ(Scalar("SELECT count(*) FROM recordings WHERE locked AND camera_id = '" + cam + "'"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM legal_holds WHERE camera_id = '" + cam + "'"), "0");
  // `copies` counts what the window overlaps, and `locked` or `unlocked` what really changed. The
  // set of 15-35 overlaps three copies but locks one, since those from seconds 10 and 30 were held
  // already. The key order is that of jsonb, which puts shorter keys first, so "to" precedes
  // "from".
  EXPECT_EQ(Scalar("SELECT string_agg(action || ' ' || metadata::text, ' | ' ORDER BY seq) FROM audit_log"
                   " WHERE tenant_id = '" + tenant_ + "' AND action LIKE 'recording.legal_hold.%'"),
            "recording.legal_hold.set {\"to\": \"2026-06-01T10:00:50Z\", \"from\": \"2026-06-01T10:00:00Z\", "
            "\"copies\": 5, \"locked\": 5} | "
            "recording.legal_hold.clear {\"to\": \"2026-06-01T10:00:30Z\", \"from\": \"2026-06-01T10:00:20Z\", "
            "\"copies\": 1, \"unlocked\": 1} | "
            "recording.legal_hold.set {\"to\": \"2026-06-01T10:00:35Z\", \"from\": \"2026-06-01T10:00:15Z\", "
            "\"copies\": 3, \"locked\": 1} | "
            "recording.legal_hold.clear {\"to\": \"2026-06-01T10:00:55Z\", \"from\": \"2026-06-01T10:00:40Z\", "
            "\"copies\": 1, \"unlocked\": 0} | "
            "recording.legal_hold.clear {\"to\": \"2026-06-01T11:00:00Z\", \"from\": \"2026-06-01T09:00:00Z\", "
            "\"copies\": 5, \"unlocked\": 5}");

  // A copy indexed inside a held window is locked as it is written.
  ASSERT_TRUE(store_->SetLegalHold(Ctx(), tenant_, cam, T("2026-06-01T10:01:00Z"), T("2026-06-01T10:02:00Z"), actor_));
  // This copy runs past the end of the hold at 10:02:00 but overlaps its last five seconds, which
  // is enough. The next one starts after the hold and stays unlocked.
  Rec(cam, "2026-06-01T10:01:55Z", "2026-06-01T10:02:05Z", pool);
  Rec(cam, "2026-06-01T10:02:05Z", "2026-06-01T10:02:15Z", pool);
  EXPECT_EQ(Scalar("SELECT string_agg(locked::text, ',' ORDER BY start_ts) FROM recordings WHERE camera_id = '" + cam +
                   "' AND start_ts > '2026-06-01T10:01:00Z'"),
            "true,false");
}

// Sets and clears of overlapping windows on one camera, all at once: in the
// end every copy is locked exactly when a remaining hold overlaps it.
TEST_F(ExportStoreTest, ConcurrentSetsAndClearsLeaveLocksMatchingTheHolds) {
  const std::string cam = Camera();
  const std::string pool = platform::NewUUIDString();
  const Time base = T("2026-06-01T10:00:00Z");
  // Forty copies of five seconds cover 200 seconds from `base`. The windows used below stay within
  // that range.
  for (int i = 0; i < 40; ++i) {
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode) VALUES ($1, $2, $3, '/p', $4, $5, 5000, 1, 'h264', 'continuous')",
                         tenant_, cam, pool, base + i * 5s, base + (i + 1) * 5s);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  // Six threads make twelve calls each, half of them sets and half clears, which gives many
  // overlaps on the same copies.
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      for (int k = 0; k < 12; ++k) {
        // Starts fall on a copy's edge, between 0 and 145 seconds after `base`. The factors are
        // there to scatter them, and as they depend only on `w` and `k`, the windows are the same
        // in each run.
        const Time from = base + ((w * 7 + k * 11) % 30) * 5s;
        // The division is in whole seconds, so the four lengths are 5, 12, 20 and 27 seconds. Some
        // windows therefore end in the middle of a copy.
        const Time to = from + (10 + (k % 4) * 15) * 5s / 10;
        auto r = (w + k) % 2 == 0 ? store_->SetLegalHold(Ctx(), tenant_, cam, from, to, actor_)
                                  : store_->ClearLegalHold(Ctx(), tenant_, cam, from, to, actor_);
        // Failures are counted in an atomic and checked after the join, which keeps the assertions
        // on the main thread.
        if (!r) ++failures;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The final holds depend on how the threads interleave, so the test checks a rule instead of
  // fixed rows. The `<>` finds mismatches both ways: a lock without a hold, and a hold whose copy
  // is not locked.
  EXPECT_EQ(Scalar("SELECT count(*) FROM recordings r WHERE camera_id = '" + cam +
                   "' AND locked <> EXISTS (SELECT 1 FROM legal_holds h WHERE h.camera_id = r.camera_id"
                   " AND h.from_ts < r.end_ts AND h.to_ts > r.start_ts)"),
            "0");
}

TEST_F(ExportStoreTest, LegalHoldRefusals) {
  const std::string cam = Camera();
  const Time t = T("2026-06-01T10:00:00Z");
  // An empty window is refused just as a reversed one is.
  EXPECT_EQ(store_->SetLegalHold(Ctx(), tenant_, cam, t, t, actor_).error(), ErrRetentionInvalid);
  EXPECT_EQ(store_->ClearLegalHold(Ctx(), tenant_, cam, t + 1s, t, actor_).error(), ErrRetentionInvalid);
  EXPECT_EQ(store_->SetLegalHold(Ctx(), tenant_, platform::NewUUIDString(), t, t + 1s, actor_).error(),
            ErrCameraNotFound);
  // A camera marked as deleted is treated like one that never existed.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET deleted_at = now() WHERE id = $1", cam));
  EXPECT_EQ(store_->SetLegalHold(Ctx(), tenant_, cam, t, t + 1s, actor_).error(), ErrCameraNotFound);
  // None of the refused sets left an audit record.
  EXPECT_EQ(Audits("recording.legal_hold.set"), 0);
}

// ---- Retention policies --------------------------------------------------------------------

TEST_F(ExportStoreTest, PoliciesAreValidatedStoredReplacedAndDeleted) {
  const std::string someID = Camera();  // a camera scope names a camera of the tenant
  // Each case gives one input and whether it is accepted. Refused cases have to give
  // ErrRetentionInvalid, whatever the reason. Two of them are accepted, and the checks after the
  // loop count on just those two.
  struct Case {
    const char* name;
    RetentionPolicyInput in;
    bool ok;
  } cases[] = {
      {"tenant scope drops its id", {.name = "a", .scope = "tenant", .scope_id = "junk"}, true},
      {"camera without id", {.name = "b", .scope = "camera"}, false},
      {"camera with empty id", {.name = "b", .scope = "camera", .scope_id = ""}, false},
      {"capital scope", {.name = "b", .scope = "Camera", .scope_id = someID}, false},
      {"empty name", {.name = "", .scope = "tenant"}, false},
      {"negative age", {.name = "b", .scope = "tenant", .max_age_days = -1}, false},
      {"negative bytes", {.name = "b", .scope = "tenant", .max_bytes = -1}, false},
      {"bad mode", {.name = "b", .scope = "tenant", .mode_filter = std::vector<std::string>{"Motion"}}, false},
      {"full camera policy",
       {.name = "c",
        .scope = "camera",
        .scope_id = someID,
        .max_age_days = 0,
        .max_bytes = 5,
        .mode_filter = std::vector<std::string>{"continuous", "motion"}},
       true},
  };
  for (const Case& c : cases) {
    auto p = store_->CreateRetentionPolicy(Ctx(), tenant_, actor_, c.in);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    // An error is read only where one is expected, since a successful result holds none.
    if (!c.ok) {
      EXPECT_EQ(p.error(), ErrRetentionInvalid) << c.name;
    }
  }
  auto list = store_->ListRetentionPolicies(Ctx(), tenant_);
  ASSERT_TRUE(list);
  // Shows that the refused inputs stored nothing. The list starts with "a", followed by "c".
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  // The tenant scope was given "junk" as its ID and has to be stored without one.
  EXPECT_FALSE((*list)[0].scope_id);
  // An age of 0 is a value of its own and comes back as 0, not as an absent limit.
  EXPECT_EQ((*list)[1].max_age_days, 0);
  EXPECT_EQ((*list)[1].mode_filter, (std::vector<std::string>{"continuous", "motion"}));
  EXPECT_EQ(Audits("retention.policy.create"), 2);

  // A taken name is refused like any other invalid input, also on rename.
  EXPECT_EQ(store_->CreateRetentionPolicy(Ctx(), tenant_, actor_, {.name = "a", .scope = "tenant"}).error(),
            ErrRetentionInvalid);
  const std::string id = (*list)[1].id;
  // Renames "c" to the name that the first policy holds.
  EXPECT_EQ(store_->UpdateRetentionPolicy(Ctx(), tenant_, id, actor_, {.name = "a", .scope = "tenant"}).error(),
            ErrRetentionInvalid);
  // An update replaces every field: left-out limits and modes are cleared.
  auto upd = store_->UpdateRetentionPolicy(Ctx(), tenant_, id, actor_, {.name = "c2", .scope = "tenant"});
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_FALSE(upd->max_age_days);
  EXPECT_FALSE(upd->max_bytes);
  // A left-out filter is stored as NULL and read back as an empty list.
  EXPECT_TRUE(upd->mode_filter.empty());
  EXPECT_FALSE(upd->scope_id);
  // The update changes the row in place; a delete and a new insert would not keep the creation
  // time.
  EXPECT_EQ(upd->created_at, (*list)[1].created_at);

  // A false Error means success, so EXPECT_FALSE here says that the delete worked. The second
  // delete then finds nothing.
  EXPECT_FALSE(store_->DeleteRetentionPolicy(Ctx(), tenant_, id, actor_));
  EXPECT_EQ(store_->DeleteRetentionPolicy(Ctx(), tenant_, id, actor_), ErrRetentionPolicyNotFound);
  EXPECT_EQ(store_->GetRetentionPolicy(Ctx(), tenant_, id).error(), ErrRetentionPolicyNotFound);
  const std::string other = Scalar("INSERT INTO tenants (name, slug) VALUES ('O', 'o-" + platform::NewUUIDString() +
                                   "') RETURNING id::text");
  // The policy "a" still exists, but not for another tenant, which gets the same answer as for a
  // deleted one.
  EXPECT_EQ(store_->GetRetentionPolicy(Ctx(), other, (*list)[0].id).error(), ErrRetentionPolicyNotFound);
}

// ---- Exports ----------------------------------------------------------------------------------

TEST_F(ExportStoreTest, ClipOrdersCheckTheWindowAndTheCamera) {
  const std::string cam = Camera();
  const Time t = T("2026-06-01T10:00:00Z");
  EXPECT_EQ(store_->RequestExport(Ctx(), tenant_, cam, t, t, actor_).error(), ErrWindowInvalid);
  EXPECT_EQ(store_->RequestExport(Ctx(), tenant_, cam, t + 1s, t, actor_).error(), ErrWindowInvalid);
  // The refusal also says the longest window allowed.
  Error tooLarge = store_->RequestExport(Ctx(), tenant_, cam, t, t + 1h + 1s, actor_).error();
  // Compared through platform::Is because the returned error is a wrapper around the sentinel that
  // also carries the limit.
  EXPECT_TRUE(platform::Is(tooLarge, ErrWindowTooLarge)) << tooLarge.message();
  EXPECT_EQ(platform::ClientDetailsOf(tooLarge)["max_window_seconds"], 3600);
  EXPECT_EQ(store_->RequestExport(Ctx(), tenant_, platform::NewUUIDString(), t, t + 1s, actor_).error(),
            ErrCameraNotFound);
  // Exactly the longest window, one hour, is still accepted.
  auto id = store_->RequestExport(Ctx(), tenant_, cam, t, t + 1h, actor_);
  ASSERT_TRUE(id) << id.error().message();
  auto st = store_->ExportStatus(Ctx(), tenant_, *id, actor_);
  ASSERT_TRUE(st);
  // Kind and state were not part of the order; they come from the defaults of the table.
  EXPECT_EQ(st->kind, "clip");
  EXPECT_EQ(st->state, "queued");
  EXPECT_EQ(st->camera_id, cam);
  EXPECT_EQ(st->requested_by, user_);
  EXPECT_FALSE(st->started_at);
  // The refusals above left no record, so the accepted order is the only one.
  EXPECT_EQ(Audits("export.request"), 1);
  EXPECT_EQ(store_->ExportArtifact(Ctx(), tenant_, *id, actor_).error(), ErrExportNotReady);
  const std::string other = Scalar("INSERT INTO tenants (name, slug) VALUES ('O', 'o-" + platform::NewUUIDString() +
                                   "') RETURNING id::text");
  // The export exists, but a lookup from another tenant must not reveal that.
  EXPECT_EQ(store_->ExportStatus(Ctx(), other, *id, actor_).error(), ErrExportNotFound);

  // A store without an exporter refuses the four export calls, even a status read of a job that
  // does exist.
  auto none = NewStore(Options{.pool = SharedPool(), .audit = std::make_shared<audit::Writer>(SharedPool())});
  EXPECT_EQ(none->RequestExport(Ctx(), tenant_, cam, t, t + 1s, actor_).error(), ErrExportUnavailable);
  EXPECT_EQ(none->RequestBundle(Ctx(), tenant_, {{cam, t, "", 0}}, 0s, 0s, actor_).error(), ErrExportUnavailable);
  EXPECT_EQ(none->ExportStatus(Ctx(), tenant_, *id, actor_).error(), ErrExportUnavailable);
  EXPECT_EQ(none->ExportArtifact(Ctx(), tenant_, *id, actor_).error(), ErrExportUnavailable);
}

TEST_F(ExportStoreTest, ExportsWaitingPerRequesterAndPerTenantAreCapped) {
  // The tenant cap is just one above the user cap, so a second user can reach it with a single
  // order.
  auto store = NewStore(Options{.pool = SharedPool(), .audit = std::make_shared<audit::Writer>(SharedPool()),
                                .exporter = exporter_, .export_queue_per_user = 3, .export_queue_per_tenant = 4});
  const std::string cam = Camera();
  const Time t = T("2026-06-01T10:00:00Z");
  // Twelve orders of one requester at once: exactly three are queued.
  std::atomic<int> queued{0}, full{0};
  std::vector<std::thread> orders;
  for (int i = 0; i < 12; ++i)
    orders.emplace_back([&] {
      auto id = store->RequestExport(Ctx(), tenant_, cam, t, t + 1s, actor_);
      // Any other error is counted in neither number. The totals of 3 and 9 add up to the twelve
      // orders and so also rule out failures of another kind.
      if (id) ++queued;
      else if (platform::Is(id.error(), ErrExportQueueFull)) ++full;
    });
  for (auto& o : orders) o.join();
  EXPECT_EQ(queued.load(), 3);
  EXPECT_EQ(full.load(), 9);
  EXPECT_EQ(Audits("export.request"), 3);
  // Clips and bundles share one queue: three waiting clips keep the same user's bundle out.
  EXPECT_EQ(store->RequestBundle(Ctx(), tenant_, {{cam, t, "", 0}}, 0s, 0s, actor_).error(), ErrExportQueueFull);

  // Another requester fills the tenant's last place.
  const std::string other = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant_ + "', 'o-" +
                                   platform::NewUUIDString() + "@x', 'O') RETURNING id::text");
  const Actor second{.user_id = other, .ip = "192.0.2.8"};
  EXPECT_TRUE(store->RequestBundle(Ctx(), tenant_, {{cam, t, "", 0}}, 0s, 0s, second));
  // The second user holds one of three places, so this refusal can only come from the tenant's cap
  // of four.
  EXPECT_EQ(store->RequestExport(Ctx(), tenant_, cam, t, t + 1s, second).error(), ErrExportQueueFull);

  // Running counts as waiting; finished and failed ones free their place.
  Scalar("UPDATE exports SET state = 'running' WHERE tenant_id = '" + tenant_ + "' AND requested_by = '" + user_ +
         "' RETURNING 1");
  // The three jobs of the first user are now running and the bundle is still queued, which keeps
  // the tenant at four.
  EXPECT_EQ(store->RequestExport(Ctx(), tenant_, cam, t, t + 1s, second).error(), ErrExportQueueFull);
  Scalar("UPDATE exports SET state = 'completed' WHERE id = (SELECT id FROM exports WHERE tenant_id = '" + tenant_ +
         "' AND requested_by = '" + user_ + "' LIMIT 1) RETURNING 1");
  // One job is completed, so three are left in the count and the fourth place is free again.
  EXPECT_TRUE(store->RequestExport(Ctx(), tenant_, cam, t, t + 1s, second));
}

TEST_F(ExportStoreTest, BundleOrdersStoreTheirItemsWithTheClientsOffset) {
  const std::string cam = Camera();
  const Time t10 = T("2026-06-01T10:00:00Z");
  // One item more than the default limit allows.
  std::vector<BundleItemInput> many(101, BundleItemInput{cam, t10, "", 0});
  EXPECT_EQ(store_->RequestBundle(Ctx(), tenant_, {}, 0s, 0s, actor_).error(), ErrInvalidBundleItem);
  EXPECT_EQ(store_->RequestBundle(Ctx(), tenant_, many, 0s, 0s, actor_).error(), ErrTooManyBundleItems);
  // A lead-in of 301 seconds is above the default maximum.
  EXPECT_EQ(store_->RequestBundle(Ctx(), tenant_, {{cam, t10, "", 0}}, 301s, 0s, actor_).error(),
            ErrBundleWindowInvalid);
  // One bad item refuses the whole order, here an item without a camera next to a good one. The
  // unknown camera below does the same.
  EXPECT_EQ(store_->RequestBundle(Ctx(), tenant_, {{cam, t10, "", 0}, {"", t10, "", 0}}, 0s, 0s, actor_).error(),
            ErrInvalidBundleItem);
  EXPECT_EQ(store_->RequestBundle(Ctx(), tenant_, {{cam, t10, "", 0}, {platform::NewUUIDString(), t10, "", 0}}, 0s,
                                  0s, actor_)
                .error(),
            ErrCameraNotFound);
  // The refused orders left no rows behind, not even partial ones.
  EXPECT_EQ(Scalar("SELECT count(*) FROM exports WHERE tenant_id = '" + tenant_ + "'"), "0");

  // The items are deliberately out of time order, with the latest first and the earliest last. The
  // 0 and the -5 seconds both stand for "not given", so the defaults of 5 seconds before and 10
  // seconds after apply.
  auto id = store_->RequestBundle(Ctx(), tenant_,
                                  {{cam, T("2026-06-01T10:30:00Z"), "door", 0},
                                   {cam, t10, "", 7200},
                                   {cam, T("2026-06-01T09:00:00.25Z"), "", 0}},
                                  0s, -5s, actor_);
  ASSERT_TRUE(id) << id.error().message();
  auto st = store_->ExportStatus(Ctx(), tenant_, *id, actor_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, "bundle");
  EXPECT_EQ(st->camera_id, "");
  // The start comes from the third item, 09:00:00.25 less 5 seconds, and the end from the first,
  // 10:30:00 plus 10 seconds. That span is longer than the manager's one-hour limit, which does
  // not apply to bundles.
  EXPECT_EQ(st->from, T("2026-06-01T08:59:55.25Z"));
  EXPECT_EQ(st->to, T("2026-06-01T10:30:10Z"));
  auto items = platform::ParseJson(Scalar("SELECT items::text FROM exports WHERE id = '" + *id + "'"));
  ASSERT_TRUE(items);
  // The stored items keep the order in which the client sent them, so index 0 is still the latest
  // moment.
  EXPECT_EQ((*items)[0]["label"], "door");
  EXPECT_FALSE((*items)[1].contains("label"));
  // This item was ordered as 10:00:00Z with an offset of two hours, and its window is written in
  // the same offset.
  EXPECT_EQ((*items)[1]["ts"], "2026-06-01T12:00:00+02:00");
  EXPECT_EQ((*items)[1]["from"], "2026-06-01T11:59:55+02:00");
  EXPECT_EQ((*items)[1]["to"], "2026-06-01T12:00:10+02:00");
  // An offset of zero is written as Z, and the fraction of the second is kept.
  EXPECT_EQ((*items)[2]["ts"], "2026-06-01T09:00:00.25Z");
  EXPECT_EQ(Audits("export.bundle.request"), 1);
  // The record must name the new export, whose ID was not known when the record was set up.
  EXPECT_EQ(Scalar("SELECT target_id::text FROM audit_log WHERE action = 'export.bundle.request' AND tenant_id = '" +
                   tenant_ + "'"),
            *id);
}

TEST_F(ExportStoreTest, ArtifactsAreResolvedAndAuditedBeforeTheyAreHandedOut) {
  const std::string cam = Camera();
  auto id = store_->RequestExport(Ctx(), tenant_, cam, T("2026-06-01T10:00:00Z"), T("2026-06-01T10:00:05Z"), actor_);
  ASSERT_TRUE(id);
  const fs::path dir = tmp_ / "exports";
  fs::create_directories(dir);
  const std::string file = (dir / (*id + ".mp4")).string();
  // Stands in for the manager's work. The row says completed and names a file that has not been
  // written yet.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE exports SET state = 'completed', path = $2 WHERE id = $1", *id, file));
  // Fails while the path is resolved, which is before the audit record, so the count below is
  // still 0.
  EXPECT_EQ(store_->ExportArtifact(Ctx(), tenant_, *id, actor_).error(), ErrExportFileGone);
  EXPECT_EQ(Audits("export.download"), 0);
  lw::testing::WriteFile(file, "mp4");
  auto got = store_->ExportArtifact(Ctx(), tenant_, *id, actor_);
  ASSERT_TRUE(got) << got.error().message();
  // The path comes back in canonical form. A plain comparison with `file` could fail where the
  // temporary directory lies behind a symbolic link.
  EXPECT_EQ(got->first, fs::canonical(file).string());
  EXPECT_EQ(got->second, "clip");
  EXPECT_EQ(Audits("export.download"), 1);
  // The file and the stored path are still there, so the state alone decides that nothing is
  // handed out.
  for (const char* state : {"failed", "expired", "running"}) {
    ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE exports SET state = $2 WHERE id = $1", *id, std::string(state)));
    EXPECT_EQ(store_->ExportArtifact(Ctx(), tenant_, *id, actor_).error(), ErrExportNotReady) << state;
  }
}

}  // namespace
}  // namespace lw::camera
