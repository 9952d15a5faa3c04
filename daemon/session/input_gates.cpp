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
  if (state_.Lock()->frozen) throw Error(ErrHandoffInProgress);
  const Permit gate = gates_.Lock(ctx, window.ID());
  if (const auto state = state_.Lock(); state->frozen) {
    throw Error(ErrHandoffInProgress);
  } else if (const uint64_t last = state->records[window.ID()].LastApplied(client); seq != 0 && last >= seq) {
    return last;
  }
  deliver();

  const auto state = state_.Lock();
  Record& record = state->records[window.ID()];
  record.last_input = Now();
  record.Note({client, seq});
  return record.LastApplied(client);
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
  // Whoever gets a gate after us sees that input is frozen, so passing through each is enough.
  const Context waiting = ctx.WithTimeout(kFreezeWait);
  for (const auto& entry : state_.Copy().records) {
    if (Try([&] { gates_.Lock(waiting, entry.first).reset(); }))
      log::Warn("handoff: ввод окна не дождались", "id", entry.first);
  }
  for (const auto state = state_.Lock(); const auto& [id, record] : state->records) {
    if (!record.clients.empty()) table[id] = record.clients;
  }
  return frozen;
}

void InputGates::Seed(const std::string& window_id, const std::vector<InputSeq>& numbers) {
  const auto state = state_.Lock();
  for (const InputSeq& applied : numbers) state->records[window_id].Note(applied);
}

void InputGates::WindowEnded(const SessPtr& window) { state_.Lock()->records.erase(window->ID()); }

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
