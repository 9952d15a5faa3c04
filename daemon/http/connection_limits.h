// What the clients of the servers may hold at once: open connections, and HTTP/2 streams, each of which runs a handler
// on a thread of its own. Every local process can reach our ports, so without a bound they could take every descriptor
// and leave none for the windows, the databases and the log. At the cap, a new connection takes the place of the one
// that has waited longest for a request; when none waits, accepting waits until one closes. Calls that may last for
// hours (an attach, a subscription) may hold only part of the connections and streams, so that what they leave is
// always there for short calls. Thread-safe; shared by the servers that use it, which it outlives.
#pragma once

#include <list>
#include <memory>

#include "base/error.h"
#include "base/sync.h"

namespace orvane::http {

class ConnectionLimits {
 public:
  struct Sizes {
    size_t connections = 0;
    size_t streams = 0;  // over all connections
    // Calls that may last for hours, over both versions of the protocol; 0 for three quarters of the smaller of the
    // two above.
    size_t long_calls = 0;
  };

  // What may be given to clients in a process that may hold `descriptors` at once.
  static Sizes ForDescriptorLimit(uint64_t descriptors);

  // For every server without limits of its own: sized at the first use from this process's descriptor limit, which the
  // daemon has raised by then.
  static std::shared_ptr<ConnectionLimits> Shared();

  explicit ConnectionLimits(Sizes sizes);

  class Slot;

  // A place for one more connection, taken before it is accepted. At the cap, asks the connection that has been idle
  // longest to close, and waits until one has. Null when `ctx` ends first. A connection that has just been accepted
  // has its client's first request on the way, as a rule: it is asked only once it has had kFirstRequestGrace to send
  // it, or once it has been answered, or when such connections hold half the places, as in a flood of them.
  std::unique_ptr<Slot> Admit(const Context& ctx);
  static constexpr Duration kFirstRequestGrace = 250ms;

  // For an HTTP/2 stream's handler. Null when as many run as may.
  Permit TryStartStream() { return streams_.TryAcquire(); }
  // How many streams one HTTP/2 connection may have open: all that the process may.
  size_t streams() const { return sizes_.streams; }

  // For a call that may last for hours, beside its connection's place or its stream's. Null when as many hold one as
  // may.
  Permit TryHoldLongCall() { return long_calls_.TryAcquire(); }
  // The same, refused at once rather than left to wait: throws resource_exhausted when none is left.
  Permit HoldLongCall();
  size_t long_calls() const { return long_call_count_; }
  // For a tunnel that carries a connection for another process, as a node's to the ports of its windows for its hub:
  // a long call's place, of which tunnels together may hold all but a quarter, so that a flood of connections through
  // them leaves room for the streams that the same clients need (a window's attach, events). Null when none is left.
  Permit TryHoldTunnel();
  size_t tunnels() const { return tunnel_count_; }

  // For a request body that keeps coming briskly once it has kept its handler waiting long, while every long call's
  // place is held: half of what long calls leave of the smaller count, at least one, so that however many such
  // uploads come at once the rest stays for short calls. Null when as many hold one as may.
  Permit TryHoldUpload() { return uploads_.TryAcquire(); }

  // How many connections wait for a request now. A connection's thread says so only after its answer has gone.
  size_t idle() const { return state_.Lock()->idle.size(); }

  // Why a body that waits without a long call's place loses its request.
  Error NoRoomForSlowBodies() const;

 private:
  struct State {
    size_t open = 0;        // slots held, those asked to close included
    size_t closing = 0;     // of those, the ones asked to close
    std::list<Slot*> idle;  // the longest idle first
    // Those whose handlers wait for a body without a long call's place, the longest waiting first: asked only when
    // no idle one is left, since they lose their requests.
    std::list<Slot*> trickling;
    std::list<Slot*> leaving;  // slots given up by connections that are still closing, the oldest first
    size_t admitting = 0;      // newcomers that wait for a place
  };

  // The idle connection to ask first, or null; `next` is then when the first of those in their grace may be asked.
  Slot* askable(State& state, Instant& next) const;
  void setIdle(Slot& slot, bool idle);
  void setTrickling(Slot& slot, bool trickling);
  void leave(Slot& slot);
  // Gives up `slot`'s place; what to hurry then, as too many are leaving. Under the lock.
  std::optional<Latch> depart(State& state, Slot& slot);
  // Of those leaving, the one to hurry when too many are: the oldest that serves nothing. Under the lock.
  static Slot& idlestLeaving(State& state);
  // Moves `slot` to the end of `to`, or out of any queue when null. Under the lock.
  static void requeue(Slot& slot, std::list<Slot*>* to);
  void release(Slot& slot);

  const Sizes sizes_;
  Guarded<State> state_;
  Condition changed_;
  Semaphore streams_;
  const size_t long_call_count_;
  Semaphore long_calls_;
  Semaphore uploads_;
  const size_t tunnel_count_;
  Semaphore tunnels_;
};

// One connection's place, from before it is accepted until its socket is closed. Its own thread says when it waits for
// the next request (HTTP/1.1) or has no stream open (HTTP/2), or when all it does is wait for a slow body: only then
// may it be asked to close. One that was asked
// and then says it is busy, since a request came as it was asked, serves that request before it closes, and keeps its
// place meanwhile, and as it closes until it is asked again.
class ConnectionLimits::Slot {
 public:
  Slot(const Slot&) = delete;
  ~Slot() { limits_.release(*this); }

  void SetIdle(bool idle) { limits_.setIdle(*this, idle); }
  // While its handler waits for the rest of a body and holds no long call's place: a newcomer that finds no idle
  // connection asks this one to close, and its request is lost. One that was asked stays so.
  void SetTrickling(bool trickling) { limits_.setTrickling(*this, trickling); }
  // For a connection that has begun to close, asked to or idle for too long: it stops counting against newcomers. Since
  // it still holds its descriptors until its client has done with it, only a few may be so at once: beyond them, the
  // oldest of those that serve nothing is hurried, as SetIdle goes on telling, or the oldest when all serve. One that
  // served a request that came as it was asked, while another made the room, keeps its place unless a newcomer still
  // finds none to ask, and leaves once it is asked again.
  void Leave() { limits_.leave(*this); }
  // Ends when a connection that has left must close at once.
  Context hurried() const { return hurry_.context(); }
  // Ends when the connection was asked to close as it waited for a slow body, which then loses its request: even one
  // that was asked before, as its head became whole, and so serves its request.
  Context cut() const { return cut_.context(); }
  // Ends when a newer connection needs this one's place.
  Context closing() const { return closing_.context(); }

  ConnectionLimits& limits() const { return limits_; }

 private:
  friend class ConnectionLimits;
  explicit Slot(ConnectionLimits& limits) : limits_(limits) {}

  ConnectionLimits& limits_;
  Latch closing_, hurry_, cut_;
  // Under the limits' lock: where it waits to be asked, in `idle` or `trickling`.
  std::list<Slot*>* queue_ = nullptr;
  std::list<Slot*>::iterator place_;
  bool asked_ = false;
  bool left_ = false;
  // Until its first request has been answered, or its grace is over: not asked while idle.
  Instant fresh_until_;
  bool busy_ = false;  // since it was last idle; once it has left, whether it serves a request
};

}  // namespace orvane::http
