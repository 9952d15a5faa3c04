// The hub's one stream of events. The latest state of each operation and run in flight, and of the last few that
// ended, is kept and replayed to a new subscriber; the rest is only sent live. Publishing never waits: a subscriber
// that falls behind is dropped. Thread-safe.
#pragma once

#include <list>
#include <map>

#include "base/queue.h"
#include "korvel/v0/event.rpc.h"

namespace orvane::hub {

class EventBus {
 public:
  explicit EventBus(const Clock& clock = Clock::Real()) : clock_(clock) {}

  // What is kept goes two minutes after its `final` event, or sooner once kKeptEnded others have ended after it.
  void Publish(const api::WorkspaceProgress& progress, bool final);
  void PublishRun(const api::AutomationRunEvent& run, bool final);
  void PublishProposed(const api::AutomationProposedEvent& proposed);
  void PublishEmployee(const api::EmployeeChangedEvent& changed);

  // Streams the events of one Space, or all for an empty id, until `ctx` ends. Throws Unavailable after a drop.
  void Subscribe(const Context& ctx, const std::string& workspace_id, rpc::Stream<api::Event>& out);

 private:
  static constexpr size_t kSubscriberQueueEvents = 256;
  // How many operations and runs that ended are still replayed: the latest to end. A subscriber learns what ended while
  // it was away from these and from the lists that it reads again; a replay of every run that ended in the last two
  // minutes would grow with the runs stored, and runs skipped at once end by the thousand.
  static constexpr size_t kKeptEnded = 256;

  using EventPtr = std::shared_ptr<const api::Event>;
  struct Subscriber {
    std::string workspace_id;
    Queue<EventPtr> queue{kSubscriberQueueEvents};

    bool Wants(const api::Event& event) const;
  };
  struct Record;
  using Records = std::map<std::string, Record>;
  using Ended = std::list<Records::iterator>;  // oldest end first
  struct Record {
    std::vector<EventPtr> slots;
    std::optional<Instant> finished;
    Ended::iterator in_ended;  // valid once `finished` is set
  };
  struct State {
    std::vector<Subscriber*> subscribers;
    Records records;
    Ended ended;

    void Send(const EventPtr& event);
    void End(Records::iterator record, Instant now);
    void Prune(Instant now);
  };

  std::shared_ptr<api::Event> newEvent() const;
  void retain(const std::string& key, size_t slot, size_t slots, const EventPtr& event, bool final);
  std::vector<EventPtr> join(Subscriber& subscriber);

  const Clock& clock_;
  Guarded<State> state_;
};

}  // namespace orvane::hub
