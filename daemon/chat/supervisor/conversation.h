// The state of one chat, where all of a supervisor's threads meet: the control connections, the transport's reader, the
// turn worker and the loop that starts agents. Thread-safe. Its one lock is never held while an agent is called.
#pragma once

#include <deque>

#include "chat/control.h"
#include "chat/supervisor/agent_process.h"
#include "chat/supervisor/intake.h"

namespace orvane::chat {

// An agent process with its transport. Requests under way share it with the supervisor.
struct RunningAgent {
  AgentProcess process;
  std::unique_ptr<Transport> transport;
};

class Conversation {
 public:
  explicit Conversation(const SuperviseConfig& config) : config_(config), state_(std::in_place, config) {}

  // The control operations. A refusal throws the words for the client.
  Status GetStatus() const;
  uint64_t Send(const Request& request);  // returns the client's last applied number
  void Cancel();
  void Configure(const std::string& id, const std::string& value);
  void Respond(const Request& request);
  void Kill(int signal);

  // Set once the log is open, or is known to be unavailable; only then can it be followed.
  const Latch& ready() const { return ready_; }
  std::optional<Log::Follower> Follow(uint64_t from);

  // The transports' sink.
  void Take(Event event);

  // The rest is for the loop that starts agents, in the order of a chat's life.

  // Before the agent starts, when the session is known by then.
  void OpenLog(const std::string& session_id);

  // A new agent process exists. It gets the signal that was asked for while there was none.
  void Adopt(std::shared_ptr<RunningAgent> agent);
  void NoteAgentExit();
  // Its input was cut off in mid-line: it is started again once no turn runs.
  void NoteAgentDeaf();

  // Its session is open: turns begin, and end with `ctx`.
  void Started(const Context& ctx, const SessionInfo& info);

  struct Restart {
    std::string session_id;
    bool resumes;  // a conversation without a turn is made afresh under its id
    Config config, applied;
    bool is_deaf = false;  // the agent did not end a cancelled turn, or its input was cut off in mid-line
  };

  // Until the agent has exited (nothing), or is idle with a setting that needs a restart, or after a cancelled turn
  // that it did not end or with its input cut off; the restart has then begun.
  std::optional<Restart> AwaitRestart();
  void Restarted(const Restart& restart, const SessionInfo& info);

  // 0 unless a client asked for a kill.
  int kill_signal() const { return state_.Lock()->kill_signal; }

  // Ends the chat: closes in the log whatever is open, and says why.
  void Finish(int exit_code, const std::optional<Error>& cause);

 private:
  struct Queued {
    std::string turn_id;
    PromptInput input;
  };

  struct Sender {
    std::string client_id;
    uint64_t applied_seq = 0;
  };

  enum class Phase { kStarting, kRunning, kRestarting, kExited };

  struct State {
    explicit State(const SuperviseConfig& config)
        : journal(config), settings(config.config), intake(config, journal, settings) {}

    Journal journal;
    Settings settings;
    Intake intake;

    Phase phase = Phase::kStarting;
    std::shared_ptr<RunningAgent> agent;  // none between two
    pid_t agent_pid = 0;
    bool agent_gone = false;
    int kill_signal = 0, exit_code = 0;

    std::deque<Queued> queue;
    std::deque<Sender> senders;                   // the least recently heard first
    bool has_prompted = false;                    // a prompt has been written whole
    uint64_t turn_number = 0;                     // of the turn in progress, or of the last one
    bool prompt_sent = false, cancelled = false;  // of the turn in progress
    Latch given_up;                               // on the turn in progress: its prompt ends
    bool is_deaf = false;                         // the agent is to be started again

    // No agent runs, and none will.
    bool over() const { return phase == Phase::kExited || (agent_gone && phase != Phase::kRestarting); }
    std::shared_ptr<RunningAgent> ReadyAgent() const;
    Sender& SenderFor(const std::string& client_id);
  };

  void work(const Context& ctx);
  void runTurn(const Context& ctx, Locked<State>& state);
  void notePromptSent();
  void seeCancelThrough(const Context& ctx, const std::shared_ptr<RunningAgent>& agent, uint64_t turn_number);
  void announceExit(State& state, const std::optional<Error>& cause);

  const SuperviseConfig& config_;
  Guarded<State> state_;
  Condition changed_;
  Latch ready_;
  TaskGroup tasks_;
  TaskGroup cancels_;
};

}  // namespace orvane::chat
