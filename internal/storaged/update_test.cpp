// The verb "update": the release's signed checksum list and the package are
// checked, the package staged with its digest and the update unit started,
// with a fake systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mounthelper/release_testing.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/strings.h"
#include "internal/storaged/fakebin_testing.h"
#include "internal/storaged/storaged.h"
#include "internal/version/version.h"
#include "internal/platform/process.h"

namespace lw::storaged {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs update requests through a real Server whose directories lie in a temporary tree and whose
// commands resolve to scripts in a fake bin directory. SetUp leaves a valid package, key and
// signed list, so a plain request for 1.4.0 passes, and each test then spoils one condition. A
// refusal is judged by its message, by what exists on disk and by the recorded commands.
// HandleUpdate checks in a fixed order (request, installed version, package file, key and list,
// running unit, staging directory, digest), so these traces also show how far a request got.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no output given, list-jobs shows no job and is-active names no state, so UnitBusy finds
    // the unit idle and a request can go on to the start.
    bin.Program("systemctl");
    // Only the download directory is made here. The staging directory stays absent, so its
    // existence after a request tells whether HandleUpdate got as far as MakeRootDirs.
    std::filesystem::create_directories(source_dir());
    server = std::make_unique<Server>(Mounter{.runner = &runner}, State{(root / "state.json").string()},
                                      platform::log::Default());
    // An empty override would select the system default, so these must be set before the first
    // request. update_arch stays unset, which is why the file names here end in the default amd64.
    server->update_source_dir = source_dir().string();
    server->update_staging_dir = staging_dir().string();
    server->update_key_path = key().PublicKeyFile();
    lw::testing::WriteFile(deb(), kPackage);
    // The list covers both line forms: two spaces before the name, and a space with an asterisk,
    // which checksum tools write for binary mode.
    Publish(digest + "  lumenward_1.4.0_amd64.deb\n" + digest + "  lumenward_2.0.0_amd64.deb\n" + digest +
            " *lumenward_3.0.0_amd64.deb\n");
  }
  static const mounthelper::testing::SigningKey& key() { return mounthelper::testing::TestKey(); }
  // The checksum list and its signature beside the package, as the daemon
  // leaves them.
  void Publish(const std::string& sums, const mounthelper::testing::SigningKey* signer = &key()) {
    // Removing first matters when an earlier case left a symbolic link here: remove deletes the
    // link itself, while writing to the path could go through it to the target. A file that is
    // already gone is no error.
    std::filesystem::remove(source_dir() / "SHA256SUMS");
    std::filesystem::remove(source_dir() / "SHA256SUMS.sig");
    lw::testing::WriteFile(source_dir() / "SHA256SUMS", sums);
    // The signature covers exactly the bytes of sums, so a test that changes the list afterwards,
    // or passes another signer, gets a signature that does not verify.
    lw::testing::WriteFile(source_dir() / "SHA256SUMS.sig", signer->Sign(sums));
  }
  std::filesystem::path source_dir() const { return root / "cache" / "updates"; }
  std::filesystem::path staging_dir() const { return root / "lib" / "lumenward-update"; }
  std::filesystem::path deb() const { return source_dir() / "lumenward_1.4.0_amd64.deb"; }
  // This names the 1.4.0 copy only. Tests that stage another version have to look at the result or
  // at staging_dir() instead.
  std::filesystem::path staged() const { return staging_dir() / "lumenward_1.4.0_amd64.deb"; }

  // The units started so far.
  std::vector<std::string> Starts() const {
    // UnitBusy also runs systemctl, for list-jobs and is-active, so only the start calls are kept.
    // A request refused after that query has an empty Starts() but a non-empty bin.Calls(); one
    // refused before it leaves both empty.
    std::vector<std::string> out;
    for (const auto& c : bin.Calls("systemctl"))
      if (c.starts_with("systemctl start ")) out.push_back(c);
    return out;
  }
  Response Update(mounthelper::UpdateSpec u) {
    // Going through Dispatch covers the routing of the verb as well as HandleUpdate.
    return server->Dispatch(Context::Background(), Request{.Verb = "update", .Update = std::move(u)});
  }

  // The handler hashes and copies the package but never parses it, so these few bytes do for a
  // real archive.
  static inline const std::string kPackage = "!<arch>\ndebian-binary package bytes";
  const std::string digest = platform::HexEncode(platform::SHA256(kPackage));
  testing::FakeBin bin;
  lw::testing::TempDir root;
  // Members are built in declaration order and destroyed in reverse: bin must precede runner,
  // which takes its directory, and runner must precede server, which keeps a pointer to it.
  ExecRunner runner{bin.dir().string()};
  std::unique_ptr<Server> server;
};

TEST_F(UpdateTest, StagesThePackageAndStartsTheUnit) {
  // The leading "v" is dropped and the digest lowered before either is used: "v1.4.0" becomes
  // "1.4.0", so the expected path equals deb() and the upper-case digest matches the signed one.
  Response r = Update({.Version = "v1.4.0", .DebPath = deb().string(), .SHA256 = platform::ToUpper(digest)});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(lw::testing::ReadFile(staged()), kPackage);
  struct stat st{};
  // The modes come from two places: CopyAndHash creates the file as 0600, and MakeRootDirs creates
  // the directory as 0700.
  ASSERT_EQ(::stat(staged().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(Starts(), ElementsAre("systemctl start --no-block lumenward-update@1.4.0.service"));
  // The package is copied, not moved, so the download must still be there.
  EXPECT_EQ(lw::testing::ReadFile(deb()), kPackage);

  // An empty deb_path stands for the expected path; a second staging
  // rewrites the staged copy.
  lw::testing::WriteFile(staged(), "old and longer content than the package itself, to be replaced");
  // The old content is longer than the package, so without O_TRUNC in CopyAndHash its tail would
  // remain and the comparison below would fail.
  ASSERT_TRUE(Update({.Version = "1.4.0", .SHA256 = digest}).OK);
  EXPECT_EQ(lw::testing::ReadFile(staged()), kPackage);
}

TEST_F(UpdateTest, RefusalsStageNothing) {
  std::filesystem::create_directories(root / "elsewhere");
  // This copy has the right name and bytes, so only its location can cause the refusal.
  lw::testing::WriteFile(root / "elsewhere" / "lumenward_1.4.0_amd64.deb", kPackage);
  lw::testing::WriteFile(root / "secret", "root only");
  // Opening a directory read-only succeeds, so this case is caught by the fstat check; the link
  // below already fails in open with ELOOP. Both give the same message.
  std::filesystem::create_directories(source_dir() / "lumenward_2.0.0_amd64.deb");
  std::filesystem::create_symlink(root / "secret", source_dir() / "lumenward_3.0.0_amd64.deb");
  const std::string other = platform::HexEncode(platform::SHA256("other"));
  // The path leads to the same file, but deb_path is compared as text, so even a doubled slash is
  // refused.
  const std::string doubled = source_dir().string() + "//lumenward_1.4.0_amd64.deb";
  const std::string expected = deb().string();

  struct Case {
    mounthelper::UpdateSpec spec;
    std::string error;
  };
  // The cases follow the order of the checks, and each spec passes those before its own. Only one
  // "v" is stripped, so "vv1.4.0" still fails the pattern, and the message quotes the version as
  // it was sent. The digests tried have 63 characters, 65 characters, and 64 with a non-hex "g".
  const std::vector<Case> cases = {
      {{.Version = "1.4", .SHA256 = digest}, "invalid version \"1.4\""},
      {{.Version = "1.4.0.1", .SHA256 = digest}, "invalid version \"1.4.0.1\""},
      {{.Version = "1.4.0+b1", .SHA256 = digest}, "invalid version \"1.4.0+b1\""},
      {{.Version = "vv1.4.0", .SHA256 = digest}, "invalid version \"vv1.4.0\""},
      {{.Version = "1.4.0", .SHA256 = digest.substr(1)}, "invalid sha256 \"" + digest.substr(1) + "\""},
      {{.Version = "1.4.0", .SHA256 = digest + "0"}, "invalid sha256 \"" + digest + "0\""},
      {{.Version = "1.4.0", .SHA256 = "g" + digest.substr(1)}, "invalid sha256 \"g" + digest.substr(1) + "\""},
      {{.Version = "1.4.0", .DebPath = (root / "elsewhere" / "lumenward_1.4.0_amd64.deb").string(), .SHA256 = digest},
       "deb_path \"" + (root / "elsewhere" / "lumenward_1.4.0_amd64.deb").string() + "\" does not match the expected \"" +
           expected + "\""},
      {{.Version = "1.4.0", .DebPath = doubled, .SHA256 = digest},
       "deb_path \"" + doubled + "\" does not match the expected \"" + expected + "\""},
      {{.Version = "1.5.0", .SHA256 = digest}, "package not found at " + (source_dir() / "lumenward_1.5.0_amd64.deb").string()},
      {{.Version = "2.0.0", .SHA256 = digest}, (source_dir() / "lumenward_2.0.0_amd64.deb").string() + " is not a regular file"},
      // A link planted by the daemon's user is not followed.
      {{.Version = "3.0.0", .SHA256 = digest}, (source_dir() / "lumenward_3.0.0_amd64.deb").string() + " is not a regular file"},
      // The daemon's digest counts for nothing against the signed list.
      {{.Version = "1.4.0", .SHA256 = other},
       "sha256 " + other + " is not the digest that the signed SHA256SUMS lists for lumenward_1.4.0_amd64.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Response r = Update(c.spec);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, "update_rejected");
    EXPECT_THAT(r.Error, HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(staged()));
  }
  EXPECT_EQ(server->Dispatch(Context::Background(), Request{.Verb = "update"}).Error, "update spec missing");
  // All these refusals come before UnitBusy, so not even a systemctl query may be recorded.
  EXPECT_THAT(bin.Calls(), IsEmpty());
  EXPECT_EQ(lw::testing::ReadFile(deb()), kPackage);
  EXPECT_EQ(lw::testing::ReadFile(root / "secret"), "root only");
}

// Whatever the daemon's account sends or leaves in the download directory,
// nothing is staged or started without a list signed by the release key.
TEST_F(UpdateTest, UnsignedOrWronglySignedReleasesStageNothing) {
  const mounthelper::testing::SigningKey other;
  const std::string sums = digest + "  lumenward_1.4.0_amd64.deb\n";
  const std::string keyPath = key().PublicKeyFile();
  // The file holds the right key, so its mode alone must cause the refusal. The chmod sets 0666
  // regardless of the umask.
  lw::testing::WriteFile(root / "shared.pub", key().PublicKeyPEM());
  ::chmod((root / "shared.pub").c_str(), 0666);
  // Each arrange spoils one thing in a release that is otherwise complete and correctly signed.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"no key installed", [&] { server->update_key_path = (root / "none.pub").string(); },
       "updates cannot be applied: no release signing key at " + (root / "none.pub").string() +
           ": no such file or directory"},
      {"a key others may write", [&] { server->update_key_path = (root / "shared.pub").string(); },
       "updates cannot be applied: release signing key " + (root / "shared.pub").string() + " is not safe"},
      {"no checksum list", [&] { std::filesystem::remove(source_dir() / "SHA256SUMS"); },
       "release checksum list: open " + (source_dir() / "SHA256SUMS").string() + ": No such file or directory"},
      {"no signature", [&] { std::filesystem::remove(source_dir() / "SHA256SUMS.sig"); },
       "release signature: open " + (source_dir() / "SHA256SUMS.sig").string()},
      {"signed by another key", [&] { Publish(sums, &other); },
       "SHA256SUMS signature does not verify: ed25519: signature does not verify"},
      {"list changed after signing",
       [&] {
         Publish(sums);
         // The new digest is well formed, 64 hex characters, so the refusal has to come from the
         // signature, which is checked before the list's entries are read.
         lw::testing::WriteFile(source_dir() / "SHA256SUMS", std::string(64, 'e') + "  lumenward_1.4.0_amd64.deb\n");
       },
       "SHA256SUMS signature does not verify"},
      {"signature file is a link",
       [&] {
         std::filesystem::remove(source_dir() / "SHA256SUMS.sig");
         // The link's target holds a valid signature: if readSmall followed links, this case would
         // succeed.
         lw::testing::WriteFile(root / "sig", key().Sign(sums));
         std::filesystem::create_symlink(root / "sig", source_dir() / "SHA256SUMS.sig");
       },
       "release signature: open " + (source_dir() / "SHA256SUMS.sig").string()},
      {"package not in the signed list", [&] { Publish(digest + "  lumenward_9.9.9_amd64.deb\n"); },
       "signed SHA256SUMS has no entry for lumenward_1.4.0_amd64.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Key path, list and signature are restored before each arrange, so no case inherits the
    // damage of the one before it.
    server->update_key_path = keyPath;
    Publish(sums);
    c.arrange();
    Response r = Update({.Version = "1.4.0", .SHA256 = digest});
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, "update_rejected");
    EXPECT_THAT(r.Error, HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(staged()));
    EXPECT_FALSE(std::filesystem::exists(staging_dir()));
  }
  EXPECT_THAT(bin.Calls(), IsEmpty());

  // A package whose bytes differ from what the signed list says is staged,
  // found wrong and removed; the answer names only the signed digest.
  server->update_key_path = keyPath;
  // The list and the request agree on this digest, so the request passes the comparison with the
  // signed list and fails only once CopyAndHash has hashed the real bytes.
  const std::string forged = platform::HexEncode(platform::SHA256("the released package"));
  Publish(forged + "  lumenward_1.4.0_amd64.deb\n");
  Response r = Update({.Version = "1.4.0", .SHA256 = forged});
  EXPECT_EQ(r.Error, "sha256 mismatch: expected " + forged);
  EXPECT_THAT(r.Error, Not(HasSubstr(digest)));
  EXPECT_FALSE(std::filesystem::exists(staged()));
  // Starts() is used here because this request got past UnitBusy, so systemctl queries have been
  // recorded.
  EXPECT_THAT(Starts(), IsEmpty());
}

// The release key is root's own: a key reached through a link, or in a
// directory that another account may write (where it could be swapped), is
// refused, and so is a file that holds no Ed25519 public key.
TEST_F(UpdateTest, TheKeyIsTakenOnlyFromRootsOwnDirectories) {
  const std::filesystem::path open = root / "open", link = root / "key-link.pub", linked_dir = root / "dir-link";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0777);
  // A valid key in a file with mode 0644: what is wrong is the directory, where another account
  // could replace the file.
  lw::testing::WriteFile(open / "release.pub", key().PublicKeyPEM());
  ::chmod((open / "release.pub").c_str(), 0644);
  std::filesystem::create_symlink(key().PublicKeyFile(), link);
  std::filesystem::create_directory_symlink(std::filesystem::path(key().PublicKeyFile()).parent_path(), linked_dir);
  // An X25519 key reads as a public key but is not one that signs.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"genpkey", "-algorithm", "x25519", "-out", (root / "x.key").string()},
        std::vector<std::string>{"pkey", "-in", (root / "x.key").string(), "-pubout", "-out", (root / "x.pub").string()}})
    ASSERT_FALSE(platform::RunCapture(Context::Background(), platform::Command{.program = "openssl", .args = args}).error);
  const std::pair<std::string, std::string> cases[] = {
      {(open / "release.pub").string(), open.string() + " is writable by others than root"},
      {link.string(), link.string() + " is a symbolic link"},
      {(linked_dir / "release.pub").string(), linked_dir.string() + " is a symbolic link"},
      {(root / "x.pub").string(), "the key is not an Ed25519 key"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    server->update_key_path = path;
    // The key is loaded only after the package has been opened, so the valid 1.4.0 package from
    // SetUp is needed to reach it.
    Response r = Update({.Version = "1.4.0", .SHA256 = digest});
    EXPECT_EQ(r.Code, "update_rejected");
    EXPECT_THAT(r.Error, HasSubstr(why));
  }
  EXPECT_FALSE(std::filesystem::exists(staging_dir()));
  EXPECT_THAT(bin.Calls(), IsEmpty());
}

// dpkg installs an older package without asking, so the helper refuses any
// release that is not newer than the installed one, in dpkg's own order.
TEST_F(UpdateTest, OnlyANewerReleaseIsStaged) {
  // InstalledVersion expects the status word and then the version: it cuts the ten characters of
  // "installed " and keeps "1.4.0".
  bin.Program("dpkg-query", "installed 1.4.0");
  for (const char* v : {"1.4.0", "1.3.9", "1.3.99-rc.1", "0.0.1"}) {
    SCOPED_TRACE(v);
    const std::string file = std::string("lumenward_") + v + "_amd64.deb";
    // Package and signed entry are provided for every version, so nothing but the version order
    // can refuse it. "1.3.99-rc.1" loses at 3 against 4, whatever follows.
    lw::testing::WriteFile(source_dir() / file, kPackage);
    Publish(digest + "  " + file + "\n");
    Response r = Update({.Version = v, .SHA256 = digest});
    EXPECT_EQ(r.Code, "update_rejected");
    EXPECT_EQ(r.Error, std::string("version ") + v + " is not newer than the installed 1.4.0");
  }
  EXPECT_THAT(Starts(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(staging_dir()));
  // Newer, also by revision alone.
  for (const char* v : {"1.4.0-1", "1.4.1"}) {
    // For "1.4.0-1" the upstream parts are equal and revision "1" is compared with an empty one;
    // the digit left over makes it newer.
    const std::string file = std::string("lumenward_") + v + "_amd64.deb";
    lw::testing::WriteFile(source_dir() / file, kPackage);
    Publish(digest + "  " + file + "\n");
    EXPECT_TRUE(Update({.Version = v, .SHA256 = digest}).OK) << v;
  }
  // Without an installed package the helper's own version is the floor.
  bin.Program("dpkg-query", "dpkg-query: no packages found matching lumenward", 1);
  // The fake now exits with 1, so Run reports an error and its text is not parsed as a version.
  lw::testing::WriteFile(source_dir() / "lumenward_0.0.1_amd64.deb", kPackage);
  Publish(digest + "  lumenward_0.0.1_amd64.deb\n");
  EXPECT_THAT(Update({.Version = "0.0.1", .SHA256 = digest}).Error,
              HasSubstr("version 0.0.1 is not newer than the installed " + std::string(version::Version)));
}

TEST(DebianVersions, OrderAsDpkgOrdersThem) {
  // a < b for each pair; checked against dpkg itself where it is installed.
  const std::pair<const char*, const char*> older[] = {
      {"1.4.0", "1.4.1"},       {"1.4.0~rc1", "1.4.0"},   {"1.4.0", "1.4.0-1"},     {"1.4.0-rc.2", "1.4.0-rc.10"},
      {"1.9.0", "1.10.0"},      {"1.4.0-1", "1.4.0-a"},   {"9.9.9", "1:0.0.1"},     {"1.4.0-1", "1.4.0-1.1"},
      {"0.7.0", "0.7.0-rc.1"},  {"1.4.0~~", "1.4.0~"},    {"1.04.0", "1.4.1"},      {"1.4.0-rc2", "1.4.0-rc.2"},
  };
  const bool have_dpkg = ::access("/usr/bin/dpkg", X_OK) == 0;
  auto dpkg_says = [](const char* a, const char* op, const char* b) {
    platform::Command cmd{.program = "dpkg", .args = {"--compare-versions", a, op, b}};
    // dpkg answers by exit status, 0 when the relation holds, so the absence of an error means
    // yes.
    return !platform::RunCapture(Context::Background(), cmd).error;
  };
  for (const auto& [a, b] : older) {
    SCOPED_TRACE(std::string(a) + " < " + b);
    EXPECT_LT(CompareDebianVersions(a, b), 0);
    // The swapped order is checked too, since the comparison treats its two sides in separate
    // branches.
    EXPECT_GT(CompareDebianVersions(b, a), 0);
    if (have_dpkg) EXPECT_TRUE(dpkg_says(a, "lt", b));
  }
  // Equal without being identical: leading zeros of a number are skipped, so 04 equals 4, and a
  // missing epoch counts as 0.
  for (const auto& [a, b] : {std::pair{"1.4.0", "1.4.0"}, std::pair{"1.04.0", "1.4.0"}, std::pair{"0:1.4.0", "1.4.0"}}) {
    EXPECT_EQ(CompareDebianVersions(a, b), 0) << a << " = " << b;
    if (have_dpkg) EXPECT_TRUE(dpkg_says(a, "eq", b));
  }
}

// Root writes the package into its staging directory: a link there, a
// directory another account owns or may enter, and a link on the way are
// refused before anything is written or started.
TEST_F(UpdateTest, StagingFollowsNoLink) {
  // The target is an empty directory with mode 0700, so it is the link that must be refused, not
  // what it points to.
  const std::filesystem::path target = root / "target";
  std::filesystem::create_directories(target);
  ::chmod(target.c_str(), 0700);
  std::filesystem::create_directories(staging_dir().parent_path());
  std::filesystem::create_directory_symlink(target, staging_dir());
  Response r = Update({.Version = "1.4.0", .SHA256 = digest});
  EXPECT_THAT(r.Error, ::testing::StartsWith("staging dir: "));
  EXPECT_THAT(r.Error, HasSubstr(staging_dir().string() + " is a symbolic link"));
  EXPECT_TRUE(std::filesystem::is_empty(target));

  // This removes the link and leaves its target; a real directory then takes its place, for the
  // checks on mode and owner.
  std::filesystem::remove(staging_dir());
  std::filesystem::create_directories(staging_dir());
  ::chmod(staging_dir().c_str(), 0755);
  EXPECT_THAT(Update({.Version = "1.4.0", .SHA256 = digest}).Error, HasSubstr("has mode 0755, not 0700"));
  ::chmod(staging_dir().c_str(), 0700);
  ::chown(staging_dir().c_str(), 65534, 65534);
  // The mode is back to 0700, so only the owner is wrong.
  EXPECT_THAT(Update({.Version = "1.4.0", .SHA256 = digest}).Error, HasSubstr("does not belong to root"));
  ::chown(staging_dir().c_str(), 0, 0);
  ::chmod(staging_dir().parent_path().c_str(), 0777);
  // The staging directory is correct again. Its parent is now writable by everyone, which would
  // let another account rename it and put its own in place.
  EXPECT_THAT(Update({.Version = "1.4.0", .SHA256 = digest}).Error, HasSubstr("is writable by others than root"));
  EXPECT_FALSE(std::filesystem::exists(staged()));
  EXPECT_THAT(Starts(), IsEmpty());
  ::chmod(staging_dir().parent_path().c_str(), 0755);
  // With the parent's mode restored the same request succeeds, which shows that the directories
  // alone caused the refusals above.
  EXPECT_TRUE(Update({.Version = "1.4.0", .SHA256 = digest}).OK);
}

// While the unit of a version is queued or runs, it reads the staged file:
// a second apply of that version is refused and the file left as it is.
TEST_F(UpdateTest, ASecondApplyOfARunningVersionIsRefused) {
  ASSERT_TRUE(Update({.Version = "1.4.0", .SHA256 = digest}).OK);
  // This text differs from the package, so a copy made during the refused requests would show.
  lw::testing::WriteFile(staged(), "being installed");
  // The first script reports a queued job through list-jobs. The second prints nothing there, so
  // UnitBusy goes on to is-active and must take the state "activating" from its output despite
  // exit status 3.
  for (const std::string busy : {"case \"$1\" in list-jobs) echo '12 lumenward-update@1.4.0.service start waiting';; esac",
                                 "case \"$1\" in is-active) echo activating; exit 3;; esac"}) {
    SCOPED_TRACE(busy);
    bin.Script("systemctl", busy);
    // The successful request above recorded a start, which would otherwise still be counted by
    // Starts().
    bin.ClearCalls();
    Response r = Update({.Version = "1.4.0", .SHA256 = digest});
    EXPECT_EQ(r.Code, "update_rejected");
    EXPECT_THAT(r.Error, ::testing::StartsWith("an update to 1.4.0 is already in progress"));
    EXPECT_EQ(lw::testing::ReadFile(staged()), "being installed");
    EXPECT_THAT(Starts(), IsEmpty());
  }
}

TEST_F(UpdateTest, FailedStartRemovesTheStagedCopy) {
  // The fake fails every systemctl call, the queries too. UnitBusy ignores the list-jobs output
  // when the command fails, and the is-active text is no known state, so the unit counts as idle
  // and the start is reached.
  bin.Program("systemctl", "Failed to start lumenward-update@1.4.0.service: Unit not found.", 5);
  Response r = Update({.Version = "1.4.0-rc.2", .SHA256 = platform::HexEncode(platform::SHA256("rc"))});
  EXPECT_THAT(r.Error, HasSubstr("package not found"));

  r = Update({.Version = "1.4.0", .SHA256 = digest});
  EXPECT_EQ(r.Code, "update_rejected");
  // The command's output appears twice: once inside the error from Run, and once in the
  // parentheses that HandleUpdate adds.
  EXPECT_EQ(r.Error,
            "start lumenward-update@1.4.0.service: systemctl start --no-block lumenward-update@1.4.0.service: exit "
            "status 5: Failed to start lumenward-update@1.4.0.service: Unit not found. (Failed to start "
            "lumenward-update@1.4.0.service: Unit not found.)");
  // The copy was complete and had the right digest, but without a started unit it is removed; the
  // download stays for another attempt.
  EXPECT_FALSE(std::filesystem::exists(staged()));
  EXPECT_EQ(lw::testing::ReadFile(deb()), kPackage);
}

}  // namespace
}  // namespace lw::storaged
