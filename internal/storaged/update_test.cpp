// The verb "update": the package is checked, staged with its digest and the
// update unit started, with a fake systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/strings.h"
#include "internal/storaged/fakebin_testing.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.Program("systemctl");
    std::filesystem::create_directories(source_dir());
    server = std::make_unique<Server>(Mounter{.runner = &runner}, State{(root / "state.json").string()},
                                      platform::log::Default());
    server->update_source_dir = source_dir().string();
    server->update_staging_dir = staging_dir().string();
    lw::testing::WriteFile(deb(), kPackage);
  }
  std::filesystem::path source_dir() const { return root / "cache" / "updates"; }
  std::filesystem::path staging_dir() const { return root / "lib" / "lumenward-update"; }
  std::filesystem::path deb() const { return source_dir() / "lumenward_1.4.0_amd64.deb"; }
  std::filesystem::path staged() const { return staging_dir() / "lumenward_1.4.0_amd64.deb"; }

  Response Update(mounthelper::UpdateSpec u) {
    return server->Dispatch(Context::Background(), Request{.Verb = "update", .Update = std::move(u)});
  }

  static inline const std::string kPackage = "!<arch>\ndebian-binary package bytes";
  const std::string digest = platform::HexEncode(platform::SHA256(kPackage));
  testing::FakeBin bin;
  lw::testing::TempDir root;
  ExecRunner runner{bin.dir().string()};
  std::unique_ptr<Server> server;
};

TEST_F(UpdateTest, StagesThePackageAndStartsTheUnit) {
  Response r = Update({.Version = "v1.4.0", .DebPath = deb().string(), .SHA256 = platform::ToUpper(digest)});
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(lw::testing::ReadFile(staged()), kPackage);
  struct stat st{};
  ASSERT_EQ(::stat(staged().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(bin.Calls(), ElementsAre("systemctl start --no-block lumenward-update@1.4.0.service"));
  EXPECT_EQ(lw::testing::ReadFile(deb()), kPackage);

  // An empty deb_path stands for the expected path; a second staging
  // rewrites the staged copy.
  lw::testing::WriteFile(staged(), "old and longer content than the package itself, to be replaced");
  ASSERT_TRUE(Update({.Version = "1.4.0", .SHA256 = digest}).OK);
  EXPECT_EQ(lw::testing::ReadFile(staged()), kPackage);
}

TEST_F(UpdateTest, RefusalsStageNothing) {
  std::filesystem::create_directories(root / "elsewhere");
  lw::testing::WriteFile(root / "elsewhere" / "lumenward_1.4.0_amd64.deb", kPackage);
  lw::testing::WriteFile(root / "secret", "root only");
  std::filesystem::create_directories(source_dir() / "lumenward_2.0.0_amd64.deb");
  std::filesystem::create_symlink(root / "secret", source_dir() / "lumenward_3.0.0_amd64.deb");
  const std::string other = platform::HexEncode(platform::SHA256("other"));
  const std::string doubled = source_dir().string() + "//lumenward_1.4.0_amd64.deb";
  const std::string expected = deb().string();

  struct Case {
    mounthelper::UpdateSpec spec;
    std::string error;
  };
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
      // The answer names only the digest the daemon sent.
      {{.Version = "1.4.0", .SHA256 = other}, "sha256 mismatch: expected " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Response r = Update(c.spec);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, "update_rejected");
    EXPECT_THAT(r.Error, HasSubstr(c.error));
    if (c.spec.SHA256 == other) { EXPECT_THAT(r.Error, Not(HasSubstr(digest))); }
    EXPECT_FALSE(std::filesystem::exists(staged()));
  }
  EXPECT_EQ(server->Dispatch(Context::Background(), Request{.Verb = "update"}).Error, "update spec missing");
  EXPECT_THAT(bin.Calls(), IsEmpty());
  EXPECT_EQ(lw::testing::ReadFile(deb()), kPackage);
  EXPECT_EQ(lw::testing::ReadFile(root / "secret"), "root only");
}

TEST_F(UpdateTest, FailedStartRemovesTheStagedCopy) {
  bin.Program("systemctl", "Failed to start lumenward-update@1.4.0.service: Unit not found.", 5);
  Response r = Update({.Version = "1.4.0-rc.2", .SHA256 = platform::HexEncode(platform::SHA256("rc"))});
  EXPECT_THAT(r.Error, HasSubstr("package not found"));

  r = Update({.Version = "1.4.0", .SHA256 = digest});
  EXPECT_EQ(r.Code, "update_rejected");
  EXPECT_EQ(r.Error,
            "start lumenward-update@1.4.0.service: systemctl start --no-block lumenward-update@1.4.0.service: exit "
            "status 5: Failed to start lumenward-update@1.4.0.service: Unit not found. (Failed to start "
            "lumenward-update@1.4.0.service: Unit not found.)");
  EXPECT_FALSE(std::filesystem::exists(staged()));
  EXPECT_EQ(lw::testing::ReadFile(deb()), kPackage);
}

}  // namespace
}  // namespace lw::storaged
