// The helper's socket server: connections read concurrently, one request and
// one answer per connection, every request and every retry pass under one
// lock.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/mounthelper/json.h"
#include "internal/platform/json.h"
#include "internal/platform/net.h"
#include "internal/platform/strings.h"
#include "internal/storaged/storaged.h"

namespace lw::storaged {

using platform::Errorf;
using platform::Json;

namespace {

// Far above any real request; a client cannot make the helper buffer more.
constexpr size_t kMaxRequestBytes = 1 << 20;
// The time allowed to write an answer.
constexpr std::chrono::seconds kWriteTimeout{10};

Response BadRequest(std::string msg) { return Response{.OK = false, .Code = "bad_request", .Error = std::move(msg)}; }

// Member names are matched without regard to case: the keys of every
// object are lowered before the request is read.
Json LowerKeys(const Json& j) {
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[platform::ToLower(it.key())] = LowerKeys(it.value());
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& v : j) out.push_back(LowerKeys(v));
    return out;
  }
  return j;
}

std::optional<Request> ParseRequest(std::string_view text) {
  auto parsed = platform::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto req = platform::DecodeJson<Request>(LowerKeys(*parsed));
  if (!req) return std::nullopt;
  return std::move(*req);
}

// The same iSCSI target: the portal with its default port, the IQN in any
// case (IQNs are case-insensitive).
bool SameTarget(const ISCSISpec& a, const ISCSISpec& b) {
  auto portal = [](std::string p) { return p.find(':') == std::string::npos ? p + ":3260" : p; };
  return portal(a.Portal) == portal(b.Portal) && platform::EqualFold(a.IQN, b.IQN);
}

// Mounts a recorded or requested pool the way its kind mounts.
Error MountByKind(const Context& ctx, const Mounter& m, const std::string& name, const Entry& e) {
  if (e.Kind == "smb" && e.SMB) return m.MountSMB(ctx, name, *e.SMB);
  if (e.Kind == "nfs" && e.NFS) return m.MountNFS(ctx, name, *e.NFS);
  if (e.Kind == "iscsi" && e.ISCSI) return m.AttachISCSI(ctx, name, *e.ISCSI);
  return Errorf("unknown or malformed kind %q", e.Kind);
}

}  // namespace

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return platform::Fail(Errorf("listen unix %s: path too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return platform::Fail(Errorf("socket: %s", std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    Error e = Errorf("listen unix %s: %s", path, std::strerror(errno));
    ::close(fd);
    return platform::Fail(e);
  }
  return fd;
}

Response OpErr(const Error& err) {
  return Response{.OK = false, .Code = platform::Is(err, ErrNeedsFormat) ? "needs_format" : "mount_failed",
                  .Error = err.message()};
}

Server::Server(Mounter mounter, State state, platform::Logger log)
    : mounter_(std::move(mounter)), state_(std::move(state)), log_(std::move(log)) {
  if (mounter_.runner == nullptr) mounter_.runner = &exec_;
}

bool Server::Mounted(const std::string& path) const { return is_mounted ? is_mounted(path) : DefaultIsMounted(path); }

Error Server::Serve(const Context& ctx, int fd) {
  // Connections in flight; Serve returns only once each has ended.
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  auto wait_below = [&](int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return active < n; });
  };
  Error result;
  for (;;) {
    if (Error e = platform::WaitFD(ctx, fd, POLLIN)) {
      if (!ctx.Done()) result = Errorf("accept: %w", e);
      break;
    }
    int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (!ctx.Done()) result = Errorf("accept: %s", std::strerror(errno));
      break;
    }
    wait_below(kMaxConnections);
    {
      std::lock_guard lk(mu);
      ++active;
    }
    auto conn = std::make_shared<platform::Conn>(cfd);
    auto serve_one = [this, ctx, conn, &mu, &cv, &active] {
      HandleConn(ctx, *conn);
      std::lock_guard lk(mu);
      --active;
      cv.notify_all();
    };
    try {
      std::thread(serve_one).detach();
    } catch (const std::system_error&) {
      serve_one();  // no thread to be had: serve it here
    }
  }
  wait_below(1);
  return result;
}

void Server::HandleConn(const Context& ctx, platform::Conn& conn) {
  std::optional<Request> req;
  {
    // A client that sends nothing, or half a request, is cut off after the
    // read time-out so that the next one is served.
    auto [read_ctx, cancel] = platform::WithTimeout(ctx, read_timeout);
    auto text = mounthelper::ReadValue(read_ctx, conn, kMaxRequestBytes);
    cancel();
    if (text) req = ParseRequest(*text);
  }
  Response resp = req ? Dispatch(ctx, *req) : BadRequest("bad json");
  // The answer is written even when shutdown has begun: a request that a
  // signal cut short still reports its failure.
  auto [write_ctx, cancel] = platform::WithTimeout(Context::Background(), kWriteTimeout);
  if (Error e = conn.Write(write_ctx, mounthelper::EncodeResponse(resp) + "\n"))
    log_.Warn("storaged: write response", "err", e);
  cancel();
  conn.Close();
}

Response Server::Dispatch(const Context& ctx, const Request& req) {
  std::lock_guard lk(mu_);
  return DispatchLocked(ctx, req);
}

Response Server::DispatchLocked(const Context& ctx, const Request& req) {
  const std::string& verb = req.Verb;
  if (verb == "status") return Status();
  if (verb == "update") return HandleUpdate(ctx, req);
  if (verb != "mount" && verb != "format" && verb != "test" && verb != "unmount")
    return BadRequest(platform::Sprintf("unknown verb %q", verb));

  if (Error e = ValidateName(req.Name)) return BadRequest(e.message());
  if (verb == "unmount") return Unmount(ctx, req.Name);
  auto entry = ValidateSpec(req);
  if (!entry) return BadRequest(entry.error().message());
  std::string server;
  if (entry->SMB) server = entry->SMB->Server;
  if (entry->NFS) server = entry->NFS->Server;
  if (entry->ISCSI) {
    server = entry->ISCSI->Portal;
    if (auto hp = platform::SplitHostPort(server); hp) server = hp->host;
  }
  if (Error e = CheckHostAddresses(ctx, server, host_checks)) return BadRequest(e.message());

  if (verb == "test") return Test(ctx, req.Name, *entry);
  if (verb == "format") {
    if (entry->Kind != "iscsi") return BadRequest("format applies to iscsi only");
    if (req.Confirm != "FORMAT") return BadRequest("format requires confirm:\"FORMAT\"");
    if (Error e = mounter_.FormatISCSI(ctx, req.Name, *entry->ISCSI)) return OpErr(e);
  } else if (Error e = MountEntry(ctx, req.Name, *entry)) {
    return OpErr(e);
  }
  if (Error e = SaveEntry(req.Name, *entry)) return OpErr(e);
  return Response{.OK = true, .MountPoint = mounter_.MountPoint(req.Name)};
}

Error Server::MountEntry(const Context& ctx, const std::string& name, const Entry& e) {
  return MountByKind(ctx, mounter_, name, e);
}

Error Server::SaveEntry(const std::string& name, const Entry& e) {
  LW_TRY(Entries entries, state_.Load());
  entries[name] = e;
  return state_.Save(entries);
}

bool Server::TargetInUse(const Entries& entries, const ISCSISpec& s, const std::string& except) const {
  for (const auto& [name, e] : entries)
    if (name != except && e.Kind == "iscsi" && e.ISCSI && SameTarget(*e.ISCSI, s)) return true;
  return false;
}

Response Server::Test(const Context& ctx, const std::string& name, const Entry& e) {
  const std::string test_name = ".test-" + name;
  // A test of a target that a recorded pool uses (its own settings, say)
  // must not log that pool's session out from under its file system. When
  // the state cannot be read, the session is left alone.
  bool logout = false;
  if (e.Kind == "iscsi") {
    auto entries = state_.Load();
    logout = entries && !TargetInUse(*entries, *e.ISCSI, "");
  }
  Error err = MountEntry(ctx, test_name, e);
  if (err) {
    if (e.Kind == "iscsi") (void)mounter_.DetachISCSI(ctx, test_name, *e.ISCSI, logout);
    (void)mounter_.Unmount(ctx, test_name);
    return OpErr(err);
  }
  Error down = e.Kind == "iscsi" ? mounter_.DetachISCSI(ctx, test_name, *e.ISCSI, logout)
                                 : mounter_.Unmount(ctx, test_name);
  if (down) log_.Warn("storaged: test teardown", "name", test_name, "err", down);
  return Response{.OK = true};
}

Response Server::Unmount(const Context& ctx, const std::string& name) {
  auto entries = state_.Load();
  if (!entries) return OpErr(entries.error());
  auto it = entries->find(name);
  Error err;
  if (it != entries->end() && it->second.Kind == "iscsi" && it->second.ISCSI) {
    // Another pool on the same target keeps the session: logging out would
    // take the device away under its mounted file system.
    err = mounter_.DetachISCSI(ctx, name, *it->second.ISCSI, !TargetInUse(*entries, *it->second.ISCSI, name));
  } else {
    err = mounter_.Unmount(ctx, name);
  }
  if (err) return OpErr(err);
  entries->erase(name);
  if (Error e = state_.Save(*entries)) return OpErr(e);
  return Response{.OK = true};
}

Response Server::Status() {
  auto entries = state_.Load();
  if (!entries) return OpErr(entries.error());
  Response resp{.OK = true};
  for (const auto& [name, e] : *entries) {
    const std::string mp = mounter_.MountPoint(name);
    resp.Mounts.push_back(mounthelper::MountStatus{.Name = name, .Kind = e.Kind, .MountPoint = mp, .Mounted = Mounted(mp)});
  }
  return resp;
}

void Server::RetryMissing(const Context& ctx) {
  std::lock_guard lk(mu_);
  auto entries = state_.Load();
  if (!entries) {
    log_.Error("storaged: retry load state", "err", entries.error());
    return;
  }
  for (const auto& [name, e] : *entries) {
    if (ctx.Done()) return;
    if (Mounted(mounter_.MountPoint(name))) continue;
    if (Error err = MountEntry(ctx, name, e))
      log_.Warn("storaged: retry mount failed", "pool", name, "err", err);
    else
      log_.Info("storaged: retry mount succeeded", "pool", name);
  }
}

void Server::RetryLoop(const Context& ctx, platform::Nanos period) {
  while (ctx.Sleep(period)) RetryMissing(ctx);
}

std::map<std::string, Error> Reconcile(const Context& ctx, const Mounter& m, const Entries& entries) {
  std::map<std::string, Error> failed;
  for (const auto& [name, e] : entries) {
    if (Error err = MountByKind(ctx, m, name, e)) failed[name] = err;
  }
  return failed;
}

}  // namespace lw::storaged
