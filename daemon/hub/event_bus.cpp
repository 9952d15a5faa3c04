/*
 * Keeps the subscribers and the replayable records in one state under one lock. Publishing stamps
 * an event, stores it in its record if its kind is kept, and pushes it to the queue of each
 * subscriber that wants it. Subscribe joins, sends the replay, then drains its own queue on the
 * caller's thread, so slow clients are written to outside the lock.
 */
#include "hub/event_bus.h"

#include "node/answers.h"

namespace orvane::hub {
namespace {

constexpr Duration kProgressKeep = 120s;

// The default also takes an event of no kind, whose Space reads as empty.
const std::string& eventWorkspace(const api::Event& event) {
  switch (event.kind_case()) {
    case api::Event::kAutomationRun:
      return event.automation_run().run().workspace_id();
    case api::Event::kAutomationProposed:
      return event.automation_proposed().automation().workspace_id();
    case api::Event::kEmployeeChanged:
      return event.employee_changed().employee().workspace_id();
    default:
      return event.workspace_progress().workspace_id();
  }
}

}  // namespace

void EventBus::Publish(const api::WorkspaceProgress& progress, bool final) {
  const auto event = newEvent();
  *event->mutable_workspace_progress() = progress;
  // Each step has its own slot, so a newer state of step 1 replaces the older one and leaves step
  // 0 alone. The prefixes keep an operation and a run with equal ids apart.
  retain("op " + progress.op_id(), progress.index(), progress.total(), event, final);
}

void EventBus::PublishRun(const api::AutomationRunEvent& run, bool final) {
  const auto event = newEvent();
  *event->mutable_automation_run() = run;
  retain("run " + run.run().id(), 0, 1, event, final);
}

void EventBus::PublishProposed(const api::AutomationProposedEvent& proposed) {
  const auto event = newEvent();
  *event->mutable_automation_proposed() = proposed;
  state_.Lock()->Send(event);
}

void EventBus::PublishEmployee(const api::EmployeeChangedEvent& changed) {
  const auto event = newEvent();
  *event->mutable_employee_changed() = changed;
  state_.Lock()->Send(event);
}

void EventBus::Subscribe(const Context& ctx, const std::string& workspace_id, rpc::Stream<api::Event>& out) {
  Subscriber subscriber{workspace_id};
  // The state holds a bare pointer to the subscriber on this stack. Declared after it, the cleanup
  // runs first and takes the pointer out before the subscriber is destroyed, also when a send
  // throws.
  const Cleanup leave = [&] { std::erase(state_.Lock()->subscribers, &subscriber); };
  std::vector<EventPtr> replay = join(subscriber);
  if (replay.empty()) replay.push_back(newEvent());  // tells the client that it is subscribed
  for (const EventPtr& event : replay) out.Send(*event);
  while (const auto event = subscriber.queue.Pop(ctx)) out.Send(**event);
  // The loop ends either with the context or once a closed queue is drained, and only the latter
  // is an error.
  if (!ctx.Done()) throw Error(Code::kUnavailable, "subscriber is too slow, resubscribe");
}

std::shared_ptr<api::Event> EventBus::newEvent() const {
  const auto event = std::make_shared<api::Event>();
  *event->mutable_at() = node::ToTimestamp(clock_.Now());
  return event;
}

void EventBus::retain(const std::string& key, size_t slot, size_t slots, const EventPtr& event, bool final) {
  const auto state = state_.Lock();
  // The first event of a key fixes the number of slots. With three of them, a later index 3 is
  // still sent live but not kept.
  const auto record = state->records.try_emplace(key, Record{std::vector<EventPtr>(slots)}).first;
  if (slot < record->second.slots.size()) record->second.slots[slot] = event;
  if (final) state->End(record, clock_.Monotonic());
  state->Send(event);
  if (final) state->Prune(clock_.Monotonic());
}

// Under one lock, so that no event is lost or sent twice between the replay and the queue.
std::vector<EventBus::EventPtr> EventBus::join(Subscriber& subscriber) {
  const auto state = state_.Lock();
  // Otherwise only final events prune, and after a quiet spell a new subscriber would get expired
  // records.
  state->Prune(clock_.Monotonic());
  state->subscribers.push_back(&subscriber);
  std::vector<EventPtr> replay;
  // The replay follows the keys and then the slots, not the time of publishing.
  for (const auto& [key, record] : state->records) {
    for (const EventPtr& event : record.slots) {
      if (event && subscriber.Wants(*event)) replay.push_back(event);
    }
  }
  return replay;
}

bool EventBus::Subscriber::Wants(const api::Event& event) const {
  return workspace_id.empty() || eventWorkspace(event) == workspace_id;
}

void EventBus::State::Send(const EventPtr& event) {
  for (Subscriber* subscriber : subscribers) {
    // A full queue is closed rather than waited for. The subscriber still gets what was queued and
    // then leaves by itself.
    if (subscriber->Wants(*event) && !subscriber->queue.TryPush(event)) subscriber->queue.Close();
  }
}

// A later final event moves the record to the end of the list again.
void EventBus::State::End(Records::iterator record, Instant now) {
  // A record may stand in the list only once: a second entry would dangle after Prune erased the
  // record through the first.
  if (record->second.finished) ended.erase(record->second.in_ended);
  record->second.finished = now;
  record->second.in_ended = ended.insert(ended.end(), record);
}

// From the oldest end, so that a prune costs what it drops and no walk over what runs.
void EventBus::State::Prune(Instant now) {
  // The list is in order of ending, so the loop can stop at the first record that may stay. A
  // record aged exactly 120 s stays, and the 257th to end pushes out the oldest.
  while (!ended.empty() && (ended.size() > kKeptEnded || now - *ended.front()->second.finished > kProgressKeep)) {
    records.erase(ended.front());
    ended.pop_front();
  }
}

}  // namespace orvane::hub
