/*
 * Keeps the end of a context in a shared CancelState and its values in a chain of nodes that point
 * to their parents. Derive gives a child its own state and hooks it to the parent through OnDone,
 * so an end travels down the tree as callbacks, while WithValue adds a node that shares the state
 * it came from. One detached thread cancels states whose deadlines arrive; a CancelFunc or the
 * parent may get there first, and the first error stays. Callbacks run with the state's mutex
 * released, so they may call back into the same context.
 */
#include "internal/platform/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace lw::platform {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct CancelState {
  std::mutex mu;
  // Wakes sleepers when done is set and Release when a callback returns, so each waiter rechecks
  // its own condition.
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run, 0 when there is none; ids start at 1, so 0 never names a callback.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  Registration parent_reg;

  // Callbacks run one at a time on the calling thread, in id order. As done is set first, OnDone
  // adds none after that and the loop drains the map.
  void Cancel(const Error& e) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = e;
    // Releasing may wait for the parent's callback, which takes this mutex in Cancel, so the
    // handle is moved out and dropped after unlocking.
    Registration reg = std::move(parent_reg);
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      auto fn = std::move(it->second);
      // Taken out before unlocking, so Release can tell a running callback from a waiting one,
      // which it simply erases.
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      lk.unlock();
      fn();
      lk.lock();
      running_id = 0;
      cv.notify_all();
    }
    lk.unlock();
    // reg is released here, outside our lock.
  }
};

namespace {

// One thread fires every deadline.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: outlives every context
    return *t;
  }
  void Schedule(Clock::time_point at, std::weak_ptr<CancelState> s) {
    std::lock_guard lk(mu_);
    q_.push(Item{at, std::move(s)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point at;
    std::weak_ptr<CancelState> s;
    bool operator>(const Item& o) const { return at > o.at; }
  };
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (Clock::now() < at) {
        // Schedule's notify cuts this wait short, so a deadline nearer than `at` is seen on the
        // next pass.
        cv_.wait_until(lk, at);
        continue;
      }
      // The weak pointer lets a state be freed before its deadline; its item is then skipped.
      auto s = q_.top().s.lock();
      q_.pop();
      if (!s) continue;
      // Callbacks may derive contexts and so reach Schedule, which needs this mutex.
      lk.unlock();
      s->Cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

struct Context::Node {
  std::shared_ptr<detail::CancelState> cancel;  // null for Background
  std::shared_ptr<const Node> parent;
  const ContextKey* key = nullptr;
  std::any value;
};

// Once this returns, the callback will not start, and a run on another thread has finished, so the
// caller must hold no lock the callback needs. A callback may release its own handle: the thread
// check keeps it from waiting for itself.
void Registration::Release() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id_) == 0) {
    // Running right now on another thread: wait until it has returned.
    while (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) s->cv.wait(lk);
  }
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<Node>();
  return Context(root);
}

// A deadline that has passed ends the context at once for the asking
// caller, also when the timer thread that cancels it runs late on a busy
// machine; the cancellation itself (and its callbacks) stays on that thread.
bool Context::Done() const {
  auto& c = node_->cancel;
  if (!c) return false;
  std::lock_guard lk(c->mu);
  return c->done || (c->deadline && Clock::now() >= *c->deadline);
}

Error Context::Err() const {
  auto& c = node_->cancel;
  if (!c) return Error();
  std::lock_guard lk(c->mu);
  // Tested only while not done, so a context cancelled early keeps its own error after the
  // deadline passes.
  if (!c->done && c->deadline && Clock::now() >= *c->deadline) return ErrDeadlineExceeded;
  return c->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto& c = node_->cancel;
  if (!c) return std::nullopt;
  std::lock_guard lk(c->mu);
  return c->deadline;
}

std::optional<Nanos> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Nanos>(*d - Clock::now());
}

bool Context::Sleep(Nanos d) const { return !WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  auto& c = node_->cancel;
  if (!c) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(c->mu);
  c->cv.wait(lk, [&] { return c->done; });
}

bool Context::WaitUntil(Clock::time_point until) const {
  auto& c = node_->cancel;
  if (!c) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lk(c->mu);
  return c->cv.wait_until(lk, until, [&] { return c->done; });
}

Registration Context::OnDone(std::function<void()> fn) const {
  auto& c = node_->cancel;
  // Background never ends, so fn is dropped.
  if (!c) return Registration();
  std::unique_lock lk(c->mu);
  if (c->done) {
    // fn may lock this state again, as Derive's callback does to read err.
    lk.unlock();
    fn();
    return Registration();
  }
  uint64_t id = c->next_id++;
  c->callbacks.emplace(id, std::move(fn));
  return Registration(c, id);
}

Context Context::WithValue(const ContextKey& key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->cancel = node_->cancel;
  n->parent = node_;
  n->key = &key;
  n->value = std::move(value);
  return Context(std::move(n));
}

// Walks from the newest node to the root, so the nearest value wins. The pointer is valid while a
// context holding that node lives.
const std::any* Context::Value(const ContextKey& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == &key) return &n->value;
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled);
}

struct ContextAccess {
  static const std::shared_ptr<const Context::Node>& NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const Context::Node> n) { return Context(std::move(n)); }
};

namespace {
std::pair<Context, CancelFunc> Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& pnode = ContextAccess::NodeOf(parent);
  auto st = std::make_shared<detail::CancelState>();
  auto pd = parent.Deadline();
  // The earlier deadline wins: 2h asked under a parent with 1h left gives the parent's.
  if (deadline && (!pd || *deadline < *pd)) st->deadline = deadline;
  else st->deadline = pd;
  auto n = std::make_shared<Context::Node>();
  n->cancel = st;
  n->parent = pnode;
  // Both captures are weak, so the parent's callback map keeps neither the child nor the parent
  // itself alive.
  std::weak_ptr<detail::CancelState> weak = st;
  std::weak_ptr<detail::CancelState> pweak = pnode->cancel;
  Registration reg = parent.OnDone([weak, pweak] {
    auto s = weak.lock();
    auto p = pweak.lock();
    if (!s || !p) return;
    Error e;
    {
      std::lock_guard lk(p->mu);
      e = p->err;
    }
    s->Cancel(e);
  });
  {
    std::lock_guard lk(st->mu);
    // If the parent had already ended, OnDone ran the callback at once and there is no
    // registration to keep.
    if (!st->done) st->parent_reg = std::move(reg);
  }
  // Only a deadline nearer than the parent's needs its own timer; otherwise the parent's end
  // brings the child's.
  if (deadline && (!pd || *deadline < *pd)) {
    if (*deadline <= Clock::now()) st->Cancel(ErrDeadlineExceeded);
    else detail::Timers::Get().Schedule(*deadline, weak);
  }
  return {ContextAccess::Make(std::move(n)), CancelFunc(st)};
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Nanos timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// Call this before starting the task, or Wait may see zero and return early.
void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}
void WaitGroup::Done() { Add(-1); }
void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

void RunEvery(const Context& ctx, Nanos interval, const std::function<void()>& fn) {
  auto next = Clock::now();
  for (;;) {
    fn();
    if (ctx.Done()) return;
    next += interval;
    auto now = Clock::now();
    // A late run restarts the schedule: with a 10 s interval, a run from 0 to 35 is followed by
    // one at 35 and then one at 45, not by the three missed at 10, 20 and 30.
    if (next < now) next = now;
    if (ctx.WaitUntil(next)) return;
  }
}

}  // namespace lw::platform
