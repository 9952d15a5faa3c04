#include "hub/bridges/carried.h"

#include <algorithm>

namespace orvane::hub {
namespace {

// Of the places, what stays for the other forwards while one holds the rest.
constexpr size_t kOthersShare = 8;

}  // namespace

CarriedConnections::CarriedConnections(size_t places)
    : places_(std::max<size_t>(1, places)),
      share_(std::max<size_t>(1, places_ - std::max<size_t>(1, places_ / kOthersShare))) {}

std::unique_ptr<CarriedConnections::Place> CarriedConnections::Take(const Context& ctx, const void* forward) {
  auto state = state_.Lock();
  Holding& mine = state->forwards[forward];
  ++mine.waiting;
  const Cleanup leave([&] {
    if (--mine.waiting == 0 && mine.held == 0) state->forwards.erase(forward);
  });
  if (!released_.Wait(ctx, state, [&] { return state->all.held < places_ && mine.held < share_; })) return nullptr;
  ++state->all.held;
  ++mine.held;
  return std::unique_ptr<Place>(new Place(*this, forward));
}

void CarriedConnections::release(Place& place) {
  auto state = state_.Lock();
  const auto forward = state->forwards.find(place.forward_);
  --state->all.held;
  --forward->second.held;
  if (forward->second.held == 0 && forward->second.waiting == 0) state->forwards.erase(forward);
  released_.NotifyAll();
}

}  // namespace orvane::hub
