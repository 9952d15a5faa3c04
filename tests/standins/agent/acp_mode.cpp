// The stand-in as an agent of the Agent Client Protocol: the main thread answers requests while another plays the
// turns.
#include "base/crypto.h"
#include "base/files.h"
#include "base/queue.h"
#include "base/tasks.h"
#include "player.h"

namespace orvane::standin {
namespace {

using json::Array;
using json::Object;

constexpr int kInvalidParams = -32602, kMethodNotFound = -32601, kInternalError = -32603;

constexpr std::string_view kInitializeResult = R"({
  "protocolVersion": 1,
  "agentCapabilities": {"loadSession": false, "sessionCapabilities": {"resume": {}}},
  "agentInfo": {"name": "standin", "version": "1.0.0"}})";

constexpr std::string_view kDefaultModel = "default", kSmallModel = "small";

void print(json::Object message) {
  message.insert(message.begin(), {"jsonrpc", "2.0"});
  Print(json::Encode(message));
}

void reply(const json::Value& id, json::Value result) { print({{"id", id}, {"result", std::move(result)}}); }

void refuse(const json::Value& id, int code, const std::string& message) {
  print({{"id", id}, {"error", Object{{"code", code}, {"message", message}}}});
}

// The reading thread hands work to the turn thread through two queues: prompts to play, and the
// client's responses that a waiting ask() needs. Reading goes on during a turn, which is what lets
// a cancel or a permission decision reach it.
class Acp : public Player {
 public:
  using Player::Player;

 private:
  // The id is kept because the prompt is answered only when its turn ends. Each prompt has its own
  // cancellation context.
  struct Prompt {
    json::Value id;
    std::string text;
    Context cancelled;
  };

  int converse() override {
    TaskGroup turns;
    turns.Go("turns", [this](const Context& ctx) { playTurns(ctx); });
    Latch interrupt;
    while (const auto text = hear()) {
      const json::Value message = json::Decode(*text);
      const std::string& method = message["method"].AsString();
      const json::Value &id = message["id"], &params = message["params"];
      // A message without a method is the client's response to a request of ours, so it goes to
      // ask() and is never answered.
      if (method.empty()) {
        answers_.TryPush(message);
        continue;
      }
      // The script is read again for every message, so a changed one applies at once. The steps
      // run on this reading thread with a context that nothing cancels: "hang" here stops all
      // further reading, cancels included.
      for (const Step& step : StepsOn(ReadFile(invocation_.dir / "script"), std::string(kRequestRule) + method)) {
        play({}, step);
      }
      if (method == "session/cancel") {
        interrupt.Set();
      } else if (method == "session/prompt") {
        // A fresh latch for each prompt, made before it is queued. A cancel that comes after a
        // turn has ended sets the old latch, and so cannot cancel the next prompt.
        interrupt = {};
        prompts_.TryPush({id, params["prompt"][size_t{0}]["text"].AsString(), interrupt.context()});
      } else if (!id.is_null()) {
        // Only a message with an id is a request; other notifications get no reply.
        answer(id, method, params);
      }
    }
    // Ends the process as soon as the input does, without running destructors, so a turn that
    // still hangs cannot keep it alive.
    std::_Exit(0);
  }

  void answer(const json::Value& id, const std::string& method, const json::Value& params) {
    if (method == "initialize") return reply(id, json::Decode(kInitializeResult));
    if (method == "session/new") return reply(id, Object{{"sessionId", session()}, {"configOptions", options()}});
    if (method == "session/resume") {
      *session_.Lock() = params["sessionId"].AsString();
      return reply(id, Object{{"configOptions", options()}});
    }
    // Every method that is answered has returned above, except the one that sets an option.
    if (method != "session/set_config_option") return refuse(id, kMethodNotFound, "Method not found: " + method);
    const std::string& value = params["value"].AsString();
    // A value such as "large" is refused with -32602 and the chosen model stays as it was.
    if (params["configId"] != "model" || !IsOneOf(value, {kDefaultModel, kSmallModel}))
      return refuse(id, kInvalidParams, "no such model");
    *chosen_model_.Lock() = value;
    // Sent after the change, so currentValue already names the new model.
    reply(id, Object{{"configOptions", options()}});
  }

  json::Value options() const {
    Array values;
    for (const std::string_view model : {kDefaultModel, kSmallModel})
      values.push_back(Object{{"value", model}, {"name", model}});
    const Object model = {{"id", "model"},    {"name", "Model"},   {"category", "model"},
                          {"type", "select"}, {"options", values}, {"currentValue", currentModel()}};
    return Array{model};
  }

  // The one that it opened: a new one, or the one that it resumed.
  std::string session() { return FirstNonEmpty({session_.Copy(), session_id_}); }

  // Nothing is stored until the client chooses a model, and until then this gives "default".
  std::string currentModel() const { return FirstNonEmpty({chosen_model_.Copy(), std::string(kDefaultModel)}); }

  void playTurns(const Context& ctx) {
    while (const auto prompt = prompts_.Pop(ctx)) {
      // Taken once at the start of a turn, so a model chosen while it plays counts from the next
      // prompt.
      model_ = currentModel();
      const json::Value result = playTurn(prompt->cancelled, prompt->text);
      // Tested before the error, so a cancelled turn is answered with a stop reason even if its
      // result is also an error.
      if (prompt->cancelled.Done()) {
        // A script's result step can replace the reason: with "end_turn" the reply says that, and
        // without the member it says "cancelled".
        const std::string& stop_reason = result["stop_reason_on_cancel"].AsString();
        reply(prompt->id, Object{{"stopReason", FirstNonEmpty({stop_reason, "cancelled"})}});
      } else if (result["is_error"].AsBool()) {
        refuse(prompt->id, kInternalError, result["result"].AsString());
      } else {
        // Fixed numbers, the same for every prompt that ends normally, whatever its text.
        const Object usage = {{"inputTokens", 100}, {"outputTokens", 20}};
        reply(prompt->id, Object{{"stopReason", "end_turn"}, {"usage", usage}});
      }
    }
  }

  // Each block of a line of Claude Code's protocol becomes an update of the session.
  void show(const json::Value& line) override {
    for (const json::Value& block : line["message"]["content"].AsArray()) {
      const std::string& type = block["type"].AsString();
      Object update;
      if (type == "text" || type == "thinking") {
        const std::string& text = block[type == "text" ? "text" : "thinking"].AsString();
        update = {{"sessionUpdate", type == "text" ? "agent_message_chunk" : "agent_thought_chunk"},
                  {"content", Object{{"type", "text"}, {"text", text}}}};
      } else if (type == "tool_use") {
        // The call's id returns as tool_use_id in its result, which lets the client match the
        // later tool_call_update to this tool_call.
        update = {{"sessionUpdate", "tool_call"}, {"toolCallId", block["id"]},
                  {"title", block["name"]},       {"kind", "execute"},
                  {"status", "in_progress"},      {"rawInput", block["input"]}};
      } else if (type == "tool_result") {
        const Object text = {{"type", "content"}, {"content", Object{{"type", "text"}, {"text", block["content"]}}}};
        update = {{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", block["tool_use_id"]},
                  {"status", block["is_error"].AsBool() ? "failed" : "completed"},
                  {"content", Array{text}}};
      } else {
        // Blocks of other types have no counterpart here and are dropped.
        continue;
      }
      print({{"method", "session/update"}, {"params", Object{{"sessionId", session()}, {"update", update}}}});
    }
  }

  json::Value ask(const Context& ctx, const std::string& tool) override {
    // A new id for each question, so that its response can be told from one to an earlier
    // question.
    const std::string id = "ask-" + NewUuid();
    const Object call = {{"toolCallId", "call-" + id}, {"title", tool}, {"kind", "execute"}};
    Array options;
    for (const std::string_view kind : {"allow_once", "allow_always", "reject_once"}) {
      options.push_back(Object{{"optionId", kind}, {"name", kind}, {"kind", kind}});
    }
    const Object params = {{"sessionId", session()}, {"toolCall", call}, {"options", options}};
    print({{"id", id}, {"method", "session/request_permission"}, {"params", params}});
    // Blocks the turn until the matching response comes. Others, such as a late one to a question
    // whose turn was cancelled, are taken off the queue and dropped.
    while (const auto response = answers_.Pop(ctx)) {
      if ((*response)["id"] == id) return (*response)["result"];
    }
    // The wait ended without a decision, so the caller gets a null value.
    return {};
  }

  Queue<Prompt> prompts_;
  Queue<json::Value> answers_;
  // Guarded because the reading thread sets them while the turn thread reads them for its updates
  // and its model.
  Guarded<std::string> chosen_model_, session_;
};

}  // namespace

std::unique_ptr<Player> AcpPlayer(Invocation invocation) { return std::make_unique<Acp>(std::move(invocation)); }

}  // namespace orvane::standin
