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
#include <deque>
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

// The server a checked entry names: SMB or NFS server, iSCSI portal host.
std::string ServerOf(const Entry& e) {
  if (e.SMB) return e.SMB->Server;
  if (e.NFS) return e.NFS->Server;
  if (e.ISCSI) {
    auto hp = SplitPortal(e.ISCSI->Portal);
    return hp ? hp->host : e.ISCSI->Portal;
  }
  return {};
}

// The iSCSI settings with the portal's host replaced by its checked
// address (an IPv6 address in brackets, with the default port).
Result<ISCSISpec> PinPortal(ISCSISpec s, const platform::IPAddr& ip) {
  LW_TRY(platform::HostPort hp, SplitPortal(s.Portal));
  const std::string addr = ip.String();
  if (hp.port.empty() && !ip.Is6())
    s.Portal = addr;
  else
    s.Portal = platform::JoinHostPort(addr, hp.port.empty() ? "3260" : hp.port);
  return s;
}

// Mounts a checked pool the way its kind mounts, at the server address that
// was checked: NFS and iSCSI by that address in place of the name, SMB with
// the name in the source and the address pinned by the option ip=.
Error MountByKind(const Context& ctx, const Mounter& m, const std::string& name, const Entry& e,
                  const platform::IPAddr& ip) {
  const std::string addr = ip.String();
  const std::string host = ip.Is6() ? "[" + addr + "]" : addr;
  if (e.Kind == "smb" && e.SMB) return m.MountSMB(ctx, name, *e.SMB, addr);
  if (e.Kind == "nfs" && e.NFS) {
    NFSSpec s = *e.NFS;
    s.Server = host;
    return m.MountNFS(ctx, name, s);
  }
  if (e.Kind == "iscsi" && e.ISCSI) {
    auto s = PinPortal(*e.ISCSI, ip);
    if (!s) return s.error();
    return m.AttachISCSI(ctx, name, *s);
  }
  return Errorf("unknown or malformed kind %q", e.Kind);
}

}  // namespace

Error MountRecorded(const Context& ctx, const Mounter& m, const std::string& name, const Entry& e,
                    const HostChecks& checks) {
  // The file is checked as a request is: it may have been written by an
  // older helper, or by hand.
  auto refused = [&](const Error& why) { return Errorf("refused state entry %q: %w", name, why); };
  if (Error err = ValidateName(name)) return refused(err);
  auto checked = ValidateSpec(Request{.Kind = e.Kind, .SMB = e.SMB, .NFS = e.NFS, .ISCSI = e.ISCSI});
  if (!checked) return refused(checked.error());
  auto ip = CheckHostAddresses(ctx, ServerOf(*checked), checks);
  if (!ip) return refused(ip.error());
  return MountByKind(ctx, m, name, *checked, *ip);
}

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return platform::Fail(Errorf("listen unix %s: path too long", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return platform::Fail(Errorf("socket: %s", std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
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
  // Connections in flight, in all and by peer user, and those of a user
  // that waits for one of that user's own to end; Serve returns only once
  // each has ended.
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  std::map<uid_t, int> by_user;
  std::map<uid_t, std::deque<int>> waiting;
  auto wait_below = [&](int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return active < n; });
  };
  // Serves cfd, then the connections of the same user that wait, one after
  // the other, on the same thread.
  auto serve_user = [this, ctx, &mu, &cv, &active, &by_user, &waiting](int cfd, uid_t uid) {
    for (;;) {
      {
        platform::Conn conn(cfd);
        HandleConn(ctx, conn);
      }
      std::lock_guard lk(mu);
      auto w = waiting.find(uid);
      if (w != waiting.end() && !w->second.empty()) {
        cfd = w->second.front();
        w->second.pop_front();
        continue;
      }
      if (w != waiting.end()) waiting.erase(w);
      --active;
      if (--by_user[uid] == 0) by_user.erase(uid);
      cv.notify_all();
      return;
    }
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
    // The kernel's word for who connected. A user that already holds its
    // share of connections waits behind its own, up to a bound; past it the
    // connection is closed at once. No other user waits for it.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(cfd);
      continue;
    }
    {
      std::lock_guard lk(mu);
      if (by_user[cred.uid] >= max_connections_per_user) {
        auto& q = waiting[cred.uid];
        if (q.size() < static_cast<size_t>(max_waiting_per_user))
          q.push_back(cfd);
        else
          ::close(cfd);
        continue;
      }
      ++by_user[cred.uid];
    }
    wait_below(kMaxConnections);
    {
      std::lock_guard lk(mu);
      ++active;
    }
    try {
      std::thread(serve_user, cfd, cred.uid).detach();
    } catch (const std::system_error&) {
      serve_user(cfd, cred.uid);  // no thread to be had: serve it here
    }
  }
  wait_below(1);
  for (auto& [uid, q] : waiting)
    for (int w : q) ::close(w);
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
  auto ip = CheckHostAddresses(ctx, ServerOf(*entry), host_checks);
  if (!ip) return BadRequest(ip.error().message());

  if (verb == "test") return Test(ctx, req.Name, *entry, *ip);
  if (verb == "format") {
    if (entry->Kind != "iscsi") return BadRequest("format applies to iscsi only");
    if (req.Confirm != "FORMAT") return BadRequest("format requires confirm:\"FORMAT\"");
    auto pinned = PinPortal(*entry->ISCSI, *ip);
    if (!pinned) return BadRequest(pinned.error().message());
    if (Error e = mounter_.FormatISCSI(ctx, req.Name, *pinned)) return OpErr(e);
  } else if (Error e = MountByKind(ctx, mounter_, req.Name, *entry, *ip)) {
    return OpErr(e);
  }
  if (Error e = SaveEntry(req.Name, *entry)) return OpErr(e);
  return Response{.OK = true, .MountPoint = mounter_.MountPoint(req.Name)};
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

Response Server::Test(const Context& ctx, const std::string& name, const Entry& checked, const platform::IPAddr& ip) {
  Entry e = checked;
  if (e.ISCSI) {
    // The teardown logs out of the session the login opened: the same
    // pinned portal.
    auto pinned = PinPortal(*e.ISCSI, ip);
    if (!pinned) return BadRequest(pinned.error().message());
    e.ISCSI = *pinned;
  }
  const std::string test_name = ".test-" + name;
  // A test of a target that a recorded pool uses (its own settings, say)
  // must not log that pool's session out from under its file system. When
  // the state cannot be read, the session is left alone.
  bool logout = false;
  if (e.Kind == "iscsi") {
    auto entries = state_.Load();
    logout = entries && !TargetInUse(*entries, *e.ISCSI, "");
  }
  Error err = MountByKind(ctx, mounter_, test_name, e, ip);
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
    if (CheckMountName(name).ok() && Mounted(mounter_.MountPoint(name))) continue;
    if (Error err = MountRecorded(ctx, mounter_, name, e, host_checks))
      log_.Warn("storaged: retry mount failed", "pool", name, "err", err);
    else
      log_.Info("storaged: retry mount succeeded", "pool", name);
  }
}

void Server::RetryLoop(const Context& ctx, platform::Nanos period) {
  while (ctx.Sleep(period)) RetryMissing(ctx);
}

std::map<std::string, Error> Reconcile(const Context& ctx, const Mounter& m, const Entries& entries,
                                       const HostChecks& checks) {
  std::map<std::string, Error> failed;
  for (const auto& [name, e] : entries) {
    if (Error err = MountRecorded(ctx, m, name, e, checks)) failed[name] = err;
  }
  return failed;
}

}  // namespace lw::storaged
