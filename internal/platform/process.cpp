#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace lw::platform {

const Error ErrNotFound = Error::New("executable file not found in $PATH");
const Error ErrPipeClosed = Error::New("process: pipe closed");
const Error ErrWaitDelay = Error::New("process: output still open when the grace period ended");
const Error ErrLineTooLong = Error::New("process: line too long");

namespace {

int64_t SteadyNanos() { return Clock::now().time_since_epoch().count(); }

// Makes sure fd is not one of 0, 1, 2 (the child's targets); keeps CLOEXEC.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

namespace detail {

struct ProcState {
  explicit ProcState(Nanos g) : grace(g) {}
  const Nanos grace;
  // When the output pipes are closed by force: steady-clock nanoseconds, 0
  // until the child or the context has ended.
  std::atomic<int64_t> deadline{0};
  std::vector<std::weak_ptr<PipeFile>> pipes;  // set before any thread starts

  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool reaped = false;
  std::optional<ExitStatus> status;
  bool done = false;  // the monitor has finished; result is final
  Error result;

  void Kill() { Signal(SIGKILL); }
  void Signal(int sig) {
    std::lock_guard lk(mu);
    // A child not yet reaped still owns its pid, so this never hits another
    // process.
    if (!reaped && pid > 0) ::kill(pid, sig);
  }
  void Arm();
};

struct PipeFile {
  PipeFile(int f, std::shared_ptr<ProcState> p) : fd(f), proc(std::move(p)) {
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~PipeFile() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  int fd;
  int wake;  // made readable to interrupt a wait in poll
  std::shared_ptr<ProcState> proc;
  std::mutex mu;
  int active = 0;  // threads inside a read or write
  std::atomic<bool> closed{false};
  std::atomic<bool> forced{false};

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
  void Close() {
    std::lock_guard lk(mu);
    if (closed.exchange(true)) return;
    Wake();
    // A thread inside a read or write closes the descriptor when it leaves,
    // so it is never closed (and its number reused) under a running call.
    if (active == 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  bool Enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu);
    if (--active == 0 && closed && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

void ProcState::Arm() {
  int64_t want = SteadyNanos() + grace.count();
  if (want == 0) want = 1;
  int64_t unset = 0;
  if (!deadline.compare_exchange_strong(unset, want)) return;
  for (auto& w : pipes)
    if (auto p = w.lock()) p->Wake();
}

// Runs op (a read or a write) until it moves data, waiting in poll while the
// pipe is not ready. Stops on close, on the grace deadline, or when ctx ends.
template <class Op>
Result<size_t> PipeIO(PipeFile& f, short events, const Context* ctx, Op op) {
  if (!f.Enter()) return Fail(ErrPipeClosed);
  Result<size_t> r = [&]() -> Result<size_t> {
    for (;;) {
      if (f.closed) return Fail(ErrPipeClosed);
      int timeout = -1;
      if (int64_t dl = f.proc ? f.proc->deadline.load() : 0) {
        int64_t left = dl - SteadyNanos();
        if (left <= 0) {
          f.forced = true;
          f.Close();
          return Fail(ErrPipeClosed);
        }
        timeout = static_cast<int>((left + 999'999) / 1'000'000);
      }
      if (ctx && ctx->Done()) return Fail(ctx->Err());
      ssize_t n = op(f.fd);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        int e = errno;
        return Fail(Errorf("%s: %s", events == POLLIN ? "read" : "write", ErrnoText(e)));
      }
      pollfd p[2] = {{f.fd, events, 0}, {f.wake, POLLIN, 0}};
      if (::poll(p, 2, timeout) > 0 && (p[1].revents & POLLIN)) {
        uint64_t v;
        [[maybe_unused]] ssize_t drained = ::read(f.wake, &v, sizeof v);
      }
    }
  }();
  f.Leave();
  return r;
}

Result<size_t> ReadPipe(PipeFile& f, std::span<char> buf, const Context* ctx) {
  return PipeIO(f, POLLIN, ctx, [&](int fd) { return ::read(fd, buf.data(), buf.size()); });
}

}  // namespace detail

// ---- ExitStatus --------------------------------------------------------------

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* d = sigdescr_np(signal);
    std::string s = d ? d : "signal " + std::to_string(signal);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  return "exit status " + std::to_string(code);
}

// ---- pipes ------------------------------------------------------------------

PipeReader::~PipeReader() { Close(); }

Result<size_t> PipeReader::Read(std::span<char> buf) { return detail::ReadPipe(*f_, buf, nullptr); }

Result<size_t> PipeReader::Read(const Context& ctx, std::span<char> buf) {
  auto f = f_;
  Registration reg = ctx.OnDone([f] { f->Wake(); });
  return detail::ReadPipe(*f_, buf, &ctx);
}

void PipeReader::Close() { f_->Close(); }

PipeWriter::~PipeWriter() { Close(); }

Error PipeWriter::Write(std::string_view data) {
  while (!data.empty()) {
    auto n = detail::PipeIO(*f_, POLLOUT, nullptr, [&](int fd) -> ssize_t {
      // Block SIGPIPE on this thread for the write; a write to a pipe whose
      // reader is gone then fails with EPIPE, and the pending signal it
      // raised is taken away again.
      sigset_t pipe_set, pending, old;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      sigpending(&pending);
      bool was_pending = sigismember(&pending, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
      ssize_t w = ::write(fd, data.data(), data.size());
      int e = errno;
      if (w < 0 && e == EPIPE && !was_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      errno = e;
      return w;
    });
    if (!n) return n.error();
    data.remove_prefix(*n);
  }
  return Error();
}

void PipeWriter::Close() { f_->Close(); }

// ---- LineReader -------------------------------------------------------------

LineReader::LineReader(std::shared_ptr<PipeReader> pipe, Context ctx, size_t max_line)
    : pipe_(std::move(pipe)), ctx_(std::move(ctx)), max_line_(max_line) {
  auto f = pipe_->f_;
  reg_ = ctx_.OnDone([f] { f->Wake(); });
}

LineReader::~LineReader() = default;

bool LineReader::Next() {
  constexpr size_t kChunk = 64 * 1024;
  line_ = {};
  if (err_) {
    if (err_ != ErrLineTooLong) return false;  // other errors end the reading
    err_ = Error();
  }
  for (;;) {
    size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      size_t begin = start_;
      start_ = scan_ = nl + 1;
      if (skipping_) {
        skipping_ = false;  // the rest of an overlong line is behind us
        continue;
      }
      size_t end = nl;
      if (end > begin && buf_[end - 1] == '\r') --end;
      if (end - begin > max_line_) {
        err_ = ErrLineTooLong;
        return false;
      }
      line_ = std::string_view(buf_).substr(begin, end - begin);
      return true;
    }
    if (skipping_) {
      buf_.clear();
      start_ = 0;
    } else if (buf_.size() - start_ > max_line_ + 1) {  // room for a "\r" kept
      skipping_ = true;
      buf_.clear();
      start_ = scan_ = 0;
      err_ = ErrLineTooLong;
      return false;
    }
    scan_ = buf_.size();
    if (eof_) {
      if (start_ >= buf_.size() || skipping_) return false;
      size_t begin = start_, end = buf_.size();
      start_ = scan_ = end;
      if (buf_[end - 1] == '\r') --end;
      if (end - begin > max_line_) {
        err_ = ErrLineTooLong;
        return false;
      }
      line_ = std::string_view(buf_).substr(begin, end - begin);
      return true;
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = detail::ReadPipe(*pipe_->f_, std::span<char>(buf_.data() + old, kChunk), &ctx_);
    buf_.resize(old + (n ? *n : 0));
    if (!n) {
      err_ = n.error();
      return false;
    }
    if (*n == 0) eof_ = true;
  }
}

// ---- spawning ------------------------------------------------------------------
//
// Children must never outlive this process: a recorder's ffmpeg left running
// after the daemon died would go on writing its segment and pulling the
// camera next to the recorder of the restarted daemon. Each child therefore
// asks the kernel for SIGKILL when its parent goes away (PR_SET_PDEATHSIG).
// That parent is the *thread* that created the child, not the process, so
// every child is created by one thread that lives as long as the process.
// posix_spawn cannot set the death signal, so the child is made with a
// vfork-style clone (shared memory, the spawning thread suspended until the
// exec) and prepares itself with plain system calls only.

namespace {

// What the child does to its descriptors before the exec, in order.
struct FdAction {
  enum Kind { kDup2, kOpenNull } kind;
  int fd;      // kDup2: the descriptor to copy
  int target;  // the child's descriptor to set
  int flags;   // kOpenNull: open flags
};

// Everything the child reads; prepared before the clone, so the child only
// makes system calls.
struct ChildSpec {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const FdAction* actions = nullptr;
  size_t n_actions = 0;
  const char* dir = nullptr;  // null: stay in this process's directory
  pid_t parent = -1;
  volatile int err = 0;  // set by the child when a step fails
};

[[noreturn]] void ChildFail(ChildSpec* spec, int e) {
  spec->err = e;
  _exit(127);
}

int ChildMain(void* arg) {
  auto* spec = static_cast<ChildSpec*>(arg);
  // The child starts with the spawning thread's mask (every signal blocked
  // but SIGCHLD, which it cannot receive yet), so no handler of this process
  // runs here. Dispositions go back to the defaults, even for signals this
  // process ignores, before the mask is cleared just ahead of the exec.
  // glibc's reserved signals refuse the change, which does not matter: the
  // exec resets caught signals.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);

  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(spec, errno);
  // The process may have died before the request took effect; the child
  // has then been handed to another parent and must not run the program.
  if (::getppid() != spec->parent) _exit(127);

  for (size_t i = 0; i < spec->n_actions; ++i) {
    const FdAction& a = spec->actions[i];
    int fd = a.fd;
    if (a.kind == FdAction::kOpenNull) {
      fd = ::open("/dev/null", a.flags | O_CLOEXEC);
      if (fd < 0) ChildFail(spec, errno);
    }
    if (fd != a.target && ::dup2(fd, a.target) < 0) ChildFail(spec, errno);
    if (a.kind == FdAction::kOpenNull && fd != a.target) ::close(fd);
  }
  if (spec->dir && ::chdir(spec->dir) != 0) ChildFail(spec, errno);
  // Nothing else of this process reaches the child, even descriptors that
  // other threads opened without close-on-exec.
  ::closefrom(3);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(spec->path, spec->argv, spec->envp);
  ChildFail(spec, errno);
}

// The thread that creates every child, alive until the process ends. Its
// state is never destroyed, so it is safe to use up to the process's end.
class Spawner {
 public:
  // The spawner of this process (a forked copy of the process gets its own,
  // since the thread does not survive a fork).
  static Result<Spawner*> Get() {
    static std::mutex mu;
    static Spawner* current = nullptr;
    std::lock_guard lk(mu);
    pid_t self = ::getpid();
    if (current == nullptr || current->pid_ != self) {
      auto* s = new Spawner(self);
      if (Error e = s->Launch()) return Fail(e);
      current = s;
    }
    return current;
  }

  // Creates the child on the spawner thread: its pid, or the error number
  // of the step that failed.
  std::pair<pid_t, int> Spawn(ChildSpec& spec) {
    Job job{&spec};
    {
      std::lock_guard lk(mu_);
      queue_.push_back(&job);
    }
    work_.notify_one();
    std::unique_lock lk(mu_);
    finished_.wait(lk, [&] { return job.done; });
    return {job.pid, job.err};
  }

 private:
  struct Job {
    ChildSpec* spec;
    bool done = false;
    pid_t pid = -1;
    int err = 0;
  };

  explicit Spawner(pid_t pid) : pid_(pid) {}

  Error Launch() {
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      int e = errno;
      return Errorf("process: spawner stack: %s", ErrnoText(e));
    }
    stack_ = static_cast<char*>(stack);
    // The thread blocks every signal but SIGCHLD, and its children start
    // with its mask: no handler of this process can run in a child before
    // the child has reset its dispositions. SIGCHLD, which no child receives
    // before its exec, stays open because it is sent to the thread that
    // created the child: blocked there, a child's end would be queued for
    // the process and wake another thread, cutting short a socket wait with
    // a time-out there (EINTR), although the signal itself is then ignored.
    sigset_t mask, old;
    sigfillset(&mask);
    sigdelset(&mask, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &mask, &old);
    Error err;
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (const std::system_error& e) {
      err = Errorf("process: spawner thread: %s", e.what());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  void Loop() {
    for (;;) {
      Job* job;
      {
        std::unique_lock lk(mu_);
        work_.wait(lk, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      ChildSpec& spec = *job->spec;
      spec.parent = pid_;
      spec.err = 0;
      // The child shares this memory and runs on the spawner's spare stack
      // until its exec; this thread waits for that (CLONE_VFORK).
      pid_t pid = ::clone(ChildMain, stack_ + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &spec);
      int err = pid < 0 ? errno : spec.err;
      if (pid > 0 && err != 0) {
        // The child failed before or at its exec and has exited: reap it.
        int ws;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
      }
      {
        std::lock_guard lk(mu_);
        job->pid = pid;
        job->err = err;
        job->done = true;
      }
      finished_.notify_all();
    }
  }

  static constexpr size_t kStackSize = 128 * 1024;
  const pid_t pid_;
  char* stack_ = nullptr;
  std::mutex mu_;
  std::condition_variable work_, finished_;
  std::deque<Job*> queue_;
};

}  // namespace

// ---- Process ----------------------------------------------------------------

struct Process::Impl {
  std::shared_ptr<detail::ProcState> st;
  std::thread monitor;
  Registration reg;
  std::shared_ptr<PipeWriter> in;
  std::shared_ptr<PipeReader> out, err;

  ~Impl() {
    reg.Release();
    if (st) st->Kill();
    if (monitor.joinable()) monitor.join();
  }
};

namespace {

// Finds a program by name on PATH the way a shell would, but never in a
// directory given relative to the working directory.
Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Fail(Error::New("exec: no command"));
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  std::string_view path = env ? env : "/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat sb;
      if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
          faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: %q: %w", name, ErrNotFound));
}

struct FdCloser {
  std::vector<int> fds;
  ~FdCloser() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// Copies a writer-fed stream to its function until end of file or the grace
// deadline; true when it was cut off by the deadline.
bool CopyToWriter(detail::PipeFile& f, const Stdio::WriterFn& fn) {
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = detail::ReadPipe(f, std::span<char>(buf.data(), buf.size()), nullptr);
    if (!n || *n == 0) break;
    if (fn) fn(std::string_view(buf.data(), *n));
  }
  bool forced = f.forced.load();
  f.Close();
  return forced;
}

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Start(const Context& ctx, Command cmd) {
  if (ctx.Done()) return Fail(ctx.Err());
  LW_TRY(std::string path, LookPath(cmd.program));
  if (!cmd.dir.empty()) {
    struct stat sb;
    if (::stat(cmd.dir.c_str(), &sb) != 0) {
      int e = errno;
      return Fail(Errorf("chdir %s: %s", cmd.dir, ErrnoText(e)));
    }
    if (!S_ISDIR(sb.st_mode)) return Fail(Errorf("chdir %s: %s", cmd.dir, ErrnoText(ENOTDIR)));
  }

  auto st = std::make_shared<detail::ProcState>(cmd.wait_delay);
  FdCloser child_ends;  // closed in this process once the child has them

  // One pipe: returns the parent's end; the child's end goes to child_ends.
  auto make_pipe = [&](bool child_reads, int* child_end) -> Result<int> {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      return Fail(Errorf("pipe: %s", ErrnoText(e)));
    }
    p[0] = AboveStdio(p[0]);
    p[1] = AboveStdio(p[1]);
    int parent = child_reads ? p[1] : p[0];
    *child_end = child_reads ? p[0] : p[1];
    child_ends.fds.push_back(*child_end);
    if (parent < 0 || *child_end < 0) {
      if (parent >= 0) ::close(parent);
      return Fail(Error::New("pipe: no descriptor above 2"));
    }
    fcntl(parent, F_SETFL, fcntl(parent, F_GETFL) | O_NONBLOCK);
    return parent;
  };

  std::vector<FdAction> actions;

  std::shared_ptr<detail::PipeFile> in_file, out_file, err_file;
  std::vector<std::pair<std::shared_ptr<detail::PipeFile>, Stdio::WriterFn>> writers;

  // Connects the child's descriptor `target` as `how` says.
  auto connect = [&](const Stdio& how, int target, std::shared_ptr<detail::PipeFile>* file) -> Error {
    switch (how.kind()) {
      case Stdio::Kind::kInherit:
        return Error();
      case Stdio::Kind::kNull:
        actions.push_back({FdAction::kOpenNull, -1, target, target == 0 ? O_RDONLY : O_WRONLY});
        return Error();
      case Stdio::Kind::kPipe:
      case Stdio::Kind::kWriter: {
        if (target == 0 && how.kind() == Stdio::Kind::kWriter)
          return Error::New("process: standard input cannot be a writer");
        int child_end = -1;
        LW_TRY(int parent, make_pipe(target == 0, &child_end));
        actions.push_back({FdAction::kDup2, child_end, target, 0});
        auto f = std::make_shared<detail::PipeFile>(parent, st);
        st->pipes.push_back(f);
        if (how.kind() == Stdio::Kind::kWriter) writers.emplace_back(f, how.writer());
        else *file = f;
        return Error();
      }
    }
    return Error();
  };

  LW_CHECK(connect(cmd.std_in, 0, &in_file));
  LW_CHECK(connect(cmd.std_out, 1, &out_file));
  if (cmd.stderr_to_stdout) actions.push_back({FdAction::kDup2, 1, 2, 0});
  else LW_CHECK(connect(cmd.std_err, 2, &err_file));
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(cmd.program.data());
  for (auto& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    envp.reserve(cmd.env->size() + 1);
    for (auto& e : *cmd.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // The child starts with no blocked signals, default dispositions (even for
  // signals this process blocks or ignores: SIGPIPE, shutdown signals), only
  // its three standard streams, and death by SIGKILL when this process ends.
  ChildSpec spec;
  spec.path = path.c_str();
  spec.argv = argv.data();
  spec.envp = cmd.env ? envp.data() : environ;
  spec.actions = actions.data();
  spec.n_actions = actions.size();
  spec.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  LW_TRY(Spawner * spawner, Spawner::Get());
  auto [pid, rc] = spawner->Spawn(spec);
  if (rc != 0) {
    std::string text = Sprintf("fork/exec %s: %s", path, ErrnoText(rc));
    if (rc == ENOENT) return Fail(Error::Wrapping(text, {ErrNotFound}));
    return Fail(Error::New(text));
  }
  {
    std::lock_guard lk(st->mu);
    st->pid = pid;
  }

  auto impl = std::make_unique<Impl>();
  impl->st = st;
  if (in_file) impl->in = std::make_shared<PipeWriter>(in_file);
  if (out_file) impl->out = std::make_shared<PipeReader>(out_file);
  if (err_file) impl->err = std::make_shared<PipeReader>(err_file);

  std::vector<std::thread> copiers;
  auto forced = std::make_shared<std::atomic<bool>>(false);
  for (auto& [f, fn] : writers)
    copiers.emplace_back([f = f, fn = std::move(fn), forced] {
      if (CopyToWriter(*f, fn)) *forced = true;
    });

  impl->monitor = std::thread([st, forced, copiers = std::move(copiers)]() mutable {
    siginfo_t info{};
    int wr;
    do wr = waitid(P_PID, st->pid, &info, WEXITED | WNOWAIT);
    while (wr < 0 && errno == EINTR);
    int wait_errno = wr < 0 ? errno : 0;
    std::optional<ExitStatus> status;
    {
      std::lock_guard lk(st->mu);
      int ws = 0;
      pid_t r;
      do r = waitpid(st->pid, &ws, 0);
      while (r < 0 && errno == EINTR);
      if (r == st->pid) {
        ExitStatus es;
        if (WIFEXITED(ws)) es.code = WEXITSTATUS(ws);
        else if (WIFSIGNALED(ws)) es.signal = WTERMSIG(ws);
        status = es;
        st->status = es;
      } else if (wait_errno == 0) {
        wait_errno = errno;
      }
      st->reaped = true;
    }
    st->Arm();
    for (auto& t : copiers) t.join();

    Error result;
    if (!status) result = Errorf("wait: %s", ErrnoText(wait_errno));
    else if (!status->Success()) result = Error::WithDetail(*status, status->String());
    else if (forced->load()) result = ErrWaitDelay;
    {
      std::lock_guard lk(st->mu);
      st->result = result;
      st->done = true;
    }
    st->cv.notify_all();
  });

  // Registered last: when ctx has already ended this runs at once.
  impl->reg = ctx.OnDone([st] {
    st->Kill();
    st->Arm();
  });
  return Process(std::move(impl));
}

int Process::pid() const { return impl_->st->pid; }
std::shared_ptr<PipeWriter> Process::Stdin() const { return impl_->in; }
std::shared_ptr<PipeReader> Process::Stdout() const { return impl_->out; }
std::shared_ptr<PipeReader> Process::Stderr() const { return impl_->err; }

Error Process::Wait() {
  auto& st = *impl_->st;
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] { return st.done; });
  return st.result;
}

std::optional<ExitStatus> Process::Status() const {
  std::lock_guard lk(impl_->st->mu);
  return impl_->st->status;
}

void Process::Kill() { impl_->st->Kill(); }
void Process::Signal(int sig) { impl_->st->Signal(sig); }

// ---- RunCapture --------------------------------------------------------------

namespace {
// Keeps the first `max` bytes written and drops the rest.
struct Bounded {
  size_t max;
  std::string data;
  bool truncated = false;
  void Add(std::string_view chunk) {
    size_t room = max - data.size();
    if (chunk.size() > room) {
      truncated = true;
      chunk = chunk.substr(0, room);
    }
    data.append(chunk);
  }
};
}  // namespace

RunOutput RunCapture(const Context& ctx, Command cmd, size_t max_output, size_t max_errors) {
  RunOutput result;
  if (cmd.std_in.kind() == Stdio::Kind::kPipe) {
    result.error = Error::New("process: RunCapture cannot give standard input a pipe");
    return result;
  }
  Bounded out{max_output, {}}, err{max_errors, {}};
  // The copier threads that call these finish inside Wait, before the
  // buffers are read below.
  cmd.std_out = Stdio::Writer([&out](std::string_view c) { out.Add(c); });
  cmd.std_err = Stdio::Writer([&err](std::string_view c) { err.Add(c); });
  {
    auto p = Process::Start(ctx, std::move(cmd));
    if (!p) {
      result.error = p.error();
      return result;
    }
    result.error = p->Wait();
  }
  result.output = std::move(out.data);
  result.output_truncated = out.truncated;
  result.errors = std::move(err.data);
  result.errors_truncated = err.truncated;
  return result;
}

}  // namespace lw::platform
