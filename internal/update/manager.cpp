// The update manager: periodic and on-demand checks of the feed, and the
// apply that downloads, verifies and hands a release package to the storage
// helper.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "internal/audit/writer.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/strings.h"
#include "internal/update/update.h"

namespace lw::update {

using platform::Errorf;
using platform::Fail;
using platform::Json;

const Error ErrBusy = Error::New("update: an update is already in progress");
const Error ErrNoUpdate = Error::New("update: no newer version available");
const Error ErrNoFeed = Error::New("update: no update feed configured");

namespace {

// Drops one leading "v" so that tags and plain versions compare equal: "v1.4.0" and "1.4.0" both
// give "1.4.0". Text without the prefix comes back unchanged.
std::string withoutV(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

// Writes `name` in the directory of `target` through a temporary file.
Error writeBeside(const std::string& target, std::string_view name, std::string_view text) {
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  std::string path = (dir / std::string(name)).string();
  // The temporary name is fixed, so "list" is written as ".list.tmp". A leftover from an
  // interrupted run has to be unlinked first, or O_EXCL below would fail on it every time.
  std::string tmp = (dir / ("." + std::string(name) + ".tmp")).string();
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Errorf("create %s: %s", tmp, platform::ErrnoDescription(errno));
  // A write may take only part of the text, so the loop goes on from `off`. EINTR means nothing
  // was written, and the same range is tried again.
  for (size_t off = 0; off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      Error e = Errorf("write %s: %s", tmp, platform::ErrnoDescription(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    off += static_cast<size_t>(w);
  }
  // The data is synced before the rename, so that the final name does not come to stand for
  // contents that never reached the disk. Readers of `path` see the old file or the complete new
  // one.
  int synced = ::fsync(fd);
  int closed = ::close(fd);
  if (synced != 0 || closed != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errorf("write %s: %s", path, platform::ErrnoDescription(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

// One generator per thread, seeded on first use, so drawing a delay needs no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

}  // namespace

// Empty strings and unset times are left out of the object instead of being written as empty
// values, so a reader must treat those keys as optional. The two booleans, the current version and
// the state are written in every case.
Json Status::ToJSON() const {
  Json j = Json::object();
  j["current_version"] = current_version;
  if (!latest_version.empty()) j["latest_version"] = latest_version;
  j["update_available"] = update_available;
  j["state"] = state;
  if (!error.empty()) j["error"] = error;
  if (last_checked) j["last_checked"] = platform::FormatRFC3339Nano(*last_checked);
  if (last_apply) {
    Json a = Json::object();
    a["version"] = last_apply->version;
    a["ok"] = last_apply->ok;
    if (!last_apply->error.empty()) a["error"] = last_apply->error;
    if (last_apply->finished_at) a["finished_at"] = platform::FormatRFC3339Nano(*last_apply->finished_at);
    j["last_apply"] = std::move(a);
  }
  j["can_apply"] = can_apply;
  if (!apply_blocked.empty()) j["apply_blocked"] = apply_blocked;
  return j;
}

// Picks a moment between 90 and 150 seconds, so that machines started together do not all ask the
// feed at once.
std::chrono::nanoseconds firstCheckDelay() {
  std::uniform_int_distribution<int64_t> d(std::chrono::nanoseconds(std::chrono::seconds(90)).count(),
                                           std::chrono::nanoseconds(std::chrono::seconds(150)).count());
  return std::chrono::nanoseconds(d(rng()));
}

// Spreads the interval by up to a tenth either way: for 10 hours, `tenth` is 1 hour and the result
// lies between 9 and 11 hours.
std::chrono::nanoseconds nextCheckDelay(std::chrono::nanoseconds interval) {
  int64_t tenth = interval.count() / 10;
  // Integer division gives 0 for intervals under 10 ns; there is nothing to spread, so the
  // interval is used as it is.
  if (tenth == 0) return interval;
  std::uniform_int_distribution<int64_t> d(-tenth, tenth);
  return interval + std::chrono::nanoseconds(d(rng()));
}

// Fills in every option left empty before the Manager is built, so later code can use the HTTP
// client, the paths and Spawn without checking them. The helper, the audit writer and the feed URL
// get no default; the code that uses them handles their absence.
std::shared_ptr<Manager> NewManager(Options opts) {
  if (opts.CheckInterval <= std::chrono::nanoseconds::zero()) opts.CheckInterval = defaultCheckInterval;
  if (opts.DownloadDir.empty()) opts.DownloadDir = std::string(defaultDownloadDir);
  if (opts.StatusFilePath.empty()) opts.StatusFilePath = std::string(defaultStatusFilePath);
  if (!opts.HTTP) opts.HTTP = NewFeedClient();
  if (opts.PublicKeyFile.empty()) opts.PublicKeyFile = mounthelper::DefaultReleaseKeyPath;
  if (!opts.Spawn) opts.Spawn = SpawnDetached;
  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  {
    // Reads the outcome of an apply that may have restarted this process, so the first Status
    // already carries it.
    std::lock_guard lk(m->mu_);
    m->takeInStatusFileLocked();
  }
  // Packages left by an earlier run are never applied again.
  std::error_code ec;
  // With the error code overload, a directory that does not exist yet gives an empty loop and no
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(m->opts_.DownloadDir, ec)) {
    std::string name = e.path().filename().string();
    if (::fnmatch("lumenward_*.deb", name.c_str(), FNM_PERIOD) != 0) continue;
    std::error_code rec;
    if (std::filesystem::remove(e.path(), rec)) m->log_.Debug("update: removed stale download", "file", e.path().string());
  }
  return m;
}

// The logger is chosen from `opts_`, because the parameter has been moved from by then. This
// relies on `opts_` being declared before `log_` in the class.
Manager::Manager(Options opts)
    : opts_(std::move(opts)), log_(opts_.Log ? *opts_.Log : platform::log::Default()) {}

// The states in which an apply owns the manager. "checking" is not among them, so an apply may
// begin while a check is waiting for the feed. The caller holds `mu_`.
bool Manager::busyLocked() const {
  return state_ == "downloading" || state_ == "verifying" || state_ == "applying";
}

// Returns the reason an apply cannot run, or an empty string. The key file is loaded anew on each
// call, so a key installed later is noticed without a restart. It takes no lock, which lets
// statusLocked call it with `mu_` held.
std::string Manager::applyBlocker() const {
  if (!opts_.helper) return "update: no helper client configured";
  if (auto key = mounthelper::LoadReleaseKey(opts_.PublicKeyFile, false); !key) return key.error().message();
  return {};
}

// The thread constructor throws when the system cannot start a thread; that becomes an Error so
// Apply can undo its state change.
Error SpawnDetached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    return Errorf("start thread: %s", platform::ErrnoText(e.code().value()));
  }
  return {};
}

bool Manager::feedNewerLocked() const { return feed_ && IsNewer(feed_->Version(), opts_.CurrentVersion); }

void Manager::setState(std::string state, std::string errMsg) {
  std::lock_guard lk(mu_);
  state_ = std::move(state);
  errMsg_ = std::move(errMsg);
}

// Turns the status file into `lastApply_`. The caller holds `mu_`. If the file is missing,
// unreadable, not a JSON object or without a target, the previous result stays.
void Manager::takeInStatusFileLocked() {
  struct stat st{};
  if (::stat(opts_.StatusFilePath.c_str(), &st) != 0) return;
  auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // The same modification time means this report was taken in already, which keeps frequent Status
  // calls from parsing it again.
  if (statusMtime_ && *statusMtime_ == mtime) return;
  std::ifstream in(opts_.StatusFilePath, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = platform::ParseJson(ss.str());
  if (!j || !j->is_object()) return;
  auto text = [&](const char* key) -> std::string {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string target = text("target");
  if (target.empty()) return;
  // Noted only once the file has parsed and names a target, so a file caught in the middle of
  // being written is read again on the next call.
  statusMtime_ = mtime;

  ApplyResult r;
  r.version = target;
  if (auto t = platform::ParseRFC3339(text("finished_at")); t) r.finished_at = *t;
  const std::string running = withoutV(opts_.CurrentVersion), want = withoutV(target);
  const std::string state = text("state");
  if (state == "done") {
    // A report of "done" is believed only if this process runs the target version. With "v1.4.0"
    // running and target "1.4.0" the result is ok; with 1.3.0 running it becomes an error naming
    // both versions.
    r.ok = running == want;
    if (!r.ok) r.error = platform::Sprintf("apply reported done but running version is %s (want %s)", running, want);
  } else if (state == "failed") {
    r.error = text("error");
    if (r.error.empty()) r.error = "apply failed (see /var/log/vms/update.log)";
    auto tail = j->find("log_tail");
    if (tail != j->end() && tail->is_array() && !tail->empty()) {
      std::string lines;
      for (const auto& l : *tail) {
        if (!lines.empty()) lines += '\n';
        if (l.is_string()) lines += l.get<std::string>();
      }
      // The log lines follow the error text, one per line: error "no space" with tail ["a", "b"]
      // gives "no space\na\nb".
      r.error += "\n" + lines;
    }
  } else if (state == "applying") {
    r.ok = running == want;
    if (!r.ok) r.error = "apply did not complete (see /var/log/vms/update.log)";
  } else {
    return;
  }
  lastApply_ = std::move(r);
  // Only a state of "applying" is ended by the file. A report read during a download or a check
  // must not release the busy state or overwrite the check.
  if (state_ == "applying" && (state == "done" || state == "failed")) state_ = "idle";
}

// Builds the snapshot with `mu_` held by the caller. The status file is looked at first, because
// it can change both `state_` and `lastApply_`, which are copied below.
update::Status Manager::statusLocked() {
  takeInStatusFileLocked();
  update::Status s;
  s.current_version = opts_.CurrentVersion;
  s.state = state_;
  s.error = errMsg_;
  s.last_apply = lastApply_;
  s.last_checked = lastChecked_;
  s.apply_blocked = applyBlocker();
  s.can_apply = s.apply_blocked.empty();
  if (feed_) {
    s.latest_version = feed_->TagName;
    s.update_available = IsNewer(feed_->Version(), opts_.CurrentVersion);
  }
  return s;
}

update::Status Manager::Status() {
  std::lock_guard lk(mu_);
  return statusLocked();
}

// Asks the feed once and returns the status along with any error. The lock is dropped during the
// request, so Status still answers while a slow feed is awaited.
std::pair<update::Status, Error> Manager::CheckNow(const Context& ctx) {
  if (opts_.FeedBaseURL.empty()) {
    std::lock_guard lk(mu_);
    return {statusLocked(), ErrNoFeed};
  }
  {
    std::lock_guard lk(mu_);
    if (busyLocked()) return {statusLocked(), ErrBusy};
    state_ = "checking";
  }
  auto feed = FetchLatest(ctx, *opts_.HTTP, opts_.FeedBaseURL);
  std::lock_guard lk(mu_);
  // A failed fetch keeps the earlier feed and check time, so an update found before stays
  // available; the error goes to the caller only.
  if (feed) {
    feed_ = std::move(*feed);
    lastChecked_ = platform::Now();
  }
  // An apply that began while the feed was asked owns the state now.
  if (state_ == "checking") state_ = feedNewerLocked() ? "available" : "idle";
  // Moving the feed out above does not empty the result itself, so `feed` still tells success from
  // failure here.
  return {statusLocked(), feed ? Error() : feed.error()};
}

// Starts an apply and returns once the task has been handed to Spawn; later failures show up in
// the status, not here. A feed that is already known is used without asking again.
Error Manager::Apply(const Context& ctx, const Actor& actor) {
  bool known;
  {
    std::lock_guard lk(mu_);
    known = feed_.has_value();
  }
  if (!known) {
    auto [st, err] = CheckNow(ctx);
    if (err) return Errorf("update: check before apply: %w", err);
  }
  Feed copy;
  {
    std::lock_guard lk(mu_);
    if (busyLocked()) return ErrBusy;
    if (!feedNewerLocked()) return ErrNoUpdate;
    if (!opts_.helper) return Error::New("update: no helper client configured");
  }
  // Without a key the helper refuses anyway: say so before downloading.
  if (std::string why = applyBlocker(); !why.empty()) return Errorf("update: cannot apply: %s", why);
  std::string before;
  {
    // The lock was dropped while the key file was read, so both conditions are tested again.
    // Testing and setting "downloading" under one lock keeps two simultaneous calls from both
    // starting.
    std::lock_guard lk(mu_);
    if (busyLocked()) return ErrBusy;
    if (!feedNewerLocked()) return ErrNoUpdate;
    before = std::exchange(state_, "downloading");
    errMsg_.clear();
    // The task works on its own copy, since a check may replace `feed_` at any time before the
    // task reads it.
    copy = *feed_;
  }
  // The captured shared pointer keeps the manager alive for as long as the task runs. `mu_` is not
  // held here, because runApply takes it itself.
  if (Error err = opts_.Spawn([self = shared_from_this(), copy, actor] { self->runApply(copy, actor); })) {
    Error e = Errorf("update: start apply: %w", err);
    log_.Error("update: apply failed", "version", copy.Version(), "err", e);
    std::lock_guard lk(mu_);
    // Without this the state would stay "downloading", and busyLocked would turn away every later
    // apply.
    state_ = before;
    errMsg_ = e.message();
    return e;
  }
  return {};
}

void Manager::runApply(Feed feed, Actor actor) {
  // The apply outlives the request that started it and the daemon's
  // shutdown; only its own time limit ends it.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), applyTimeout);
  Error err = applySteps(ctx, feed, actor);
  cancel();
  if (err) {
    log_.Error("update: apply failed", "version", feed.Version(), "err", err);
    setState("failed", err.message());
  }
}

// Goes from the feed record to a request to the helper: signed list, expected hash, package,
// helper. Anything the feed lacks is refused before the large download starts. An error returned
// here becomes the "failed" state in runApply.
Error Manager::applySteps(const Context& ctx, const Feed& feed, const Actor& actor) {
  const std::string version = feed.Version();
  const std::string deb = DebAssetName(version, opts_.Arch);
  const std::string debURL = feed.AssetURL(deb);
  if (debURL.empty()) return Errorf("release %s has no asset %s", feed.TagName, deb);
  const std::string sumsURL = feed.AssetURL("SHA256SUMS");
  if (sumsURL.empty())
    return Errorf("release %s publishes no SHA256SUMS — refusing unattended update", feed.TagName);
  auto sums = fetchSmall(ctx, *opts_.HTTP, sumsURL, sumsMaxBytes);
  if (!sums) return Errorf("download SHA256SUMS: %w", sums.error());
  // The list counts only when the release's key signed it.
  const std::string sigURL = feed.AssetURL(mounthelper::SumsSignatureName);
  if (sigURL.empty())
    return Errorf("release %s publishes no SHA256SUMS.sig — refusing unattended update", feed.TagName);
  auto sig = fetchSmall(ctx, *opts_.HTTP, sigURL, sumsSignatureMaxBytes);
  if (!sig) return Errorf("download SHA256SUMS.sig: %w", sig.error());
  auto key = mounthelper::LoadReleaseKey(opts_.PublicKeyFile, false);
  if (!key) return key.error();
  if (Error e = mounthelper::VerifySums(*key, *sums, *sig)) return e;
  // The expected hash is looked up only after VerifySums has accepted the list, so the package is
  // measured against signed text.
  const std::string want = shaForAsset(*sums, deb);
  if (want.empty()) return Errorf("SHA256SUMS has no entry for %s", deb);

  std::string target = opts_.DownloadDir;
  if (!target.ends_with('/')) target += '/';
  target += deb;
  auto got = downloadTo(ctx, *opts_.HTTP, debURL, target);
  if (!got) return Errorf("download %s: %w", deb, got.error());

  setState("verifying");
  // downloadTo has already given the file its final name, so on a mismatch it must be removed
  // here. Case is ignored because hex digits may be written either way.
  if (!platform::EqualFold(*got, want)) {
    ::unlink(target.c_str());
    return Errorf("sha256 mismatch for %s (corrupted or tampered download)", deb);
  }
  // The helper checks the signed list again itself, from beside the package.
  for (const auto& [name, text] : {std::pair{mounthelper::SumsName, &*sums}, std::pair{mounthelper::SumsSignatureName, &*sig}})
    if (Error e = writeBeside(target, name, *text)) return e;
  // The attempt is recorded before the helper is asked (the services may
  // restart before anything after it runs), and a helper that refuses or
  // cannot be reached is recorded as such.
  auto record = [&](std::string_view outcome, std::string_view reason) {
    if (!opts_.Audit) return;
    platform::Json meta = platform::Json::object();
    meta["outcome"] = outcome;
    if (!reason.empty()) meta["reason"] = reason;
    // The release is named by nothing the audit record's UUID target can
    // hold; the action itself says what was applied.
    audit::Entry e{.tenant_id = actor.TenantID,
                   .actor_id = actor.UserID,
                   .actor_type = "user",
                   .action = "update.apply",
                   .target_type = "system",
                   .ip = actor.IP,
                   .metadata = platform::DumpJson(meta)};
    // A failed audit write is logged and the apply goes on.
    if (Error aerr = opts_.Audit->Append(ctx, e)) log_.Error("update: audit append", "err", aerr);
  };
  record("attempted", "");
  mounthelper::Request req{.Verb = "update",
                           .Update = mounthelper::UpdateSpec{.Version = version, .DebPath = target, .SHA256 = want}};
  auto resp = opts_.helper(ctx, req);
  // No response and a response without OK are kept apart: the first is recorded as "failed", the
  // second as "refused".
  if (!resp) {
    record("failed", "update helper unreachable");
    return Errorf("update helper: %w", resp.error());
  }
  if (!resp->OK) {
    record("refused", "update helper rejected the request");
    return Errorf("update helper rejected the request: %s", resp->Error);
  }
  record("succeeded", "");  // the update unit runs; its own result comes in the status file
  log_.Info("update: apply unit started; services will restart", "version", version);
  // setState is not used, because the state change, the reset and the second reading must happen
  // under one lock. A Status call during the helper call may have noted the file's time while the
  // state was still "verifying"; without the reset the report would be skipped as known and the
  // state would stay "applying".
  std::lock_guard lk(mu_);
  state_ = "applying";
  errMsg_.clear();
  // The unit may have reported already, while the helper call was still
  // answering: read its report again now that the state can take it in.
  statusMtime_.reset();
  takeInStatusFileLocked();
  return {};
}

// Checks until Sleep returns false. A failed check is only logged, and the next one comes after
// the usual interval.
void Manager::Run(const Context& ctx) {
  if (opts_.FeedBaseURL.empty()) return;  // nothing to ask
  std::chrono::nanoseconds wait = firstCheckDelay();
  while (ctx.Sleep(wait)) {
    auto [st, err] = CheckNow(ctx);
    if (err) log_.Debug("update: periodic check", "err", err);
    wait = nextCheckDelay(opts_.CheckInterval);
  }
}

// Streams `url` into `target` and returns the hex SHA-256 of the bytes received. Comparing that
// hash is left to the caller.
Result<std::string> downloadTo(const Context& ctx, const platform::HTTPClient& client, const std::string& url,
                               const std::string& target) {
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("mkdir %s: %s", dir.string(), ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms(0750), ec);

  LW_TRY(std::unique_ptr<platform::HTTPStream> s, getFollowing(ctx, client, url, {}));
  if (s->Status() != 200) return Fail(Errorf("HTTP %d", s->Status()));

  LW_TRY(std::string rnd, platform::RandomBytes(8));
  // The temporary file sits in the target's directory so that the rename stays within one
  // filesystem. Eight random bytes give 16 hex digits, which keeps downloads from colliding on a
  // name.
  std::string tmp = (dir / (".download-" + platform::HexEncode(rnd))).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("create %s: %s", tmp, platform::ErrnoDescription(errno)));
  // Every failure after the open goes through here, so neither the descriptor nor the partial file
  // is left behind.
  auto fail = [&](Error e) -> Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  platform::SHA256Hasher hasher;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = s->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hasher.Write(std::string_view(buf.data(), *n));
    // Handles short writes: if 40000 of 65536 bytes are taken, the next round writes the remaining
    // 25536.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Errorf("write %s: %s", tmp, platform::ErrnoDescription(errno)));
      off += static_cast<size_t>(w);
    }
  }
  if (::fsync(fd) != 0) return fail(Errorf("sync %s: %s", tmp, platform::ErrnoDescription(errno)));
  // `fd` is set to -1 before the close, so that `fail` does not close the same number again;
  // another thread might have been given it by then.
  int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return fail(Errorf("close %s: %s", tmp, platform::ErrnoDescription(errno)));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Errorf("rename %s: %s", tmp, platform::ErrnoDescription(errno)));
  return platform::HexEncode(hasher.Sum());
}

}  // namespace lw::update
