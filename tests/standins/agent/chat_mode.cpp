// The stand-in as a chat: the main thread answers control requests while another plays the turns.
#include "base/crypto.h"
#include "base/queue.h"
#include "base/tasks.h"
#include "player.h"

namespace orvane::standin {
namespace {

using json::Array;
using json::Object;

// The two values here, "default" and "small", are the names that answer() accepts as a model, so
// one added here must be added there too, or choosing it gets an error.
constexpr std::string_view kInitializeResponse = R"({
  "current_permission_mode": "default",
  "commands": [{"name": "review", "description": "Reviews the change"}],
  "models": [
    {"value": "default", "displayName": "Default", "resolvedModel": "standin-large-1",
     "supportedEffortLevels": ["low", "medium", "high"], "supportsAutoMode": true},
    {"value": "small", "displayName": "Small", "resolvedModel": "standin-small-1"}]})";

// The input that ask() sends for AskUserQuestion; every other tool gets the same "make" command.
constexpr std::string_view kQuestions =
    R"({"questions": [{"question": "Which colour?", "options": [{"label": "Red"}, {"label": "Blue"}]}]})";

void print(const json::Value& line) { Print(json::Encode(line)); }

// Two threads share this object. The main one reads the input in converse() and answers requests;
// the other plays turns, and from then on it alone touches result_ and model_. What passes between
// them goes through the two queues and the guarded model.
class Chat : public Player {
 public:
  using Player::Player;

 private:
  struct Prompt {
    std::string text;
    Context cancelled;
  };

  int converse() override {
    TaskGroup turns;
    turns.Go("turns", [this](const Context& ctx) { playTurns(ctx); });
    Latch interrupt;
    while (const auto text = hear()) {
      const json::Value line = json::Decode(*text);
      if (line["type"] == "user") {
        // Each prompt gets a latch of its own. With the old one, an interrupt of an earlier turn
        // would still be set and would cancel this prompt as it starts.
        interrupt = {};
        prompts_.TryPush({line["message"]["content"][size_t{0}]["text"].AsString(), interrupt.context()});
      } else if (line["type"] == "control_response") {
        decisions_.TryPush(line["response"]);
      } else {
        // The latch is set before the answer is printed, so whoever reads the success knows that
        // the turn has already been told to end.
        if (line["request"]["subtype"] == "interrupt") interrupt.Set();
        answer(line["request_id"], line["request"]);
      }
    }
    // Ends the process at once, even if the other thread is in a step that would never finish.
    // Prompts still queued are not played, and Run() does not return.
    std::_Exit(0);
  }

  void playTurns(const Context& ctx) {
    while (const auto prompt = prompts_.Pop(ctx)) {
      // A model chosen during a turn takes effect here, at the next one. While none is chosen the
      // copy is empty and model_ stays. The init line comes after this, so it names the new model.
      model_ = FirstNonEmpty({chosen_model_.Copy(), model_});
      print(initLine());
      print(playTurn(prompt->cancelled, prompt->text));
    }
  }

  // A request without a model skips both branches and succeeds. With "small" the choice is stored;
  // with "huge" the answer becomes a not_found error and the earlier choice stays.
  void answer(const json::Value& request_id, const json::Value& request) {
    json::Value response = Object{{"subtype", "success"}, {"request_id", request_id}, {"response", Object()}};
    if (request["subtype"] == "initialize") response.Set("response", json::Decode(kInitializeResponse));
    if (const std::string& model = request["model"].AsString(); IsOneOf(model, {"default", "small"})) {
      *chosen_model_.Lock() = model;
    } else if (!model.empty()) {
      response.Set("subtype", "error");
      response.Set("error", "no such model");
      response.Set("error_code", "not_found");
    }
    print(Object{{"type", "control_response"}, {"response", response}});
  }

  // Text is streamed in two halves before the whole message follows, unless the step says otherwise.
  void show(const json::Value& line) override {
    const auto stream = [](const Object& event) { print(Object{{"type", "stream_event"}, {"event", event}}); };
    if (const std::string_view text = line["message"]["content"][size_t{0}]["text"].AsString();
        !text.empty() && streams_text_) {
      stream({{"type", "message_start"}, {"message", Object{{"id", line["message"]["id"]}}}});
      // For "Hello", 5 / 2 asks for 2 bytes: "He", then "llo". The second half starts where the
      // first really ended, so the two join to the whole text. A text of one byte gives an empty
      // first half.
      const std::string_view first = FirstBytes(text, text.size() / 2);
      for (const std::string_view half : {first, text.substr(first.size())}) {
        stream({{"type", "content_block_delta"}, {"delta", Object{{"type", "text_delta"}, {"text", half}}}});
      }
    }
    print(line);
  }

  void showCut(const std::string& message_id, const json::Value& usage, const std::string& text) override {
    // The members of `more` go beside "event" on the outer line, not inside it.
    const auto stream = [](const Object& event, const Object& more = {}) {
      json::Value line = Object{{"type", "stream_event"}, {"event", event}};
      for (const auto& [key, value] : more) line.Set(key, value);
      print(line);
    };
    stream({{"type", "message_start"}, {"message", Object{{"id", message_id}, {"usage", usage}}}});
    stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", Object{{"type", "text"}}}});
    stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", Object{{"type", "text_delta"}, {"text", text}}}});
    stream({{"type", "content_block_stop"}, {"index", 0}});
    // Index 0 is the block opened above, so all of the text is given up. No whole message follows,
    // unlike in show().
    const Object abandoned = {{"api_message_id", message_id}, {"from_block_index", 0}};
    stream({{"type", "message_stop"}}, {{"abandoned_blocks", abandoned}});
    print(Object{{"type", "system"}, {"subtype", "api_retry"}, {"attempt", 1}, {"max_retries", 10}});
  }

  json::Value ask(const Context& ctx, const std::string& tool) override {
    const std::string id = NewUuid();
    const Object request = {{"subtype", "can_use_tool"},
                            {"tool_name", tool},
                            {"input", json::Decode(tool == "AskUserQuestion" ? kQuestions : R"({"command": "make"})")},
                            {"permission_suggestions", Array{Object{{"type", "addRules"}}}}};
    print(Object{{"type", "control_request"}, {"request_id", id}, {"request", request}});
    // Blocks the turns thread until the main thread queues a response with this id. Others are
    // dropped, such as a late answer to a request whose turn was interrupted.
    while (const auto response = decisions_.Pop(ctx)) {
      if ((*response)["request_id"] == id) return (*response)["response"];
    }
    // Reached when the wait ends without an answer; play() then finds `ctx` done and ignores the
    // null value.
    return {};
  }

  Queue<Prompt> prompts_;
  Queue<json::Value> decisions_;
  // Empty until a request names a model. The main thread writes it while the turns thread copies
  // it, hence the guard.
  Guarded<std::string> chosen_model_;
};

}  // namespace

std::unique_ptr<Player> ChatPlayer(Invocation invocation) { return std::make_unique<Chat>(std::move(invocation)); }

}  // namespace orvane::standin
