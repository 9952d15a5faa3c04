// A chat with Claude Code over its stream-json protocol. One thread reads the agent's lines; see chat::Transport for
// who may call what.
#pragma once

#include <set>

#include "base/tasks.h"
#include "chat/claude/calls.h"
#include "chat/claude/permission.h"
#include "chat/claude/session.h"
#include "chat/claude/translator.h"

namespace orvane::chat::claude {

class Transport : public chat::Transport, public QuestionAnswerer {
 public:
  explicit Transport(Wiring wiring) : wiring_(std::move(wiring)) {}

  SessionInfo Start(const Context& ctx, const StartSpec& spec) override;
  void Prompt(const Context& ctx, const PromptInput& input) override;
  void Cancel(const Context& ctx) override;
  void SetConfigOption(const Context& ctx, const std::string& id, const std::string& value) override;
  void RespondPermission(const std::string& request_id, const std::string& option_id) override;
  void AnswerQuestions(const std::string& request_id, const Answers& answers) override;
  bool Close(const Context& ctx) override;

 private:
  // A control request of ours whose response matters.
  struct Awaited {
    std::function<void(Session&, const json::Value& response)> on_success;
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  };

  struct State {
    bool output_ended = false;
    Session session;
    Translator translator;
    std::shared_ptr<Outcome> turn;  // while a prompt runs
    bool cancelled = false;
    double session_cost_usd = 0;
    std::set<std::string> answers;  // the ids of the model's messages since the last result
    StreamedCalls calls;            // since the last result
    int requests_made = 0;
    std::map<std::string, Awaited> awaited;
    std::map<std::string, Permission> permissions;

    std::string NextRequestID() { return fmt::format("req_{}", ++requests_made); }
  };

  // The effects of one line, which take place in this order once the lock is released.
  struct Outbox {
    json::Value reply;
    Events events;
    std::shared_ptr<Outcome> finished;
    std::optional<Error> error;
  };

  void send(const Context& ctx, const json::Value& line, std::string_view what);
  void resolve(const std::string& request_id, const std::string& option_id, std::string_view what,
               const std::function<json::Value(const Permission&)>& decide);
  void read(const Context& ctx);
  void deliver(Outbox out);

  static Outbox handle(State& state, const json::Value& line);
  static void onResult(State& state, const json::Value& line, Outbox& out);
  static void onControlRequest(State& state, const json::Value& line, Outbox& out);
  static void onControlResponse(State& state, const json::Value& response, Outbox& out);

  const Wiring wiring_;
  Guarded<State> state_;
  TaskGroup reader_;
};

}  // namespace orvane::chat::claude
