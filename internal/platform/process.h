// Child processes: the one way this system runs another program.
//
// A program runs from an argument vector, never through a shell, with the
// environment of this process (or one given), an optional working directory
// and each standard stream connected to /dev/null (the default), this
// process's own stream, a pipe read or written through Process, or a writer
// function fed from a thread of the process.
//
// A child is tied to the Context it was started with: when the context ends
// the child is killed at once (SIGKILL). Once the child has ended or the
// context has ended, the output pipes get at most `wait_delay` (2 s unless
// set) to reach end of file; after that they are closed by force, so a
// grandchild that inherited a pipe cannot hang the reader.
//
// A child never outlives this process: however this process ends (even by
// SIGKILL), the kernel kills every child it started (SIGKILL), whichever of
// its threads started it. Grandchildren are not covered.
//
// Command lines are never part of error texts (they can carry camera
// logins): errors name the program only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::platform {

// The program could not be found: a bare name not on the search path, or a
// path that does not exist. Start's error wraps it.
extern const Error ErrNotFound;
// A read or write on a pipe that was closed (by Close, or by force once the
// grace period after the child's end had passed).
extern const Error ErrPipeClosed;
// The child succeeded but an output stream fed to a writer function was still
// open when the grace period ended, so the output may be incomplete.
extern const Error ErrWaitDelay;
// A line longer than the reader's limit.
extern const Error ErrLineTooLong;

namespace detail {
struct PipeFile;
struct ProcState;
}  // namespace detail

// How one standard stream of the child is connected.
class Stdio {
 public:
  enum class Kind { kNull, kInherit, kPipe, kWriter };
  using WriterFn = std::function<void(std::string_view chunk)>;

  // /dev/null: no input, output thrown away.
  static Stdio Null() { return Stdio(Kind::kNull); }
  // This process's own standard stream.
  static Stdio Inherit() { return Stdio(Kind::kInherit); }
  // A pipe, reached through Process::Stdin, Stdout or Stderr.
  static Stdio Pipe() { return Stdio(Kind::kPipe); }
  // Output only: every chunk the child writes is handed to fn, in order, on
  // a thread of the process, until end of file or the grace period's end.
  static Stdio Writer(WriterFn fn) {
    Stdio s(Kind::kWriter);
    s.writer_ = std::move(fn);
    return s;
  }

  Kind kind() const { return kind_; }
  const WriterFn& writer() const { return writer_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_;
  WriterFn writer_;
};

struct Command {
  // A path (anything with a '/'), or a name looked up on this process's PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries; unset means this process's environment.
  std::optional<std::vector<std::string>> env;
  // The working directory; empty means this process's.
  std::string dir;
  Stdio std_in = Stdio::Null();
  Stdio std_out = Stdio::Null();
  Stdio std_err = Stdio::Null();
  // Standard error goes wherever standard output goes (one shared pipe or
  // writer, so the two stay in the order written); std_err is then ignored.
  bool stderr_to_stdout = false;
  // The time allowed for output pipes to close after the child or the
  // context has ended.
  Nanos wait_delay = std::chrono::seconds(2);
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool Success() const { return code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

// The reading end of a pipe from the child.
class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeFile> f) : f_(std::move(f)) {}
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads what is available (waiting for at least one byte): the count, 0 at
  // end of file. Fails with ErrPipeClosed once closed (also by force), with
  // ctx's error when ctx ends first, or with the system's read error.
  Result<size_t> Read(std::span<char> buf);
  Result<size_t> Read(const Context& ctx, std::span<char> buf);
  // Closes this end; a read waiting on another thread returns ErrPipeClosed.
  void Close();

 private:
  friend class LineReader;
  std::shared_ptr<detail::PipeFile> f_;
};

// The writing end of a pipe to the child's standard input.
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeFile> f) : f_(std::move(f)) {}
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of data, waiting for room as needed. A child that has closed
  // its end gives "write: broken pipe" (never a SIGPIPE to this process).
  Error Write(std::string_view data);
  // Closes this end: the child reads end of file.
  void Close();

 private:
  std::shared_ptr<detail::PipeFile> f_;
};

// Reads a pipe line by line. A line ends at "\n"; a "\r" just before it is
// dropped; a last line without "\n" still counts. Lines longer than
// `max_line` bytes fail with ErrLineTooLong; calling Next again skips the
// rest of that line and goes on with the next.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<PipeReader> pipe, Context ctx = Context::Background(),
                      size_t max_line = 64 * 1024);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Advances to the next line: false at the end of the output or on error.
  bool Next();
  // The current line, valid until the next call of Next.
  std::string_view Line() const { return line_; }
  // nil after a clean end of output; otherwise why reading stopped (ctx's
  // error, ErrLineTooLong, ErrPipeClosed, a read error).
  const Error& Err() const { return err_; }

 private:
  std::shared_ptr<PipeReader> pipe_;
  Context ctx_;
  Registration reg_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t scan_ = 0;   // bytes before this hold no newline
  bool skipping_ = false;
  bool eof_ = false;
  std::string_view line_;
  Error err_;
};

class Process {
 public:
  // Starts cmd tied to ctx. Fails without starting anything when ctx has
  // already ended (its error), when the program is not found (wrapping
  // ErrNotFound), when the working directory is missing, or when the system
  // refuses to run it.
  static Result<Process> Start(const Context& ctx, Command cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A child still running is killed and reaped.
  ~Process();

  int pid() const;
  // The pipes asked for with Stdio::Pipe(), else null.
  std::shared_ptr<PipeWriter> Stdin() const;
  std::shared_ptr<PipeReader> Stdout() const;
  std::shared_ptr<PipeReader> Stderr() const;

  // Waits for the child to end and reaps it, and for writer-fed output to
  // finish (at most the grace period after the end). nil when the child
  // exited with status 0; else an error "exit status N" or "signal: <name>"
  // carrying its ExitStatus (As<ExitStatus>), or ErrWaitDelay. May be called
  // again and from several threads: every call gives the same result.
  Error Wait();
  // The exit status once the child has been reaped.
  std::optional<ExitStatus> Status() const;
  // Kills the child (SIGKILL) if it has not been reaped yet.
  void Kill();
  // Sends sig to the child if it has not been reaped yet (so never to
  // another process that took over its pid).
  void Signal(int sig);

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outcome of RunCapture.
struct RunOutput {
  Error error;          // Start's or Wait's error; nil on success
  std::string output;   // standard output (and standard error when joined)
  std::string errors;   // standard error
  bool output_truncated = false;
  bool errors_truncated = false;
};

// Runs cmd to its end under ctx, collecting standard output and standard
// error (each cut at its limit; the rest is read and dropped so the child
// never blocks). cmd.std_out and cmd.std_err are replaced; a Stdio::Pipe()
// standard input is refused.
RunOutput RunCapture(const Context& ctx, Command cmd, size_t max_output = 16 << 20,
              size_t max_errors = 1 << 20);

}  // namespace lw::platform
