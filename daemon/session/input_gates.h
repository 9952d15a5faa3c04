// Input reaches a window at most once, and one piece at a time. A client numbers its input; a window remembers the last
// number of its eight latest clients, also across a live upgrade. Thread-safe; owned by the manager.
#pragma once

#include <functional>
#include <map>

#include "session/upgrade/state.h"
#include "session/window_table.h"

namespace orvane::session {

class InputGates : public WindowObserver {
 public:
  // Runs `deliver` unless the client's `seq` was applied before, and returns the client's last applied number. Without
  // a client or a number it always runs. What `deliver` throws records nothing. Throws ErrHandoffInProgress when
  // frozen, and the context's error once it has ended, though the gate be free.
  uint64_t Apply(const Context& ctx, const Sess& window, const std::string& client, uint64_t seq,
                 const std::function<void()>& deliver);

  // Counts as input for LastInput, as an answer to an agent's question does.
  void Touch(const std::string& window_id);
  Time LastInput(const std::string& window_id) const;

  // Refuses input until the permit goes, waits a little for what is being applied, and fills in `table`.
  [[nodiscard]] Permit Freeze(const Context& ctx, InputTable& table);
  bool frozen() const { return state_.Lock()->frozen; }

  // Numbers that were applied before: by the image before a live upgrade, or by a chat's supervisor.
  void Seed(const std::string& window_id, const std::vector<InputSeq>& numbers);

  void WindowStarted(const SessPtr&) override {}
  void WindowEnded(const SessPtr& window) override;

 private:
  struct Record {
    std::vector<InputSeq> clients;  // the least recently recorded first
    Time last_input;
    bool applying = false;  // the window's gate: one piece of input at a time

    uint64_t LastApplied(const std::string& client) const;
    void Note(const InputSeq& applied);
  };
  struct State {
    std::map<std::string, Record> records;
    bool frozen = false;
  };

  Guarded<State> state_;
  Condition released_;  // a gate was given back, or input was frozen
};

}  // namespace orvane::session
