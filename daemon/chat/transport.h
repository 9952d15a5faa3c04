// The seam between the chat supervisor and the protocol that an agent speaks on its standard streams.
#pragma once

#include <map>
#include <memory>

#include "agents/agent.h"
#include "base/io.h"
#include "base/sync.h"
#include "chat/event.h"

namespace orvane::chat {

inline constexpr Sentinel ErrConfigUnsupported{"chat: the agent does not support this setting"};
inline constexpr Sentinel ErrConfigInvalidValue{"chat: invalid setting value"};
inline constexpr Sentinel ErrConfigNeedsRestart{"chat: the setting applies after the agent restarts"};
inline constexpr Sentinel ErrUnknownPermission{"chat: permission request is no longer pending"};
inline constexpr Sentinel ErrInvalidSessionID{
    "invalid agent session id: only letters, digits, '.', '_' and '-' are allowed"};

// The agent no longer talks or listens; as a rule its exit follows.
inline constexpr Sentinel ErrAgentClosed{"agent closed its output"};

// For a write to the agent that no caller's context bounds.
inline constexpr Duration kAgentWriteTimeout = 10s;

using Config = std::map<std::string, std::string>;   // setting id to value
using Answers = std::map<std::string, std::string>;  // question to answer

// What an agent's command line is made from.
struct ArgvSpec {
  std::string resume_id, new_session_id;
  std::vector<agents::MCPServer> mcp;
  Config config;
  std::string system_prompt_file;
  Strings allow_tools;
};

// What a transport is attached to. The streams outlive it.
struct Wiring {
  Writer& input;  // thread-safe, and keeps each write whole
  Reader& output;
  std::function<void(Event)> sink;  // thread-safe
};

struct StartSpec {
  std::string cwd;
  std::string resume_id;       // empty for a new conversation
  std::string new_session_id;  // for a new one, when the agent takes an id
  std::vector<agents::MCPServer> mcp;
  Config config;
  bool import_history = false;  // replay the resumed conversation into the sink
  std::string system_prompt;    // to append to the agent's own
  std::string preamble;         // to put before a new conversation's first prompt
};

struct SessionInfo {
  std::string agent_session_id;  // empty when not known yet
  bool resumed = false;
  bool replays_history = false;  // the sink was given the earlier conversation
};

struct PromptInput {
  std::string text;
  Strings attachments;
  std::function<void()> sent = [] {};  // called once the prompt is written
};

// One conversation with one agent process; owned by the supervisor. Start comes first and Close last, and prompts never
// overlap; the other operations may come from any thread in between.
class Transport {
 public:
  virtual ~Transport() = default;

  // Returns when the conversation is ready for prompts.
  virtual SessionInfo Start(const Context& ctx, const StartSpec& spec) = 0;

  // Runs one turn to its end. A Turn event that it gives the sink supplies the stop reason and the usage.
  virtual void Prompt(const Context& ctx, const PromptInput& input) = 0;

  // Asks the agent to end the turn, and withdraws its permission requests.
  virtual void Cancel(const Context& ctx) = 0;

  // Throws ErrConfigUnsupported, ErrConfigInvalidValue or ErrConfigNeedsRestart, among others.
  virtual void SetConfigOption(const Context& ctx, const std::string& id, const std::string& value) = 0;

  // An empty option declines. Throws ErrUnknownPermission when the agent no longer waits for the answer.
  virtual void RespondPermission(const std::string& request_id, const std::string& option_id) = 0;

  // After the agent's exit: takes in the rest of its output. False when `ctx` ended before that did. Either way the
  // sink hears no more of the agent, and nobody is left waiting for it.
  virtual bool Close(const Context& ctx) = 0;
};

// A transport whose agent can put questions to the user.
class QuestionAnswerer {
 public:
  virtual void AnswerQuestions(const std::string& request_id, const Answers& answers) = 0;

 protected:
  ~QuestionAnswerer() = default;
};

// How something asked of the agent ended. Finished once, by the thread that reads the agent's output.
class Outcome {
 public:
  void Finish(std::optional<Error> error) {
    error_ = std::move(error);
    finished_.Set();
  }

  // Throws the failure, or the context's error.
  void Wait(const Context& ctx) const {
    if (!finished_.Wait(ctx)) throw ctx.Err();
    if (error_) throw *error_;
  }

 private:
  std::optional<Error> error_;
  Latch finished_;
};

// How one agent is run as a chat.
struct Spec {
  std::function<Strings(const ArgvSpec&)> argv;  // with the program's name
  std::function<std::unique_ptr<Transport>(Wiring)> make;
};

// These take the agent's command or its path.
std::optional<Spec> SpecFor(std::string_view command);
inline bool Supported(std::string_view command) { return SpecFor(command).has_value(); }
bool SupportsTeamInstructions(std::string_view command);

}  // namespace orvane::chat
