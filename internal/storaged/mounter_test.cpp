// The mount operations against fake mount, umount, iscsiadm, blkid and
// mkfs.ext4 programs run by the real program runner.
#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/storaged/fakebin_testing.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The real Mounter and ExecRunner run against scripted programs in a temporary directory, and the
// tests compare the recorded command lines and the files left behind. No file system is really
// mounted: mount points stay ordinary directories, and the fixture's `mounted` set stands for the
// mount table. Program sets a fixed output and exit status, Script a shell body, and Calls returns
// the runs since the last ClearCalls. An Error is true when it holds a failure, so ASSERT_FALSE on
// an operation means it succeeded.
const Context bg = Context::Background();

// Member order matters: `runner` takes its directory from `bin`, so `bin` must be declared first.
// `m` holds a pointer to `runner` and a callback that reads `mounted`, so it comes after both.
class MounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WritePrivateFile creates no directories, so the credentials directory must exist. The mount
    // root is left missing, so the first mount in a test also covers its creation.
    std::filesystem::create_directories(cred_dir());
    m.runner = &runner;
    m.cred_dir = cred_dir().string();
    m.mount_root = (root / "mounts").string();
    // Two different numbers, so that a swap of owner and group would show.
    m.uid = 1234;
    m.gid = 5678;
    m.is_mounted = [this](const std::string& p) { return mounted.count(p) > 0; };
    m.wait_for_device = [](const Context&, const std::string&) { return Error(); };
    // blkid is not among them: a test that attaches or formats must choose the probe's answer
    // itself, and one that forgets gets a failed probe.
    for (const char* p : {"mount", "umount", "iscsiadm", "mkfs.ext4"}) bin.Program(p);
  }
  std::filesystem::path cred_dir() const { return root / "creds"; }

  testing::FakeBin bin;
  lw::testing::TempDir root;
  ExecRunner runner{bin.dir().string()};
  std::set<std::string> mounted;
  Mounter m;
  const ISCSISpec lun{.Portal = "10.0.0.5", .IQN = "iqn.2024-01.lan.nas:cams", .LUN = 0};
  // What DevPath must make of `lun`, whose portal has no port: the default 3260 is added.
  const std::string dev = "/dev/disk/by-path/ip-10.0.0.5:3260-iscsi-iqn.2024-01.lan.nas:cams-lun-0";
};

TEST_F(MounterTest, SMBKeepsThePasswordInTheCredentialsFileOnly) {
  SMBSpec s{.Server = "nas-1", .Share = "video", .Subpath = "/cams/", .Domain = "LAN", .Username = "rec",
            .Password = "s3cret", .Version = "3.0"};
  // The file must be in place, complete, when mount runs.
  bin.Script("mount", "cat '" + (cred_dir() / "p1.cred").string() + "' >> '" + (root / "seen").string() + "'");
  ASSERT_FALSE(m.MountSMB(bg, "p1", s));

  const std::string mp = m.MountPoint("p1"), cred = m.CredPath("p1");
  // The copy was made by the fake mount while it ran, so it shows what a real mount would have
  // read. The domain line comes last because it is optional.
  EXPECT_EQ(lw::testing::ReadFile(root / "seen"), "username=rec\npassword=s3cret\ndomain=LAN\n");
  struct stat st{};
  ASSERT_EQ(::stat(cred.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // "/cams/" has lost both its slashes, and no ip option appears because no address was passed.
  EXPECT_THAT(bin.Calls("mount"),
              ElementsAre("mount -t cifs //nas-1/video/cams " + mp + " -o credentials=" + cred +
                          ",uid=1234,gid=5678,file_mode=0660,dir_mode=0770,echo_interval=15,actimeo=1,vers=3.0"));
  // Covers the runs of all programs, not just mount.
  for (const auto& c : bin.Calls()) EXPECT_THAT(c, Not(HasSubstr("s3cret")));

  // A remount without the password uses the stored file.
  s.Password.clear();
  // An empty password skips the write, so the file must still hold what the first mount stored.
  EXPECT_FALSE(m.MountSMB(bg, "p1", s));
  EXPECT_EQ(lw::testing::ReadFile(cred), "username=rec\npassword=s3cret\ndomain=LAN\n");

  // The unmount removes the file and the (empty) mount point; then the
  // password is needed again.
  ASSERT_FALSE(m.Unmount(bg, "p1"));
  EXPECT_FALSE(std::filesystem::exists(cred));
  EXPECT_FALSE(std::filesystem::exists(mp));
  // The password is still cleared in `s`, and the unmount has removed the file it would fall back
  // on.
  Error e = m.MountSMB(bg, "p1", s);
  EXPECT_EQ(e.message(), "credentials file missing for p1 (re-add the pool with a password)");
}

TEST_F(MounterTest, NFSOptions) {
  ASSERT_FALSE(m.MountNFS(bg, "n1", NFSSpec{.Server = "10.1.2.3", .Export = "/exports/cams", .Version = "4.1"}));
  ASSERT_FALSE(m.MountNFS(bg, "n2", NFSSpec{.Server = "10.1.2.3", .Export = "/exports/cams"}));
  // Without a version the vers option is left out altogether, which leaves the choice to mount.
  EXPECT_THAT(bin.Calls("mount"),
              ElementsAre("mount -t nfs -o soft,timeo=100,retrans=2,vers=4.1 10.1.2.3:/exports/cams " + m.MountPoint("n1"),
                          "mount -t nfs -o soft,timeo=100,retrans=2 10.1.2.3:/exports/cams " + m.MountPoint("n2")));
}

// util-linux gives "already mounted or mount point busy" also for a device
// held open by another; only the pool's own mount point in the mount table
// makes it a success.
TEST_F(MounterTest, AlreadyMountedCountsOnlyWhenTheMountTableShowsIt) {
  // Status 32 is mount's own code for a failed mount. The text alone must not turn it into a
  // success.
  bin.Program("mount", "mount: /x: /dev/sdb already mounted or mount point busy.", 32);
  const NFSSpec s{.Server = "nas", .Export = "/e"};
  Error e = m.MountNFS(bg, "n1", s);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("already mounted"));
  // The program goes on failing in the same way; only the table's answer changes the result.
  mounted.insert(m.MountPoint("n1"));
  EXPECT_FALSE(m.MountNFS(bg, "n1", s));
}

TEST_F(MounterTest, IsMountedReadsTheFifthFieldOfTheMountTable) {
  const auto table = root / "mountinfo";
  // In mountinfo the fifth field is the mount point and the fourth the root within the mounted
  // file system. The last line is cut short, so its path stands fourth and must not count.
  lw::testing::WriteFile(table,
                         "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                         "90 28 7:0 / /srv/vms/mounts/p1 rw,relatime - ext4 /dev/loop0 rw\n"
                         "91 28 7:1 /srv/vms/mounts/p10\n");
  EXPECT_TRUE(mounthelper::IsMountPoint("/srv/vms/mounts/p1", table.string()));
  EXPECT_TRUE(mounthelper::IsMountPoint("/proc", table.string()));
  EXPECT_FALSE(mounthelper::IsMountPoint("/srv/vms/mounts/p10", table.string()));  // only four fields
  // A parent directory of a mount point is no match: the whole field is compared, not a prefix.
  EXPECT_FALSE(mounthelper::IsMountPoint("/srv/vms/mounts", table.string()));
  // A table that cannot be read gives "not mounted" and no crash.
  EXPECT_FALSE(mounthelper::IsMountPoint("/proc", (root / "missing").string()));
}

// Only blkid's "nothing found" (status 2, no output) means an empty unit.
// Anything else refuses attach and format alike: mkfs.ext4 -q would format
// a unit holding a partition table without asking.
TEST_F(MounterTest, FileSystemProbe) {
  struct Case {
    const char* what;
    std::string body;  // blkid's script; empty: blkid missing
    std::string attach;   // "" success, "needs_format", else text in the failure
    std::string format;
  };
  // Each row gives one probe answer and what attach and format must make of it. Only the first may
  // reach mkfs.ext4, and only the last may attach.
  const std::vector<Case> cases = {
      {"nothing found", "exit 2", "needs_format", ""},
      {"partition table only", "exit 0", "no file-system type", "no file-system type"},
      {"status 2 with output", "echo 'probe error'; exit 2", "exit status 2", "exit status 2"},
      {"other status", "exit 4", "exit status 4", "exit status 4"},
      {"blkid missing", "", "blkid -c /dev/null -o value -s TYPE", "blkid -c /dev/null -o value -s TYPE"},
      {"xfs", "echo xfs", "unsupported filesystem \"xfs\" on " + dev + " (only ext4; refusing)",
       "refusing to format " + dev + ": existing \"xfs\" filesystem"},
      {"ext4", "echo ext4", "", "refusing to format " + dev + ": existing \"ext4\" filesystem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the program gone there is no exit status to judge, so the expected text is the command
    // line that ExecRunner puts at the front of its failures.
    if (c.body.empty())
      bin.Remove("blkid");
    else
      bin.Script("blkid", c.body);
    bin.ClearCalls();
    Error a = m.AttachISCSI(bg, "i1", lun);
    if (c.attach.empty()) {
      EXPECT_FALSE(a) << a.message();
    } else if (c.attach == "needs_format") {
      EXPECT_TRUE(platform::Is(a, ErrNeedsFormat)) << a.message();
      // The code is what a caller of the helper gets: an empty unit has one of its own, while
      // every other refusal here is mount_failed.
      EXPECT_EQ(OpErr(a).Code, "needs_format");
    } else {
      ASSERT_TRUE(a);
      EXPECT_THAT(a.message(), HasSubstr(c.attach));
      EXPECT_EQ(OpErr(a).Code, "mount_failed");
    }
    bin.ClearCalls();
    Error f = m.FormatISCSI(bg, "i1", lun);
    // The result `f` is not checked here: the fake blkid still answers "nothing found" after
    // mkfs.ext4, so the attach that follows ends in ErrNeedsFormat. What counts is that the format
    // ran, once and on the right device.
    if (c.format.empty()) {
      EXPECT_THAT(bin.Calls("mkfs.ext4"), ElementsAre("mkfs.ext4 -q " + dev));
    } else {
      ASSERT_TRUE(f);
      EXPECT_THAT(f.message(), HasSubstr(c.format));
      EXPECT_EQ(OpErr(f).Code, "mount_failed");
      // The refusal must come before mkfs.ext4 starts, not from its failure.
      EXPECT_THAT(bin.Calls("mkfs.ext4"), IsEmpty());
    }
    // Each case starts without the mount point an earlier one left.
    std::filesystem::remove_all(m.mount_root);
  }
}

TEST_F(MounterTest, ISCSIAttachRunsDiscoveryCHAPLoginAndMount) {
  bin.Program("blkid", "ext4");
  ISCSISpec s = lun;
  // With a port already given none is added, so the device path is the same `dev` as for the bare
  // address.
  s.Portal = "10.0.0.5:3260";
  s.CHAPUser = "u1";
  s.CHAPSecret = "chap-pw";
  std::string waited;
  // Replaces the fixture's callback to record which path the attach waits for.
  m.wait_for_device = [&](const Context&, const std::string& p) {
    waited = p;
    return Error();
  };
  ASSERT_FALSE(m.AttachISCSI(bg, "i1", s));
  const std::string node = "iscsiadm -m node -T iqn.2024-01.lan.nas:cams -p 10.0.0.5:3260";
  // The order is part of the check: discovery makes the node record, the three settings go into
  // it, and the login uses them.
  EXPECT_THAT(bin.Calls("iscsiadm"),
              ElementsAre("iscsiadm -m discovery -t sendtargets -p 10.0.0.5:3260",
                          node + " --op update -n node.session.auth.authmethod -v CHAP",
                          node + " --op update -n node.session.auth.username -v u1",
                          node + " --op update -n node.session.auth.password -v chap-pw", node + " --login"));
  EXPECT_EQ(waited, dev);
  EXPECT_THAT(bin.Calls("mount"), ElementsAre("mount -t ext4 " + dev + " " + m.MountPoint("i1")));
  struct stat st{};
  ASSERT_EQ(::stat(m.MountPoint("i1").c_str(), &st), 0);
  // The mount point is created with 0755, so 0770 shows that the attach set the mode afterwards.
  // Changing the owner needs root, and the attach ignores a failure to do so, so the two checks
  // below hold only when the test runs as root.
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);

  // A session already open counts as logged in; a remount from the state
  // (no secret) writes no node setting.
  bin.ClearCalls();
  // Only the login fails, with the wording the attach looks for. For other calls the case matches
  // nothing and the script ends with status 0.
  bin.Script("iscsiadm", "case \"$*\" in *--login*) echo 'iscsiadm: session already present'; exit 15;; esac");
  s.CHAPSecret.clear();
  ASSERT_FALSE(m.AttachISCSI(bg, "i1", s));
  // Discovery and login. The user name is still set, but without a secret the three updates are
  // skipped.
  EXPECT_EQ(bin.Calls("iscsiadm").size(), 2u);
}

TEST_F(MounterTest, CHAPSecretIsRedactedInFailures) {
  ISCSISpec s = lun;
  s.CHAPUser = "u1";
  s.CHAPSecret = "chap-pw";
  // The fake echoes its arguments, so the secret is in the failure text twice: in the command line
  // and in the output.
  bin.Script("iscsiadm", "case \"$*\" in *auth.password*) echo \"cannot set $*\"; exit 7;; esac");
  Error e = m.AttachISCSI(bg, "i1", s);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("[redacted]"));
  EXPECT_THAT(e.message(), Not(HasSubstr("chap-pw")));

  // The login's arguments carry no secret; this checks that its failure still gets through
  // redaction with a readable exit status.
  bin.Script("iscsiadm", "case \"$*\" in *--login*) echo \"login failed for $*\"; exit 24;; esac");
  e = m.AttachISCSI(bg, "i1", s);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("exit status 24"));
  EXPECT_THAT(e.message(), Not(HasSubstr("chap-pw")));
  // Every occurrence is replaced, not just the first.
  EXPECT_EQ(RedactSecret(Error::New("a pw b pw"), "pw").message(), "a [redacted] b [redacted]");
}

TEST_F(MounterTest, BusyMountPointIsUnmountedLazily) {
  ASSERT_FALSE(m.MountNFS(bg, "n1", NFSSpec{.Server = "nas", .Export = "/e"}));
  // Written by hand, since an NFS mount has no credentials file, to show that the lazy path
  // removes it too.
  lw::testing::WriteFile(m.CredPath("n1"), "x");
  // Fails unless the first argument is -l, so the plain umount is refused and the lazy one works.
  bin.Script("umount", "[ \"$1\" = -l ] && exit 0; echo 'target is busy'; exit 32");
  ASSERT_FALSE(m.Unmount(bg, "n1"));
  EXPECT_THAT(bin.Calls("umount"), ElementsAre("umount " + m.MountPoint("n1"), "umount -l " + m.MountPoint("n1")));
  EXPECT_FALSE(std::filesystem::exists(m.MountPoint("n1")));
  EXPECT_FALSE(std::filesystem::exists(m.CredPath("n1")));

  // Both failing: nothing removed, and the detach does not log out.
  ASSERT_FALSE(m.MountNFS(bg, "n1", NFSSpec{.Server = "nas", .Export = "/e"}));
  bin.Program("umount", "not mounted", 32);
  bin.ClearCalls();
  Error e = m.DetachISCSI(bg, "n1", lun, true);
  ASSERT_TRUE(e);
  // The operation's own prefix is followed by the first failure, which starts with its command
  // line, hence "umount" twice. The lazy attempt's failure follows in brackets.
  EXPECT_THAT(e.message(), HasSubstr("umount " + m.MountPoint("n1") + ": umount "));
  EXPECT_THAT(e.message(), HasSubstr("(lazy: umount -l"));
  EXPECT_TRUE(std::filesystem::exists(m.MountPoint("n1")));
  EXPECT_THAT(bin.Calls("iscsiadm"), IsEmpty());

  bin.Program("umount");
  // This detach succeeds and removes the mount point. The next one still works without it, because
  // the fake umount succeeds and a failed removal is ignored.
  ASSERT_FALSE(m.DetachISCSI(bg, "n1", lun, false));
  EXPECT_THAT(bin.Calls("iscsiadm"), IsEmpty());
  ASSERT_FALSE(m.DetachISCSI(bg, "n1", lun, true));
  EXPECT_THAT(bin.Calls("iscsiadm"), ElementsAre("iscsiadm -m node -T iqn.2024-01.lan.nas:cams -p 10.0.0.5 --logout"));
}

// The mount point goes only when it is empty: what lies in the bare
// directory (written while the share was down) is never removed.
TEST_F(MounterTest, UnmountNeverRemovesTheMountPointRecursively) {
  ASSERT_FALSE(m.MountNFS(bg, "n1", NFSSpec{.Server = "nas", .Export = "/e"}));
  // The fake mount covers nothing, so the file lies in the bare directory itself. The rmdir then
  // fails because the directory is not empty, and the unmount still reports success.
  lw::testing::WriteFile(std::filesystem::path(m.MountPoint("n1")) / "segment.mp4", "data");
  ASSERT_FALSE(m.Unmount(bg, "n1"));
  EXPECT_EQ(lw::testing::ReadFile(std::filesystem::path(m.MountPoint("n1")) / "segment.mp4"), "data");
}

// A mount point and a credentials file are direct children of their
// directories, whoever calls: a name that would leave them is refused by
// every operation before anything is created or run.
TEST_F(MounterTest, NamesThatLeaveTheMountRootAreRefusedEverywhere) {
  const std::filesystem::path outside = root / "outside";
  // The last name needs its explicit length: built from the literal alone, the string would end at
  // the NUL and be the valid name "x".
  for (const std::string name : {std::string("../outside"), std::string("a/b"), std::string(".."),
                                 std::string("."), std::string(""), std::string("x\0y", 3)}) {
    SCOPED_TRACE(platform::Quote(name));
    EXPECT_TRUE(m.MountNFS(bg, name, NFSSpec{.Server = "10.1.2.3", .Export = "/e"}));
    // A password is given so that the call would write a credentials file if the name got through.
    EXPECT_TRUE(m.MountSMB(bg, name, SMBSpec{.Server = "10.1.2.3", .Share = "v", .Username = "u", .Password = "p"}));
    EXPECT_TRUE(m.AttachISCSI(bg, name, lun));
    EXPECT_TRUE(m.FormatISCSI(bg, name, lun));
    EXPECT_TRUE(m.DetachISCSI(bg, name, lun, true));
    EXPECT_TRUE(m.Unmount(bg, name));
  }
  // No program at all, so attach, format and detach refused the name before touching the iSCSI
  // session.
  EXPECT_THAT(bin.Calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(root / "creds.cred"));
  EXPECT_TRUE(std::filesystem::is_empty(cred_dir()));
}

// A link or a file standing where a mount point belongs is neither followed
// nor mounted over, and an unmount does not follow it either.
TEST_F(MounterTest, APlantedLinkAtTheMountPointIsNotFollowed) {
  const std::filesystem::path target = root / "elsewhere";
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(m.mount_root);
  // "n1" is a link to a real directory, which a check that follows links would accept; "n2" is a
  // plain file.
  std::filesystem::create_directory_symlink(target, std::filesystem::path(m.mount_root) / "n1");
  lw::testing::WriteFile(std::filesystem::path(m.mount_root) / "n2", "a file");
  Error e = m.MountNFS(bg, "n1", NFSSpec{.Server = "10.1.2.3", .Export = "/e"});
  ASSERT_TRUE(e);
  // The failure comes from preparing the mount point: creating it reports that the name exists,
  // and the look without following then finds no directory.
  EXPECT_THAT(e.message(), HasSubstr("mkdir " + m.MountPoint("n1")));
  EXPECT_TRUE(m.MountNFS(bg, "n2", NFSSpec{.Server = "10.1.2.3", .Export = "/e"}));
  EXPECT_TRUE(m.Unmount(bg, "n1"));
  // Neither mount nor umount ran, so the unmount was refused by the link check and not by the
  // program.
  EXPECT_THAT(bin.Calls(), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::path(m.mount_root) / "n1"));
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST(ExecRunnerTest, FailureTextNamesTheRunAndEndsWithItsOutput) {
  testing::FakeBin bin;
  bin.Script("slow", "echo started; echo to-stderr >&2; sleep 10");
  // The script would take ten seconds, so a run ended by the 300 ms limit stays well inside the
  // five allowed below, even on a slow machine.
  ExecRunner runner(bin.dir().string(), std::chrono::milliseconds(300));
  std::string out;
  const auto start = platform::Clock::now();
  Error e = runner.Run(bg, "slow", {"a", "b c"}, out);
  EXPECT_LT(platform::Clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(e);
  // What was printed before the kill is kept, with stderr merged in after stdout. The argument "b
  // c" appears without quotes.
  EXPECT_EQ(e.message(), "slow a b c: signal: killed: started\nto-stderr");

  bin.Program("fails", "oops", 3);
  e = runner.Run(bg, "fails", {}, out);
  // With no arguments the space between program and arguments remains, hence the blank before the
  // colon.
  EXPECT_EQ(e.message(), "fails : exit status 3: oops");
  // The exit status must be reachable through the wrapped error; FsType depends on this to
  // recognise blkid's status 2.
  ASSERT_NE(platform::As<platform::ExitStatus>(e), nullptr);
  EXPECT_EQ(platform::As<platform::ExitStatus>(e)->code, 3);
  // Only the message is trimmed; the caller's output keeps its newline.
  EXPECT_EQ(out, "oops\n");
}

}  // namespace
}  // namespace lw::storaged
