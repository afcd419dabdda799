// lumenward-storaged as a program, as root, in a private mount namespace of
// this test process: tmpfs over /srv/vms, /dev/disk and the update
// directories, so the fixed mount root and every mount vanish with the
// namespace. The iSCSI unit is a real loop device over a sparse image, probed,
// formatted and mounted by the real blkid, mkfs.ext4, mount and umount; a
// fake iscsiadm links the unit's by-path name to the loop device at login and
// removes it at logout.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/storaged/fakebin_testing.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {
namespace {

using ::testing::HasSubstr;
using mounthelper::Request;
using mounthelper::Response;

const Context bg = Context::Background();

// Why the namespace could not be made; empty when it was.
std::string g_unavailable;

// The directories the namespace set-up had to create on the host's file
// systems, removed again at the end.
std::vector<std::string> g_created;

Error MountTmpfs(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir, ec);
    g_created.push_back(dir);
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return platform::Errorf("mount tmpfs on %s: %s", dir, std::strerror(errno));
  return Error();
}

class NamespaceEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_unavailable = "needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_unavailable = std::string("private mount namespace: ") + std::strerror(errno);
      return;
    }
    for (const char* dir : {"/srv/vms", "/dev/disk", "/var/cache/vms", "/var/lib/lumenward-update"}) {
      if (Error e = MountTmpfs(dir)) {
        g_unavailable = e.message();
        return;
      }
    }
  }
  void TearDown() override {
    for (const auto& dir : {"/srv/vms", "/dev/disk", "/var/cache/vms", "/var/lib/lumenward-update"})
      ::umount2(dir, MNT_DETACH);
    for (auto it = g_created.rbegin(); it != g_created.rend(); ++it) ::rmdir(it->c_str());
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

std::string RunTool(const std::vector<std::string>& argv) {
  platform::Command cmd{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  cmd.stderr_to_stdout = true;
  auto out = platform::RunCapture(bg, cmd);
  if (out.error) throw std::runtime_error(argv[0] + ": " + out.error.message() + ": " + out.output);
  return std::string(platform::TrimSpace(out.output));
}

// The helper program, running until stopped.
class Helper {
 public:
  Helper(const std::filesystem::path& dir, const std::filesystem::path& fakes) : dir_(dir) {
    platform::Command cmd{.program = LW_STORAGED_BIN,
                          .args = {"-socket", sock(), "-state", (dir / "mounts.json").string(), "-cred-dir",
                                   (dir / "creds").string()}};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
    env.push_back("PATH=" + fakes.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    cmd.env = env;
    cmd.std_err = platform::Stdio::Writer([this](std::string_view chunk) {
      std::lock_guard lk(mu_);
      log_.append(chunk);
    });
    auto p = platform::Process::Start(bg, std::move(cmd));
    if (!p) throw std::runtime_error(p.error().message());
    proc_.emplace(std::move(*p));
    for (int i = 0; i < 200 && !std::filesystem::exists(sock()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Helper() { Stop(); }
  std::string sock() const { return (dir_ / "run" / "storaged.sock").string(); }
  Response Do(const Request& req) {
    auto resp = mounthelper::NewClient(sock(), std::chrono::seconds(60)).Do(bg, req);
    if (!resp) throw std::runtime_error(resp.error().message());
    return *resp;
  }
  // SIGTERM and the exit status.
  int Stop() {
    if (!proc_) return status_;
    ::kill(proc_->pid(), SIGTERM);
    (void)proc_->Wait();
    status_ = proc_->Status() ? proc_->Status()->code : -1;
    proc_.reset();
    return status_;
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::filesystem::path dir_;
  std::optional<platform::Process> proc_;
  int status_ = -1;
  std::mutex mu_;
  std::string log_;
};

class StoragedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_unavailable.empty()) GTEST_SKIP() << "whole-program helper tests: " << g_unavailable;
    bin.Program("systemctl");
  }
  testing::FakeBin bin;
  lw::testing::TempDir dir;
};

class LoopDeviceTest : public StoragedProgramTest {
 protected:
  void SetUp() override {
    StoragedProgramTest::SetUp();
    if (IsSkipped()) return;
    // A sparse 16 GiB image.
    { std::ofstream(dir / "lun.img").flush(); }
    std::filesystem::resize_file(dir / "lun.img", 16ull << 30);
    loop = RunTool({"losetup", "-f", "--show", (dir / "lun.img").string()});
    bin.Script("iscsiadm",
               "case \"$*\" in\n"
               "  *--login*) mkdir -p /dev/disk/by-path && ln -sf " + loop + " '" + link + "' ;;\n"
               "  *--logout*) rm -f '" + link + "' ;;\n"
               "esac\nexit 0");
  }
  void TearDown() override {
    helper.reset();
    if (!loop.empty()) {
      ::umount2("/srv/vms/mounts/cam1", MNT_DETACH);
      ::umount2("/srv/vms/mounts/cam2", MNT_DETACH);
      (void)platform::RunCapture(bg, platform::Command{.program = "losetup", .args = {"-d", loop}});
    }
  }
  void Start() { helper = std::make_unique<Helper>(dir.path(), bin.dir()); }
  int Logouts() {
    int n = 0;
    for (auto& c : bin.Calls("iscsiadm")) n += c.find("--logout") != std::string::npos;
    return n;
  }

  std::string loop;
  const ISCSISpec lun{.Portal = "10.0.0.5", .IQN = "iqn.2024-01.lan.nas:cams", .LUN = 0};
  const std::string link = "/dev/disk/by-path/ip-10.0.0.5:3260-iscsi-iqn.2024-01.lan.nas:cams-lun-0";
  std::unique_ptr<Helper> helper;
};

TEST_F(LoopDeviceTest, FormatMountTestUnmountAndBootRemount) {
  Start();
  struct stat st{};
  ASSERT_EQ(::stat(helper->sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);

  Response r = helper->Do(Request{.Verb = "mount", .Name = "cam1", .Kind = "iscsi", .ISCSI = lun});
  EXPECT_EQ(r.Code, "needs_format") << r.Error;
  EXPECT_FALSE(std::filesystem::exists("/srv/vms/mounts/cam1"));

  r = helper->Do(Request{.Verb = "format", .Name = "cam1", .Kind = "iscsi", .ISCSI = lun, .Confirm = "FORMAT"});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.MountPoint, "/srv/vms/mounts/cam1");
  EXPECT_TRUE(DefaultIsMounted("/srv/vms/mounts/cam1"));
  EXPECT_EQ(RunTool({"blkid", "-o", "value", "-s", "TYPE", loop}), "ext4");
  ASSERT_EQ(::stat("/srv/vms/mounts/cam1", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);

  r = helper->Do(Request{.Verb = "format", .Name = "cam1", .Kind = "iscsi", .ISCSI = lun, .Confirm = "FORMAT"});
  EXPECT_EQ(r.Code, "mount_failed");
  EXPECT_THAT(r.Error, HasSubstr("existing \"ext4\" filesystem"));

  // Mounting a mounted pool again: mount says "already mounted", and the
  // mount table confirms it.
  r = helper->Do(Request{.Verb = "mount", .Name = "cam1", .Kind = "iscsi", .ISCSI = lun});
  EXPECT_TRUE(r.OK) << r.Error;

  // A test of the pool's own settings leaves it mounted and logged in.
  r = helper->Do(Request{.Verb = "test", .Name = "cam1", .Kind = "iscsi", .ISCSI = lun});
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_TRUE(DefaultIsMounted("/srv/vms/mounts/cam1"));
  EXPECT_TRUE(std::filesystem::exists(link));
  EXPECT_EQ(Logouts(), 0);
  EXPECT_FALSE(std::filesystem::exists("/srv/vms/mounts/.test-cam1"));

  r = helper->Do(Request{.Verb = "status"});
  ASSERT_EQ(r.Mounts.size(), 1u);
  EXPECT_TRUE(r.Mounts[0].Mounted);

  // Dropped behind the helper's back, the pool is mounted again at start.
  ASSERT_EQ(helper->Stop(), 0);
  ASSERT_EQ(::umount("/srv/vms/mounts/cam1"), 0);
  Start();
  EXPECT_TRUE(DefaultIsMounted("/srv/vms/mounts/cam1")) << helper->Log();

  // Unmount: a file left in the mount point's directory keeps it (never
  // removed recursively); otherwise it is removed.
  r = helper->Do(Request{.Verb = "unmount", .Name = "cam1"});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_FALSE(DefaultIsMounted("/srv/vms/mounts/cam1"));
  EXPECT_FALSE(std::filesystem::exists("/srv/vms/mounts/cam1"));
  EXPECT_EQ(Logouts(), 1);
  EXPECT_EQ(lw::testing::ReadFile(dir / "mounts.json"), "{}");
}

// util-linux reports a device held open exclusively as "already mounted or
// mount point busy": not a success unless the mount point is in the table.
TEST_F(LoopDeviceTest, BusyDeviceIsNotTakenForMounted) {
  RunTool({"mkfs.ext4", "-q", loop});
  Start();
  int held = ::open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  Response r = helper->Do(Request{.Verb = "mount", .Name = "cam2", .Kind = "iscsi", .ISCSI = lun});
  ::close(held);
  EXPECT_EQ(r.Code, "mount_failed");
  EXPECT_THAT(r.Error, HasSubstr("already mounted or mount point busy"));
  EXPECT_FALSE(DefaultIsMounted("/srv/vms/mounts/cam2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "mounts.json"));
}

TEST_F(StoragedProgramTest, SIGTERMKillsTheRunningProgramAndEndsCleanly) {
  bin.Script("mount", "echo slow-mount-started; sleep 30");
  Helper helper(dir.path(), bin.dir());
  std::optional<Response> answer;
  std::thread client([&] {
    answer = helper.Do(Request{.Verb = "mount", .Name = "n1", .Kind = "nfs",
                               .NFS = mounthelper::NFSSpec{.Server = "nas", .Export = "/e"}});
  });
  for (int i = 0; i < 100 && bin.Calls("mount").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = platform::Clock::now();
  EXPECT_EQ(helper.Stop(), 0) << helper.Log();
  client.join();
  EXPECT_LT(platform::Clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Code, "mount_failed");
  EXPECT_THAT(answer->Error, HasSubstr("slow-mount-started"));
  EXPECT_FALSE(std::filesystem::exists(helper.sock()));
  EXPECT_FALSE(std::filesystem::exists(dir / "mounts.json"));
}

TEST_F(StoragedProgramTest, UpdateStagesThePackage) {
  const std::string pkg = "package bytes";
  std::filesystem::create_directories("/var/cache/vms/updates");
  lw::testing::WriteFile("/var/cache/vms/updates/lumenward_1.4.0_amd64.deb", pkg);
  Helper helper(dir.path(), bin.dir());
  Response r = helper.Do(Request{.Verb = "update",
                                 .Update = mounthelper::UpdateSpec{
                                     .Version = "1.4.0",
                                     .DebPath = "/var/cache/vms/updates/lumenward_1.4.0_amd64.deb",
                                     .SHA256 = platform::HexEncode(platform::SHA256(pkg))}});
  ASSERT_TRUE(r.OK) << r.Error;
  struct stat st{};
  ASSERT_EQ(::stat("/var/lib/lumenward-update/lumenward_1.4.0_amd64.deb", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_THAT(bin.Calls("systemctl"), ::testing::ElementsAre("systemctl start --no-block lumenward-update@1.4.0.service"));

  // A link planted in the download directory is refused and not followed.
  std::filesystem::create_symlink(dir / "mounts.json", "/var/cache/vms/updates/lumenward_1.5.0_amd64.deb");
  r = helper.Do(Request{.Verb = "update",
                        .Update = mounthelper::UpdateSpec{.Version = "1.5.0", .SHA256 = std::string(64, 'a')}});
  EXPECT_EQ(r.Error, "/var/cache/vms/updates/lumenward_1.5.0_amd64.deb is not a regular file");
  EXPECT_FALSE(std::filesystem::exists("/var/lib/lumenward-update/lumenward_1.5.0_amd64.deb"));
}

TEST_F(StoragedProgramTest, NetworkFileSystemsNeedTheKernelClient) {
  std::string fs = lw::testing::ReadFile("/proc/filesystems");
  std::vector<std::string> missing;
  if (fs.find("\tcifs\n") == std::string::npos) missing.push_back("cifs");
  if (fs.find("\tnfs\n") == std::string::npos) missing.push_back("nfs");
  if (missing.size() == 2)
    GTEST_SKIP() << "SMB and NFS mounts not tested: the kernel's cifs and nfs clients are missing";
  GTEST_SKIP() << "SMB and NFS mounts are tested only through the fake mount program";
}

}  // namespace
}  // namespace lw::storaged
