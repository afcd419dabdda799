// The storage pool routes end to end, as root: the real storage helper
// program in a private mount namespace of this test process, an iSCSI pool
// on a real loop device (a sparse 16 GiB image, formatted and mounted by the
// real mkfs.ext4 and mount; a fake iscsiadm links its by-path name), the
// real storage service and the daemon's adapters over it.
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/lumenwardd/adapters.h"
#include "internal/api/testserver.h"
#include "internal/mounthelper/mounthelper.h"
#include "internal/storage/storage.h"
#include "internal/storaged/helper_testing.h"

namespace lw::api {
namespace {

using ::testing::HasSubstr;
using testclient::answer;
using ::testing::Not;
using storaged::testing::FakeBin;
using storaged::testing::HelperProcess;
using storaged::testing::LoopUnit;
namespace fs = std::filesystem;

// The daemon's helper client, at a socket of the test.
class helperClient final : public camera::MountHelper {
 public:
  explicit helperClient(std::string sock) : c_(mounthelper::NewClient(std::move(sock), std::chrono::seconds(60))) {}
  platform::Result<mounthelper::Response> Do(const platform::Context& ctx, const mounthelper::Request& r) override {
    auto resp = c_.Do(ctx, r);
    if (after_exchange) after_exchange(r);
    return resp;
  }
  // Called after each exchange (a seam for tests).
  static inline std::function<void(const mounthelper::Request&)> after_exchange;

 private:
  mounthelper::Client c_;
};

class StoragePoolAPI : public testserver::LiveAPI {
 public:
  static void SetUpTestSuite() {
    // Before any thread exists: the namespace is the whole process's.
    unavailable = new std::string(storaged::testing::EnterPrivateMountNamespace());
    DatabaseTest::SetUpTestSuite();
    tmp = std::make_unique<lw::testing::TempDir>();
    bin = std::make_unique<FakeBin>();
    bin->Program("systemctl");

    // One configured pool, on the test's own directory, with small
    // watermarks so that it can take segments.
    fs::create_directories(*tmp / "local");
    auto configured = storage::Reconcile(Ctx(), Pool(),
                                         {storage::PoolConfig{.name = "local", .base_path = (*tmp / "local").string(),
                                                              .policy = "fill", .low_watermark_bytes = 1 << 20,
                                                              .high_watermark_bytes = 2 << 20}});
    ASSERT_TRUE(configured) << configured.error().message();
    local_id = (*configured)[0].id;
    svc = storage::NewService(SharedPool(), *configured, std::chrono::seconds(10));

    camera::Options opts;
    opts.storage = std::make_shared<daemon::storageCapacityReader>(svc);
    opts.storage_admin = std::make_shared<daemon::storageAdminAdapter>(svc);
    opts.mount_helper = std::make_shared<helperClient>((*tmp / "helper" / "run" / "storaged.sock").string());
    startServer(std::move(opts));
  }
  static void TearDownTestSuite() {
    stopServer();
    svc.reset();
    bin.reset();
    tmp.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    if (!unavailable->empty()) GTEST_SKIP() << "storage pool API tests on a loop device: " << *unavailable;
    unit = std::make_unique<LoopUnit>(*tmp / "lun.img", 16ull << 30, *bin);
    StartHelper();
  }
  void TearDown() override {
    helper.reset();
    for (const auto& e : fs::directory_iterator("/srv/vms/mounts", ec)) ::umount2(e.path().c_str(), MNT_DETACH);
    unit.reset();
    Pool().Exec(Ctx(), "DELETE FROM recordings");
    Pool().Exec(Ctx(), "DELETE FROM storage_pools WHERE origin = 'api'");
    for (const auto& p : svc->Snapshot())
      if (p.id != local_id) svc->RemovePool(p.id);
    fs::remove(*tmp / "helper" / "mounts.json", ec);
    bin->ClearCalls();
  }
  void StartHelper() { helper = std::make_unique<HelperProcess>(LW_STORAGED_BIN, *tmp / "helper", bin->dir()); }

  static std::string Body(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","kind":"iscsi","iscsi":{"portal":"10.0.0.5","iqn":")" + LoopUnit::kIQN +
           R"(","lun":0,"chap_user":"cu","chap_secret":"chap-secret-1"})" + extra + "}";
  }
  static answer Post(const std::string& path, const std::string& body) {
    return call("POST", path, a.admin_token, body, {{"Content-Type", "application/json"}});
  }
  // The listed pool of that name, or null.
  static Json Listed(const std::string& name) {
    answer r = call("GET", "/storage/pools", a.admin_token);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json body = r.json();
    for (const Json& p : body["data"]["pools"])
      if (p["name"] == name) return p;
    return Json();
  }
  static std::string StateFile() { return lw::testing::ReadFile(*tmp / "helper" / "mounts.json"); }
  // A formatted, mounted iSCSI pool through the API: its id.
  std::string CreateFormatted(const std::string& name) {
    answer r = Post("/storage/pools", Body(name, R"(,"confirm_format":"FORMAT")"));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["data"]["id"].get<std::string>();
  }

  static inline std::string* unavailable;
  static inline std::unique_ptr<lw::testing::TempDir> tmp;
  static inline std::unique_ptr<FakeBin> bin;
  static inline std::shared_ptr<storage::Service> svc;
  static inline std::string local_id;
  std::unique_ptr<LoopUnit> unit;
  std::unique_ptr<HelperProcess> helper;
  std::error_code ec;
};

TEST_F(StoragePoolAPI, CreateFormatListTestAndDelete) {
  // A LUN without a file system needs the confirmation; "format" is not it.
  answer r = Post("/storage/pools", Body("cams"));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json()["error"]["code"], "needs_format");
  r = Post("/storage/pools", Body("cams", R"(,"confirm_format":"format")"));
  EXPECT_EQ(r.status, 409) << r.body;

  r = Post("/storage/pools", Body("cams", R"(,"confirm_format":"FORMAT","quota_bytes":0)"));
  ASSERT_EQ(r.status, 201) << r.body;
  Json created = r.json()["data"];
  EXPECT_EQ(created["base_path"], "/srv/vms/mounts/cams");
  EXPECT_EQ(created["kind"], "iscsi");
  EXPECT_EQ(created["name"], "cams");
  const std::string id = created["id"];
  EXPECT_TRUE(mounthelper::IsMountPoint("/srv/vms/mounts/cams"));

  Json listed = Listed("cams");
  ASSERT_TRUE(listed.is_object()) << "cams is not listed";
  EXPECT_EQ(listed["origin"], "api");
  EXPECT_EQ(listed["kind"], "iscsi");
  EXPECT_EQ(listed["mounted"], true);
  EXPECT_EQ(listed["conn"].dump(), R"({"chap_user":"cu","iqn":"iqn.2024-01.lan.nas:cams","lun":0,"portal":"10.0.0.5"})");
  Json local = Listed("local");
  EXPECT_EQ(local["origin"], "config");
  EXPECT_FALSE(local.contains("mounted"));

  // The secret reached the helper only.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM storage_pools WHERE conn::text LIKE '%chap-secret-1%'"), "0");
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM audit_log WHERE row_to_json(audit_log)::text LIKE '%chap-secret-1%'"),
            "0");
  EXPECT_THAT(StateFile(), Not(HasSubstr("chap-secret-1")));
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM audit_log WHERE action = 'storage.pool.create' AND target_id = '" + id +
                   "'"),
            "1");

  // A second format of the same LUN under another name is refused by the
  // helper; nothing is stored.
  r = Post("/storage/pools", Body("cams2", R"(,"confirm_format":"FORMAT")"));
  EXPECT_EQ(r.status, 502) << r.body;
  // The helper's detail (device paths, command lines) stays in the log.
  EXPECT_EQ(r.json()["error"]["message"], "the storage helper could not prepare the pool; see the daemon's log");

  // A test of the same settings leaves the pool mounted and logged in.
  r = Post("/storage/pools:test", Body("cams"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"].dump(), R"({"code":"","error":"","ok":true})");
  EXPECT_TRUE(mounthelper::IsMountPoint("/srv/vms/mounts/cams"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(LoopUnit::kLink)));

  // Recordings keep the pool; after they are drained it goes, unmounted,
  // and its mount point with it.
  const std::string cam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + a.id + "', '" + a.site +
                                 "', 'pool cam') RETURNING id::text");
  Scalar("INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, size_bytes, "
         "codec, mode) VALUES ('" + a.id + "', '" + cam + "', '" + id +
         "', '/srv/vms/mounts/cams/x.mp4', now(), now(), 1000, 1, 'h264', 'continuous') RETURNING id::text");
  r = call("DELETE", "/storage/pools/" + id, a.admin_token);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json()["error"]["code"], "pool_has_recordings");
  EXPECT_TRUE(mounthelper::IsMountPoint("/srv/vms/mounts/cams"));
  Pool().Exec(Ctx(), "DELETE FROM recordings WHERE pool_id = $1", id);
  r = call("DELETE", "/storage/pools/" + id, a.admin_token);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(mounthelper::IsMountPoint("/srv/vms/mounts/cams"));
  EXPECT_FALSE(fs::exists("/srv/vms/mounts/cams"));
  EXPECT_TRUE(Listed("cams").is_null());

  r = call("DELETE", "/storage/pools/" + local_id, a.admin_token);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json()["error"]["code"], "pool_from_config");
  r = call("DELETE", "/storage/pools/" + id, a.admin_token);
  EXPECT_EQ(r.status, 404) << r.body;
}

// A taken name is refused before the helper is asked, so the owner keeps
// its mount and its entry in the helper's state.
TEST_F(StoragePoolAPI, TakenNameLeavesTheOwnerAlone) {
  CreateFormatted("cams");
  const std::string state = StateFile();
  bin->ClearCalls();
  for (const std::string name : {"cams", "local"}) {
    answer r = Post("/storage/pools", Body(name));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json()["error"]["code"], "pool_name_taken");
  }
  EXPECT_TRUE(bin->Calls("iscsiadm").empty());
  EXPECT_EQ(StateFile(), state);
  EXPECT_TRUE(mounthelper::IsMountPoint("/srv/vms/mounts/cams"));
}

TEST_F(StoragePoolAPI, RefusalsAndRollback) {
  // The store's own check: the helper is not called.
  for (const std::string body : {R"({"name":"x","kind":"local"})", R"({"name":"","kind":"nfs","nfs":{}})",
                                 R"({"name":"x","kind":"smb"})"}) {
    answer r = Post("/storage/pools", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.json()["error"]["message"], "name, kind, and a matching spec are required");
  }
  EXPECT_TRUE(bin->Calls().empty());
  answer r = Post("/storage/pools", R"({"name":"x","kind":"nfs","nfs":{"server":"n","export":"/e","extra":1}})");
  EXPECT_EQ(r.status, 400) << r.body;

  // The helper's checks answer 422 with its message.
  r = Post("/storage/pools", Body("Bad"));
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.json()["error"]["message"], "invalid pool name \"Bad\" (want ^[a-z0-9][a-z0-9_-]{0,31}$)");
  r = Post("/storage/pools:test", Body("Bad"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["code"], "bad_request");

  // A policy the table refuses: the mount this call made is undone.
  r = Post("/storage/pools", Body("cams", R"(,"confirm_format":"FORMAT","policy":"spread")"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(mounthelper::IsMountPoint("/srv/vms/mounts/cams"));
  EXPECT_THAT(StateFile(), Not(HasSubstr("cams")));
}

TEST_F(StoragePoolAPI, HelperStopped) {
  const std::string id = CreateFormatted("cams");
  helper->Stop();
  answer r = call("GET", "/storage/pools", a.admin_token);
  EXPECT_EQ(r.status, 200) << r.body;
  const Json listed = r.json();
  for (const Json& p : listed["data"]["pools"]) EXPECT_FALSE(p.contains("mounted")) << p.dump();
  for (const char* path : {"/storage/pools", "/storage/pools:test"}) {
    r = Post(path, Body("other"));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.json()["error"]["code"], "mount_helper_unavailable");
  }
  // The row goes; the unmount that could not be sent is only logged.
  r = call("DELETE", "/storage/pools/" + id, a.admin_token);
  EXPECT_EQ(r.status, 204) << r.body;
}

// A share that drops behind the helper's back leaves the bare mount point:
// the next poll marks the pool offline and placement goes elsewhere, so
// nothing is written under the empty directory.
TEST_F(StoragePoolAPI, DroppedPoolGoesOfflineUntilRemounted) {
  const std::string id = CreateFormatted("cams");
  svc->PollOnce(Ctx());
  Json listed = Listed("cams");
  EXPECT_EQ(listed["status"], "healthy") << listed.dump();
  auto placed = svc->Place(id, false);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->primary.pool_id, id);

  ASSERT_EQ(::umount("/srv/vms/mounts/cams"), 0);
  svc->PollOnce(Ctx());
  EXPECT_EQ(Listed("cams")["status"], "offline");
  EXPECT_EQ(Listed("cams")["mounted"], false);
  placed = svc->Place(id, false);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->primary.pool_id, local_id);
  EXPECT_TRUE(fs::is_empty("/srv/vms/mounts/cams"));

  // The helper mounts it again (here: at its start); the next poll brings
  // it back.
  helper->Stop();
  StartHelper();
  svc->PollOnce(Ctx());
  EXPECT_EQ(Listed("cams")["status"], "healthy");
}


// A client that goes away once the share is mounted (the request's context
// ends there) leaves no mounted share without a row: the add runs to its
// end, and so does the rollback of an add whose row is refused.
TEST_F(StoragePoolAPI, ClientGoneAfterTheMountLeavesNoStrayShare) {
  // The first formats the unit, the second mounts what the first made.
  struct {
    std::string name, policy, confirm;
    bool pool;  // whether the pool is added
  } cases[] = {{"refused", "spread", "FORMAT", false}, {"cams", "", "", true}};
  struct Reset {
    ~Reset() { helperClient::after_exchange = nullptr; }
  } reset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = platform::WithCancel(Ctx());
    helperClient::after_exchange = [cancel](const mounthelper::Request& r) {
      if (r.Verb == "format" || r.Verb == "mount") cancel();
    };
    camera::NetworkPoolInput in{.name = c.name,
                                .kind = "iscsi",
                                .policy = c.policy,
                                .iscsi = mounthelper::ISCSISpec{.Portal = "10.0.0.5", .IQN = LoopUnit::kIQN, .LUN = 0},
                                .confirm_format = c.confirm};
    auto added = store->AddNetworkPool(ctx, a.id, camera::Actor{a.admin, "127.0.0.1"}, in);
    helperClient::after_exchange = nullptr;
    EXPECT_EQ(added.has_value(), c.pool) << (added ? "" : added.error().message());
    const std::string rows =
        Scalar("SELECT count(*)::text FROM storage_pools WHERE tenant_id IS NULL AND name = '" + c.name + "'");
    EXPECT_EQ(rows, c.pool ? "1" : "0");
    EXPECT_EQ(mounthelper::IsMountPoint("/srv/vms/mounts/" + c.name), c.pool);
    if (!c.pool) {
      EXPECT_THAT(StateFile(), Not(HasSubstr(c.name)));
    }
  }
}

// A recorder has chosen a pool for a segment and is moving it there when the
// pool is deleted: the delete waits until the segment is placed and
// indexed, then finds the pool in use; the share stays mounted with the
// segment on it, and the pool takes segments again.
TEST_F(StoragePoolAPI, DeleteWaitsForASegmentMovingOntoThePool) {
  const std::string id = CreateFormatted("cams");
  svc->PollOnce(Ctx());
  daemon::storagePlacer placer(svc);
  auto placed = placer.Place(id, false);
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_EQ(placed->primary.pool_id, id);
  struct Release {
    daemon::storagePlacer& placer;
    recording::Placement placed;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) placer.Release(placed);
    }
    ~Release() { Now(); }
  } release{placer, *placed};

  std::optional<answer> deleted;
  std::thread del([&] { deleted = call("DELETE", "/storage/pools/" + id, a.admin_token); });
  struct Join {
    std::thread& t;
    Release& r;
    ~Join() {
      r.Now();
      if (t.joinable()) t.join();
    }
  } join{del, release};
  // The delete has begun once the pool is no longer chosen.
  bool left = false;
  for (int i = 0; i < 1000 && !left; ++i) {
    auto p = svc->Place(id, false);
    left = p && p->primary.pool_id != id;
    if (!left) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(left);

  // The recorder moves its segment onto the pool and indexes it.
  const std::string camera = Scalar("INSERT INTO cameras (tenant_id, site_id, name, rtsp_url) VALUES ('" + a.id +
                                    "', '" + a.site + "', 'c', 'rtsp://10.0.0.9/') RETURNING id::text");
  const fs::path segment = fs::path(placed->primary.base_path) / "segment.mp4";
  lw::testing::WriteFile(segment, "footage");
  Scalar("INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, size_bytes, "
         "codec, container, mode) VALUES ('" + a.id + "', '" + camera + "', '" + id + "', '" + segment.string() +
         "', now(), now() + interval '2 seconds', 2000, 7, 'h264', 'fmp4', 'continuous') RETURNING id::text");
  release.Now();
  del.join();

  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 409) << deleted->body;
  EXPECT_TRUE(mounthelper::IsMountPoint("/srv/vms/mounts/cams"));
  EXPECT_EQ(lw::testing::ReadFile(segment), "footage");
  auto again = svc->Place(id, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->primary.pool_id, id);
}

}  // namespace
}  // namespace lw::api
