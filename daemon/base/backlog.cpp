#include "base/backlog.h"

#include <algorithm>

#include "base/time.h"

namespace orvane {

BacklogBudget& BacklogBudget::Process() {
  static BacklogBudget budget(kBacklogBudgetBytes);
  return budget;
}


void BacklogBudget::makeRoom() {
  const std::lock_guard lock(mutex_);
  while (held_.load(std::memory_order_relaxed) > limit_) {
    const auto victim = std::ranges::max_element(backlogs_, [](const Backlog* a, const Backlog* b) {
      const int64_t held_a = a->held_.load(std::memory_order_relaxed), held_b = b->held_.load(std::memory_order_relaxed);
      if (held_a != held_b) return held_a < held_b;
      return a->behind_since_.load(std::memory_order_relaxed) > b->behind_since_.load(std::memory_order_relaxed);
    });
    if (victim == backlogs_.end() || (*victim)->held_.load(std::memory_order_relaxed) <= 0) return;
    const int64_t held = (*victim)->held_.exchange(Backlog::kDropped);
    if (held == Backlog::kDropped) continue;
    held_.fetch_sub(held, std::memory_order_relaxed);
    given_back_.fetch_add(static_cast<size_t>(held), std::memory_order_relaxed);
    (*victim)->drop_();
  }
}

Backlog::Backlog(BacklogBudget& budget, std::function<void()> drop) : budget_(budget), drop_(std::move(drop)) {
  const std::lock_guard lock(budget_.mutex_);
  budget_.backlogs_.push_back(this);
}

Backlog::~Backlog() {
  const std::lock_guard lock(budget_.mutex_);
  std::erase(budget_.backlogs_, this);
  if (const int64_t held = held_.exchange(kDropped); held > 0) {
    budget_.held_.fetch_sub(held, std::memory_order_relaxed);
    budget_.given_back_.fetch_add(static_cast<size_t>(held), std::memory_order_relaxed);
  }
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
  if (bytes == 0 || !change(-static_cast<int64_t>(bytes))) return;
  budget_.held_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  budget_.given_back_.fetch_add(bytes, std::memory_order_relaxed);
}

bool Backlog::change(int64_t delta) {
  int64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held == kDropped) return false;
  } while (!held_.compare_exchange_weak(held, held + delta, std::memory_order_relaxed));
  if (held == 0 && delta > 0) {
    behind_since_.store(MonotonicNow().time_since_epoch().count(), std::memory_order_relaxed);
  }
  return true;
}

}  // namespace orvane
