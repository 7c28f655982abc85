/*
 * Implements nested cancellation tokens with optional deadlines. A child registers an OnDone
 * callback on its parent that cancels it with the parent's error, and unregisters that callback in
 * its destructor. Deadlines are served by one shared timer thread that holds tokens only weakly
 * and calls CancelWith when their time comes. CancelWith sets the error once, wakes waiters, drops
 * the pending timer entry and then runs the swapped-out callbacks with no lock held, so callbacks
 * may call back into tokens.
 */
#include "agentkit/context.h"

#include <thread>

namespace agentkit {

// Compared by identity: Err() returns these exact objects, and a child takes its parent's error
// unchanged.
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// One process-wide timer thread serves every deadline: a token with a deadline
// costs a map entry, not a thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Leaked on purpose: tokens may be destroyed during static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // Starts the worker thread on first use, under the lock, so only one is ever started. Ids count
  // up from 1, so 0 can mean "no timer". Waking the worker lets it plan again when the new entry
  // is earlier than the one it sleeps for.
  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx,
               std::function<void(const ContextPtr&)> fire) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_started_) {
      std::thread([this] { Loop(); }).detach();
      thread_started_ = true;
    }
    const uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, Entry{std::move(ctx), std::move(fire)});
    ids_.emplace(id, when);
    cv_.notify_one();
    return id;
  }

  // Unknown ids are ignored, including ones whose entry has already fired, so a token may remove
  // its timer after it went off.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    entries_.erase(Key{it->second, id});
    ids_.erase(it);
  }

 private:
  // Entries sort by time, then by id, so two deadlines at the same instant both stay in the map
  // and fire in the order they were added (id 3 before id 7).
  struct Key {
    Context::Clock::time_point when;
    uint64_t id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  // Holds the token weakly: a pending deadline never keeps a token alive, and a token freed before
  // its time is skipped.
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(const ContextPtr&)> fire;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first.when) {
        // A copy: the entry may be removed (and freed) while we wait.
        const Context::Clock::time_point when = first->first.when;
        cv_.wait_until(lock, when);
        continue;
      }
      // The entry leaves both maps before the lock is released, so it fires at most once and a
      // later Remove finds nothing. fire runs unlocked because CancelWith calls Remove, which
      // takes mu_ again.
      Entry entry = std::move(first->second);
      ids_.erase(first->first.id);
      entries_.erase(first);
      lock.unlock();
      if (auto ctx = entry.ctx.lock()) entry.fire(ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
  // Reverse index from id to time, so Remove can rebuild the Key from the id alone.
  std::map<uint64_t, Context::Clock::time_point> ids_;
  uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

}  // namespace

ContextPtr Context::Background() { return ContextPtr(new Context()); }

// Copies the parent's deadline so that Deadline() reports the nearer one. When the parent is
// already done, OnDone runs the callback at once, cancelling the child before it is returned, and
// yields id 0, which the destructor treats as nothing to remove.
ContextPtr Context::MakeChild(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (!parent) return child;
  {
    std::lock_guard<std::mutex> lock(parent->mu_);
    child->deadline_ = parent->deadline_;
  }
  std::weak_ptr<Context> weak_child = child;
  child->parent_ = parent;
  // The parent's callback cancels the child with the parent's error.
  std::weak_ptr<Context> weak_parent = parent;
  // Both captures are weak: the parent's callback map must not keep the child alive, and if the
  // parent is gone by then the child falls back to ErrCanceled.
  uint64_t id = parent->OnDone([weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (c) c->CancelWith(p ? p->Err() : ErrCanceled);
  });
  std::lock_guard<std::mutex> lock(child->mu_);
  child->parent_callback_id_ = id;
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return MakeChild(parent); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr child = MakeChild(parent);
  {
    std::lock_guard<std::mutex> lock(child->mu_);
    // A deadline later than or equal to the inherited one adds no timer, because the child already
    // ends with its parent. Example: with a parent due in 5 s, WithTimeout of 10 s keeps the 5 s
    // deadline.
    if (child->deadline_ && *child->deadline_ <= deadline) return child;  // parent's is earlier
    child->deadline_ = deadline;
    // Already cancelled through the parent: the deadline is recorded, but no timer is needed.
    if (child->err_) return child;
  }
  // A deadline that has already passed cancels at once instead of going through the timer thread.
  if (deadline <= Clock::now()) {
    child->CancelWith(ErrDeadlineExceeded);
    return child;
  }
  // The timer may fire before the id is stored below. CancelWith then finds timer_id_ still 0, and
  // the destructor's later Remove of the stored id does nothing.
  uint64_t id = DeadlineTimer::Instance().Add(
      deadline, child, [](const ContextPtr& c) { c->CancelWith(ErrDeadlineExceeded); });
  std::lock_guard<std::mutex> lock(child->mu_);
  child->timer_id_ = id;
  return child;
}

// Unregisters the pending deadline and the callback on a parent that is still alive, so neither
// acts for a freed token.
Context::~Context() {
  if (timer_id_ != 0) DeadlineTimer::Instance().Remove(timer_id_);
  if (auto p = parent_.lock(); p && parent_callback_id_ != 0) p->RemoveOnDone(parent_callback_id_);
}

void Context::Cancel() { CancelWith(ErrCanceled); }

// Only the first call sets the error; later calls return early, whatever their error. Callbacks
// are taken out under the lock and run after it is released, in registration order, because a
// child's callback locks this token again through Err().
void Context::CancelWith(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t timer_id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return;
    err_ = err;
    callbacks.swap(callbacks_);
    timer_id = timer_id_;
    timer_id_ = 0;
  }
  cv_.notify_all();
  if (timer_id != 0) DeadlineTimer::Instance().Remove(timer_id);
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate form checks err_ again after each wake-up, so spurious wake-ups don't end the
  // wait.
  cv_.wait(lock, [this] { return static_cast<bool>(err_); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return static_cast<bool>(err_); });
}

// On a token that is already done, fn runs on the calling thread outside the lock and 0 is
// returned. Issued ids start at 1, so 0 never names a stored callback.
uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) {
      const uint64_t id = next_callback_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// Erasing an id that already ran or was never issued does nothing.
void Context::RemoveOnDone(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

}  // namespace agentkit
