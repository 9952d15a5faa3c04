#include "base/backlog.h"

#include <algorithm>

namespace orvane {
namespace {

// In steady ticks: what a part that has just fallen behind counts as having been so.
constexpr int64_t kBehindAtLeast = std::chrono::steady_clock::duration(1ms).count();
// How long a reader awaits room at most: a dropped reader lets go of what it held once it notices, within a moment.
constexpr Duration kRoomPatience = 5s;

}  // namespace

BacklogBudget& BacklogBudget::Process() {
  static BacklogBudget budget(kBacklogBudgetBytes);
  return budget;
}

// How far behind a part is: its bytes, for as long as it has been behind. A queue that a reader keeps emptying, or a
// message that a reader is taking in, never gets far; one that nobody takes keeps growing.
void BacklogBudget::makeRoom() {
  const std::lock_guard lock(mutex_);
  const int64_t now = this->now();
  const auto behind = [&](const Backlog* backlog) {
    const double held = static_cast<double>(backlog->held_.load(std::memory_order_relaxed));
    const int64_t since = backlog->behind_since_.load(std::memory_order_relaxed);
    return held <= 0 ? 0.0 : held * static_cast<double>(std::max<int64_t>(now - since, 0) + kBehindAtLeast);
  };
  while (held_.load(std::memory_order_relaxed) > limit_) {
    const auto victim = std::ranges::max_element(backlogs_, {}, behind);
    if (victim == backlogs_.end() || behind(*victim) <= 0) return;
    const int64_t held = (*victim)->held_.exchange(Backlog::kDropped);
    if (held == Backlog::kDropped) continue;
    held_.fetch_sub(held, std::memory_order_relaxed);
    if (held > 0) {
      // Left to its owner, who may be in the middle of something that it cannot cut short.
      (*victim)->left_.fetch_add(held);
      noteLeft(held);
      noteGivenBack(static_cast<size_t>(held));
    }
    (*victim)->drop_();
  }
}

// The waiter's mark is set before it looks at the count, and the count raised before it is compared with the mark, so
// that one of the two sees the other.
void BacklogBudget::AwaitGivenBack(const Context& ctx, Clock& clock, size_t bytes, Duration limit) {
  wake_at_.store(bytes);
  if (given_back_.load() < bytes) given_back_enough_.Wait(ctx, clock, limit);
  wake_at_.store(SIZE_MAX);
}

// One atomic load more for each return while nobody waits; the one that reaches the mark wakes the waiter, once.
void BacklogBudget::noteGivenBack(size_t bytes) {
  const size_t total = given_back_.fetch_add(bytes) + bytes;
  if (total >= wake_at_.load() && wake_at_.exchange(SIZE_MAX) != SIZE_MAX) given_back_enough_.Notify();
}

// Those who await room look at the count under `room_mutex_` once they are counted among the waiters, and the count
// changes before the waiters are counted here, so that one of the two sees the other.
void BacklogBudget::noteLeft(int64_t bytes) {
  left_.fetch_add(bytes);
  if (bytes < 0 && awaiting_room_.load() > 0) {
    const std::lock_guard lock(room_mutex_);
    room_.NotifyAll();
  }
}

void BacklogBudget::awaitRoom(const Context& ctx) {
  const auto roomy = [&] {
    return left_.load() <= 0 || held_.load(std::memory_order_relaxed) + left_.load() <= limit_;
  };
  if (roomy()) return;
  std::unique_lock lock(room_mutex_);
  awaiting_room_.fetch_add(1);
  room_.Wait(ctx.WithTimeout(kRoomPatience), lock, roomy);
  awaiting_room_.fetch_sub(1);
}

Backlog::Backlog(BacklogBudget& budget, std::function<void()> drop) : budget_(budget), drop_(std::move(drop)) {
  const std::lock_guard lock(budget_.mutex_);
  budget_.backlogs_.push_back(this);
}

Backlog::~Backlog() {
  const std::lock_guard lock(budget_.mutex_);
  std::erase(budget_.backlogs_, this);
  if (const int64_t held = held_.exchange(kDropped); held != kDropped) {
    budget_.held_.fetch_sub(held, std::memory_order_relaxed);
    if (held > 0) budget_.noteGivenBack(static_cast<size_t>(held));
  }
  LetGo();
}

// The total counts the bytes before the part does, and loses them after it, so that a part that a drop takes away
// meanwhile leaves the total right.
void Backlog::Take(size_t bytes) {
  if (bytes == 0) return;
  const auto count = static_cast<int64_t>(bytes);
  const int64_t total = budget_.held_.fetch_add(count, std::memory_order_relaxed) + count;
  if (!change(count)) {
    budget_.held_.fetch_sub(count, std::memory_order_relaxed);
  } else if (total > budget_.limit_) {
    budget_.makeRoom();
  }
}

void Backlog::Give(size_t bytes) {
  if (bytes == 0) return;
  if (!change(-static_cast<int64_t>(bytes))) {
    // Dropped: as much of what was left, at most. What comes in the moment between the drop and its counting as left
    // stays left until the part's end.
    int64_t left = left_.load();
    int64_t given = 0;
    do {
      given = std::min(left, static_cast<int64_t>(bytes));
    } while (given > 0 && !left_.compare_exchange_weak(left, left - given));
    if (given > 0) budget_.noteLeft(-given);
    return;
  }
  budget_.held_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  budget_.noteGivenBack(bytes);
}

void Backlog::LetGo() {
  if (const int64_t left = left_.exchange(0); left > 0) budget_.noteLeft(-left);
}

bool Backlog::change(int64_t delta) {
  int64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held == kDropped) return false;
  } while (!held_.compare_exchange_weak(held, held + delta, std::memory_order_relaxed));
  if (held == 0 && delta > 0) {
    behind_since_.store(budget_.now(), std::memory_order_relaxed);
  }
  return true;
}

}  // namespace orvane
