// The connections that all the port forwards carry at once. Each holds a thread and three descriptors of the hub's
// until its tunnel ends, however long its node takes to answer, so they are bounded together. Any local process, and
// any web page, can reach a forward, so a client that opens many and leaves them idle must not keep the others out: at
// the cap, the connection that has carried nothing either way for longest makes room for a newcomer, as an idle API
// connection does (though one whose client has had no answer yet to its last bytes, and may be waiting for its server
// to think them over, only after those that were answered, unless it has been quiet for a minute longer), and no one
// forward may hold every place. Idle ones are left alone while there is room, as a dev
// server's websocket may be quiet for long, and one that carries bytes, however slowly, is never cut: nor is one whose
// bytes wait for a reader that takes them slowly, though one whose reader takes none of them for long is quiet.
// Thread-safe; it outlives the places that it gives.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>

#include "base/net.h"
#include "base/sync.h"
#include "remote/ports/tunnel.h"

namespace orvane::hub {

class CarriedConnections {
 public:
  // A connection that has carried nothing for less than this is never asked to make room: one just accepted waits for
  // its tunnel, and one under way may be waiting for its server's answer.
  static constexpr Duration kLeastIdle = 5s;
  // A connection whose bytes wait for a reader that has taken none of them for this long has a reader that takes
  // nothing, rather than one that takes them slowly: its side has room for more only once its reader has taken a good
  // part of what its buffer holds, which at 2 KiB a second is a minute apart at times. It is as quiet as any other
  // since its reader last took some.
  static constexpr Duration kTakenNothing = 2min;

  // `places` over all the forwards, of which each may hold all but an eighth (one at least), which stays for the
  // others.
  explicit CarriedConnections(size_t places, Duration least_idle = kLeastIdle);

  class Place;

  // A place for a connection that `forward` has accepted, for as long as it lives. When none is free, or `forward`
  // holds its share, asks the connection that has carried nothing for longest, least_idle at least, to close (one of
  // `forward`'s own when it holds its share), and waits until one has closed; while none has been idle for so long, it
  // waits. Only as many are asked as there are newcomers waiting for them. Null when `ctx` ends first.
  std::unique_ptr<Place> Take(const Context& ctx, const void* forward, std::string node = {});

  // For `place`, whose node has just refused its tunnel for want of room: as Take does for a newcomer, asks the
  // connection to the same node that has carried nothing for longest, least_idle at least, to close, unless as many are
  // asked already as wait for that node, and waits until one of its tunnels has ended for it, or until `retry` has
  // passed, as the node may have room again for what the forwards do not see. False when `ctx` ends first.
  bool WaitForNode(const Context& ctx, Place& place, Duration retry);

  // What one forward may hold.
  size_t share() const { return share_; }

 private:
  struct Holding {
    size_t held = 0;
    size_t asked = 0;    // of those, the ones asked to close
    size_t waiting = 0;  // newcomers that wait for a place
    size_t room = 0;     // for a node: of those that wait, how many may try again, as its tunnels have ended
  };
  struct State {
    Holding all;
    std::map<const void*, Holding> forwards;
    std::map<std::string, Holding> nodes;  // of those that wait for their node, and those asked for them
    std::list<Place*> places;
    uint64_t releases = 0;
  };

  // The one to ask: of `only`'s, unless null, and of the tunnels to `node` unless empty. Null when none has been idle
  // long enough; `next` is then when the first might have been.
  Place* idlest(const State& state, const void* only, Instant& next, const std::string& node = {}) const;
  void release(Place& place);

  const size_t places_, share_;
  const Duration least_idle_;
  Guarded<State> state_;
  Condition released_;
};

class CarriedConnections::Place {
 public:
  Place(const Place&) = delete;
  ~Place() { carried_.release(*this); }

  // What its bytes do, either way; to be kept up to date as they pass.
  remote::TunnelTraffic& traffic() { return traffic_; }
  // Ends when a newcomer needs this place.
  Context closing() const { return closing_.context(); }
  // Once its tunnel is up: only then does its closing make room on its node.
  void Tunnelled() { tunnelled_ = true; }
  // Until its tunnel is up, its client's socket, and null once the tunnel takes what the client has sent: bytes that
  // wait in the hub meanwhile are carried, as far as making room goes, from the moment they come, however long the
  // node takes to take them.
  void Holding(const Socket* client);

 private:
  friend class CarriedConnections;
  Place(CarriedConnections& carried, const void* forward, std::string node)
      : carried_(carried), forward_(forward), node_(std::move(node)) {}

  CarriedConnections& carried_;
  const void* const forward_;
  const std::string node_;
  remote::TunnelTraffic traffic_;
  Latch closing_;
  std::atomic<bool> tunnelled_ = false;
  // Under the lock.
  std::list<Place*>::iterator entry_;
  bool asked_ = false;
  bool asked_for_node_ = false;  // by one that waits for the node
  const Socket* client_ = nullptr;
};

}  // namespace orvane::hub
