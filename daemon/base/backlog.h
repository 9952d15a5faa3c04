// What the streams of a process may hold, all together, for readers that are behind: a window's output queued for a
// client that reads more slowly than the window writes, a message that waits for a client that stopped reading. Each
// reader's `Backlog` counts its own part. A reader whose part takes the total over the limit makes room by dropping
// those furthest behind, itself perhaps, until the total is within the limit again: those whose bytes, times how long
// they have been behind, are the most. A dropped reader's part stops counting at once; its owner lets the bytes go and
// ends the stream with ResourceExhausted, so that the client attaches again from where it got to. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/sync.h"

namespace orvane {

// A few readers' worth of a window's queue, or some eight messages of the largest kind.
inline constexpr size_t kBacklogBudgetBytes = 128 * MiB;

class Backlog;

class BacklogBudget {
 public:
  explicit BacklogBudget(size_t limit_bytes, const Clock& clock = Clock::Real())
      : limit_(static_cast<int64_t>(limit_bytes)), clock_(clock) {}

  // The process's own, of kBacklogBudgetBytes.
  static BacklogBudget& Process();

  size_t held() const { return static_cast<size_t>(std::max<int64_t>(held_.load(std::memory_order_relaxed), 0)); }
  // How much the readers have let go of since the budget began, or were made to: what the allocator may hand back.
  size_t given_back() const { return given_back_.load(std::memory_order_relaxed); }
  // What the readers that were dropped still hold, until their owners let go of it: the budget no longer counts it for
  // them, but the process holds it still.
  size_t left() const { return static_cast<size_t>(std::max<int64_t>(left_.load(), 0)); }
  // Counts among what was given back `bytes` that the process let go of beside the readers' parts, such as the history
  // of a window that ended, so that the allocator hands them back as soon.
  void NoteFreed(size_t bytes) { noteGivenBack(bytes); }
  // Until given_back() has come to `bytes`, `limit` has passed or `ctx` has ended, whichever is first. For one waiter
  // at a time.
  void AwaitGivenBack(const Context& ctx, Clock& clock, size_t bytes, Duration limit);

 private:
  friend class Backlog;

  void makeRoom();
  void noteGivenBack(size_t bytes);
  void noteLeft(int64_t bytes);
  void awaitRoom(const Context& ctx);

  int64_t now() const { return clock_.Monotonic().time_since_epoch().count(); }

  const int64_t limit_;
  const Clock& clock_;
  std::atomic<int64_t> held_ = 0;
  std::atomic<size_t> given_back_ = 0;
  std::atomic<int64_t> left_ = 0;
  std::atomic<int> awaiting_room_ = 0;
  std::mutex room_mutex_;  // for those who await room
  Condition room_;
  std::atomic<size_t> wake_at_ = SIZE_MAX;  // what given_back_ is awaited to reach
  Wakeup given_back_enough_;
  std::mutex mutex_;                // guards `backlogs_`, and makes room one thread at a time
  std::vector<Backlog*> backlogs_;  // under `mutex_`
};

// One reader's part. Its `drop` runs on the thread that needs the room, under the budget's lock, once at most: it must
// not wait, nor take a lock that is held while Take is called, nor reach the budget but through Give and LetGo. What a
// dropped part held is left to its owner, who lets go of it with Give, LetGo or the part's end, and a reader that can
// wait for room awaits that (AwaitRoom) rather than hold more beside it.
class Backlog {
 public:
  Backlog(BacklogBudget& budget, std::function<void()> drop);
  Backlog(const Backlog&) = delete;
  ~Backlog();

  // Counts `bytes` more, and makes room when the budget is then over. Nothing once dropped.
  void Take(size_t bytes);
  // Counts `bytes` less. Never waits. Once dropped, lets go of as much of what was left.
  void Give(size_t bytes);
  // Once dropped, lets go of all that was left: for a `drop` that frees it at once.
  void LetGo();
  // Until what dropped readers have left no longer takes the budget over its limit, `ctx` has ended or a few seconds
  // have passed: for a reader that is about to hold what it has just taken. One atomic load while nothing is left.
  void AwaitRoom(const Context& ctx) { budget_.awaitRoom(ctx); }

  bool dropped() const { return held_.load(std::memory_order_relaxed) == kDropped; }

 private:
  friend class BacklogBudget;
  // A part may be below nothing for a moment, when its reader takes what its owner has not counted yet.
  static constexpr int64_t kDropped = INT64_MIN;

  // Adds `delta` to the part unless it was dropped; false then.
  bool change(int64_t delta);

  BacklogBudget& budget_;
  const std::function<void()> drop_;
  std::atomic<int64_t> held_ = 0;
  std::atomic<int64_t> behind_since_ = 0;  // in steady ticks: when the part last grew from nothing
  std::atomic<int64_t> left_ = 0;          // of what it held when it was dropped, what its owner has yet to let go of
};

}  // namespace orvane
