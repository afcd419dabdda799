#include "internal/platform/http_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"

namespace lw::platform::http {

const Error ErrServerClosed = Error::New("http: server closed");

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Gives the server access to the parts of a Request it fills in.
struct RequestAccess {
  static bool SetTarget(Request& r, std::string_view t) { return r.SetTarget(t); }
  static void SetMethod(Request& r, std::string_view m) { r.method_.assign(m); }
  static void SetVersion(Request& r, int v) { r.version_ = v; }
};

namespace {

std::string_view SV(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client's network prefix, the unit that connection and handler shares
// are counted by: the /24 of an IPv4 address (also one mapped into IPv6) and
// the /64 of an IPv6 address, as raw bytes behind a family tag. One host, or
// one site behind one router, rarely spans more; an attacker who wants many
// shares needs many networks.
std::string PrefixOf(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string{'4', static_cast<char>(b[0]), static_cast<char>(b[1]), static_cast<char>(b[2])};
  }
  auto b = a.to_v6().to_bytes();
  std::string out(1, '6');
  out.append(reinterpret_cast<const char*>(b.data()), 8);
  return out;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
                                  std::to_string(ep.port());
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The request parser, with one limit added: Beast keeps a field's name and
// value in 16-bit lengths and throws when either does not fit, which would
// unwind through the I/O thread. A field that long is refused as a header
// that is too large instead.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 public:
  // The longest field name or value the field store holds.
  static constexpr size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

 private:
  void on_field_impl(bhttp::field name, boost::beast::string_view name_string, boost::beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

class HandlerService final : public Service {
 public:
  explicit HandlerService(Handler h) : h_(std::move(h)) {}
  void ServeHTTP(Request& req, Response& resp) const override { h_(req, resp); }

 private:
  Handler h_;
};

class Conn;

}  // namespace

// A request admitted to run, or waiting for a handler thread.
struct Job {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Request> req;
  CancelFunc cancel;
  const std::string* prefix = nullptr;  // the connection's, which outlives the job
};

struct Server::Impl {
  Impl(std::shared_ptr<const Service> s, ServerOptions o)
      : opts(std::move(o)),
        service(std::move(s)),
        // More threads than io_threads run the context (see Run), so it
        // is never told it has one thread.
        ioc(std::max(2, IoThreads(opts.io_threads))),
        acceptor(asio::make_strand(ioc)),
        backoff(acceptor.get_executor()),
        sweeper(acceptor.get_executor()),
        io_threads(IoThreads(opts.io_threads)),
        max_handlers(MaxHandlers(opts.max_handler_threads)),
        per_client_handlers(opts.max_handler_threads_per_client > 0 ? opts.max_handler_threads_per_client
                                                                    : std::max(1, max_handlers / 4)),
        max_queued(opts.max_queued_requests > 0 ? opts.max_queued_requests : 4 * max_handlers),
        per_client_queued(std::max(1, max_queued / 4)) {}

  static int Cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }
  static int IoThreads(int n) {
    if (n > 0) return std::max(2, n);
    return std::clamp(Cores(), 2, 4);
  }
  static int MaxHandlers(int n) {
    if (n > 0) return n;
    return std::clamp(8 * Cores(), 32, 1024);
  }

  void Log(std::string_view msg) {
    if (opts.error_log) opts.error_log(msg);
  }

  // The threads that run the I/O context also run the handlers. A request's
  // handler is posted to the context from its connection's strand, so it
  // runs outside the strand (which stays free for the connection's socket
  // and timers), most often on the thread that read the request, with no
  // hand-over to another thread.
  //
  // A handler takes a slot before it is posted (Admit), and the slots are
  // kept below the threads in the loop: at every moment at least one thread
  // runs no handler and serves the sockets and timers, whatever the handlers
  // wait for. A slot that would need one more thread when none can be
  // started is refused. At most max_handlers slots are taken, and at most
  // per_client_handlers by one client prefix; a request past that waits in
  // a queue of its prefix, and the thread of a handler that ends takes the
  // next waiting request, the prefixes in turn, without going back to the
  // loop.
  //
  // Starts one more thread; tmu is held. False when it could not start.
  bool StartThread() {
    if (opts.thread_start_allowed && !opts.thread_start_allowed()) {
      Log("http: starting a thread: refused");
      return false;
    }
    ++threads;
    ++alive;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error& e) {
      --threads;
      --alive;
      Log(std::string("http: starting a thread: ") + e.what());
      return false;
    }
    return true;
  }

  enum class Admission { kRun, kQueued, kRefused };

  // Takes a handler slot for the job and posts it, or queues it; on refusal
  // the job is left as it was. Runs on the connection's strand.
  Admission Admit(Job& job);
  // Runs a job, then the waiting jobs this thread is given, then gives the
  // slot back.
  void RunJobs(Job job);
  // A job admitted or queued is over. Only the server's destructor waits
  // for the count to reach zero, and only once the server is closed: before
  // that no one is woken (the thread in Serve waits on the same condition).
  void JobDone() {
    if (handlers.fetch_sub(1) == 1 && shutting_down.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
  // Posts a token that ends the thread that runs it, for threads the load
  // no longer needs; runs on the acceptor's strand with each sweep.
  void TrimThreads();

  // A thread of the I/O context. Nothing a client sends may end the
  // process: an exception that escapes a completion handler drops that
  // handler (and with it the connection it served, once its timer lets go)
  // and the thread runs on.
  void Run() {
    pthread_setname_np(pthread_self(), "lw-http");
    this_server = this;
    for (;;) {
      try {
        for (;;) {
          // A handler admitted by the completion this thread just ran
          // starts here, outside the connection's strand.
          if (ready_job) {
            Job job = std::move(*ready_job);
            ready_job.reset();
            RunJobs(std::move(job));
          }
          if (leave_thread || ioc.run_one() == 0) break;
        }
        break;
      } catch (const std::exception& e) {
        Log(std::string("http: I/O thread: ") + e.what());
      } catch (...) {
        Log("http: I/O thread: unknown exception");
      }
    }
    std::lock_guard lk(tmu);
    if (!leave_thread) --threads;  // a leaving thread was taken off when its token was posted
    --alive;
    tcv.notify_all();
  }

  // Set on a thread that is to leave the I/O context.
  static inline thread_local bool leave_thread = false;
  // The server whose context this thread runs, and a job admitted on this
  // thread that it runs as soon as the completion that admitted it returns:
  // the thread that read a request runs its handler without a hand-over
  // through the context's queue (no post, no other thread woken).
  static inline thread_local Impl* this_server = nullptr;
  static inline thread_local std::optional<Job> ready_job;

  Error Listen();
  void Accept();
  // Makes room for one more connection from `prefix`; false when there is
  // none. Sets `reserve` when the connection may serve only requests that
  // carry a valid token (it came past its prefix's share, or into the
  // reserve). When the whole is taken, closes the connection idle the
  // longest; false when every one of them is busy.
  bool MakeRoom(const std::string& prefix, bool& reserve);
  // Closes connections idle, with a body stalled, or with an answer not
  // taken, past their limits, and trims the threads; runs on the acceptor's
  // strand every fraction of the shortest limit.
  void Sweep();
  void Register(const std::shared_ptr<Conn>& c);
  void Unregister(Conn* c);
  void StopAccepting();
  void ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn);

  ServerOptions opts;
  std::shared_ptr<const Service> service;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  asio::steady_timer sweeper;
  std::chrono::milliseconds backoff_delay{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  // The connections of each client prefix, kept while a share is set.
  std::unordered_map<std::string, std::unordered_set<Conn*>> by_prefix;
  std::atomic<int> handlers{0};  // jobs admitted or queued and not yet done
  const int io_threads;
  const int max_handlers, per_client_handlers, max_queued, per_client_queued;

  // The threads of the I/O context (see Run) and the handler slots, under
  // tmu: threads in the loop (not counting those told to leave), threads
  // not yet gone, slots taken, and the most slots taken since the last trim.
  std::mutex tmu;
  std::condition_variable tcv;
  int threads = 0, alive = 0, busy = 0, peak_busy = 0;
  int64_t trimmed_at = 0;
  // Slots taken by prefix, and the queue: a FIFO per prefix, served in turn.
  // A prefix's entry stays at zero until the sweep drops it, so that a
  // request does not add and remove one each time.
  std::unordered_map<std::string, int> busy_by;
  std::unordered_map<std::string, std::deque<Job>> waiting;
  std::deque<std::string> waiting_order;
  int queued = 0;

  bool listening = false;
  bool started = false;
  bool closed = false;  // Shutdown or Close began
  std::atomic<bool> shutting_down{false};
  std::string addr;
};

namespace {

using Impl = Server::Impl;

class Conn final : public std::enable_shared_from_this<Conn>, public ResponseSink {
 public:
  Conn(Impl* srv, tcp::socket sock, std::string prefix, bool reserve)
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        header_timer_(sock_.get_executor()),
        prefix_(std::move(prefix)),
        reserve_(reserve) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
    auto [ctx, cancel] = WithCancel(srv_->opts.base);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  ~Conn() override {
    if (state_ != State::kClosed) srv_->Unregister(this);
  }

  // Everything below runs on the connection's strand, except the
  // ResponseSink methods, which the handler calls on its own thread.
  void Start() {
    error_code ignored;
    sock_.non_blocking(true, ignored);
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->ArmHeaderTimer();
      self->WaitForRequest();
    });
  }

  // For the choice of a connection to close when all are taken: an idle
  // one, or one of the reserve that has shown no valid token yet.
  bool Displaceable() const { return state_ == State::kIdle || (reserve_ && !proven_.load()); }
  void CloseIfDisplaceable() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kIdle || (self->reserve_ && !self->proven_.load())) self->Close();
      else self->claimed_ = false;  // busy again: it stays
    });
  }

  // Closes the connection when no request is being read or handled.
  void CloseIfIdle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kIdle) self->Close();
      else self->claimed_ = false;  // busy again: it stays
    });
  }

  void CloseNow() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // For the sweep and the choice of a connection to close when all are
  // taken: whether it waits for a request or is reading a body, and since
  // when it has been quiet (idle, or without a body byte).
  bool Idle() const { return state_ == State::kIdle; }
  // Idle between requests, after an answer: a kept-alive connection. A
  // connection just accepted is idle too until its first bytes are read,
  // but is about to be used.
  bool KeptAlive() const { return state_ == State::kIdle && answered_.load(); }
  const std::string& Prefix() const { return prefix_; }
  bool Reserve() const { return reserve_; }
  bool ReadingBody() const { return body_reading_.load(); }
  int64_t QuietSince() const { return quiet_since_.load(); }
  // Since when an answer has waited for the client to take a byte; 0 when
  // none waits.
  int64_t WriteWaitingSince() const { return write_since_.load(); }
  // Claims the connection for closing; false when another caller has.
  bool Claim() { return !claimed_.exchange(true); }
  bool Claimable() const { return !claimed_.load(); }

  // Closes the connection when it is still idle, or its body still
  // stalled, since `since`.
  void CloseIfQuietSince(int64_t since) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), since] {
      if (self->quiet_since_.load() != since) return;
      if (self->state_ == State::kIdle || self->body_reading_.load()) self->Close();
    });
  }

  // Cuts the connection when its answer has still taken no byte since
  // `since`: the write waiting for it fails, and so do the handler's next.
  void CutIfWriteStalledSince(int64_t since) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), since] {
      if (self->write_since_.load() == since) self->Close();
    });
  }

  // Answers a request that waited for a handler thread 503 instead, and
  // closes the connection.
  void TurnAway(Job job) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), job = std::move(job)]() mutable {
      job.cancel();
      job.req.reset();
      self->force_close_ = true;
      if (self->state_ != State::kClosed) self->Refuse(503, {}, "Retry-After: 1\r\n");
      job.conn.reset();
      self->srv_->JobDone();
    });
  }

  // Runs the handler of an admitted request on the calling thread; a
  // request whose client left while it waited is dropped with its
  // connection.
  void RunJob(Job& job) {
    bool gone;
    {
      std::lock_guard lk(mu_);
      gone = peer_gone_;
    }
    if (gone) {
      CloseNow();
      job.req.reset();
      job.cancel();
      return;
    }
    try {
      Run(*job.req);
    } catch (...) {
      // Finishing the answer failed (out of memory): the connection goes.
      CloseNow();
    }
    job.req.reset();
    job.cancel();
  }

  // ---- ResponseSink ----
  //
  // The handler writes straight to the socket while that succeeds without
  // blocking, which spares a round trip through the strand for nearly
  // every answer; what the socket does not take at once is written by the
  // strand while the handler waits. The socket is never written from two
  // places at once: the strand writes nothing while a handler runs.

  Error WriteNow(std::initializer_list<std::string_view> parts) override {
    Pending out;
    for (auto p : parts)
      if (!p.empty()) out.views.push_back(p);
    ssize_t n = TrySend(out.views);
    if (n < 0) return ErrConnectionClosed;
    out.Consume(static_cast<size_t>(n));
    if (out.views.empty()) return {};
    std::unique_lock lk(wmu_);
    wdone_ = false;
    lk.unlock();
    asio::post(sock_.get_executor(), [this, &out] {
      if (state_ == State::kClosed) {
        WriteDone(asio::error::not_connected);
        return;
      }
      out.Buffers();
      AsyncWrite(out.bufs, [this](error_code ec) { WriteDone(ec); });
    });
    lk.lock();
    wcv_.wait(lk, [&] { return wdone_; });
    return wec_ ? ErrConnectionClosed : Error();
  }

  void WriteLast(std::string head, std::string body, std::string tail, bool close) override {
    // Nearly every answer goes out whole here, and then costs no copy and
    // no allocation; only what the socket leaves is kept for the strand.
    size_t sent = 0;
    if (!close) {
      std::string_view parts[3];
      size_t count = 0;
      for (const std::string* o : {&head, &body, &tail})
        if (!o->empty()) parts[count++] = *o;
      ssize_t n = TrySend(std::span<const std::string_view>(parts, count));
      if (n < 0) {
        CloseNow();
        return;
      }
      sent = static_cast<size_t>(n);
      if (sent == head.size() + body.size() + tail.size()) {
        Answered();
        return;
      }
    }
    auto out = std::make_shared<Pending>();
    out->owned = {std::move(head), std::move(body), std::move(tail)};
    for (auto& o : out->owned)
      if (!o.empty()) out->views.push_back(o);
    out->Consume(sent);
    asio::post(sock_.get_executor(), [self = shared_from_this(), out, close] {
      if (self->state_ == State::kClosed) return;
      out->Buffers();
      self->AsyncWrite(out->bufs, [self, out, close](error_code ec) { self->OnWritten(ec, close); });
    });
  }

  bool MustClose() const override {
    return close_after_ || force_close_ || srv_->shutting_down.load();
  }

 private:
  enum class State { kIdle, kReading, kHandling, kClosing, kClosed };

  // Bytes still to send: views into the handler's buffers or into `owned`.
  struct Pending {
    std::array<std::string, 3> owned;
    std::vector<std::string_view> views;
    std::vector<asio::const_buffer> bufs;
    void Consume(size_t n) {
      size_t i = 0;
      while (i < views.size() && n >= views[i].size()) n -= views[i++].size();
      views.erase(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(i));
      if (!views.empty()) views[0].remove_prefix(n);
    }
    void Buffers() {
      for (auto v : views) bufs.emplace_back(v.data(), v.size());
    }
  };

  // Writes the buffers whole from the strand, keeping the time of the last
  // progress for the write time limit: the sweep cuts a connection whose
  // client has taken no byte for that long.
  template <class Buffers, class Done>
  void AsyncWrite(const Buffers& bufs, Done done) {
    write_since_ = NowNs();
    asio::async_write(
        sock_, bufs,
        [this](error_code ec, size_t) -> size_t {
          if (ec) return 0;
          write_since_ = NowNs();
          return 65536;
        },
        [this, done = std::move(done)](error_code ec, size_t) mutable {
          write_since_ = 0;
          done(ec);
        });
  }

  // Sends what the socket takes without blocking; the count sent, or -1
  // when the connection is closed or broken.
  ssize_t TrySend(std::span<const std::string_view> views) {
    if (views.empty()) return 0;
    iovec iov[8];
    size_t n = std::min<size_t>(views.size(), 8);
    for (size_t i = 0; i < n; ++i) iov[i] = iovec{const_cast<char*>(views[i].data()), views[i].size()};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    std::lock_guard lk(mu_);
    if (!fd_open_) return -1;
    for (;;) {
      ssize_t sent = ::sendmsg(sock_.native_handle(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  void WriteDone(error_code ec) {
    std::lock_guard lk(wmu_);
    wec_ = ec;
    wdone_ = true;
    wcv_.notify_one();
  }

  // The answer went out whole from the handler: the connection is idle
  // again. A read that is still pending carries on to the next request by
  // itself; otherwise the strand is asked to go on.
  void Answered() {
    bool resume;
    {
      std::lock_guard lk(mu_);
      quiet_since_ = NowNs();
      answered_ = true;
      state_ = State::kIdle;
      resume = !reading_;
    }
    if (srv_->shutting_down.load()) {
      CloseNow();
      return;
    }
    if (resume) asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Resume(); });
  }

  // After an answer written by the strand.
  void OnWritten(error_code ec, bool close) {
    if (state_ == State::kClosed) return;
    if (ec) {
      Close();
      return;
    }
    if (close || close_after_ || force_close_ || srv_->shutting_down.load()) {
      if (body_unread_) LingerClose();
      else Close();
      return;
    }
    bool resume;
    {
      std::lock_guard lk(mu_);
      quiet_since_ = NowNs();
      answered_ = true;
      state_ = State::kIdle;
      resume = !reading_;
    }
    if (resume) Resume();
  }

  // Goes on to the next request once the connection is idle and no read is
  // pending: with the bytes already read, or by waiting for more.
  void Resume() {
    if (state_ != State::kIdle) return;
    if (peer_gone_ || srv_->shutting_down.load()) {
      Close();
      return;
    }
    WaitForRequest();
  }

  // The header of a request has header_timeout from its first byte to
  // arrive whole. The deadline is a time stamp; one timer per connection
  // checks it when it fires and sets itself again for the time left, so a
  // request costs no timer operation, only a clock read.
  void ArmHeaderTimer() {
    header_deadline_ = true;
    header_since_ = NowNs();
    if (header_timer_set_) return;
    SetHeaderTimer(srv_->opts.header_timeout);
  }

  void SetHeaderTimer(std::chrono::nanoseconds after) {
    header_timer_set_ = true;
    header_timer_.expires_after(after);
    header_timer_.async_wait([self = shared_from_this()](error_code ec) {
      self->header_timer_set_ = false;
      if (ec || !self->header_deadline_ || self->state_ == State::kClosed) return;
      const auto spent = std::chrono::nanoseconds(NowNs() - self->header_since_);
      if (spent >= self->srv_->opts.header_timeout) self->Close();
      else self->SetHeaderTimer(self->srv_->opts.header_timeout - spent);
    });
  }

  void DisarmHeaderTimer() { header_deadline_ = false; }

  // Waits for the first byte of the next request; no time limit applies
  // until one arrives (except on a fresh connection).
  void WaitForRequest() {
    if (buf_.size() > 0) {
      ReadHeader();
      return;
    }
    ReadSome();
  }

  // One read of whatever arrives. While a handler runs it tells whether the
  // client went away (or already sent its next request).
  //
  // It waits for the socket to become readable, reads into the stack and
  // keeps only the bytes that came: a connection with nothing buffered (an
  // idle keep-alive one, most of them) holds no read buffer, and a request
  // costs a buffer of its own size, not of the most a read may bring.
  void ReadSome() {
    {
      std::lock_guard lk(mu_);
      reading_ = true;
    }
    if (buf_.size() == 0) buf_.shrink_to_fit();
    WaitReadable();
  }


  // The wait is a one-byte peek rather than async_wait: a receive is first
  // tried at once and otherwise queued on the descriptor as registered,
  // while a wait re-arms the descriptor in the reactor (an epoll_ctl, under
  // the lock every reactor thread takes) each time.
  void WaitReadable() {
    sock_.async_receive(asio::buffer(&peek_, 1), tcp::socket::message_peek,
                        [self = shared_from_this()](error_code ec, size_t) {
      if (!ec) {
        // The socket is in non-blocking mode: this read never waits.
        std::array<char, 4096> scratch;
        size_t n = self->sock_.read_some(asio::buffer(scratch), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          self->WaitReadable();
          return;
        }
        if (!ec) {
          std::memcpy(self->buf_.prepare(n).data(), scratch.data(), n);
          self->buf_.commit(n);
        }
      }
      self->OnReadSome(ec);
    });
  }

  void OnReadSome(error_code ec) {
    State st;
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      st = state_;
      if (st == State::kHandling && ec) peer_gone_ = true;
    }
    switch (st) {
      case State::kHandling:
        // The client went away: its request's context (a child of the
        // connection's) ends now; the connection closes after the answer.
        if (ec) cancel_();
        return;  // the answer's completion goes on from here
      case State::kIdle:
        if (ec) Close();
        else Resume();
        return;
      default:
        return;
    }
  }

  void ReadHeader() {
    state_ = State::kReading;
    if (!header_deadline_) ArmHeaderTimer();
    parser_.emplace();
    parser_->header_limit(srv_->opts.max_header_bytes);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Most often the whole header is here already: it is parsed at once,
    // without a turn through the executor.
    if (buf_.size() > 0) {
      error_code ec;
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec != bhttp::error::need_more) {
        OnHeader(ec);
        return;
      }
    }
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    DisarmHeaderTimer();
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        Refuse(431);
      } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        Close();
      } else {
        Refuse(400);
      }
      return;
    }
    auto& msg = parser_->get();
    req_ = std::make_unique<Request>();
    Request& req = *req_;
    if (msg.version() != 10 && msg.version() != 11) {
      Refuse(505);
      return;
    }
    RequestAccess::SetMethod(req, SV(msg.method_string()));
    RequestAccess::SetVersion(req, msg.version());
    if (!RequestAccess::SetTarget(req, SV(msg.target()))) {
      Refuse(400);
      return;
    }
    Header& h = req.MutableHeaders();
    h.Reserve(16);
    for (const auto& f : msg) h.Add(SV(f.name_string()), SV(f.value()));
    if (msg.version() == 11 && !h.Has("Host")) {
      Refuse(400, "missing required Host header");
      return;
    }
    req.SetRemoteAddr(remote_);
    // Asked only where the answer depends on it: on a reserve connection,
    // and for a request with a body still to come.
    std::optional<bool> token;
    auto has_token = [&] {
      if (!token) token = srv_->opts.valid_token && h.Has("Authorization") && srv_->opts.valid_token(h.Get("Authorization"));
      return *token;
    };
    if (reserve_) {
      if (!has_token()) {
        Refuse(503, {}, "Retry-After: 1\r\n");
        return;
      }
      proven_ = true;
    }
    close_after_ = !parser_->keep_alive();
    force_close_ = false;
    body_unread_ = false;
    peer_gone_ = false;

    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    int64_t limit = std::max<int64_t>(0, srv_->service->BodyLimit(req).value_or(srv_->opts.max_body_bytes));
    auto cl = parser_->content_length();
    if (cl && *cl > static_cast<uint64_t>(limit)) {
      TooLarge();
      return;
    }
    parser_->body_limit(static_cast<uint64_t>(limit));
    body_bytes_ = cl ? static_cast<int64_t>(*cl) : limit;
    body_anonymous_ = srv_->opts.valid_token && !has_token();
    if (msg.version() == 11 && EqualFold(h.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (ec) self->Close();
                          else self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  // Reads the body a part at a time, so that the sweep sees when it stalls.
  void ReadBody() {
    quiet_since_ = NowNs();
    body_reading_ = true;
    ArmBodyTimer();
    ReadBodyPart();
  }

  // The body has body_timeout, and a second more for every min_body_rate
  // bytes it may hold, to arrive whole.
  void ArmBodyTimer() {
    const auto& o = srv_->opts;
    if (o.body_timeout <= std::chrono::nanoseconds::zero()) return;
    auto allowed = o.body_timeout;
    if (o.min_body_rate > 0) {
      const int64_t secs = body_bytes_ / o.min_body_rate;
      allowed += std::chrono::seconds(std::min<int64_t>(secs, int64_t{1} << 32));
    }
    // Without a valid token, a body has a short time whatever its size:
    // such requests (logins) are small, and a client that only trickles
    // them holds a connection for no longer than that.
    if (body_anonymous_ && o.unauthenticated_body_timeout > std::chrono::nanoseconds::zero())
      allowed = std::min(allowed, o.unauthenticated_body_timeout);
    uint64_t gen = ++timer_gen_;
    timer_.expires_after(allowed);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec && self->body_reading_.load() && self->timer_gen_ == gen) self->Close();
    });
  }

  void ReadBodyPart() {
    bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (self->state_ == State::kClosed) return;
      if (!ec && !self->parser_->is_done()) {
        self->quiet_since_ = NowNs();
        self->ReadBodyPart();
        return;
      }
      self->body_reading_ = false;
      ++self->timer_gen_;
      self->timer_.cancel();
      if (ec == bhttp::error::body_limit) {
        self->TooLarge();
      } else if (ec) {
        self->Close();
      } else {
        self->req_->SetBody(std::move(self->parser_->get().body()));
        self->Dispatch();
      }
    });
  }

  // The body is over the limit: it stays unread, the handler is told, and
  // the connection closes after the answer.
  void TooLarge() {
    req_->SetBodyTooLarge(true);
    close_after_ = true;
    body_unread_ = true;
    Dispatch();
  }

  void Dispatch() {
    parser_.reset();
    auto [rctx, rcancel] = WithCancel(ctx_);
    req_->SetCtx(std::move(rctx));
    Job job{shared_from_this(), std::move(req_), rcancel, &prefix_};
    {
      std::lock_guard lk(mu_);
      state_ = State::kHandling;
    }
    // Watch the socket while the handler runs, unless unread body bytes are
    // still coming or the next request is already here.
    if (!body_unread_ && buf_.size() == 0) ReadSome();
    if (srv_->Admit(job) == Impl::Admission::kRefused) {
      // No handler thread for it now: the client may come back shortly.
      rcancel();
      force_close_ = true;
      Refuse(503, {}, "Retry-After: 1\r\n");
    }
  }

  // Runs the handler and sends its answer.
  void Run(Request& req) {
    Response resp(this, req.Method() == "HEAD", req.Version());
    bool abort = false;
    std::string failure;
    try {
      srv_->service->ServeHTTP(req, resp);
    } catch (const AbortHandler&) {
      abort = true;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      srv_->Log("http: panic serving " + remote_ + ": " + failure);
      force_close_ = true;
      if (resp.Committed()) {
        abort = true;
      } else {
        resp.Reset();
        WriteText(resp, 500, "500 Internal Server Error");
      }
    }
    if (abort) {
      CloseNow();
      return;
    }
    resp.Finish();
  }

  // A plain-text refusal of a request that could not be read; the
  // connection closes after it.
  void Refuse(int status, std::string_view detail = {}, std::string_view extra_headers = {}) {
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    refusal_ = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
    refusal_ += extra_headers;
    refusal_ += "\r\n" + text;
    if (!detail.empty()) refusal_ += ": " + std::string(detail);
    {
      std::lock_guard lk(mu_);
      state_ = State::kClosing;
    }
    AsyncWrite(asio::buffer(refusal_), [self = shared_from_this()](error_code) { self->LingerClose(); });
  }

  // Closes after the client has had a moment to read the answer: closing
  // with unread bytes pending would reset the connection and could destroy
  // the answer in flight.
  void LingerClose() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosing;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self = shared_from_this()](error_code) { self->Close(); });
    Discard();
  }

  void Discard() {
    {
      std::lock_guard lk(mu_);
      if (reading_) return;  // the pending read ends when the socket closes
      reading_ = true;
    }
    buf_.clear();
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t) {
      {
        std::lock_guard lk(self->mu_);
        self->reading_ = false;
      }
      if (ec) self->Close();
      else self->Discard();
    });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    {
      std::lock_guard lk(mu_);
      state_ = State::kClosed;
      fd_open_ = false;
    }
    header_deadline_ = false;
    timer_.cancel();
    header_timer_.cancel();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    cancel_();
    srv_->Unregister(this);
  }

  Impl* srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  asio::steady_timer header_timer_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<Request> req_;
  std::string remote_;
  const std::string prefix_;
  // Accepted past its prefix's share or into the reserve: serves only
  // requests that carry a valid token.
  const bool reserve_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  bool header_deadline_ = false;
  bool header_timer_set_ = false;
  int64_t header_since_ = 0;
  uint64_t timer_gen_ = 0;
  std::atomic<int64_t> quiet_since_{NowNs()};
  std::atomic<bool> body_reading_{false};
  std::atomic<bool> claimed_{false};
  bool body_unread_ = false;
  int64_t body_bytes_ = 0;  // the most the body being read may hold
  bool body_anonymous_ = false;  // the request being read carries no valid token
  bool close_after_ = false;
  std::atomic<bool> force_close_{false};
  std::string refusal_;
  std::atomic<int64_t> write_since_{0};
  std::atomic<bool> proven_{false};  // a reserve connection showed a valid token
  std::atomic<bool> answered_{false};  // at least one answer has gone out

  // Shared by the strand and the handler: the state (changed from
  // kHandling to kIdle by whichever finishes the answer), whether a read is
  // pending, whether the peer has gone, and whether the descriptor may
  // still be written.
  std::mutex mu_;
  std::atomic<State> state_{State::kIdle};
  bool reading_ = false;
  bool peer_gone_ = false;
  bool fd_open_ = true;
  char peek_ = 0;  // where the readiness peek puts the byte it leaves unread

  // A write that the handler waits for.
  std::mutex wmu_;
  std::condition_variable wcv_;
  bool wdone_ = false;
  error_code wec_;
};

}  // namespace

Error Impl::Listen() {
  LW_TRY(HostPort hp, SplitHostPort(opts.addr));
  const std::string& host = hp.host;
  const std::string& port_text = hp.port;
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = static_cast<unsigned>(std::stoul(port_text))) > 65535)
    return Errorf("listen tcp %s: invalid port %q", opts.addr, port_text);

  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(ioc);
      auto results = res.resolve(host, port_text, ec);
      if (ec || results.empty()) return Errorf("listen tcp %s: lookup %s: %s", opts.addr, host, ec.message());
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, static_cast<uint16_t>(port));
    }
  }
  auto open = [&](const tcp::endpoint& e) -> error_code {
    error_code c;
    acceptor.open(e.protocol(), c);
    if (c) return c;
    acceptor.set_option(asio::socket_base::reuse_address(true), c);
    if (e.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), c);
    acceptor.bind(e, c);
    if (!c) acceptor.listen(asio::socket_base::max_listen_connections, c);
    if (c) {
      error_code ignored;
      acceptor.close(ignored);
    }
    return c;
  };
  ec = open(ep);
  if (ec && host.empty()) ec = open(tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port)));  // no IPv6 here
  if (ec) return Errorf("listen tcp %s: %s", opts.addr, ec.message());
  addr = FormatEndpoint(acceptor.local_endpoint(ec));
  listening = true;
  return {};
}

Impl::Admission Impl::Admit(Job& job) {
  const std::string& prefix = *job.prefix;
  Job pushed_out;
  {
    std::lock_guard lk(tmu);
    int& mine = busy_by[prefix];
    if (busy < max_handlers && mine < per_client_handlers) {
      // One thread stays outside the handlers: the slot needs a thread
      // beyond those the taken slots may occupy.
      if (threads - busy < 2 && !StartThread()) return Admission::kRefused;
      ++busy;
      ++mine;
      peak_busy = std::max(peak_busy, busy);
    } else {
      auto& q = waiting[prefix];
      bool room = q.size() < static_cast<size_t>(per_client_queued);
      if (room && queued >= max_queued) {
        // A full queue makes room for a prefix that waits less than the
        // one that waits most: that one's latest request is turned away.
        std::deque<Job>* most = nullptr;
        for (auto& [p, other] : waiting)
          if (!most || other.size() > most->size()) most = &other;
        room = most != nullptr && most->size() > q.size() + 1;
        if (room) {
          pushed_out = std::move(most->back());
          most->pop_back();
          --queued;
        }
      }
      if (!room) {
        if (q.empty()) waiting.erase(prefix);
        return Admission::kRefused;
      }
      // A prefix that had nothing waiting goes first in the turn: one
      // request of a client that rarely waits is not put behind every
      // prefix that keeps the queue full.
      if (q.empty()) waiting_order.push_front(prefix);
      q.push_back(std::move(job));
      ++queued;
      handlers.fetch_add(1);
    }
  }
  if (pushed_out.conn) {
    Conn* c = pushed_out.conn.get();
    c->TurnAway(std::move(pushed_out));
    return Admission::kQueued;
  }
  if (!job.conn) return Admission::kQueued;
  handlers.fetch_add(1);
  if (this_server == this && !ready_job) {
    ready_job.emplace(std::move(job));
    // An empty turn wakes a sleeping peer, if there is one, so that the
    // reactor is watched while this thread runs the handler: otherwise, on
    // a busy host, the other threads sleep until this one is done and the
    // server gets less of the CPU than the load needs. With no thread
    // asleep it costs no system call.
    asio::post(ioc, [] {});
  } else {
    asio::post(ioc, [this, job = std::move(job)]() mutable { RunJobs(std::move(job)); });
  }
  return Admission::kRun;
}

void Impl::RunJobs(Job job) {
  for (;;) {
    const std::string prefix = *job.prefix;  // short: no allocation
    job.conn->RunJob(job);
    job.conn.reset();
    bool more = false;
    {
      std::lock_guard lk(tmu);
      if (auto it = busy_by.find(prefix); it != busy_by.end()) --it->second;
      // The next waiting request whose prefix is below its share, the
      // prefixes in turn; this thread keeps the slot for it.
      for (size_t n = waiting_order.size(); n > 0 && !more; --n) {
        std::string p = std::move(waiting_order.front());
        waiting_order.pop_front();
        auto it = waiting.find(p);
        int& theirs = busy_by[p];
        if (theirs >= per_client_handlers) {
          waiting_order.push_back(p);
          continue;
        }
        ++theirs;
        job = std::move(it->second.front());
        it->second.pop_front();
        --queued;
        if (it->second.empty()) waiting.erase(it);
        else waiting_order.push_back(p);
        more = true;
      }
      if (!more) --busy;
    }
    JobDone();
    if (!more) return;
  }
}

void Impl::TrimThreads() {
  // Every spare_thread_timeout, the threads beyond the steady set that the
  // most handlers seen at once (and one more) did not need leave. A steady
  // load keeps its threads; a burst's threads go once it has passed.
  const int64_t every = std::max<int64_t>(opts.spare_thread_timeout.count(), 1'000'000);
  const int64_t now = NowNs();
  int excess = 0;
  {
    std::lock_guard lk(tmu);
    if (now - trimmed_at < every) return;
    trimmed_at = now;
    const int keep = std::max(io_threads, peak_busy + 2);
    excess = std::max(0, threads - keep);
    threads -= excess;
    peak_busy = busy;
  }
  for (int i = 0; i < excess; ++i) asio::post(ioc, [] { leave_thread = true; });
}

void Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || shutting_down.load() || !acceptor.is_open()) return;
      // Out of descriptors or a similar passing trouble: wait and try again.
      Log("http: accept error: " + ec.message());
      backoff_delay = std::min(std::max(backoff_delay * 2, std::chrono::milliseconds(5)),
                               std::chrono::milliseconds(1000));
      backoff.expires_after(backoff_delay);
      backoff.async_wait([this](error_code e) {
        if (!e) Accept();
      });
      return;
    }
    backoff_delay = std::chrono::milliseconds(0);
    error_code ignored;
    std::string prefix;
    if (auto ep = sock.remote_endpoint(ignored); !ignored) prefix = PrefixOf(ep);
    bool reserve = false;
    if (!MakeRoom(prefix, reserve)) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: 23\r\n\r\n503 Service Unavailable";
      (void)::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      sock.close(ignored);
      Accept();
      return;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(this, std::move(sock), std::move(prefix), reserve);
    Register(c);
    Accept();
  });
}

bool Impl::MakeRoom(const std::string& prefix, bool& reserve) {
  reserve = false;
  const int per_client = opts.max_connections_per_client;
  const int cap = opts.max_connections;
  if (cap <= 0 && per_client <= 0) return true;
  // With a token check, connections past a prefix's share or in the
  // reserve serve only requests that carry a valid token.
  const bool tokens = static_cast<bool>(opts.valid_token);
  const int open_cap = cap <= 0 ? std::numeric_limits<int>::max()
                                : std::max(0, cap - std::max(0, opts.reserved_connections));
  std::shared_ptr<Conn> oldest;
  // Released only after the lock: dropping the last reference to a
  // connection unregisters it, which takes the lock.
  std::vector<std::shared_ptr<Conn>> seen;
  // The connection, among `candidates`, quiet the longest that `eligible`
  // admits and nobody has claimed; counts the unclaimed ones in `held`.
  size_t held = 0;
  auto pick = [&](auto&& candidates, auto&& eligible) {
    int64_t since = std::numeric_limits<int64_t>::max();
    for (std::shared_ptr<Conn> c : candidates) {
      if (!c) continue;
      if (c->Claimable()) {
        ++held;
        if (eligible(*c) && c->QuietSince() < since) {
          since = c->QuietSince();
          oldest = c;
        }
      }
      seen.push_back(std::move(c));
    }
  };
  auto all = [&] {
    std::vector<std::shared_ptr<Conn>> v;
    v.reserve(conns.size());
    for (auto& [p, w] : conns) v.push_back(w.lock());
    return v;
  };
  {
    std::lock_guard lk(mu);
    const std::unordered_set<Conn*>* own = nullptr;
    if (per_client > 0) {
      auto it = by_prefix.find(prefix);
      if (it != by_prefix.end() && it->second.size() >= static_cast<size_t>(per_client)) own = &it->second;
    }
    const size_t total = conns.size();
    if (!own && total < static_cast<size_t>(open_cap)) return true;
    if (!own && tokens) {
      // The open part is full: the newcomer takes the place of the
      // kept-alive connection idle the longest, so that idle ones
      // never keep out a client without a token (a sign-in). Only when none
      // is idle does it go to the reserve, whose idle connections are kept
      // for the signed-in clients they serve.
      pick(all(), [](const Conn& c) { return c.KeptAlive() && !c.Reserve(); });
      if (oldest && oldest->Claim()) {
        oldest->CloseIfIdle();
        return true;
      }
      oldest.reset();
    }
    if (tokens) {
      reserve = true;
      if (cap <= 0 || total < static_cast<size_t>(cap)) return true;
    }
    // Connections already claimed for closing are on their way out. When
    // the prefix's share is full (and no token can lift it), only its own
    // connections are candidates: closing one of them makes room under both
    // limits. Idle connections may be closed, and so may reserve
    // connections that have not yet shown a valid token.
    const bool within_own = own && !tokens;
    held = 0;
    if (within_own) {
      std::vector<std::shared_ptr<Conn>> mine;
      mine.reserve(own->size());
      for (Conn* p : *own)
        if (auto it = conns.find(p); it != conns.end()) mine.push_back(it->second.lock());
      pick(std::move(mine), [](const Conn& c) { return c.Displaceable(); });
    } else {
      pick(all(), [](const Conn& c) { return c.Displaceable(); });
    }
    const size_t limit = static_cast<size_t>(within_own ? per_client : cap);
    if (held < limit) return true;
    if (!oldest || !oldest->Claim()) return false;
  }
  oldest->CloseIfDisplaceable();
  return true;
}

void Impl::Sweep() {
  if (shutting_down.load()) return;
  using std::chrono::nanoseconds;
  const nanoseconds idle = opts.idle_timeout, write = opts.write_timeout;
  nanoseconds shortest = std::chrono::seconds(4);
  if (idle > nanoseconds::zero()) shortest = std::min(shortest, idle);
  if (write > nanoseconds::zero()) shortest = std::min(shortest, write);
  if (opts.spare_thread_timeout > nanoseconds::zero()) shortest = std::min(shortest, opts.spare_thread_timeout);
  sweeper.expires_after(std::clamp<nanoseconds>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1)));
  sweeper.async_wait([this, idle, write](error_code ec) {
    if (ec || shutting_down.load()) return;
    const int64_t now = NowNs();
    const int64_t idle_cutoff = idle > nanoseconds::zero() ? now - idle.count() : std::numeric_limits<int64_t>::min();
    const int64_t write_cutoff = write > nanoseconds::zero() ? now - write.count() : std::numeric_limits<int64_t>::min();
    ForEachConn([idle_cutoff, write_cutoff](const std::shared_ptr<Conn>& c) {
      int64_t since = c->QuietSince();
      if ((c->Idle() || c->ReadingBody()) && since < idle_cutoff) c->CloseIfQuietSince(since);
      int64_t waiting = c->WriteWaitingSince();
      if (waiting != 0 && waiting < write_cutoff) c->CutIfWriteStalledSince(waiting);
    });
    {
      std::lock_guard lk(tmu);
      std::erase_if(busy_by, [](const auto& entry) { return entry.second == 0; });
    }
    TrimThreads();
    Sweep();
  });
}

void Impl::Register(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(mu);
    conns.emplace(c.get(), c);
    if (opts.max_connections_per_client > 0) by_prefix[c->Prefix()].insert(c.get());
  }
  c->Start();
  if (shutting_down.load()) c->CloseIfIdle();
}

void Impl::Unregister(Conn* c) {
  std::lock_guard lk(mu);
  if (conns.erase(c) == 0) return;
  if (opts.max_connections_per_client > 0) {
    auto it = by_prefix.find(c->Prefix());
    if (it != by_prefix.end()) {
      it->second.erase(c);
      if (it->second.empty()) by_prefix.erase(it);
    }
  }
  if (conns.empty()) cv.notify_all();
}

void Impl::StopAccepting() {
  bool running;
  {
    std::lock_guard lk(mu);
    running = started;
  }
  auto stop = [this] {
    error_code ec;
    acceptor.close(ec);
    backoff.cancel();
    sweeper.cancel();
  };
  if (running) asio::post(acceptor.get_executor(), stop);
  else stop();  // no I/O thread has touched the acceptor
}

void Impl::ForEachConn(const std::function<void(const std::shared_ptr<Conn>&)>& fn) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(mu);
    live.reserve(conns.size());
    for (auto& [p, w] : conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) fn(c);
}

// ---- Server -------------------------------------------------------------------

Server::Server(std::shared_ptr<const Service> service, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(service), std::move(opts))) {}

Server::Server(Handler handler, ServerOptions opts)
    : Server(std::make_shared<HandlerService>(std::move(handler)), std::move(opts)) {}

Server::~Server() {
  Close();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->conns.empty() && impl_->handlers == 0; });
  }
  // Every connection is closed and every timer cancelled: the I/O threads
  // run out of work and return.
  impl_->work.reset();
  std::unique_lock tl(impl_->tmu);
  impl_->tcv.wait(tl, [&] { return impl_->alive == 0; });
}

Error Server::Listen() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return ErrServerClosed;
  if (impl_->listening) return {};
  return impl_->Listen();
}

std::string Server::Addr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->addr;
}

Error Server::Serve() {
  LW_CHECK(Listen());
  std::unique_lock lk(impl_->mu);
  if (impl_->closed) return ErrServerClosed;
  if (!impl_->started) {
    impl_->started = true;
    impl_->work.emplace(impl_->ioc.get_executor());
    {
      std::lock_guard tl(impl_->tmu);
      for (int i = 0; i < impl_->io_threads; ++i) impl_->StartThread();
      impl_->trimmed_at = NowNs();
    }
    asio::post(impl_->acceptor.get_executor(), [this] {
      impl_->Accept();
      impl_->Sweep();
    });
  }
  impl_->cv.wait(lk, [&] { return impl_->closed; });
  return ErrServerClosed;
}

Error Server::Shutdown(const Context& ctx) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->shutting_down.store(true);
    impl_->cv.notify_all();
  }
  impl_->StopAccepting();
  impl_->ForEachConn([](const std::shared_ptr<Conn>& c) { c->CloseIfIdle(); });
  Registration reg = ctx.OnDone([this] {
    std::lock_guard lk(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->conns.empty() || ctx.Done(); });
  if (impl_->conns.empty()) return {};
  return ctx.Err();
}

Error Server::Shutdown(std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  Error err = Shutdown(ctx);
  cancel();
  return err;
}

void Server::Close() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->shutting_down.store(true);
    impl_->cv.notify_all();
  }
  impl_->StopAccepting();
  impl_->ForEachConn([](const std::shared_ptr<Conn>& c) { c->CloseNow(); });
}

}  // namespace lw::platform::http
