#include "base/sync.h"

namespace orvane {

bool Latch::Wait(const Context& ctx) const {
  if (!IsSet()) CancelScope(ctx, context()).context().Wait();
  return IsSet();
}

void Wakeup::Notify() { next_.Copy().request_stop(); }

bool Wakeup::Wait(const Context& ctx, Clock& clock, Duration limit) {
  clock.Sleep(CancelScope(ctx, Context(next_.Copy().get_token())), limit);
  if (auto next = next_.Lock(); next->stop_requested()) *next = {};
  return !ctx.Done();
}

Permit Semaphore::Acquire(const Context& ctx) {
  auto free = free_.Lock();
  if (!released_.Wait(ctx, free, [&] { return *free > 0; })) throw ctx.Err();
  return take(*free);
}

Permit Semaphore::TryAcquire() {
  auto free = free_.Lock();
  return *free > 0 ? take(*free) : nullptr;
}

Permit Semaphore::take(int& free) {
  --free;
  return MakePermit([this] {
    auto free = free_.Lock();
    ++*free;
    released_.NotifyAll();
  });
}

ByteBudget::Share::~Share() { Give(held_); }

void ByteBudget::Share::Give(size_t bytes) {
  bytes = std::min(bytes, held_);
  if (bytes == 0) return;
  const auto state = budget_.state_.Lock();
  state->free += bytes;
  ++state->returns;
  held_ -= bytes;
  if (held_ == 0) --state->holders;
  budget_.released_.NotifyAll();
}

bool ByteBudget::Share::Take(const Context& ctx, size_t bytes, std::optional<Duration> patience,
                             std::optional<Duration> at_most) {
  auto state = budget_.state_.Lock();
  const bool holding = held_ > 0;
  // The last holder to wait gives up at once, and the others wait on for what it gives back.
  const auto stuck = [&] { return holding && state->stuck == state->holders; };
  if (holding) ++state->stuck;
  std::optional<Context> within;  // the whole wait, from its start
  while (state->free < bytes && !stuck()) {
    if (!within) within = at_most ? ctx.WithTimeout(*at_most) : ctx;
    const uint64_t returns = state->returns;
    const Context round = patience ? within->WithTimeout(*patience) : *within;
    if (budget_.released_.Wait(round, state,
                               [&] { return state->free >= bytes || stuck() || state->returns != returns; }))
      continue;
    if (within->Done() || state->returns == returns) break;
  }
  if (holding) --state->stuck;
  if (state->free < bytes) return false;
  if (!holding) ++state->holders;
  state->free -= bytes;
  held_ += bytes;
  return true;
}

Permit KeyedMutex::Lock(const Context& ctx, const std::string& key) {
  auto held = held_.Lock();
  if (!released_.Wait(ctx, held, [&] { return !held->contains(key); })) throw ctx.Err();
  return permitFor(held->insert(key).first);
}

Permit KeyedMutex::TryLock(const std::string& key) {
  const auto [entry, inserted] = held_.Lock()->insert(key);
  return inserted ? permitFor(entry) : nullptr;
}

// The entry stays where it is until its permit erases it, and saves the permit a copy of the key.
Permit KeyedMutex::permitFor(std::set<std::string>::iterator entry) {
  return MakePermit([this, entry] {
    auto held = held_.Lock();
    held->erase(entry);
    released_.NotifyAll();
  });
}

}  // namespace orvane
