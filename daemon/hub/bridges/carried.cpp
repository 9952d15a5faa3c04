#include "hub/bridges/carried.h"

#include <sys/socket.h>

#include <algorithm>

namespace orvane::hub {
namespace {

// Of the places, what stays for the other forwards while one holds the rest.
constexpr size_t kOthersShare = 8;
// Of the connections that have carried nothing for long enough, one whose client's last bytes have had no answer may
// be waiting for its server to think them over, as through a slow build or a long query: it makes room after those
// whose last bytes were answered, unless it has carried nothing for this much longer than they have. It may make room
// as soon as they may, so a client that sends a byte now and then holds its place no longer for it.
constexpr Duration kAnswerAwaited = 1min;

// Whether the client has sent bytes that wait unread.
bool sentUnread(const Socket& client) {
  char byte = 0;
  return ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

CarriedConnections::CarriedConnections(size_t places, Duration least_idle)
    : places_(std::max<size_t>(1, places)),
      share_(std::max<size_t>(1, places_ - std::max<size_t>(1, places_ / kOthersShare))),
      least_idle_(least_idle) {}

std::unique_ptr<CarriedConnections::Place> CarriedConnections::Take(const Context& ctx, const void* forward,
                                                                    std::string node) {
  auto state = state_.Lock();
  Holding& mine = state->forwards[forward];
  ++mine.waiting;
  const Cleanup leave([&] {
    if (--mine.waiting == 0 && mine.held == 0) state->forwards.erase(forward);
  });
  while (state->all.held >= places_ || mine.held >= share_) {
    // Those already asked make room for the newcomers that asked them.
    const bool own = mine.held - mine.asked >= share_;
    Instant next = Instant::max();
    if (own || state->all.held - state->all.asked >= places_) {
      if (Place* idle = idlest(*state, own ? forward : nullptr, next)) {
        idle->asked_ = true;
        ++state->all.asked;
        ++state->forwards.at(idle->forward_).asked;
        // Setting it shuts the connection's sockets down: never under the lock.
        Latch closing = idle->closing_;
        state.unlock();
        closing.Set();
        state.lock();
        continue;
      }
    }
    // One may have been idle long enough by `next`, as nothing tells when a connection falls silent.
    const uint64_t releases = state->releases;
    const Context until = next == Instant::max() ? ctx : ctx.WithDeadline(next);
    if (!released_.Wait(until, state, [&] { return state->releases != releases; }) && ctx.Done()) return nullptr;
  }
  ++state->all.held;
  ++mine.held;
  auto place = std::unique_ptr<Place>(new Place(*this, forward, std::move(node)));
  place->entry_ = state->places.insert(state->places.end(), place.get());
  return place;
}

bool CarriedConnections::WaitForNode(const Context& ctx, Place& place, Duration retry) {
  auto state = state_.Lock();
  Holding& node = state->nodes[place.node_];
  ++node.waiting;
  const Cleanup leave([&] {
    node.room = std::min(node.room, --node.waiting);
    if (node.waiting == 0 && node.asked == 0) state->nodes.erase(place.node_);
  });
  const Instant until = MonotonicNow() + retry;
  while (true) {
    Instant next = until;
    if (node.asked < node.waiting) {
      if (Place* idle = idlest(*state, nullptr, next, place.node_)) {
        idle->asked_ = idle->asked_for_node_ = true;
        ++state->all.asked;
        ++state->forwards.at(idle->forward_).asked;
        ++node.asked;
        Latch closing = idle->closing_;
        state.unlock();
        closing.Set();
        state.lock();
      }
    }
    // Each tunnel of the node's that ends lets one of those that wait try again.
    if (released_.Wait(ctx.WithDeadline(std::min(next, until)), state, [&] { return node.room > 0; })) {
      --node.room;
      return true;
    }
    if (ctx.Done()) return false;
    if (MonotonicNow() >= until) return true;
  }
}

CarriedConnections::Place* CarriedConnections::idlest(const State& state, const void* only, Instant& next,
                                                      const std::string& node) const {
  const Instant now = MonotonicNow();
  Place* idlest = nullptr;
  Instant idle_since = Instant::max();
  for (Place* place : state.places) {
    if (place->asked_ || (only && place->forward_ != only)) continue;
    if (!node.empty() && (place->node_ != node || !place->tunnelled_.load())) continue;
    // One whose client's bytes wait in the hub for its tunnel carries them still.
    if (place->client_ && sentUnread(*place->client_)) {
      next = std::min(next, now + least_idle_);
      continue;
    }
    const remote::TunnelTraffic& traffic = place->traffic_;
    const Instant last = traffic.last_data.load();
    // So does one whose bytes wait for their reader, while it takes them: it may fall silent once they are taken.
    if (traffic.handing_on.load() > 0 && now - last < kTakenNothing) {
      next = std::min(next, last + kTakenNothing);
      continue;
    }
    if (now - last < least_idle_) {
      next = std::min(next, last + least_idle_);
      continue;
    }
    const Instant since = traffic.last_asked.load() > traffic.last_answered.load() ? last + kAnswerAwaited : last;
    if (since < idle_since) {
      idlest = place;
      idle_since = since;
    }
  }
  return idlest;
}

void CarriedConnections::Place::Holding(const Socket* client) {
  const auto state = carried_.state_.Lock();
  // Bytes that waited in the hub are carried from when the tunnel takes them.
  if (!client && client_ && sentUnread(*client_)) traffic_.last_data = MonotonicNow();
  client_ = client;
}

void CarriedConnections::release(Place& place) {
  auto state = state_.Lock();
  state->places.erase(place.entry_);
  const auto forward = state->forwards.find(place.forward_);
  --state->all.held;
  --forward->second.held;
  if (place.asked_) {
    --state->all.asked;
    --forward->second.asked;
  }
  if (const auto node = state->nodes.find(place.node_); node != state->nodes.end()) {
    if (place.tunnelled_ && node->second.room < node->second.waiting) ++node->second.room;
    if (place.asked_for_node_ && --node->second.asked == 0 && node->second.waiting == 0) state->nodes.erase(node);
  }
  if (forward->second.held == 0 && forward->second.waiting == 0) state->forwards.erase(forward);
  ++state->releases;
  released_.NotifyAll();
}

}  // namespace orvane::hub
