// The shipped deployment: the systemd units parse, name every group, path
// and socket that the programs use by default, and the update unit's command
// installs a staged package and records the outcome where the daemon's
// update status reads it. No running systemd is needed: units are checked
// with systemd-analyze where it is installed (else by their keys), and the
// command runs with dpkg in a throwaway root and a fake systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/storaged/fakebin_testing.h"
#include "internal/storaged/storaged.h"
#include "internal/testing/testing.h"
#include "internal/update/feedserver_testing.h"
#include "internal/update/update.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kDeploy = LW_DEPLOY_DIR;
const char* const kUnits[] = {"lumenwardd.service", "lumenward-storaged.service", "lumenward-update@.service"};

// The values of `key` in [section], each line's value split at blanks.
std::vector<std::string> Values(const std::string& unit, const std::string& section, const std::string& key) {
  std::istringstream in(lw::testing::ReadFile(kDeploy / unit));
  std::vector<std::string> out;
  std::string current;
  for (std::string line; std::getline(in, line);) {
    std::string_view l = platform::TrimSpace(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      current = std::string(l);
      continue;
    }
    size_t eq = l.find('=');
    if (current != "[" + section + "]" || eq == std::string_view::npos) continue;
    if (platform::TrimSpace(l.substr(0, eq)) != key) continue;
    std::istringstream words{std::string(l.substr(eq + 1))};
    for (std::string w; words >> w;) out.push_back(w);
  }
  return out;
}

// Whether one of the (writable) paths holds `path`; a leading "-" marks an
// optional one.
bool Covers(const std::vector<std::string>& paths, const std::string& path) {
  for (std::string p : paths) {
    if (p.starts_with('-')) p.erase(0, 1);
    if (path == p || path.starts_with(p + "/")) return true;
  }
  return false;
}

TEST(Units, Parse) {
  // Every unit has its sections and a command; the keys systemd knows are
  // checked by systemd itself below.
  for (const char* u : kUnits) {
    SCOPED_TRACE(u);
    EXPECT_EQ(Values(u, "Service", "ExecStart").empty(), false);
    EXPECT_EQ(Values(u, "Unit", "Description").empty(), false);
  }
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the units' keys were checked only by name";
  }
  lw::testing::TempDir dir;
  for (const char* u : kUnits) {
    SCOPED_TRACE(u);
    fs::copy_file(kDeploy / u, dir / u);
    platform::Command cmd{.program = "systemd-analyze", .args = {"verify", "--man=no", (dir / u).string()}};
    cmd.stderr_to_stdout = true;
    auto out = platform::RunCapture(platform::Context::Background(), cmd);
    // The programs are not installed on a build machine: that one complaint
    // is expected, and nothing else.
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      EXPECT_THAT(line, ::testing::MatchesRegex(".*: Command /usr/local/(bin|lib/lumenward)/[a-z-]+ is not executable: "
                                                "No such file or directory"));
    }
  }
}

TEST(Units, FitTheProgramsDefaults) {
  // The daemon reaches the helper's socket (group vms) and the pools' files
  // (group vms-media), and writes where its defaults put things.
  const auto groups = Values("lumenwardd.service", "Service", "SupplementaryGroups");
  EXPECT_THAT(groups, ::testing::IsSupersetOf({"vms", "vms-media"}));
  const auto writable = Values("lumenwardd.service", "Service", "ReadWritePaths");
  const config::Config defaults;
  for (const std::string& p :
       {std::string(storaged::DefaultMountRoot), std::string(update::defaultDownloadDir), defaults.update.DownloadDirOr()})
    EXPECT_TRUE(Covers(writable, p)) << p;
  EXPECT_EQ(Values("lumenwardd.service", "Service", "ProtectSystem"), std::vector<std::string>{"strict"});

  // The helper listens where the daemon's client looks, with its own files
  // and the release key where both programs look by default.
  const auto helper = Values("lumenward-storaged.service", "Service", "ExecStart");
  auto flag = [&](const std::string& name) {
    auto it = std::find(helper.begin(), helper.end(), "-" + name);
    return it != helper.end() && it + 1 != helper.end() ? *(it + 1) : std::string();
  };
  EXPECT_EQ(flag("socket"), mounthelper::DefaultSocket);
  EXPECT_EQ(flag("state"), storaged::DefaultStatePath);
  EXPECT_EQ(flag("cred-dir"), storaged::DefaultCredDir);
  EXPECT_EQ(flag("update-key"), mounthelper::DefaultReleaseKeyPath);
  EXPECT_EQ(defaults.update.PublicKeyFileOr(), mounthelper::DefaultReleaseKeyPath);
  EXPECT_EQ(Values("lumenward-storaged.service", "Service", "RuntimeDirectory"),
            std::vector<std::string>{fs::path(mounthelper::DefaultSocket).parent_path().filename().string()});
  EXPECT_EQ("/run/" + Values("lumenward-storaged.service", "Service", "RuntimeDirectory").at(0),
            fs::path(mounthelper::DefaultSocket).parent_path().string());
  EXPECT_EQ(Values("lumenward-storaged.service", "Service", "User"), std::vector<std::string>{"root"});

  // The template is the unit the helper starts, and its command is shipped,
  // with the staging directory and status file of the programs.
  EXPECT_THAT(Values("lumenward-update@.service", "Service", "ExecStart"),
              ::testing::ElementsAre("/usr/local/lib/lumenward/lumenward-update-apply", "%i"));
  const std::string script = lw::testing::ReadFile(kDeploy / "lumenward-update-apply");
  EXPECT_THAT(script, HasSubstr(storaged::DefaultUpdateStagingDir));
  EXPECT_THAT(script, HasSubstr(std::string(update::defaultStatusFilePath)));
}

// The directories systemd makes for a unit's account (StateDirectory=,
// CacheDirectory=, LogsDirectory=, RuntimeDirectory=,
// ConfigurationDirectory=), as absolute paths.
std::vector<std::string> UnitDirectories(const std::string& unit) {
  std::vector<std::string> out;
  for (const auto& [key, base] : std::map<std::string, std::string>{{"StateDirectory", "/var/lib/"},
                                                                     {"CacheDirectory", "/var/cache/"},
                                                                     {"LogsDirectory", "/var/log/"},
                                                                     {"RuntimeDirectory", "/run/"},
                                                                     {"ConfigurationDirectory", "/etc/"}})
    for (const std::string& d : Values(unit, "Service", key)) out.push_back(base + d);
  return out;
}

// The default a shell variable of the update command takes:
// name=${LW_...:-default}.
std::string ScriptDefault(const std::string& name) {
  std::istringstream in(lw::testing::ReadFile(kDeploy / "lumenward-update-apply"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name + "=${")) continue;
    size_t from = line.find(":-"), to = line.rfind('}');
    if (from != std::string::npos && to != std::string::npos && to > from) return line.substr(from + 2, to - from - 2);
  }
  return {};
}

// A program that runs as root takes instructions only from, and writes only
// into, places that the daemon's account cannot write under the shipped
// units: neither the directories systemd makes for the daemon nor the paths
// its unit opens for writing, except those that a root program makes and
// keeps as root's own (the mount root, whose pools the daemon writes into).
TEST(Units, RootProgramsUseNothingTheDaemonCanWrite) {
  const std::vector<std::string> rootMade = [] {
    std::vector<std::string> out{storaged::DefaultMountRoot};
    for (const char* u : {"lumenward-storaged.service", "lumenward-update@.service"})
      for (const std::string& d : UnitDirectories(u)) out.push_back(d);
    return out;
  }();
  std::vector<std::string> daemonWritable = UnitDirectories("lumenwardd.service");
  for (std::string p : Values("lumenwardd.service", "Service", "ReadWritePaths")) {
    if (p.starts_with('-')) p.erase(0, 1);
    if (std::find(rootMade.begin(), rootMade.end(), p) == rootMade.end()) daemonWritable.push_back(p);
  }
  EXPECT_EQ(Values("lumenwardd.service", "Service", "User"), std::vector<std::string>{"lumenward"});

  const auto helper = Values("lumenward-storaged.service", "Service", "ExecStart");
  auto flag = [&](const std::string& name) {
    auto it = std::find(helper.begin(), helper.end(), "-" + name);
    return it != helper.end() && it + 1 != helper.end() ? *(it + 1) : std::string();
  };
  struct Use {
    const char* who;
    std::string path;
  };
  const std::vector<Use> uses = {
      {"helper: desired-state file (read at start, written)", flag("state")},
      {"helper: SMB credentials (written)", flag("cred-dir")},
      {"helper: release key (read)", flag("update-key")},
      {"helper: socket (made)", flag("socket")},
      {"helper: mount points (made)", std::string(storaged::DefaultMountRoot) + "/pool"},
      {"helper: staged package (written)", std::string(storaged::DefaultUpdateStagingDir) + "/x.deb"},
      {"update command: staged package (installed)", ScriptDefault("staging") + "/x.deb"},
      {"update command: status file (written)", ScriptDefault("status")},
      {"update command: log (appended)", ScriptDefault("log")},
  };
  for (const Use& u : uses) {
    SCOPED_TRACE(u.who);
    ASSERT_FALSE(u.path.empty());
    EXPECT_FALSE(Covers(daemonWritable, u.path)) << u.path << " lies where the daemon's account can write";
  }
  // The helper's own state is root's alone; the update status is readable
  // by the daemon, which reads it from where the command writes it.
  EXPECT_TRUE(Covers(UnitDirectories("lumenward-storaged.service"), flag("state")));
  EXPECT_TRUE(Covers(UnitDirectories("lumenward-storaged.service"), storaged::DefaultUpdateStagingDir));
  EXPECT_EQ(Values("lumenward-storaged.service", "Service", "StateDirectoryMode"), std::vector<std::string>{"0700"});
  EXPECT_TRUE(Covers(UnitDirectories("lumenward-update@.service"), ScriptDefault("status")));
  EXPECT_EQ(ScriptDefault("status"), update::defaultStatusFilePath);
}

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.Program("systemctl");
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(dir / "root" / d);
    lw::testing::WriteFile(dir / "root/var/lib/dpkg/status", "");
    fs::create_directories(dir / "staging");
  }
  // Runs the template's command for `version` as the service manager would.
  // With `as_pid1`, the command runs as process 1 of a PID namespace of its
  // own, so that its process id is known in advance.
  int Apply(const std::string& version, bool as_pid1 = false) {
    std::vector<std::string> exec = Values("lumenward-update@.service", "Service", "ExecStart");
    platform::Command cmd{.program = (kDeploy / fs::path(exec.at(0)).filename()).string()};
    if (as_pid1) {
      cmd.args = {"--pid", "--fork", cmd.program};
      cmd.program = "unshare";
    }
    for (size_t i = 1; i < exec.size(); ++i) cmd.args.push_back(exec[i] == "%i" ? version : exec[i]);
    cmd.env = {"PATH=" + bin.dir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
               "LW_UPDATE_STAGING_DIR=" + (dir / "staging").string(),
               "LW_UPDATE_STATUS_FILE=" + status().string(),
               "LW_UPDATE_LOG=" + (dir / "log/update.log").string(),
               "LW_UPDATE_DPKG_ROOT=" + (dir / "root").string()};
    cmd.stderr_to_stdout = true;
    auto out = platform::RunCapture(platform::Context::Background(), cmd);
    output = out.output;
    if (!out.error) return 0;
    auto st = platform::As<platform::ExitStatus>(out.error);
    return st ? st->code : -1;
  }
  // How the daemon's update status reads the outcome, as `running`.
  update::Status Read(const std::string& running) {
    return update::NewManager(update::Options{.FeedBaseURL = "https://feed.invalid/r",
                                              .DownloadDir = (dir / "dl").string(),
                                              .StatusFilePath = status().string(),
                                              .CurrentVersion = running,
                                              .Arch = "amd64"})
        ->Status();
  }
  fs::path status() const { return dir / "state/update-status.json"; }

  lw::testing::TempDir dir;
  storaged::testing::FakeBin bin;
  std::string output;
};

TEST_F(UpdateCommand, InstallsTheStagedPackageAndRecordsTheOutcome) {
  lw::testing::WriteFile(dir / "staging/lumenward_1.4.0_amd64.deb", update::testing::BuildDeb("1.4.0"));
  ASSERT_EQ(Apply("1.4.0"), 0) << output;
  EXPECT_EQ(lw::testing::ReadFile(dir / "root/usr/share/doc/lumenward/README"), "release 1.4.0\n");
  EXPECT_THAT(bin.Calls("systemctl"),
              ::testing::ElementsAre("systemctl try-restart lumenward-storaged.service lumenwardd.service"));
  update::Status s = Read("1.4.0");
  ASSERT_TRUE(s.last_apply.has_value()) << lw::testing::ReadFile(status());
  EXPECT_TRUE(s.last_apply->ok) << s.last_apply->error;
  EXPECT_EQ(s.last_apply->version, "1.4.0");
  EXPECT_TRUE(s.last_apply->finished_at.has_value());
  EXPECT_THAT(lw::testing::ReadFile(dir / "log/update.log"), HasSubstr("Setting up lumenward (1.4.0)"));

  // A package dpkg refuses: failed, with dpkg's words, and nothing restarted.
  bin.ClearCalls();
  lw::testing::WriteFile(dir / "staging/lumenward_1.5.0_amd64.deb", "not a package");
  EXPECT_EQ(Apply("1.5.0"), 1) << output;
  s = Read("1.4.0");
  ASSERT_TRUE(s.last_apply.has_value());
  EXPECT_FALSE(s.last_apply->ok);
  EXPECT_EQ(s.last_apply->version, "1.5.0");
  EXPECT_THAT(s.last_apply->error, ::testing::StartsWith("dpkg -i exited with status 1\n"));
  EXPECT_THAT(s.last_apply->error, HasSubstr("dpkg-deb"));
  EXPECT_THAT(bin.Calls("systemctl"), ::testing::IsEmpty());

  // Nothing staged, or a version that is not one: failed without dpkg.
  EXPECT_EQ(Apply("1.6.0"), 1);
  EXPECT_EQ(Read("1.4.0").last_apply->error.substr(0, 19), "package not staged\n");
  EXPECT_EQ(Apply("1.6.0;x"), 2);
  EXPECT_EQ(Read("1.4.0").last_apply->error, "invalid version");
}

// Root writes the status under a fresh name in a directory of its own: a
// link planted under the name a run of process 1 would once have used is
// left alone, and so is the file it points to; a status or log directory
// that another account owns (or a link in its place) gets nothing written.
TEST_F(UpdateCommand, PlantedLinksAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the command checks that its directories are root's";
  const fs::path victim = dir / "victim";
  lw::testing::WriteFile(victim, "private");
  ::chmod(victim.c_str(), 0600);
  fs::create_directories(status().parent_path());
  fs::create_symlink(victim, status().string() + ".tmp.1");
  lw::testing::WriteFile(dir / "staging/lumenward_1.4.0_amd64.deb", update::testing::BuildDeb("1.4.0"));
  ASSERT_EQ(Apply("1.4.0", true), 0) << output;
  auto unchanged = [&] {
    struct stat st{};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(lw::testing::ReadFile(victim), "private");
  };
  unchanged();
  ASSERT_TRUE(Read("1.4.0").last_apply.has_value());
  EXPECT_TRUE(Read("1.4.0").last_apply->ok);
  EXPECT_TRUE(fs::is_symlink(status().string() + ".tmp.1"));

  // The status directory handed to another account: no status is written
  // there, whatever stands in it.
  fs::remove(status());
  ASSERT_EQ(::chown(status().parent_path().c_str(), 65534, 65534), 0);
  fs::create_symlink(victim, status());
  EXPECT_EQ(Apply("1.5.0"), 1) << output;
  unchanged();
  EXPECT_TRUE(fs::is_symlink(status()));
  EXPECT_THAT(output, HasSubstr("refusing to write " + status().string()));

  // A link in place of the log directory: the log goes to standard error.
  fs::remove_all(dir / "log");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "log");
  EXPECT_EQ(Apply("1.5.0"), 1);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_THAT(output, HasSubstr("installing"));
}

}  // namespace
}  // namespace lw
