// Runs the built lumenward-vapid binary and checks its files, output and
// exit statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using lw::testing::ReadFile;
using lw::testing::TempDir;
using lw::testing::WriteFile;

// RunTool fills one of these per run, and the tests compare the status and both streams with what
// the tool should report. The status stays -1 when the process did not exit by itself, for example
// when a signal ended it; real exit statuses are 0 to 255, so the two cannot be confused.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the tool in `cwd` with umask 0, so that any mode wider than 0600
// would show in the files it creates.
Outcome RunTool(const fs::path& cwd, std::vector<std::string> args) {
  // The captured streams get their own directory, so they never show up in the listings of cwd
  // that some tests check.
  TempDir io;
  fs::path out = io / "stdout", err = io / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    umask(0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Any failed step ends the child with 127, a status no test expects, so a broken setup cannot
    // pass for a result of the tool. _exit is used because the child must not run the test
    // program's exit handlers or flush its copied buffers.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    // The pointers refer to the strings in args, which live until execv replaces the process. The
    // directory has already changed here, so a relative LW_VAPID_BIN would be looked up under cwd.
    std::vector<char*> argv{const_cast<char*>(LW_VAPID_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome r;
  int ws = 0;
  // The files are complete only once the child has ended, so the wait must come before the reads.
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
  // permissions: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// Checks a key file against the public key the tool printed.
void ExpectKeyPair(const fs::path& file, const std::string& printed_public) {
  std::string content = ReadFile(file);
  // 32 bytes are 256 bits, which take 43 Base64 characters of 6 bits; the newline makes 44. The
  // substr below relies on this length.
  ASSERT_EQ(content.size(), 44u);
  EXPECT_EQ(content.back(), '\n');
  auto scalar = lw::platform::Base64RawURLDecode(content.substr(0, 43));
  ASSERT_TRUE(scalar.has_value()) << content;
  ASSERT_EQ(scalar->size(), 32u);
  // Deriving the public key from the stored scalar proves that the file and the printed key belong
  // to the same pair.
  auto pub = lw::platform::P256PublicFromPrivate(*scalar);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(printed_public.size(), 87u);
  EXPECT_EQ(lw::platform::Base64RawURLEncode(*pub), printed_public);
}

// The path must be spelled as it was given to -out, because the tool echoes it. What remains after
// the fixed head and the final newline is the key.
std::string PublicKeyOf(const Outcome& r, const std::string& path) {
  std::string head = "wrote private key to " + path + "\npublic key: ";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  return r.out.substr(head.size(), r.out.size() - head.size() - 1);
}

TEST(Vapid, WritesOwnerOnlyKeyAndPrintsItsPublicKey) {
  TempDir dir;
  Outcome r = RunTool(dir.path(), {"-out", "vapid.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ModeOf(dir / "vapid.key"), 0600u);
  ExpectKeyPair(dir / "vapid.key", PublicKeyOf(r, "vapid.key"));

  // Every run makes a new key.
  Outcome again = RunTool(dir.path(), {"--out=other.key"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(ReadFile(dir / "other.key"), ReadFile(dir / "vapid.key"));
}

TEST(Vapid, RefusesToOverwriteWithoutForce) {
  TempDir dir;
  ASSERT_EQ(RunTool(dir.path(), {"-out", "k"}).status, 0);
  std::string first = ReadFile(dir / "k");
  const fs::path abs = dir / "k";
  Outcome r = RunTool(dir.path(), {"-out", abs.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "refusing to overwrite existing " + abs.string() + " (use -force)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(dir / "k"), first);
  EXPECT_EQ(ModeOf(dir / "k"), 0600u);
}

TEST(Vapid, NeverWritesThroughALinkWithoutForce) {
  TempDir dir;
  // The tool's stat follows the link, finds no target and lets the run go on. The refusal then
  // comes from open, where O_EXCL fails with EEXIST on the link itself.
  fs::create_symlink(dir / "elsewhere", dir / "k");  // dangling
  Outcome r = RunTool(dir.path(), {"-out", "k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "refusing to overwrite existing k (use -force)\n");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(Vapid, ForceReplacesAnOpenFileWithAnOwnerOnlyKey) {
  TempDir dir;
  WriteFile(dir / "k", "old key\n");
  // Writing into the existing file would leave it at 0644, so the 0600 found below shows that the
  // file was replaced.
  ASSERT_EQ(chmod((dir / "k").c_str(), 0644), 0);
  Outcome r = RunTool(dir.path(), {"-force", "-out", "k"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ModeOf(dir / "k"), 0600u);
  ExpectKeyPair(dir / "k", PublicKeyOf(r, "k"));
  // Nothing but the key is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"k"});
}

TEST(Vapid, OutNamingADirectory) {
  TempDir dir;
  fs::create_directory(dir / "keys");
  Outcome plain = RunTool(dir.path(), {"-out", "keys"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "refusing to overwrite existing keys (use -force)\n");

  // The temporary file is written beside the directory, but a file cannot be renamed over a
  // directory, so the failure comes late and the cleanup is exercised.
  Outcome forced = RunTool(dir.path(), {"-out", "keys", "-force"});
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.err.rfind("write vapid key: ", 0), 0u) << forced.err;
  EXPECT_EQ(forced.out, "");
  EXPECT_TRUE(fs::is_directory(dir / "keys"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keys"});  // no temporary file left
}

TEST(Vapid, MissingDirectoryIsNotCreated) {
  TempDir dir;
  // Without -force, opening the key file fails; with it, creating the temporary file does. Both
  // errors name the requested path.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-force"}}) {
    Outcome r = RunTool(dir.path(), args);  // the default path, dev/secrets/vapid_private.key
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("write vapid key: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("dev/secrets/vapid_private.key"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "dev"));
  }
}

TEST(Vapid, OptionErrorsAndHelp) {
  TempDir dir;
  Outcome bad = RunTool(dir.path(), {"-bogus"});
  // Usage errors give 2, apart from the 1 of a failed key creation.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\nUsage of lumenward-vapid:\n", 0), 0u) << bad.err;
  EXPECT_EQ(bad.out, "");

  Outcome novalue = RunTool(dir.path(), {"-out"});
  EXPECT_EQ(novalue.status, 2);

  Outcome help = RunTool(dir.path(), {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  // Help goes to stderr even though it succeeds, and -force is listed first although -out is
  // registered before it.
  EXPECT_EQ(help.err,
            "Usage of lumenward-vapid:\n"
            "  -force\n"
            "    \toverwrite an existing key file\n"
            "  -out string\n"
            "    \tpath to write the base64url VAPID private key (default \"dev/secrets/vapid_private.key\")\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
