// The connections that all the port forwards carry at once. Each holds a thread and three descriptors of the hub's
// until its tunnel ends, however long its node takes to answer, so they are bounded together. Any local process, and
// any web page, can reach a forward, so no one forward may hold every place: what it leaves stays for the others.
// Thread-safe; it outlives the places that it gives.
#pragma once

#include <list>
#include <map>
#include <memory>

#include "base/sync.h"

namespace orvane::hub {

class CarriedConnections {
 public:
  // `places` over all the forwards, of which each may hold all but an eighth (one at least), which stays for the
  // others.
  explicit CarriedConnections(size_t places);

  class Place;

  // A place for a connection that `forward` has accepted, for as long as it lives. When none is free, or `forward`
  // holds its share, waits until one is. Null when `ctx` ends first.
  std::unique_ptr<Place> Take(const Context& ctx, const void* forward);

  size_t places() const { return places_; }
  // What one forward may hold.
  size_t share() const { return share_; }

 private:
  struct Holding {
    size_t held = 0;
    size_t waiting = 0;  // newcomers that wait for a place
  };
  struct State {
    Holding all;
    std::map<const void*, Holding> forwards;
  };

  void release(Place& place);

  const size_t places_, share_;
  Guarded<State> state_;
  Condition released_;
};

class CarriedConnections::Place {
 public:
  Place(const Place&) = delete;
  ~Place() { carried_.release(*this); }

 private:
  friend class CarriedConnections;
  Place(CarriedConnections& carried, const void* forward) : carried_(carried), forward_(forward) {}

  CarriedConnections& carried_;
  const void* const forward_;
};

}  // namespace orvane::hub
