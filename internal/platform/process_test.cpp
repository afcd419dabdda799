/*
 * Runs real child programs and checks their exit status, output, timing and pipe behaviour from
 * the caller's side. Small helpers build a command for the shell or for a direct run, turn an
 * error into comparable text, and look up or kill a pid. A test then either hands its command to
 * RunCapture, which waits to the end, or starts a Process and reads its pipes through a LineReader
 * before calling Wait. The environment, signal settings and descriptors belong to the whole test
 * process or thread, so tests that change them put them back. Time checks use wide upper bounds,
 * far below the 30 s sleeps, to tell a kill from a natural end.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/testing.h"

namespace lw::platform {
namespace {

using namespace std::chrono_literals;

// The script travels as the one argument after -c, so quotes, variables and redirections in it are
// interpreted by the shell alone.
Command Sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Starts the program with no shell around it, so a signal or exit status comes from the program
// itself. A bare name such as "true" goes through the PATH lookup.
Command Prog(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// Kills a grandchild left behind by a test script (its pid printed by "$!").
void KillPid(const std::string& text) {
  // Text that holds no number gives 0. The test below matters because kill with 0 signals this
  // process's own group, a negative pid signals a group or everything it may reach, and 1 is init.
  int pid = std::atoi(text.c_str());
  if (pid > 1) ::kill(pid, SIGKILL);
}

// Gives success a text of its own, so tables can hold one expected string for both outcomes.
std::string Message(const Error& e) { return e ? e.message() : "<nil>"; }

// Whether pid still runs (a zombie waiting to be reaped does not).
bool Running(int pid) {
  // The kernel's line reads "pid (name) state ...", and the name may itself hold spaces or
  // parentheses. Searching for the last ")" copes with that: in "42 (a) b) S 1" the state is the S
  // two bytes after it. For a pid that is gone the file does not open, the text stays empty and
  // the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// A process killed outright takes its children along, also those started by
// a thread that ended long before, which must live on until then.
TEST(ProcessDeathTest, ChildrenDieWithTheProcessOnly) {
  // In this style the test binary is executed again and runs this test from its top up to the
  // EXPECT_EXIT, so the setup below runs in both processes and must tell them apart.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-executed test process that is killed below writes the children's
  // pids to this file; it finds the path in its inherited environment.
  const char* kPidsVar = "LW_PROCESS_TEST_PIDS";
  std::optional<lw::testing::TempDir> dir;
  std::string pids_file;
  // Set only in the re-executed process, which then shares the first one's file. It makes no
  // directory of its own, since a process ended by SIGKILL runs no destructors.
  if (const char* inherited = std::getenv(kPidsVar)) {
    pids_file = inherited;
  } else {
    dir.emplace();
    pids_file = (dir->path() / "pids").string();
    setenv(kPidsVar, pids_file.c_str(), 1);
  }

  // Runs in the re-executed process: a child started by a thread that has
  // ended, one started by this thread, both alive, then the kill.
  auto parent = [&] {
    std::optional<Process> by_ended_thread, by_this_thread;
    // Joined at once, so the starting thread is gone before anything is checked. On Linux a
    // parent-death signal follows the thread that created the child, not the whole process, which
    // is the trap this case covers.
    std::thread([&] {
      if (auto p = Process::Start(Context::Background(), Prog("sleep", {"30"}))) by_ended_thread.emplace(std::move(*p));
    }).join();
    if (auto p = Process::Start(Context::Background(), Prog("sleep", {"30"}))) by_this_thread.emplace(std::move(*p));
    // An ordinary exit code is not a death by SIGKILL, so leaving here with 2, or below with 3,
    // makes the EXPECT_EXIT fail.
    if (!by_ended_thread || !by_this_thread) std::_Exit(2);
    // Leaves time for a kill wrongly triggered by the thread's end to arrive before both children
    // are checked.
    std::this_thread::sleep_for(300ms);
    if (!Running(by_ended_thread->pid()) || !Running(by_this_thread->pid())) std::_Exit(3);
    lw::testing::WriteFile(pids_file,
                           std::to_string(by_ended_thread->pid()) + " " + std::to_string(by_this_thread->pid()) + "\n");
    ::kill(::getpid(), SIGKILL);
  };
  // Because the process dies by SIGKILL, the Process destructors never run there; the children's
  // deaths checked below cannot come from them.
  EXPECT_EXIT(parent(), ::testing::KilledBySignal(SIGKILL), "");
  unsetenv(kPidsVar);

  std::istringstream in(lw::testing::ReadFile(pids_file));
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) {
    // The children die shortly after their parent, not in the same instant, so this polls for up
    // to 5 s before judging.
    auto deadline = Clock::now() + 5s;
    while (Running(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Running(pid)) << "child " << pid << " outlived its parent";
    if (Running(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(ProcessRun, ExitStatusesAndCapturedStreams) {
  struct Case {
    Command cmd;
    const char* error;  // text of the result's error
    int code;           // exit code, -1 when ended by a signal
    const char* out;
    const char* err;
  };
  // In the signal case $$ is the shell's own pid, so the shell kills itself. In the printf case
  // the format is reused for each of the five arguments, and the empty last one adds just a "|",
  // hence the two bars at the end of the expected text.
  const Case cases[] = {
      {Prog("true"), "<nil>", 0, "", ""},
      {Prog("false"), "exit status 1", 1, "", ""},
      {Sh("echo out; echo err >&2; exit 3"), "exit status 3", 3, "out\n", "err\n"},
      {Sh("kill -TERM $$"), "signal: terminated", -1, "", ""},
      // arguments reach the program as they are: no shell in between
      {Prog("printf", {"%s|", "a b", "$HOME", "; echo injected", "*", ""}), "<nil>", 0,
       "a b|$HOME|; echo injected|*||", ""},
  };
  for (const auto& c : cases) {
    RunOutput r = RunCapture(Context::Background(), c.cmd);
    EXPECT_EQ(Message(r.error), c.error) << c.cmd.program;
    EXPECT_EQ(r.output, c.out) << c.cmd.program;
    EXPECT_EQ(r.errors, c.err) << c.cmd.program;
    if (r.error) {
      const ExitStatus* st = As<ExitStatus>(r.error);
      ASSERT_NE(st, nullptr);
      EXPECT_EQ(st->code, c.code);
    }
  }
}

TEST(ProcessRun, JoinedStreamsKeepTheirOrder) {
  // Writes alternate between the two streams; with separate pipes their relative order would be
  // lost.
  Command c = Sh("echo a; echo b >&2; echo c; echo d >&2");
  c.stderr_to_stdout = true;
  RunOutput r = RunCapture(Context::Background(), c);
  EXPECT_FALSE(r.error) << Message(r.error);
  EXPECT_EQ(r.output, "a\nb\nc\nd\n");
  EXPECT_EQ(r.errors, "");
}

TEST(ProcessRun, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
  // Both amounts far exceed what a pipe holds by default on Linux (64 KiB). If reading stopped at
  // the limits of 1000 and 10 bytes, head would block on a full pipe and the run would not end.
  RunOutput r = RunCapture(Context::Background(), Sh("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"),
                    1000, 10);
  EXPECT_FALSE(r.error) << Message(r.error);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.output_truncated);
  EXPECT_EQ(r.errors.size(), 10u);
  EXPECT_TRUE(r.errors_truncated);
  // Five bytes at a limit of five fit exactly: the truncated flag means bytes were dropped, not
  // that the limit was reached.
  RunOutput small = RunCapture(Context::Background(), Prog("printf", {"12345"}), 5, 5);
  EXPECT_EQ(small.output, "12345");
  EXPECT_FALSE(small.output_truncated);
}

TEST(ProcessStart, FailuresNameOnlyTheProgram) {
  lw::testing::TempDir dir;
  lw::testing::WriteFile(dir / "noexec", "#!/bin/sh\necho hi\n");
  ::chmod((dir / "noexec").c_str(), 0644);
  struct Case {
    Command cmd;
    bool not_found;
    std::string error;
  };
  Command in_missing_dir = Prog("true");
  in_missing_dir.dir = (dir / "missing").string();
  // Only a missing program counts as ErrNotFound. A file without execute permission, an empty name
  // and a missing working directory do not, although the last has the same "no such file or
  // directory" text.
  const Case cases[] = {
      {Prog("lw-no-such-program", {"secret-arg"}), true,
       "exec: \"lw-no-such-program\": executable file not found in $PATH"},
      {Prog("/nonexistent/prog", {"rtsp://user:pw@cam"}), true,
       "fork/exec /nonexistent/prog: no such file or directory"},
      {Prog((dir / "noexec").string(), {"secret-arg"}), false,
       "fork/exec " + (dir / "noexec").string() + ": permission denied"},
      {Prog(""), false, "exec: no command"},
      {in_missing_dir, false, "chdir " + (dir / "missing").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(Context::Background(), c.cmd);
    ASSERT_FALSE(p.has_value()) << c.cmd.program;
    EXPECT_EQ(p.error().message(), c.error);
    EXPECT_EQ(Is(p.error(), ErrNotFound), c.not_found) << c.error;
    EXPECT_EQ(p.error().message().find("secret-arg"), std::string::npos);
    EXPECT_EQ(p.error().message().find("user:pw"), std::string::npos);
  }
}

TEST(ProcessStart, EnvironmentAndWorkingDirectory) {
  lw::testing::TempDir dir;
  setenv("LW_PROCESS_TEST", "inherited", 1);
  RunOutput inherited = RunCapture(Context::Background(), Sh("echo \"$LW_PROCESS_TEST\"; pwd"));
  unsetenv("LW_PROCESS_TEST");
  // "inherited\n" is 10 bytes; the directory printed after it depends on where the tests run and
  // is not compared.
  EXPECT_EQ(inherited.output.substr(0, 10), "inherited\n");

  Command c = Sh("echo \"${LW_PROCESS_TEST:-unset} $ONLY\"; pwd");
  c.env = std::vector<std::string>{"ONLY=given", "PATH=/usr/bin:/bin"};
  c.dir = dir.path().string();
  RunOutput given = RunCapture(Context::Background(), c);
  EXPECT_FALSE(given.error) << Message(given.error);
  // The given environment has no PWD, so the shell works out its directory itself and prints it
  // without symbolic links. The temporary path is made canonical to match.
  EXPECT_EQ(given.output, "unset given\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessStart, ChildGetsCleanSignalsAndDescriptors) {
  // Signals this process ignores or blocks are back to their defaults in the
  // child: each script below dies by its own signal instead of going on.
  struct sigaction ign{}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  // Ignored signals and the blocked mask both survive exec. Without a reset in the child, the kill
  // in the scripts would have no effect and "alive" would be printed.
  sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  // A descriptor opened without close-on-exec must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The copy made by dup2 never has close-on-exec set, and the fixed number 100 lets the script
  // look for it by name.
  ASSERT_EQ(dup2(leaky, 100), 100);

  RunOutput usr1 = RunCapture(Context::Background(), Sh("kill -USR1 $$; echo alive"));
  RunOutput termed = RunCapture(Context::Background(), Sh("kill -TERM $$; echo alive"));
  RunOutput fds = RunCapture(Context::Background(), Sh("test -e /proc/self/fd/100 && echo leaked || echo clean"));

  ::close(100);
  ::close(leaky);
  // Restored before the expectations, so a failed check cannot leave later tests with altered
  // signals.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);

  EXPECT_EQ(Message(usr1.error), "signal: user defined signal 1");
  EXPECT_EQ(usr1.output, "");
  EXPECT_EQ(Message(termed.error), "signal: terminated");
  EXPECT_EQ(fds.output, "clean\n");
}

// A child's end disturbs no other thread: a socket wait with a time-out
// elsewhere in the process (which a signal would cut short with EINTR, even
// an ignored one) goes on until its data comes.
TEST(ProcessStart, ChildEndsDoNotInterruptOtherThreads) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The time-out matters twice: with one set, Linux does not restart an interrupted recv even
  // under SA_RESTART, and it also bounds the wait if the byte never comes.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread starter([&] {
    // This thread and the threads it starts block SIGCHLD, so the waiting
    // thread is the one a stray SIGCHLD would wake.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(RunCapture(Context::Background(), Prog("true")).error);
    ::send(sv[1], "x", 1, MSG_NOSIGNAL);
  });
  char c = 0;
  ssize_t n = ::recv(sv[0], &c, 1, 0);
  // Saved at once because join and later calls may overwrite errno.
  int e = errno;
  starter.join();
  EXPECT_EQ(n, 1) << std::strerror(e);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ProcessContext, EndingTheContextKillsAtOnce) {
  // Already ended: nothing starts.
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  auto never = Process::Start(done, Sh("touch /should-not-exist"));
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), ErrCanceled);

  struct Case {
    const char* name;
    bool timeout;
  };
  // One child ends by an explicit cancel after 50 ms, the other by a 100 ms deadline. Both report
  // the signal that ended the child, not the context's error.
  for (const Case& c : {Case{"cancel", false}, Case{"deadline", true}}) {
    auto [ctx, cancel] = c.timeout ? WithTimeout(Context::Background(), 100ms) : WithCancel(Context::Background());
    auto p = Process::Start(ctx, Sh("sleep 30"));
    ASSERT_TRUE(p.has_value()) << Message(p.error());
    auto start = Clock::now();
    if (!c.timeout) {
      std::this_thread::sleep_for(50ms);
      cancel();
    }
    Error err = p->Wait();
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    EXPECT_EQ(Message(err), "signal: killed") << c.name;
    ASSERT_TRUE(p->Status().has_value());
    EXPECT_EQ(p->Status()->signal, SIGKILL);
  }
}

TEST(ProcessPipes, GrandchildHoldingOutputCannotHangTheReader) {
  // The shell exits at once; its background sleep keeps the output open.
  struct Case {
    const char* name;
    bool cancel;  // end the context instead of letting the child exit
  };
  for (const Case& c : {Case{"child exits", false}, Case{"context ends", true}}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Without the cancel, the shell exits after echo and its end starts the grace period. With it,
    // the second sleep keeps the shell alive, so only the ended context can start that period.
    Command cmd = Sh(c.cancel ? "sleep 30 & echo $!; sleep 30" : "sleep 30 & echo $!");
    cmd.std_out = Stdio::Pipe();
    cmd.wait_delay = 300ms;
    auto p = Process::Start(ctx, cmd);
    ASSERT_TRUE(p.has_value()) << Message(p.error());
    // The reader gets the background context, not ctx, so the error seen below comes from the
    // forced closing of the pipe rather than from a cancelled read.
    LineReader lines(p->Stdout());
    ASSERT_TRUE(lines.Next()) << Message(lines.Err());
    std::string grandchild(lines.Line());
    // Taken after the first line was read, when the shell may already have exited. The measured
    // wait can thus be a little under 300 ms, which is why the lower bound is 250 ms.
    auto start = Clock::now();
    if (c.cancel) cancel();
    EXPECT_FALSE(lines.Next());
    auto took = Clock::now() - start;
    EXPECT_EQ(lines.Err(), ErrPipeClosed) << c.name << ": " << Message(lines.Err());
    EXPECT_GE(took, 250ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
    p->Wait();
    KillPid(grandchild);
  }

  // Writer-fed output: Run returns after the grace period and says so.
  Command cmd = Sh("sleep 30 & echo $!");
  // The shell exits with status 0, yet its background sleep still holds the output open after 200
  // ms, so the result is ErrWaitDelay. The pid printed before that is kept in the output and used
  // for the cleanup.
  cmd.wait_delay = 200ms;
  auto start = Clock::now();
  RunOutput r = RunCapture(Context::Background(), cmd);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(r.error, ErrWaitDelay);
  KillPid(r.output);
}

TEST(ProcessPipes, StdinAndStdoutRoundTrip) {
  Command cmd = Prog("cat");
  cmd.std_in = Stdio::Pipe();
  cmd.std_out = Stdio::Pipe();
  auto p = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(p->Stdin(), nullptr);
  EXPECT_EQ(p->Stderr(), nullptr);
  // Writing needs its own thread: the lines total 228,890 bytes, and with nobody reading, cat's
  // output pipe could fill and stall both sides.
  std::thread writer([in = p->Stdin()] {
    // more than a pipe holds, so the writer has to wait for the reader
    for (int i = 0; i < 20000; ++i) ASSERT_FALSE(in->Write("line " + std::to_string(i) + "\r\n"));
    // cat ends only at the end of its input; without this close the loop below would wait forever
    // after the last line.
    in->Close();
  });
  LineReader lines(p->Stdout());
  int n = 0;
  while (lines.Next()) {
    ASSERT_EQ(lines.Line(), "line " + std::to_string(n));
    ++n;
  }
  writer.join();
  EXPECT_FALSE(lines.Err()) << Message(lines.Err());
  EXPECT_EQ(n, 20000);
  EXPECT_FALSE(p->Wait());
}

TEST(ProcessPipes, WriteToAnEndedChildFailsWithoutSignal) {
  Command cmd = Prog("true");
  cmd.std_in = Stdio::Pipe();
  auto p = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->Wait());
  // The child has been reaped, so nobody holds the reading end and the write fails. After Close
  // the error differs: ErrPipeClosed means this side closed, "broken pipe" means the other did.
  Error err = p->Stdin()->Write(std::string(1 << 20, 'x'));  // this process must survive
  EXPECT_EQ(Message(err), "write: broken pipe");
  p->Stdin()->Close();
  EXPECT_EQ(p->Stdin()->Write("x"), ErrPipeClosed);
}

// RunCapture hands out no Process, so a caller could neither write to such a pipe nor close it,
// and cat would wait for input forever.
TEST(ProcessPipes, RunRefusesAStdinPipe) {
  Command cmd = Prog("cat");
  cmd.std_in = Stdio::Pipe();
  RunOutput r = RunCapture(Context::Background(), cmd);
  EXPECT_TRUE(r.error);
}

TEST(LineReader, SplitsLinesAndSkipsOverlongOnes) {
  // With a limit of 10, "exactly10c\r" is 11 bytes but passes, since the "\r" is not counted;
  // "0123456789X\r" still has 11 without it and fails. The empty line counts as a line, and
  // "last\r" loses its "\r" even with no newline after it.
  Command cmd = Sh("printf 'short\\n0123456789ABCDEF\\nexactly10c\\r\\n\\n0123456789X\\r\\nlast\\r'");
  cmd.std_out = Stdio::Pipe();
  auto p = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(p.has_value());
  LineReader lines(p->Stdout(), Context::Background(), 10);
  std::vector<std::string> got;
  // Next returns false for an overlong line as well as at the end, so Err decides whether to go
  // on. The guard stops a reader that would report the same long line forever; seven calls are
  // enough here.
  for (int guard = 0; guard < 20; ++guard) {
    if (lines.Next()) {
      got.emplace_back(lines.Line());
    } else if (lines.Err() == ErrLineTooLong) {
      got.emplace_back("<too long>");
    } else {
      break;
    }
  }
  // Also shows that the earlier ErrLineTooLong is cleared once reading has gone on to a clean end.
  EXPECT_FALSE(lines.Err()) << Message(lines.Err());
  EXPECT_EQ(got, (std::vector<std::string>{"short", "<too long>", "exactly10c", "", "<too long>", "last"}));
  EXPECT_FALSE(p->Wait());
}

TEST(LineReader, OverlongLineAcrossManyReadsThenGoesOn) {
  // tr turns the zero bytes into one line of 300,000 characters, well over the default limit of
  // 65,536, so the rest must be skipped across several reads without losing "after" or the numbers
  // behind it.
  Command cmd = Sh("head -c 300000 /dev/zero | tr '\\0' x; echo; echo after; seq 1 50000");
  cmd.std_out = Stdio::Pipe();
  auto p = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(p.has_value());
  LineReader lines(p->Stdout());
  EXPECT_FALSE(lines.Next());
  EXPECT_EQ(lines.Err(), ErrLineTooLong);
  ASSERT_TRUE(lines.Next()) << Message(lines.Err());
  EXPECT_EQ(lines.Line(), "after");
  int n = 0;
  while (lines.Next()) ASSERT_EQ(lines.Line(), std::to_string(++n));
  EXPECT_FALSE(lines.Err());
  EXPECT_EQ(n, 50000);
  EXPECT_FALSE(p->Wait());
}

TEST(LineReader, StopsWhenItsContextEnds) {
  Command cmd = Prog("sleep", {"30"});
  cmd.std_out = Stdio::Pipe();
  auto p = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(p.has_value());
  // Only the reader is tied to this context. The child runs under the background one, so the
  // deadline stops the reading while sleep lives on.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  LineReader lines(p->Stdout(), ctx);
  auto start = Clock::now();
  EXPECT_FALSE(lines.Next());
  EXPECT_EQ(lines.Err(), ErrDeadlineExceeded);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(lines.Next());  // the error stays
  // Dropping the process kills and reaps the child.
  int pid = p->pid();
  { Process gone = std::move(*p); }
  // Signal 0 sends nothing and only checks that the pid exists. An unreaped zombie would still be
  // found, so ESRCH shows that the child was reaped as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessWait, SameResultForEveryCaller) {
  auto p = Process::Start(Context::Background(), Sh("sleep 0.1; exit 7"));
  ASSERT_TRUE(p.has_value());
  Error a, b;
  // Both threads may be waiting at once, each storing into its own variable; the join makes it
  // sound to read a afterwards.
  std::thread t([&] { a = p->Wait(); });
  b = p->Wait();
  t.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(Message(a), "exit status 7");
  EXPECT_EQ(p->Wait(), a);
  p->Kill();  // already reaped: does nothing
  EXPECT_EQ(p->Status()->code, 7);
}

}  // namespace
}  // namespace lw::platform
