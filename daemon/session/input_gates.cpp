#include "session/input_gates.h"

#include "base/collections.h"
#include "base/log.h"

namespace orvane::session {
namespace {

constexpr size_t kRememberedClients = 8;
constexpr Duration kFreezeWait = 2s;

}  // namespace

uint64_t InputGates::Apply(const Context& ctx, const Sess& window, const std::string& client, uint64_t seq,
                           const std::function<void()>& deliver) {
  auto state = state_.Lock();
  // Found again after each wait, since a record whose gate is free may go meanwhile; one whose gate is taken stays.
  Record* record = nullptr;
  const auto gate_free = [&] {
    if (state->frozen) return true;
    record = &state->records[window.ID()];
    return !record->applying;
  };
  // A caller whose time ran out while it waited, or before, has given up: its input would come after what it sent next.
  if (!released_.Wait(ctx, state, gate_free) || ctx.Done()) throw ctx.Err();
  if (state->frozen) throw Error(ErrHandoffInProgress);
  if (const uint64_t last = record->LastApplied(client); seq != 0 && last >= seq) return last;

  record->applying = true;
  state.unlock();
  const Cleanup give_back = [&] {
    if (!state.owns_lock()) state.lock();
    record->applying = false;
    released_.NotifyAll();
  };
  deliver();
  state.lock();
  record->last_input = Now();
  record->Note({client, seq});
  return record->LastApplied(client);
}

void InputGates::Touch(const std::string& window_id) { state_.Lock()->records[window_id].last_input = Now(); }

Time InputGates::LastInput(const std::string& window_id) const {
  const auto state = state_.Lock();
  const Record* record = Find(state->records, window_id);
  return record ? record->last_input : Time{};
}

Permit InputGates::Freeze(const Context& ctx, InputTable& table) {
  state_.Lock()->frozen = true;
  Permit frozen = MakePermit([this] { state_.Lock()->frozen = false; });
  const Context waiting = ctx.WithTimeout(kFreezeWait);
  auto state = state_.Lock();
  released_.NotifyAll();  // those who wait for a gate give up
  // Whoever takes a gate after us sees that input is frozen, so waiting for those taken now is enough.
  std::vector<std::string> applying;
  for (const auto& [id, record] : state->records) {
    if (record.applying) applying.push_back(id);
  }
  for (const std::string& id : applying) {
    // The window may end, and its record go, once its input is through.
    const auto given_back = [&] {
      const auto found = state->records.find(id);
      return found == state->records.end() || !found->second.applying;
    };
    if (!released_.Wait(waiting, state, given_back)) log::Warn("handoff: ввод окна не дождались", "id", id);
  }
  for (const auto& [id, record] : state->records) {
    if (!record.clients.empty()) table[id] = record.clients;
  }
  return frozen;
}

void InputGates::Seed(const std::string& window_id, const std::vector<InputSeq>& numbers) {
  const auto state = state_.Lock();
  for (const InputSeq& applied : numbers) state->records[window_id].Note(applied);
}

void InputGates::WindowEnded(const SessPtr& window) {
  const auto state = state_.Lock();
  const auto found = state->records.find(window->ID());
  if (found == state->records.end()) return;
  // Input on its way keeps its gate, and records itself as the first of a new record.
  if (found->second.applying) {
    found->second = {.applying = true};
  } else {
    state->records.erase(found);
  }
}

uint64_t InputGates::Record::LastApplied(const std::string& client) const {
  const auto found = std::ranges::find(clients, client, &InputSeq::client);
  return found == clients.end() ? 0 : found->seq;
}

void InputGates::Record::Note(const InputSeq& applied) {
  if (applied.client.empty() || applied.seq == 0) return;
  std::erase_if(clients, [&](const InputSeq& entry) { return entry.client == applied.client; });
  if (clients.size() == kRememberedClients) clients.erase(clients.begin());
  clients.push_back(applied);
}

}  // namespace orvane::session
