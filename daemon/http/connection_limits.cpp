#include "http/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace orvane::http {
namespace {

// A connection holds its socket and the wake-up descriptor of each of its threads: one on HTTP/1.1, two on HTTP/2.
constexpr uint64_t kDescriptorsPerConnection = 3;
// A stream's handler holds its thread's, and as a rule a file or a socket of its own.
constexpr uint64_t kDescriptorsPerStream = 2;
// Connections may take a quarter of the descriptors and streams another; the half that is left stays for the
// daemon's own: terminals and scrollback files of windows, databases, the log, children's pipes.
constexpr uint64_t kShareOfDescriptors = 4;
// Each is a thread, which costs memory and scheduling even where descriptors abound.
constexpr size_t kMostConnections = 4096, kMostStreams = 4096;
// What calls that may last for hours may hold of the connections, and of the streams: the rest stays for short calls.
constexpr std::pair<size_t, size_t> kLongCallShare{3, 4};
// Below these, a client that holds a few idle connections would keep closing the others'.
constexpr size_t kLeastConnections = 8, kLeastStreams = 8;

size_t within(uint64_t count, size_t least, size_t most) {
  return static_cast<size_t>(std::clamp<uint64_t>(count, least, most));
}

}  // namespace

ConnectionLimits::Sizes ConnectionLimits::ForDescriptorLimit(uint64_t descriptors) {
  const uint64_t share = descriptors / kShareOfDescriptors;
  return {.connections = within(share / kDescriptorsPerConnection, kLeastConnections, kMostConnections),
          .streams = within(share / kDescriptorsPerStream, kLeastStreams, kMostStreams)};
}

std::shared_ptr<ConnectionLimits> ConnectionLimits::Shared() {
  static const auto shared = [] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const uint64_t descriptors = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
    return std::make_shared<ConnectionLimits>(ForDescriptorLimit(descriptors));
  }();
  return shared;
}

ConnectionLimits::ConnectionLimits(Sizes sizes)
    : sizes_(sizes),
      streams_(static_cast<int>(std::min<size_t>(sizes.streams, INT32_MAX))),
      long_call_count_(sizes.long_calls ? sizes.long_calls
                                        : std::max<size_t>(1, std::min(sizes.connections, sizes.streams) *
                                                                  kLongCallShare.first / kLongCallShare.second)),
      long_calls_(static_cast<int>(std::min<size_t>(long_call_count_, INT32_MAX))) {}

Permit ConnectionLimits::HoldLongCall() {
  if (Permit held = TryHoldLongCall()) return held;
  throw Error(Code::kResourceExhausted,
              "{} streams and tunnels are open already, as many as clients may hold at once; close some and try again",
              long_call_count_);
}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::Admit(const Context& ctx) {
  auto state = state_.Lock();
  // Only so many are asked to close as there are connections waiting for their place.
  const auto must_ask = [&] { return state->open - state->closing >= sizes_.connections && !state->idle.empty(); };
  while (state->open >= sizes_.connections) {
    if (must_ask()) {
      Slot& oldest = *state->idle.front();
      state->idle.pop_front();
      oldest.idle_.reset();
      oldest.asked_ = true;
      ++state->closing;
      // Setting it runs what the connection does when asked, which takes locks of its own: never under this one.
      Latch closing = oldest.closing_;
      state.unlock();
      closing.Set();
      state.lock();
      continue;
    }
    if (!changed_.Wait(ctx, state, [&] { return state->open < sizes_.connections || must_ask(); })) return nullptr;
  }
  ++state->open;
  return std::unique_ptr<Slot>(new Slot(*this));
}

void ConnectionLimits::setIdle(Slot& slot, bool idle) {
  auto state = state_.Lock();
  if (slot.asked_) {
    // One that was asked to close as a request came serves it, and closes only after: until then it holds its place
    // as a busy one does, which may be for hours, so another must make the room.
    if (!idle) {
      slot.asked_ = false;
      --state->closing;
      changed_.NotifyAll();
    }
    return;
  }
  if (idle == slot.idle_.has_value()) return;
  if (!idle) {
    state->idle.erase(*std::exchange(slot.idle_, std::nullopt));
    return;
  }
  slot.idle_ = state->idle.insert(state->idle.end(), &slot);
  if (state->open >= sizes_.connections) changed_.NotifyAll();
}

void ConnectionLimits::release(Slot& slot) {
  auto state = state_.Lock();
  if (slot.idle_) state->idle.erase(*slot.idle_);
  if (slot.asked_) --state->closing;
  --state->open;
  changed_.NotifyAll();
}

}  // namespace orvane::http
