#include "internal/platform/http_server.h"

#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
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

// The client's address without the port, an IPv4 address mapped into IPv6
// written as IPv4: what the connections of one client have in common.
std::string HostOf(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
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
        io_threads(IoThreads(opts.io_threads)) {}

  static int IoThreads(int n) {
    if (n > 0) return n;
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }

  void Log(std::string_view msg) {
    if (opts.error_log) opts.error_log(msg);
  }

  // The threads that run the I/O context also run the handlers. A request's
  // handler is posted to the context from its connection's strand, so it
  // runs outside the strand (which stays free for the connection's socket
  // and timers), most often on the thread that read the request, with no
  // hand-over to another thread. At least one thread is always outside a
  // handler: a handler that starts when no other thread is free starts one
  // more, so a handler that blocks never holds up the sockets or another
  // request. A thread whose handler ends while more than twice io_threads
  // threads are free leaves.
  //
  // Starts one more thread; tmu is held.
  void StartThread() {
    ++running;
    ++alive;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: the ones there are carry on.
      --running;
      --alive;
      Log(std::string("http: starting a thread: ") + e.what());
    }
  }

  void EnterHandler() {
    std::lock_guard lk(tmu);
    ++in_handler;
    if (running - in_handler < 1) StartThread();
  }

  // Whether the calling thread is to leave once its handler is done.
  bool LeaveHandler() {
    std::lock_guard lk(tmu);
    --in_handler;
    if (running - in_handler <= 2 * io_threads) return false;
    --running;
    return true;
  }

  // A thread of the I/O context. Nothing a client sends may end the
  // process: an exception that escapes a completion handler drops that
  // handler (and with it the connection it served, once its timer lets go)
  // and the thread runs on.
  void Run() {
    bool left = false;
    for (;;) {
      try {
        while (ioc.run_one() > 0) {
          if (leave_thread) {
            left = true;
            break;
          }
        }
        break;
      } catch (const std::exception& e) {
        Log(std::string("http: I/O thread: ") + e.what());
      } catch (...) {
        Log("http: I/O thread: unknown exception");
      }
    }
    std::lock_guard lk(tmu);
    if (!left) --running;
    --alive;
    tcv.notify_all();
  }

  // Set on a thread that is to leave the I/O context after its handler.
  static inline thread_local bool leave_thread = false;

  Error Listen();
  void Accept();
  // Makes room for one more connection from `host` when max_connections
  // are held, or max_connections_per_client from that host: closes the
  // connection idle the longest (among the host's own when its share is
  // full); false when every one of them is busy.
  bool MakeRoom(const std::string& host);
  // Closes connections idle, or with a body stalled, past the idle limit;
  // runs on the acceptor's strand every fraction of that limit.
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
  // The connections of each client address, kept while a share is set.
  std::unordered_map<std::string, std::unordered_set<Conn*>> by_host;
  std::atomic<int> handlers{0};  // handlers submitted and not yet returned
  // The threads of the I/O context (see Run): those in its loop, those of
  // them running a handler, and those not yet gone.
  const int io_threads;
  std::mutex tmu;
  std::condition_variable tcv;
  int running = 0, in_handler = 0, alive = 0;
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
  Conn(Impl* srv, tcp::socket sock, std::string host)
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        header_timer_(sock_.get_executor()),
        host_(std::move(host)) {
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
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->ArmHeaderTimer();
      self->WaitForRequest();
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
  const std::string& Host() const { return host_; }
  bool ReadingBody() const { return body_reading_.load(); }
  int64_t QuietSince() const { return quiet_since_.load(); }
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
      asio::async_write(sock_, out.bufs, [this](error_code ec, size_t) { WriteDone(ec); });
    });
    lk.lock();
    wcv_.wait(lk, [&] { return wdone_; });
    return wec_ ? ErrConnectionClosed : Error();
  }

  void WriteLast(std::string head, std::string body, std::string tail, bool close) override {
    auto out = std::make_shared<Pending>();
    out->owned = {std::move(head), std::move(body), std::move(tail)};
    for (auto& o : out->owned)
      if (!o.empty()) out->views.push_back(o);
    if (!close) {
      ssize_t n = TrySend(out->views);
      if (n < 0) {
        CloseNow();
        return;
      }
      out->Consume(static_cast<size_t>(n));
      if (out->views.empty()) {
        Answered();
        return;
      }
    }
    asio::post(sock_.get_executor(), [self = shared_from_this(), out, close] {
      if (self->state_ == State::kClosed) return;
      out->Buffers();
      asio::async_write(self->sock_, out->bufs,
                        [self, out, close](error_code ec, size_t) { self->OnWritten(ec, close); });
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

  // Sends what the socket takes without blocking; the count sent, or -1
  // when the connection is closed or broken.
  ssize_t TrySend(const std::vector<std::string_view>& views) {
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
  void ReadSome() {
    {
      std::lock_guard lk(mu_);
      reading_ = true;
    }
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      if (!ec) self->buf_.commit(n);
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
        if (ec) req_cancel_();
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
    {
      std::lock_guard lk(mu_);
      state_ = State::kHandling;
    }
    parser_.reset();
    auto [rctx, rcancel] = WithCancel(ctx_);
    req_->SetCtx(std::move(rctx));
    req_cancel_ = rcancel;
    // Watch the socket while the handler runs, unless unread body bytes are
    // still coming or the next request is already here.
    if (!body_unread_ && buf_.size() == 0) ReadSome();
    srv_->handlers.fetch_add(1);
    asio::post(srv_->ioc, [self = shared_from_this(), req = std::move(req_), rcancel]() mutable {
      Impl* srv = self->srv_;
      srv->EnterHandler();
      try {
        self->Run(*req);
      } catch (...) {
        // Finishing the answer failed (out of memory): the connection goes.
        self->CloseNow();
      }
      req.reset();
      rcancel();
      self.reset();
      if (srv->handlers.fetch_sub(1) == 1) {
        std::lock_guard lk(srv->mu);
        srv->cv.notify_all();
      }
      if (srv->LeaveHandler()) Impl::leave_thread = true;
    });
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
  void Refuse(int status, std::string_view detail = {}) {
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    refusal_ = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    if (!detail.empty()) refusal_ += ": " + std::string(detail);
    state_ = State::kClosing;
    asio::async_write(sock_, asio::buffer(refusal_),
                      [self = shared_from_this()](error_code, size_t) { self->LingerClose(); });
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
    sock_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, size_t) {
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
  const std::string host_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  CancelFunc req_cancel_;
  bool header_deadline_ = false;
  bool header_timer_set_ = false;
  int64_t header_since_ = 0;
  uint64_t timer_gen_ = 0;
  std::atomic<int64_t> quiet_since_{NowNs()};
  std::atomic<bool> body_reading_{false};
  std::atomic<bool> claimed_{false};
  bool body_unread_ = false;
  int64_t body_bytes_ = 0;  // the most the body being read may hold
  bool close_after_ = false;
  std::atomic<bool> force_close_{false};
  std::string refusal_;
  std::array<char, 4096> drain_;

  // Shared by the strand and the handler: the state (changed from
  // kHandling to kIdle by whichever finishes the answer), whether a read is
  // pending, whether the peer has gone, and whether the descriptor may
  // still be written.
  std::mutex mu_;
  std::atomic<State> state_{State::kIdle};
  bool reading_ = false;
  bool peer_gone_ = false;
  bool fd_open_ = true;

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
    std::string host;
    if (auto ep = sock.remote_endpoint(ignored); !ignored) host = HostOf(ep);
    if (!MakeRoom(host)) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: 23\r\n\r\n503 Service Unavailable";
      (void)::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      sock.close(ignored);
      Accept();
      return;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(this, std::move(sock), std::move(host));
    Register(c);
    Accept();
  });
}

bool Impl::MakeRoom(const std::string& host) {
  const int per_client = opts.max_connections_per_client;
  if (opts.max_connections <= 0 && per_client <= 0) return true;
  std::shared_ptr<Conn> oldest;
  // Released only after the lock: dropping the last reference to a
  // connection unregisters it, which takes the lock.
  std::vector<std::shared_ptr<Conn>> seen;
  {
    std::lock_guard lk(mu);
    const std::unordered_set<Conn*>* own = nullptr;
    if (per_client > 0) {
      auto it = by_host.find(host);
      if (it != by_host.end() && it->second.size() >= static_cast<size_t>(per_client)) own = &it->second;
    }
    const bool full = opts.max_connections > 0 && conns.size() >= static_cast<size_t>(opts.max_connections);
    if (!own && !full) return true;
    // Connections already claimed for closing are on their way out. When
    // the client's share is full, only its own connections are candidates:
    // closing one of them makes room under both limits.
    size_t held = 0;
    int64_t since = std::numeric_limits<int64_t>::max();
    auto consider = [&](std::shared_ptr<Conn> c) {
      if (!c) return;
      if (c->Claimable()) {
        ++held;
        if (c->Idle() && c->QuietSince() < since) {
          since = c->QuietSince();
          oldest = c;
        }
      }
      seen.push_back(std::move(c));
    };
    if (own) {
      seen.reserve(own->size());
      for (Conn* p : *own)
        if (auto it = conns.find(p); it != conns.end()) consider(it->second.lock());
    } else {
      seen.reserve(conns.size());
      for (auto& [p, w] : conns) consider(w.lock());
    }
    const size_t limit = static_cast<size_t>(own ? per_client : opts.max_connections);
    if (held < limit) return true;
    if (!oldest || !oldest->Claim()) return false;
  }
  oldest->CloseIfIdle();
  return true;
}

void Impl::Sweep() {
  if (opts.idle_timeout <= std::chrono::nanoseconds::zero() || shutting_down.load()) return;
  auto every = std::clamp<std::chrono::nanoseconds>(opts.idle_timeout / 4, std::chrono::milliseconds(5),
                                                    std::chrono::seconds(1));
  sweeper.expires_after(every);
  sweeper.async_wait([this](error_code ec) {
    if (ec || shutting_down.load()) return;
    const int64_t cutoff = NowNs() - opts.idle_timeout.count();
    ForEachConn([cutoff](const std::shared_ptr<Conn>& c) {
      int64_t since = c->QuietSince();
      if ((c->Idle() || c->ReadingBody()) && since < cutoff) c->CloseIfQuietSince(since);
    });
    Sweep();
  });
}

void Impl::Register(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(mu);
    conns.emplace(c.get(), c);
    if (opts.max_connections_per_client > 0) by_host[c->Host()].insert(c.get());
  }
  c->Start();
  if (shutting_down.load()) c->CloseIfIdle();
}

void Impl::Unregister(Conn* c) {
  std::lock_guard lk(mu);
  if (conns.erase(c) == 0) return;
  if (opts.max_connections_per_client > 0) {
    auto it = by_host.find(c->Host());
    if (it != by_host.end()) {
      it->second.erase(c);
      if (it->second.empty()) by_host.erase(it);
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
