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
#include "internal/mounthelper/release_testing.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/storaged/fakebin_testing.h"
#include "internal/storaged/helper_testing.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {
namespace {

using ::testing::HasSubstr;
using mounthelper::Request;
using mounthelper::Response;

const Context bg = Context::Background();

// Why the namespace could not be made; empty when it was.
std::string g_unavailable;

class NamespaceEnv : public ::testing::Environment {
 public:
  void SetUp() override { g_unavailable = testing::EnterPrivateMountNamespace(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

using testing::LoopUnit;
using testing::RunTool;

class Helper : public testing::HelperProcess {
 public:
  Helper(const std::filesystem::path& dir, const std::filesystem::path& fakes, std::vector<std::string> extra = {})
      : HelperProcess(LW_STORAGED_BIN, dir, fakes, std::move(extra)) {}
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
    unit = std::make_unique<LoopUnit>(dir / "lun.img", 16ull << 30, bin);  // sparse 16 GiB
    loop = unit->device();
  }
  void TearDown() override {
    helper.reset();
    ::umount2("/srv/vms/mounts/cam1", MNT_DETACH);
    ::umount2("/srv/vms/mounts/cam2", MNT_DETACH);
    unit.reset();
  }
  void Start() { helper = std::make_unique<Helper>(dir.path(), bin.dir()); }
  int Logouts() {
    int n = 0;
    for (auto& c : bin.Calls("iscsiadm")) n += c.find("--logout") != std::string::npos;
    return n;
  }

  std::unique_ptr<LoopUnit> unit;
  std::string loop;
  const ISCSISpec lun{.Portal = "10.0.0.5", .IQN = LoopUnit::kIQN, .LUN = 0};
  const std::string link = LoopUnit::kLink;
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
  EXPECT_EQ(RunTool({"blkid", "-c", "/dev/null", "-o", "value", "-s", "TYPE", loop}), "ext4");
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

// A unit holding only a partition table has no file system blkid names,
// yet it is not empty: attach and format both refuse, and the table stays.
TEST_F(LoopDeviceTest, PartitionTableOnlyIsNeitherMountedNorFormatted) {
  std::string mbr(512, '\0');
  mbr[446 + 4] = '\x83';               // one Linux partition entry
  mbr[446 + 8] = '\x00';
  mbr[446 + 9] = '\x08';               // starting at sector 2048
  mbr[446 + 13] = '\x10';              // 4096 sectors long
  mbr[510] = '\x55';
  mbr[511] = '\xaa';
  {
    std::fstream f(dir / "lun.img", std::ios::in | std::ios::out | std::ios::binary);
    f.write(mbr.data(), std::streamsize(mbr.size()));
  }
  RunTool({"blockdev", "--flushbufs", loop});
  Start();
  Response r = helper->Do(Request{.Verb = "mount", .Name = "cam1", .Kind = "iscsi", .ISCSI = lun});
  EXPECT_EQ(r.Code, "mount_failed") << r.Error;
  r = helper->Do(Request{.Verb = "format", .Name = "cam1", .Kind = "iscsi", .ISCSI = lun, .Confirm = "FORMAT"});
  EXPECT_EQ(r.Code, "mount_failed") << r.Error;
  EXPECT_EQ(RunTool({"blkid", "-c", "/dev/null", "-o", "value", "-s", "PTTYPE", loop}), "dos");
  EXPECT_FALSE(DefaultIsMounted("/srv/vms/mounts/cam1"));
}

TEST_F(StoragedProgramTest, SIGTERMKillsTheRunningProgramAndEndsCleanly) {
  bin.Script("mount", "echo slow-mount-started; sleep 30");
  Helper helper(dir.path(), bin.dir());
  std::optional<Response> answer;
  std::thread client([&] {
    answer = helper.Do(Request{.Verb = "mount", .Name = "n1", .Kind = "nfs",
                               .NFS = mounthelper::NFSSpec{.Server = "192.0.2.7", .Export = "/e"}});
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

// The desired-state file that the helper mounts at start: one written by
// another account is not read at all, and an entry of root's own file that
// would leave the mount root is logged and skipped while the others mount.
TEST_F(StoragedProgramTest, AHostileStateFileMountsNothingOutsideTheMountRoot) {
  bin.Program("mount");
  const std::filesystem::path state = dir / "mounts.json";
  lw::testing::WriteFile(state, R"({
  "../escape": {"kind": "nfs", "nfs": {"server": "192.0.2.7", "export": "/e"}},
  "loop": {"kind": "nfs", "nfs": {"server": "127.0.0.1", "export": "/e"}},
  "ok": {"kind": "nfs", "nfs": {"server": "192.0.2.7", "export": "/e"}}
})");
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  {
    Helper helper(dir.path(), bin.dir());
    ASSERT_TRUE(helper.Accepting()) << helper.Log();
    EXPECT_THAT(helper.Log(), HasSubstr("load state"));
    EXPECT_THAT(helper.Log(), HasSubstr("does not belong to root"));
  }
  EXPECT_THAT(bin.Calls("mount"), ::testing::IsEmpty());

  ASSERT_EQ(::chown(state.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(state.c_str(), 0600), 0);
  Helper helper(dir.path(), bin.dir());
  ASSERT_TRUE(helper.Accepting()) << helper.Log();
  EXPECT_THAT(bin.Calls("mount"),
              ::testing::ElementsAre("mount -t nfs -o soft,timeo=100,retrans=2 192.0.2.7:/e /srv/vms/mounts/ok"));
  const std::string log = helper.Log();
  EXPECT_THAT(log, HasSubstr("pool=../escape"));
  EXPECT_THAT(log, HasSubstr("pool=loop"));
  EXPECT_FALSE(std::filesystem::exists("/srv/vms/escape"));
  EXPECT_FALSE(std::filesystem::exists("/srv/vms/mounts/loop"));
}

// The helper writes SMB passwords into its credentials directory and makes
// its socket by path: a directory there that another account owns or that
// is a link stops it at start.
TEST_F(StoragedProgramTest, StartRefusesDirectoriesOthersCouldWrite) {
  const std::filesystem::path theirs = dir / "theirs", link = dir / "link";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  std::filesystem::create_directory_symlink(dir / "elsewhere", link);
  std::filesystem::create_directories(dir / "elsewhere");
  const struct {
    std::vector<std::string> args;
    std::string step;
  } cases[] = {
      {{"-cred-dir", (theirs / "creds").string()}, "mkdir cred dir"},
      {{"-cred-dir", (link / "creds").string()}, "mkdir cred dir"},
      {{"-socket", (theirs / "s.sock").string()}, "mkdir socket dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    platform::Command cmd{.program = LW_STORAGED_BIN, .args = {"-state", (dir / "mounts.json").string()}};
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    if (c.step != "mkdir socket dir") cmd.args.insert(cmd.args.end(), {"-socket", (dir / "s.sock").string()});
    cmd.stderr_to_stdout = true;
    // A helper that started anyway would serve until killed: bounded.
    auto [run_ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(20));
    auto out = platform::RunCapture(run_ctx, cmd);
    cancel();
    const platform::ExitStatus* st = platform::As<platform::ExitStatus>(out.error);
    ASSERT_NE(st, nullptr) << out.output;
    EXPECT_EQ(st->code, 1);
    EXPECT_THAT(out.output, HasSubstr("ERROR " + c.step));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(theirs / "s.sock"));
}

TEST_F(StoragedProgramTest, UpdateStagesOnlyWhatTheReleaseKeySigned) {
  const mounthelper::testing::SigningKey& key = mounthelper::testing::TestKey();
  const mounthelper::testing::SigningKey other;
  const std::string pkg = "package bytes";
  const std::string sha = platform::HexEncode(platform::SHA256(pkg));
  const std::filesystem::path dl = "/var/cache/vms/updates";
  std::filesystem::create_directories(dl);
  lw::testing::WriteFile(dl / "lumenward_1.4.0_amd64.deb", pkg);
  const std::string sums = sha + "  lumenward_1.4.0_amd64.deb\n";
  lw::testing::WriteFile(dl / "SHA256SUMS", sums);
  const Request req{.Verb = "update",
                    .Update = mounthelper::UpdateSpec{
                        .Version = "1.4.0", .DebPath = (dl / "lumenward_1.4.0_amd64.deb").string(), .SHA256 = sha}};
  const std::string staged = "/var/lib/lumenward-update/lumenward_1.4.0_amd64.deb";

  {
    // No key installed: refused, and said so at start.
    const std::string none = (dir / "none.pub").string();
    Helper helper(dir.path(), bin.dir(), {"-update-key", none});
    lw::testing::WriteFile(dl / "SHA256SUMS.sig", key.Sign(sums));
    Response r = helper.Do(req);
    EXPECT_EQ(r.Error, "updates cannot be applied: no release signing key at " + none + ": no such file or directory");
    EXPECT_THAT(helper.Log(), HasSubstr("updates cannot be applied"));
  }
  Helper helper(dir.path(), bin.dir(), {"-update-key", key.PublicKeyFile()});
  // Unsigned, or signed by another key: refused.
  std::filesystem::remove(dl / "SHA256SUMS.sig");
  EXPECT_THAT(helper.Do(req).Error, HasSubstr("release signature: open /var/cache/vms/updates/SHA256SUMS.sig"));
  lw::testing::WriteFile(dl / "SHA256SUMS.sig", other.Sign(sums));
  EXPECT_THAT(helper.Do(req).Error, HasSubstr("SHA256SUMS signature does not verify"));
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_THAT(bin.Calls("systemctl"), ::testing::IsEmpty());

  // Signed by the release key: staged and started.
  lw::testing::WriteFile(dl / "SHA256SUMS.sig", key.Sign(sums));
  Response r = helper.Do(req);
  ASSERT_TRUE(r.OK) << r.Error;
  struct stat st{};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_THAT(bin.Calls("systemctl"), ::testing::Contains("systemctl start --no-block lumenward-update@1.4.0.service"));

  // A link planted in the download directory is refused and not followed.
  std::filesystem::create_symlink(dir / "mounts.json", dl / "lumenward_1.5.0_amd64.deb");
  r = helper.Do(Request{.Verb = "update",
                        .Update = mounthelper::UpdateSpec{.Version = "1.5.0", .SHA256 = std::string(64, 'a')}});
  EXPECT_EQ(r.Error, "/var/cache/vms/updates/lumenward_1.5.0_amd64.deb is not a regular file");
  EXPECT_FALSE(std::filesystem::exists("/var/lib/lumenward-update/lumenward_1.5.0_amd64.deb"));
}

// SMB and NFS through the real mount program. Where the kernel has no client
// for a kind and no mount helper program serves it, a mount fails at once:
// the helper answers mount_failed with the mount program's reason and keeps
// neither a mount nor the pool in its desired state. Where a client exists a
// real server would be needed, so that kind is left to the fake-mount tests.
TEST_F(StoragedProgramTest, NetworkFileSystemsNeedTheKernelClient) {
  const std::string fs = lw::testing::ReadFile("/proc/filesystems");
  struct Kind {
    std::string kind, fs, helperProgram;
    Request req;
  } kinds[] = {
      {"nfs", "nfs", "/sbin/mount.nfs",
       Request{.Verb = "mount", .Name = "n1", .Kind = "nfs",
               .NFS = mounthelper::NFSSpec{.Server = "192.0.2.7", .Export = "/e"}}},
      {"smb", "cifs", "/sbin/mount.cifs",
       Request{.Verb = "mount", .Name = "s1", .Kind = "smb",
               .SMB = mounthelper::SMBSpec{.Server = "192.0.2.7", .Share = "cams", .Username = "u", .Password = "p"}}},
  };
  Helper helper(dir.path(), bin.dir());
  int tried = 0;
  for (const Kind& k : kinds) {
    if (fs.find("\t" + k.fs + "\n") != std::string::npos || std::filesystem::exists(k.helperProgram)) continue;
    SCOPED_TRACE(k.kind);
    ++tried;
    Response r = helper.Do(k.req);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, "mount_failed") << r.Error;
    EXPECT_FALSE(r.Error.empty());
    EXPECT_FALSE(DefaultIsMounted("/srv/vms/mounts/" + k.req.Name));
    Response st = helper.Do(Request{.Verb = "status"});
    ASSERT_TRUE(st.OK) << st.Error;
    for (const auto& m : st.Mounts) EXPECT_NE(m.Name, k.req.Name);
  }
  if (tried == 0) GTEST_SKIP() << "the kernel (or a mount helper) has both clients: real SMB and NFS servers would be needed";
}


}  // namespace
}  // namespace lw::storaged
