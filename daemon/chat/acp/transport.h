// A chat with an agent that speaks the Agent Client Protocol. See chat::Transport for who may call what. The lock is
// never held while the agent or the sink is called.
#pragma once

#include "chat/acp/connection.h"
#include "chat/acp/replay.h"
#include "chat/acp/session.h"
#include "chat/acp/wire.h"

namespace orvane::chat::acp {

class Transport : public chat::Transport {
 public:
  // `bin` is the agent's command name.
  Transport(std::string bin, Wiring wiring);

  SessionInfo Start(const Context& ctx, const StartSpec& spec) override;
  void Prompt(const Context& ctx, const PromptInput& input) override;
  void Cancel(const Context& ctx) override;
  void SetConfigOption(const Context& ctx, const std::string& id, const std::string& value) override;
  void RespondPermission(const std::string& request_id, const std::string& option_id) override;
  bool Close(const Context& ctx) override { return connection_.Close(ctx); }

 private:
  struct Permission {
    json::Value rpc_id;
    std::vector<PermissionOption> options;
  };

  struct TurnState {
    std::optional<double> cost_usd;
    bool cancelled = false, has_output = false;
  };

  struct State {
    Translator translator;
    Session session;
    bool loading = false;          // the agent is replaying the session
    std::optional<Replay> replay;  // and that is wanted
    std::string preamble;          // until a prompt has carried it
    TurnState turn;
    std::map<std::string, Permission> permissions;

    // The event for a change of the session. None while it opens: its first event tells everything.
    Events Announce(SessionInfoEvent change);
  };

  json::Value instructionMeta(const StartSpec& spec, const Capabilities& can);
  std::optional<SessionInfo> resume(const Context& ctx, const StartSpec& spec, const Capabilities& can,
                                    const json::Value& params);
  std::optional<std::string> tryOpen(const Context& ctx, const std::string& method, const json::Value& params);
  Reply open(const Context& ctx, const std::string& method, const json::Value& params);
  void applyStartConfig(const Context& ctx, Config wanted);

  std::string unknownCommand(const Session& session, std::string_view text) const;
  void countAnswers(Turn& end, int64_t since_ms, std::optional<double> cost_usd) const;
  void onMessage(const json::Value& id, const std::string& method, const json::Value& params);
  Events onUpdate(const json::Value& params);
  Events onPermissionRequest(const json::Value& id, const json::Value& params);
  void emit(Events events);
  void warn(std::string text) { sink_({Notice{"warn", std::move(text)}}); }

  const std::string bin_;
  const std::string id_prefix_;  // keeps our ids apart from those of earlier agent processes in the same log
  const std::function<void(Event)> sink_;
  Guarded<State> state_;
  Connection connection_;
};

}  // namespace orvane::chat::acp
