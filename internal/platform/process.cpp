#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace lw::platform {

const Error ErrNotFound = Error::New("executable file not found in $PATH");
const Error ErrPipeClosed = Error::New("process: pipe closed");
const Error ErrWaitDelay = Error::New("process: output still open when the grace period ended");
const Error ErrLineTooLong = Error::New("process: line too long");

namespace {

// The system's text for an errno value, starting in lower case
// ("no such file or directory").
std::string ErrnoText(int e) {
  const char* d = strerrordesc_np(e);
  std::string s = d ? d : "errno " + std::to_string(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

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

  void Kill() {
    std::lock_guard lk(mu);
    // A child not yet reaped still owns its pid, so this never hits another
    // process.
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  struct FaGuard {
    posix_spawn_file_actions_t* fa;
    ~FaGuard() { posix_spawn_file_actions_destroy(fa); }
  } fa_guard{&fa};

  std::shared_ptr<detail::PipeFile> in_file, out_file, err_file;
  std::vector<std::pair<std::shared_ptr<detail::PipeFile>, Stdio::WriterFn>> writers;

  // Connects the child's descriptor `target` as `how` says.
  auto connect = [&](const Stdio& how, int target, std::shared_ptr<detail::PipeFile>* file) -> Error {
    switch (how.kind()) {
      case Stdio::Kind::kInherit:
        return Error();
      case Stdio::Kind::kNull:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        return Error();
      case Stdio::Kind::kPipe:
      case Stdio::Kind::kWriter: {
        if (target == 0 && how.kind() == Stdio::Kind::kWriter)
          return Error::New("process: standard input cannot be a writer");
        int child_end = -1;
        LW_TRY(int parent, make_pipe(target == 0, &child_end));
        posix_spawn_file_actions_adddup2(&fa, child_end, target);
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
  if (cmd.stderr_to_stdout) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else LW_CHECK(connect(cmd.std_err, 2, &err_file));
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // Nothing else of this process reaches the child, even descriptors that
  // other threads opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The child starts with no blocked signals and default dispositions, even
  // for signals this process blocks or ignores (SIGPIPE, shutdown signals).
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), cmd.env ? envp.data() : environ);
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
