#include "base/sync.h"

#include <algorithm>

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

Permit Watchers::Watch(Wakeup& wakeup) {
  auto all = all_.Lock();
  const auto watching = all->insert(all->end(), &wakeup);
  return MakePermit([this, watching] { all_.Lock()->erase(watching); });
}

void Watchers::NotifyAll() {
  for (const auto all = all_.Lock(); Wakeup * wakeup : *all) wakeup->Notify();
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
  ++state->moves;
  ++state->changes;
  held_ -= bytes;
  if (held_ == 0) std::erase(state->holders, this);
  budget_.released_.NotifyAll();
}

void ByteBudget::Share::Claim(size_t most) {
  const auto state = budget_.state_.Lock();
  ++state->changes;
  // A lower claim may let a waiter go on.
  if (std::exchange(claim_, most) > most) budget_.released_.NotifyAll();
}

bool ByteBudget::oneCouldGoOn(State& state) {
  if (!state.one_could_go_on || state.one_could_go_on->first != state.changes) {
    state.one_could_go_on.emplace(state.changes, std::ranges::any_of(state.holders, [&](const Share* share) {
                                    return share->wanted_ > 0 && safeWith(state, *share, share->wanted_);
                                  }));
  }
  return state.one_could_go_on->second;
}

bool ByteBudget::safeWith(const State& state, const Share& taker, size_t bytes) {
  if (state.free < bytes) return false;
  size_t size = state.free;  // of the whole budget
  for (const Share* share : state.holders) size += share->held_;
  std::vector<std::pair<size_t, size_t>> needs;  // what each holder lacks of its claim, and what it would hold
  needs.reserve(state.holders.size() + 1);
  const auto add = [&](const Share& share, size_t held) {
    const size_t claim = std::min(share.claim_, size);
    needs.emplace_back(claim > held ? claim - held : 0, held);
  };
  for (const Share* share : state.holders) {
    if (share != &taker) add(*share, share->held_);
  }
  add(taker, taker.held_ + bytes);
  // The one that lacks least can finish first, and what it gives back goes to the next.
  std::ranges::sort(needs);
  size_t free = state.free - bytes;
  for (const auto& [lacks, held] : needs) {
    if (lacks > free) return false;
    free += held;
  }
  return true;
}

bool ByteBudget::Share::Take(const Context& ctx, size_t bytes, std::optional<Duration> patience,
                             std::optional<Duration> at_most) {
  auto state = budget_.state_.Lock();
  const bool holding = held_ > 0;
  // The last holder to wait gives up at once, and the others wait on for what it gives back; but not while one of them
  // could go on, as one that has been woken by bytes given back and has yet to take them: had the one that gave them
  // been the last to go on, every holder would wait for a moment.
  const auto stuck = [&] { return holding && state->stuck == state->holders.size() && !oneCouldGoOn(*state); };
  const auto fits = [&] { return safeWith(*state, *this, bytes); };
  if (holding) {
    ++state->stuck;
    ++state->changes;
    wanted_ = bytes;
  }
  std::optional<Context> within;  // the whole wait, from its start
  while (!fits() && !stuck()) {
    if (!within) within = at_most ? ctx.WithTimeout(*at_most) : ctx;
    const uint64_t moves = state->moves;
    const Context round = patience ? within->WithTimeout(*patience) : *within;
    if (budget_.released_.Wait(round, state, [&] { return fits() || stuck() || state->moves != moves; })) continue;
    if (within->Done() || state->moves == moves) break;
  }
  if (holding) {
    --state->stuck;
    ++state->changes;
    wanted_ = 0;
  }
  if (!fits()) return false;
  if (!holding) state->holders.push_back(this);
  state->free -= bytes;
  ++state->moves;
  ++state->changes;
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
