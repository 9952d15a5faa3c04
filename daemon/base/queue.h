// A closable first-in, first-out queue between threads. It takes memory only for what it holds. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/sync.h"

namespace orvane {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  // Never waits. False when the queue is full or closed.
  bool TryPush(T item) { return push(*state_.Lock(), item); }

  // Waits for room. False when the queue is closed or `ctx` ended.
  bool Push(const Context& ctx, T item) {
    auto state = state_.Lock();
    changed_.Wait(ctx, state, [&] { return state->closed || state->items.size() < capacity_; });
    return push(*state, item);
  }

  // Never waits.
  std::optional<T> TryPop() { return pop(*state_.Lock()); }

  // Waits for an item. Nothing when `ctx` has ended, or the queue is closed and empty.
  std::optional<T> Pop(const Context& ctx) {
    auto state = state_.Lock();
    changed_.Wait(ctx, state, [&] { return state->closed || !state->items.empty(); });
    return ctx.Done() ? std::nullopt : pop(*state);
  }

  // Refuses further items; those already in can still be taken.
  void Close() {
    auto state = state_.Lock();
    state->closed = true;
    changed_.NotifyAll();
  }

  bool closed() const { return state_.Lock()->closed; }
  size_t size() const { return state_.Lock()->items.size(); }

 private:
  struct State {
    std::deque<T> items;
    bool closed = false;
  };

  bool push(State& state, T& item) {
    if (state.closed || state.items.size() >= capacity_) return false;
    state.items.push_back(std::move(item));
    changed_.NotifyAll();
    return true;
  }

  std::optional<T> pop(State& state) {
    if (state.items.empty()) return std::nullopt;
    if (state.items.size() == capacity_) changed_.NotifyAll();
    std::optional<T> item = std::move(state.items.front());
    state.items.pop_front();
    return item;
  }

  const size_t capacity_;
  Guarded<State> state_;
  Condition changed_;
};

}  // namespace orvane
