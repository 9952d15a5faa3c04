// What threads share and how they wait for each other. All of it is thread-safe.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace orvane {

// Access to guarded data, for as long as this object lives.
template <class T>
class [[nodiscard]] Locked : public std::unique_lock<std::mutex> {
 public:
  Locked(std::mutex& mutex, T& data) : unique_lock(mutex), data_(&data) {}
  T* operator->() const { return data_; }
  T& operator*() const { return *data_; }

 private:
  T* data_;
};

// Data that can only be reached through its lock: state_.Lock()->size += n;
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T data) : data_(std::move(data)) {}
  explicit Guarded(std::in_place_t, auto&&... arguments) : data_(std::forward<decltype(arguments)>(arguments)...) {}

  Locked<T> Lock() { return {mutex_, data_}; }
  Locked<const T> Lock() const { return {mutex_, data_}; }
  T Copy() const { return *Lock(); }

 private:
  mutable std::mutex mutex_;
  T data_{};
};

// A condition variable that heeds a context.
class Condition {
 public:
  // Releases `lock` while waiting. Returns `ready()`: false only when `ctx` ended first.
  template <class Ready>
  bool Wait(const Context& ctx, std::unique_lock<std::mutex>& lock, Ready ready) {
    return ctx.has_deadline() ? variable_.wait_until(lock, ctx.token(), ctx.deadline(), ready)
                              : variable_.wait(lock, ctx.token(), ready);
  }
  void NotifyAll() { variable_.notify_all(); }

 private:
  std::condition_variable_any variable_;
};

// Something that happens once: "exited", "closed", "ready".
class Latch {
 public:
  // True for the one call that set it.
  bool Set() { return std::stop_source(source_).request_stop(); }
  bool IsSet() const { return source_.stop_requested(); }

  // False when `ctx` ended first.
  bool Wait(const Context& ctx) const;

  // Ends when the latch is set.
  Context context() const { return Context(source_.get_token()); }

 private:
  std::stop_source source_;
};

// Cuts a loop's pause short. Calls that come while the loop works count as one, and are not lost.
class Wakeup {
 public:
  void Notify();

  // Until notified or `limit` has passed. False when `ctx` ended.
  bool Wait(const Context& ctx, Clock& clock, Duration limit);
  bool Wait(const Context& ctx) { return Wait(ctx, Clock::Real(), Duration::max()); }

 private:
  Guarded<std::stop_source> next_;
};

// Something held, given back with its last copy or by reset(). Null stands for "not acquired".
using Permit = std::shared_ptr<void>;
template <class GiveBack>
Permit MakePermit(GiveBack give_back) {
  return std::make_shared<Cleanup<GiveBack>>(std::move(give_back));
}

// The loops that wait for news of one source, each on a Wakeup of its own: the source notifies them all.
class Watchers {
 public:
  // `wakeup` is notified with the others until the permit goes, which must come before it does.
  [[nodiscard]] Permit Watch(Wakeup& wakeup);
  void NotifyAll();

 private:
  Guarded<std::list<Wakeup*>> all_;
};

// A fixed number of permits. With one, it is a mutex that can be held for long and waited for under a context.
class Semaphore {
 public:
  explicit Semaphore(int permits = 1) : free_(permits) {}

  // Throws when `ctx` ends first.
  [[nodiscard]] Permit Acquire(const Context& ctx);
  [[nodiscard]] Permit TryAcquire();

 private:
  Permit take(int& free);

  Guarded<int> free_;
  Condition released_;
};

// Bytes that many holders draw on together, such as the memory that all requests in flight may buffer.
class ByteBudget {
 public:
  explicit ByteBudget(size_t bytes) : state_({.free = bytes}) {}

  // What one holder has taken; it gives all of it back when it goes. For one thread at a time.
  class Share {
   public:
    explicit Share(ByteBudget& budget) : budget_(budget) {}
    Share(const Share&) = delete;
    ~Share();

    // Takes `bytes` more, waiting while the budget has fewer free, or while taking them would leave some holder unable
    // to reach its claim (see Claim). False, with nothing taken, when `ctx` ends first, when `patience` passes without
    // any holder taking bytes or giving any back, when `at_most` has passed in all, or when this share holds some and
    // every holder waits for more: then none could go on until one gives up. Holders that are busy with what they hold
    // take and give bytes now and then, however slowly they go, and so keep the others waiting, but not beyond
    // `at_most`: a steady trickle never keeps a waiter for ever.
    [[nodiscard]] bool Take(const Context& ctx, size_t bytes, std::optional<Duration> patience = std::nullopt,
                            std::optional<Duration> at_most = std::nullopt);
    // Gives back `bytes` of what it holds, as it lets go of a copy.
    void Give(size_t bytes);

    // The most that it will hold at once, as far as its holder knows: nothing more than it holds, until it says. A
    // share is given more only while every holder can still reach its claim, one after another as those before it
    // finish and give all back, so that shares that each hold a part wait in turn rather than for each other. A claim
    // beyond the budget counts as the whole budget.
    void Claim(size_t most);

   private:
    friend class ByteBudget;

    ByteBudget& budget_;
    size_t held_ = 0, claim_ = 0;
    size_t wanted_ = 0;  // while it waits in Take, holding some: what it asked for
  };

 private:
  struct State {
    size_t free = 0;
    std::vector<const Share*> holders;  // shares that hold bytes
    size_t stuck = 0;                   // of those, the ones that wait for more
    uint64_t moves = 0;                 // how many times bytes were taken or given back
    // How many times anything changed that tells whether a holder that waits could go on: moves, claims, and holders
    // that begin or end to wait. As of then, whether one could.
    uint64_t changes = 0;
    std::optional<std::pair<uint64_t, bool>> one_could_go_on;
  };

  // Whether `taker` may take `bytes` more while every holder can still reach its claim. Under the lock.
  static bool safeWith(const State& state, const Share& taker, size_t bytes);
  // Whether one of the holders that wait could take what it waits for now. Under the lock.
  static bool oneCouldGoOn(State& state);

  Guarded<State> state_;
  Condition released_;
};

// One lock for each key, kept only while it is held.
class KeyedMutex {
 public:
  // Throws when `ctx` ends first.
  [[nodiscard]] Permit Lock(const Context& ctx, const std::string& key);
  [[nodiscard]] Permit TryLock(const std::string& key);

 private:
  Permit permitFor(std::set<std::string>::iterator entry);

  Guarded<std::set<std::string>> held_;
  Condition released_;
};

}  // namespace orvane
