// The daemon with the storage helper, as programs, as root: the test process
// takes a private mount namespace (both programs inherit it); a loop device
// is the iSCSI unit. The daemon reaches the helper at recording.helper_socket
// and loads the pools added through the API again when it starts.
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/mounthelper/mounthelper.h"
#include "internal/storaged/helper_testing.h"
#include "internal/testing/pgtest.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using storaged::testing::FakeBin;
using storaged::testing::HelperProcess;
using storaged::testing::LoopUnit;

std::string g_unavailable;

class NamespaceEnv : public ::testing::Environment {
 public:
  void SetUp() override { g_unavailable = storaged::testing::EnterPrivateMountNamespace(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

std::string SignIn(const std::string& addr) {
  Client anon(addr, "");
  Json data = anon.Data(200, "POST", "/auth/login", R"({"email":"admin@example.com","password":"correct horse"})");
  return data.is_object() ? data["access_token"].get<std::string>() : "";
}

Json ListedPool(const Client& c, const std::string& name) {
  Json data = c.Data(200, "GET", "/storage/pools");
  if (!data.is_object()) return Json();
  for (const Json& p : data["pools"])
    if (p["name"] == name) return p;
  return Json();
}

TEST(DaemonStoragePools, NetworkPoolThroughTheHelperSurvivesARestart) {
  if (!g_unavailable.empty()) GTEST_SKIP() << "daemon storage pool test: " << g_unavailable;
  auto db = testing::NewEmptyDatabase();
  testing::TempDir data;
  FakeBin bin;
  bin.Program("systemctl");
  LoopUnit unit(data.path() / "lun.img", 16ull << 30, bin);  // sparse 16 GiB
  auto helper = std::make_unique<HelperProcess>(LW_STORAGED_BIN, data.path() / "helper", bin.dir());
  Install inst(db->name(), "recording:\n  root: " + (data.path() / "recordings").string() +
                               "\n  helper_socket: " + helper->sock() + "\nlive:\n  enabled: false\n");

  std::string id;
  {
    Daemon d(inst.config());
    ASSERT_FALSE(d.WaitFor("listening").is_null());
    d.DrainInBackground();
    Client c(inst.addr(), SignIn(inst.addr()));
    const std::string body = std::string(R"({"name":"cams","kind":"iscsi","confirm_format":"FORMAT","iscsi":{)") +
                             R"("portal":"10.0.0.5","iqn":")" + LoopUnit::kIQN + R"(","lun":0}})";
    Json created = c.Data(201, "POST", "/storage/pools", body);
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["base_path"], "/srv/vms/mounts/cams");
    id = created["id"];
    Json listed = ListedPool(c, "cams");
    EXPECT_EQ(listed["origin"], "api");
    EXPECT_EQ(listed["mounted"], true);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }

  // Restarted, the daemon registers the pool again; its first health pass
  // finds the mounted 16 GiB file system healthy above the 10 GiB mark.
  {
    Daemon d(inst.config());
    ASSERT_FALSE(d.WaitFor("listening").is_null());
    d.DrainInBackground();
    Client c(inst.addr(), SignIn(inst.addr()));
    EXPECT_TRUE(Eventually(5s, [&] { return ListedPool(c, "cams")["status"] == "healthy"; }))
        << ListedPool(c, "cams").dump();

    // Without the helper the list still answers, without mount states;
    // adding a pool cannot.
    helper->Stop();
    Json listed = ListedPool(c, "cams");
    EXPECT_EQ(listed["id"], id);
    EXPECT_FALSE(listed.contains("mounted"));
    auto a = c.Do("POST", "/storage/pools", R"({"name":"more","kind":"nfs","nfs":{"server":"nas","export":"/e"}})");
    EXPECT_EQ(a.status, 503) << a.body;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
  ::umount2("/srv/vms/mounts/cams", MNT_DETACH);
}

}  // namespace
}  // namespace lw::daemon
