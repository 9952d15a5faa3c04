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

Permit MakePermit(std::function<void()> give_back) {
  return std::make_shared<Cleanup<std::function<void()>>>(std::move(give_back));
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

ByteBudget::Share::~Share() {
  if (held_ == 0) return;
  *budget_.free_.Lock() += held_;
  budget_.released_.NotifyAll();
}

bool ByteBudget::Share::Take(const Context& ctx, size_t bytes) {
  auto free = budget_.free_.Lock();
  if (!budget_.released_.Wait(ctx, free, [&] { return *free >= bytes; })) return false;
  *free -= bytes;
  held_ += bytes;
  return true;
}

Permit KeyedMutex::Lock(const Context& ctx, const std::string& key) {
  auto held = held_.Lock();
  if (!released_.Wait(ctx, held, [&] { return !held->contains(key); })) throw ctx.Err();
  held->insert(key);
  return permitFor(key);
}

Permit KeyedMutex::TryLock(const std::string& key) {
  return held_.Lock()->insert(key).second ? permitFor(key) : nullptr;
}

Permit KeyedMutex::permitFor(const std::string& key) {
  return MakePermit([this, key] {
    auto held = held_.Lock();
    held->erase(key);
    released_.NotifyAll();
  });
}

}  // namespace orvane
