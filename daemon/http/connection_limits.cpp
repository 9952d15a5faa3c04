#include "http/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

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
// What uploads that keep coming may hold of the room that long calls leave, where no long call's place is free.
constexpr std::pair<size_t, size_t> kUploadShare{1, 2};
// Of the long calls' places, what tunnels leave to the other long calls.
constexpr size_t kOthersShareOfLongCalls = 4;
// Of the connections, how many more may still be closing after they have given up their places.
constexpr size_t kMostLeavingShare = 4;
// Below these, a client that holds a few idle connections would keep closing the others'.
constexpr size_t kLeastConnections = 8, kLeastStreams = 8;

size_t within(uint64_t count, size_t least, size_t most) {
  return static_cast<size_t>(std::clamp<uint64_t>(count, least, most));
}

// Of what long calls leave of the smaller count, the share of uploads that keep coming; at least one.
int uploadPlaces(const ConnectionLimits::Sizes& sizes, size_t long_calls) {
  const size_t smaller = std::min(sizes.connections, sizes.streams);
  const size_t left = smaller - std::min(smaller, long_calls);
  return static_cast<int>(std::clamp<size_t>(left * kUploadShare.first / kUploadShare.second, 1, INT32_MAX));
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
      long_calls_(static_cast<int>(std::min<size_t>(long_call_count_, INT32_MAX))),
      uploads_(uploadPlaces(sizes, long_call_count_)),
      tunnel_count_(std::max<size_t>(1, long_call_count_ - long_call_count_ / kOthersShareOfLongCalls)),
      tunnels_(static_cast<int>(std::min<size_t>(tunnel_count_, INT32_MAX))) {}

Permit ConnectionLimits::TryHoldTunnel() {
  Permit tunnel = tunnels_.TryAcquire();
  Permit long_call = tunnel ? long_calls_.TryAcquire() : nullptr;
  if (!long_call) return nullptr;
  return MakePermit([tunnel = std::move(tunnel), long_call = std::move(long_call)] {});
}

Permit ConnectionLimits::HoldLongCall() {
  if (Permit held = TryHoldLongCall()) return held;
  throw Error(Code::kResourceExhausted,
              "{} streams and tunnels are open already, as many as clients may hold at once; close some and try again",
              long_call_count_);
}

Error ConnectionLimits::NoRoomForSlowBodies() const {
  return Error(Code::kResourceExhausted,
               "the request body is coming slowly, and the {} places of long calls that such a body needs are all "
               "held; try again later",
               long_call_count_);
}

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::Admit(const Context& ctx) {
  auto state = state_.Lock();
  ++state->admitting;
  // Only so many are asked to close as there are connections waiting for their place.
  Instant next = Instant::max();
  Slot* ask = nullptr;
  const auto must_ask = [&] {
    next = Instant::max();
    ask = nullptr;
    if (state->open - state->closing < sizes_.connections) return false;
    ask = askable(*state, next);
    // A slow body loses its request: rather wait for the grace of a connection just accepted to end.
    if (!ask && state->idle.empty() && !state->trickling.empty()) ask = state->trickling.front();
    return ask != nullptr;
  };
  while (state->open >= sizes_.connections) {
    if (must_ask()) {
      const bool trickling = ask->queue_ == &state->trickling;
      Slot& oldest = *ask;
      // Setting them runs what the connection does when asked, which takes locks of its own: never under this one.
      Latch closing = oldest.closing_;
      std::optional<Latch> cut, hurry;
      if (trickling) cut = oldest.cut_;
      if (closing.IsSet()) {
        // Asked before, as a request came, and closing since it served it: it has nothing to be told, and leaves now.
        hurry = depart(*state, oldest);
      } else {
        requeue(oldest, nullptr);
        oldest.asked_ = true;
        ++state->closing;
      }
      state.unlock();
      if (cut) cut->Set();
      closing.Set();
      if (hurry) hurry->Set();
      state.lock();
      continue;
    }
    // One whose grace ends meanwhile may be asked then.
    const Context until = next == Instant::max() ? ctx : ctx.WithDeadline(next);
    if (!changed_.Wait(until, state, [&] { return state->open < sizes_.connections || must_ask(); }) && ctx.Done()) {
      --state->admitting;
      return nullptr;
    }
  }
  --state->admitting;
  ++state->open;
  auto slot = std::unique_ptr<Slot>(new Slot(*this));
  slot->fresh_until_ = MonotonicNow() + kFirstRequestGrace;
  return slot;
}

ConnectionLimits::Slot* ConnectionLimits::askable(State& state, Instant& next) const {
  const Instant now = MonotonicNow();
  size_t fresh = 0;
  for (Slot* slot : state.idle) {
    if (slot->fresh_until_ <= now) return slot;
    next = std::min(next, slot->fresh_until_);
    ++fresh;
  }
  // Clients that connect and send nothing take no more than their share.
  return fresh > 0 && fresh >= std::max<size_t>(1, sizes_.connections / 2) ? state.idle.front() : nullptr;
}

void ConnectionLimits::requeue(Slot& slot, std::list<Slot*>* to) {
  if (slot.queue_ == to) return;
  if (slot.queue_) slot.queue_->erase(slot.place_);
  slot.queue_ = to;
  if (to) slot.place_ = to->insert(to->end(), &slot);
}

void ConnectionLimits::setIdle(Slot& slot, bool idle) {
  auto state = state_.Lock();
  // One that has left may still serve a request that came as it closed: see depart.
  if (slot.left_) {
    slot.busy_ = !idle;
    return;
  }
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
  // Once answered, it has had its chance.
  if (idle && slot.busy_) slot.fresh_until_ = Instant::min();
  slot.busy_ = !idle;
  if (idle == (slot.queue_ == &state->idle)) return;
  requeue(slot, idle ? &state->idle : nullptr);
  if (idle && state->open >= sizes_.connections) changed_.NotifyAll();
}

void ConnectionLimits::setTrickling(Slot& slot, bool trickling) {
  auto state = state_.Lock();
  // One that was asked loses its request, and closes once that is answered.
  if (slot.left_ || slot.asked_ || trickling == (slot.queue_ == &state->trickling)) return;
  requeue(slot, trickling ? &state->trickling : nullptr);
  if (trickling && state->open >= sizes_.connections) changed_.NotifyAll();
}

void ConnectionLimits::leave(Slot& slot) {
  auto state = state_.Lock();
  if (slot.left_) return;
  const bool asked = std::exchange(slot.asked_, false);
  if (asked) --state->closing;
  // One that was asked as a request came served it while another made the room, and gives its place up only to a
  // newcomer that still finds none to ask; else it keeps it as one that closes of itself does, and leaves once asked
  // again. Were it to leave meanwhile, one more would be leaving than there were newcomers, and those beyond the few
  // that may be would be hurried, for no one: their clients would lose the answers that they had yet to read.
  if (!asked && slot.closing_.IsSet() && (state->admitting == 0 || state->open - state->closing < sizes_.connections)) {
    return;
  }
  std::optional<Latch> hurry = depart(*state, slot);
  state.unlock();
  if (hurry) hurry->Set();
}

std::optional<Latch> ConnectionLimits::depart(State& state, Slot& slot) {
  slot.left_ = true;
  --state.open;
  std::optional<Latch> hurry;
  if (state.leaving.size() >= std::max<size_t>(1, sizes_.connections / kMostLeavingShare)) {
    Slot& hurried = idlestLeaving(state);
    requeue(hurried, nullptr);
    hurry = hurried.hurry_;
  }
  requeue(slot, &state.leaving);
  changed_.NotifyAll();
  return hurry;
}

// A connection that has left may still be serving: an HTTP/2 one gives its place up as it asks whether its client
// reads, and serves what the client sends meanwhile, as a client that reads only now and then sends its next call into
// it; hurried, it would lose that call, whose request it could not even read to the end. So the oldest of those that
// serve nothing, which only wait for their clients to take what they were sent or to answer, is hurried first, and a
// busy one only when every one that is leaving is busy: the bound holds all the same.
ConnectionLimits::Slot& ConnectionLimits::idlestLeaving(State& state) {
  const auto idle = std::find_if(state.leaving.begin(), state.leaving.end(), [](Slot* slot) { return !slot->busy_; });
  return idle != state.leaving.end() ? **idle : *state.leaving.front();
}

void ConnectionLimits::release(Slot& slot) {
  auto state = state_.Lock();
  requeue(slot, nullptr);
  if (slot.left_) return;
  if (slot.asked_) --state->closing;
  --state->open;
  changed_.NotifyAll();
}

}  // namespace orvane::http
