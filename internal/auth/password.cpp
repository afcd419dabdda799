#include "internal/auth/password.h"

#include <argon2.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/netaddr.h"

namespace lw::auth {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

const platform::Error kInvalidHash = platform::Error::New("invalid argon2id hash");
const platform::Error kOutOfRange = platform::Error::New("argon2id hash parameters out of range");

// Limits on parameters read from a stored hash. The derivation needs at least
// one pass and one lane; the upper bounds keep a hostile or mistaken stored
// hash from tying up the host (2 GiB is the largest memory size RFC 9106
// recommends).
constexpr int64_t kMaxTime = 64;
constexpr int64_t kMaxLanes = 64;
constexpr int64_t kMaxMemoryKiB = 2 * 1024 * 1024;
constexpr size_t kMinKeyLen = ARGON2_MIN_OUTLEN;
constexpr size_t kMaxKeyLen = 1024;
constexpr size_t kMinSaltLen = ARGON2_MIN_SALT_LENGTH;
constexpr size_t kMaxSaltLen = 1024;
// Threads used for one derivation; the result depends on the lanes only.
constexpr uint32_t kMaxDeriveThreads = 4;

// Reads `text` against a pattern of literal characters and "%d" decimal
// integers, like a scanf that must follow the pattern up to its last number
// and ignores whatever follows.
Result<std::vector<int64_t>> ScanInts(std::string_view text, std::string_view pattern) {
  std::vector<int64_t> out;
  size_t i = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '%' && p + 1 < pattern.size() && pattern[p + 1] == 'd') {
      ++p;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size()) return Fail(platform::Error::New("unexpected EOF"));
      size_t start = i;
      if (text[i] == '+' || text[i] == '-') ++i;
      size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i == digits) return Fail(platform::Error::New("expected integer"));
      std::string_view tok = text.substr(start, i - start);
      std::string_view num = tok.front() == '+' ? tok.substr(1) : tok;
      int64_t v = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec != std::errc() || end != num.data() + num.size())
        return Fail(Errorf("strconv.ParseInt: parsing %q: value out of range", tok));
      out.push_back(v);
      continue;
    }
    if (i >= text.size()) return Fail(platform::Error::New("unexpected EOF"));
    if (text[i] != pattern[p]) return Fail(platform::Error::New("input does not match format"));
    ++i;
  }
  return out;
}

std::vector<std::string_view> SplitDollar(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t d = s.find('$', start);
    if (d == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, d - start));
    start = d + 1;
  }
}

// Runs the derivations, a few at a time. Each takes 64 MiB and up to
// kMaxDeriveThreads cores for about a tenth of a second: a burst of logins
// left to run at once would have every core switching between dozens of
// derivation threads, take gigabytes of memory and hold up every other
// request. So derivations queue here for as many workers as there are cores
// for their threads: the burst still gets every core, in turn, and the
// other requests compete with a fixed number of threads.
//
// The queue is shared out. Waiting derivations are kept per client, and the
// workers take the clients in turn, one derivation each, so a client waits
// behind at most one derivation of every other waiting client, however many
// it has sent itself. A caller that may be turned away (a login) may hold
// only kPerShare places per client and per account, and the whole queue is
// bounded; a login whose context ends while it waits leaves the queue
// without being derived. Callers that may not be turned away (hashing a new
// password, a verification without a context) wait under their own key and
// are never refused.
class DerivePool {
 public:
  static DerivePool& Get() {
    static DerivePool pool;
    return pool;
  }

  enum class Outcome { kRan, kBusy, kCancelled };

  // Runs `job` on a worker and returns once it has run. With a context,
  // returns kBusy at once when the share's client or account already waits
  // kPerShare times or the queue is full, and kCancelled, without running
  // the job, when the context ends before a worker takes it.
  Outcome Run(const platform::Context* ctx, const DerivationShare& share, const std::function<void()>& job) {
    Slot slot{.job = &job};
    platform::Registration reg;
    if (ctx != nullptr) {
      if (ctx->Done()) return Outcome::kCancelled;
      slot.client = "c:" + share.client;
      slot.account = share.account;
      reg = ctx->OnDone([this, &slot] {
        std::lock_guard lk(mu_);
        slot.cancelled = true;
        slot.cv.notify_one();
      });
    } else {
      slot.client = kUnrefused;
    }
    Outcome out = Outcome::kRan;
    {
      std::unique_lock lk(mu_);
      if (ctx != nullptr && Full(slot)) {
        out = Outcome::kBusy;
      } else if (!slot.cancelled) {
        Push(&slot);
        cv_.notify_one();
        slot.cv.wait(lk, [&] { return slot.done || (slot.cancelled && !slot.started); });
        if (!slot.done) {
          Remove(&slot);
          out = Outcome::kCancelled;
        }
      } else {
        out = Outcome::kCancelled;
      }
    }
    reg.Release();  // never under the lock: a running callback takes it
    return out;
  }

  bool ClientFull(std::string_view client) {
    std::lock_guard lk(mu_);
    auto it = waiting_.find("c:" + std::string(client));
    return it != waiting_.end() && it->second.size() >= kPerShare;
  }

  size_t Workers() const { return workers_.size(); }
  size_t QueueLimit() const { return limit_; }
  size_t Queued() {
    std::lock_guard lk(mu_);
    return queued_;
  }
  void SetHook(testing::DerivationHook hook) {
    std::lock_guard lk(mu_);
    hook_ = std::make_shared<const testing::DerivationHook>(std::move(hook));
    taken_ = 0;
  }

  static constexpr size_t kPerShare = 2;

  ~DerivePool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

 private:
  // The whole queue, per worker: with the clients taken in turn this bounds
  // only the threads held by waiting logins, not anyone's wait.
  static constexpr size_t kQueuedPerWorker = 32;
  // The key of the callers that are never refused; no client key starts so.
  static constexpr std::string_view kUnrefused = "internal";

  struct Slot {
    const std::function<void()>* job;
    std::string client, account;
    std::condition_variable cv;
    bool started = false, done = false, cancelled = false;
  };

  DerivePool() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned n = std::max(1u, cores / kMaxDeriveThreads);
    limit_ = n * kQueuedPerWorker;
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  }

  bool Full(const Slot& s) const {
    if (queued_ >= limit_) return true;
    if (auto it = waiting_.find(s.client); it != waiting_.end() && it->second.size() >= kPerShare) return true;
    if (s.account.empty()) return false;
    auto it = accounts_.find(s.account);
    return it != accounts_.end() && it->second >= kPerShare;
  }

  void Push(Slot* s) {
    auto [it, fresh] = waiting_.try_emplace(s->client);
    if (fresh) turns_.push_back(s->client);
    it->second.push_back(s);
    if (!s->account.empty()) ++accounts_[s->account];
    ++queued_;
  }

  // Takes a waiting slot out of the queue (a worker took it, or it left).
  void Remove(Slot* s) {
    auto it = waiting_.find(s->client);
    auto& q = it->second;
    q.erase(std::find(q.begin(), q.end(), s));
    if (q.empty()) {
      waiting_.erase(it);
      turns_.erase(std::find(turns_.begin(), turns_.end(), s->client));
    }
    if (!s->account.empty()) {
      auto a = accounts_.find(s->account);
      if (--a->second == 0) accounts_.erase(a);
    }
    --queued_;
  }

  // The oldest slot of the client whose turn it is; that client's turn
  // then goes to the back.
  Slot* Next() {
    Slot* s = waiting_.find(turns_.front())->second.front();
    turns_.push_back(std::move(turns_.front()));
    turns_.pop_front();
    Remove(s);
    return s;
  }

  void Work() {
    for (;;) {
      Slot* slot;
      std::shared_ptr<const testing::DerivationHook> hook;
      uint64_t taken = 0;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || queued_ > 0; });
        if (queued_ == 0) return;
        slot = Next();
        slot->started = true;
        hook = hook_;
        taken = ++taken_;
      }
      if (hook && *hook) (*hook)(slot->client.starts_with("c:") ? slot->client.substr(2) : std::string(), taken);
      (*slot->job)();
      std::lock_guard lk(mu_);
      slot->done = true;
      slot->cv.notify_one();  // under the lock: the slot lives until its owner sees `done`
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // The waiting slots of each client, oldest first; the clients that have
  // one, in the order they are served; the waiting slots of each account.
  std::unordered_map<std::string, std::deque<Slot*>> waiting_;
  std::deque<std::string> turns_;
  std::unordered_map<std::string, size_t> accounts_;
  size_t queued_ = 0;
  size_t limit_ = 0;
  std::shared_ptr<const testing::DerivationHook> hook_;
  uint64_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

Result<std::string> DeriveNow(std::string_view password, std::string_view salt, uint32_t t, uint32_t m,
                           uint32_t lanes, size_t key_len) {
  std::string key(key_len, '\0');
  argon2_context c{};
  c.out = reinterpret_cast<uint8_t*>(key.data());
  c.outlen = static_cast<uint32_t>(key_len);
  c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = t;
  c.m_cost = m;
  c.lanes = lanes;
  c.threads = std::min(lanes, kMaxDeriveThreads);
  c.version = ARGON2_VERSION_13;
  c.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2id_ctx(&c);
  if (rc != ARGON2_OK) return Fail(Errorf("argon2id: %s", std::string_view(argon2_error_message(rc))));
  return key;
}

// The derivation, queued for a worker of the pool; bounded and cancelled
// with `ctx` when one is given.
Result<std::string> Derive(const platform::Context* ctx, const DerivationShare& share, std::string_view password,
                           std::string_view salt, uint32_t t, uint32_t m, uint32_t lanes, size_t key_len) {
  Result<std::string> out = std::string();
  switch (DerivePool::Get().Run(ctx, share, [&] { out = DeriveNow(password, salt, t, m, lanes, key_len); })) {
    case DerivePool::Outcome::kRan:
      return out;
    case DerivePool::Outcome::kBusy:
      return Fail(ErrDerivationBusy);
    case DerivePool::Outcome::kCancelled:
      break;
  }
  platform::Error err = ctx->Err();
  return Fail(err ? err : platform::ErrCanceled);
}

// The stored hash's parameters read and checked; the derivation to compare.
struct Stored {
  std::string salt, key;
  uint32_t t = 0, m = 0, p = 0;
};

Result<Stored> ReadHash(std::string_view encoded) {
  auto parts = SplitDollar(encoded);
  if (parts.size() != 6 || parts[1] != "argon2id") return Fail(kInvalidHash);
  // The version is read but not compared: the derivation is always 0x13.
  LW_TRY(auto version, ScanInts(parts[2], "v=%d"));
  (void)version;
  LW_TRY(auto params, ScanInts(parts[3], "m=%d,t=%d,p=%d"));
  Stored st;
  LW_TRY(st.salt, platform::Base64RawStdDecode(parts[4]));
  LW_TRY(st.key, platform::Base64RawStdDecode(parts[5]));
  if (st.key.empty()) return st;  // an empty key never matches

  int64_t m = params[0], t = params[1], p = params[2];
  if (t < 1 || t > kMaxTime || p < 1 || p > kMaxLanes || m < 8 * p || m > kMaxMemoryKiB ||
      st.key.size() < kMinKeyLen || st.key.size() > kMaxKeyLen || st.salt.size() < kMinSaltLen ||
      st.salt.size() > kMaxSaltLen)
    return Fail(kOutOfRange);
  st.t = static_cast<uint32_t>(t);
  st.m = static_cast<uint32_t>(m);
  st.p = static_cast<uint32_t>(p);
  return st;
}

Result<bool> Verify(const platform::Context* ctx, const DerivationShare& share, std::string_view password,
                    std::string_view encoded) {
  LW_TRY(Stored st, ReadHash(encoded));
  if (st.key.empty()) return false;
  LW_TRY(std::string derived, Derive(ctx, share, password, st.salt, st.t, st.m, st.p, st.key.size()));
  return platform::ConstantTimeEqual(derived, st.key);
}

}  // namespace

const platform::Error ErrDerivationBusy = platform::Error::New("password verification busy");

Result<std::string> HashPassword(std::string_view password) {
  LW_TRY(std::string salt, platform::RandomBytes(argonSaltLen));
  LW_TRY(std::string key, Derive(nullptr, {}, password, salt, argonTime, argonMemory, argonThreads, argonKeyLen));
  return platform::Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", static_cast<int>(ARGON2_VERSION_13), argonMemory,
                           argonTime, argonThreads, platform::Base64RawStdEncode(salt),
                           platform::Base64RawStdEncode(key));
}

Result<bool> VerifyPassword(std::string_view password, std::string_view encoded) {
  return Verify(nullptr, {}, password, encoded);
}

Result<bool> VerifyPassword(const platform::Context& ctx, std::string_view password, std::string_view encoded,
                            const DerivationShare& share) {
  return Verify(&ctx, share, password, encoded);
}

bool DerivationShareTaken(std::string_view client) { return DerivePool::Get().ClientFull(client); }

std::string ClientShareKey(std::string_view ip) {
  platform::IPAddr a = platform::ParseIP(ip).Unmap();
  if (!a) return std::string(ip);
  if (a.Is4()) return a.String();
  std::array<uint8_t, 16> b = a.As16();
  std::fill(b.begin() + 8, b.end(), uint8_t{0});
  return platform::IPAddr::From16(b).String() + "/64";
}

namespace testing {

void SetDerivationHook(DerivationHook hook) { DerivePool::Get().SetHook(std::move(hook)); }
int DerivationWorkers() { return static_cast<int>(DerivePool::Get().Workers()); }
int DerivationQueueLimit() { return static_cast<int>(DerivePool::Get().QueueLimit()); }
int DerivationShareLimit() { return static_cast<int>(DerivePool::kPerShare); }
int DerivationsQueued() { return static_cast<int>(DerivePool::Get().Queued()); }

}  // namespace testing

}  // namespace lw::auth
