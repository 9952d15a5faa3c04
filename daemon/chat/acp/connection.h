// JSON-RPC 2.0 with an agent, one message a line. Thread-safe; owned by the transport. Its one reader thread runs the
// handlers and the hooks, so they see the agent's messages strictly in their order.
#pragma once

#include "base/tasks.h"
#include "chat/transport.h"

namespace orvane::chat::acp {

inline constexpr size_t kMaxLineBytes = 16 * MiB;  // with the line feed
inline constexpr int kInvalidRequest = -32600, kMethodNotFound = -32601, kInvalidParams = -32602;

// An answer of the agent: its result, or its error.
struct Reply {
  json::Value result, error;

  bool failed() const { return error.is_object(); }
  int64_t code() const { return error["code"].AsInt(); }

  // The error for people, redacted: its words alone, and with its HTTP status or its code.
  std::string Message() const;
  std::string Description() const;

  // "json-rpc error <code>: <message>".
  void ThrowIfFailed() const;
};

class Connection {
 public:
  // `id` is null for a notification.
  using Handler = std::function<void(const json::Value& id, const std::string& method, const json::Value& params)>;

  struct Hooks {
    std::function<void(const Reply&)> on_reply;  // before the caller goes on, and before any later message
    std::function<void()> on_sent;
  };

  Connection(Writer& input, Reader& output) : input_(input), output_(output) {}

  void Serve(Handler handler);

  // Throws when no answer comes: ErrAgentClosed, an oversized line, or the context's error.
  Reply Call(const Context& ctx, const std::string& method, json::Value params, const Hooks& hooks = {});

  void Notify(const Context& ctx, const std::string& method, json::Value params);
  void Answer(const Context& ctx, const json::Value& id, json::Value result);

  // An agent that does not take the refusal has no use for it, so this never throws.
  void Refuse(const json::Value& id, int code, const std::string& message);

  // Reads on to the end of the output. False when `ctx` ended first.
  bool Close(const Context& ctx);

 private:
  struct Pending {
    std::function<void(const Reply&)> on_reply;
    Reply reply;
    Outcome outcome;
  };

  struct State {
    int64_t last_id = 0;
    std::map<int64_t, std::shared_ptr<Pending>> pending;
    std::optional<Error> ended;

    void FailAll(const Error& error);
  };

  void write(const Context& ctx, json::Object message);
  void read(const Context& ctx, const Handler& handler);
  void complete(const json::Value& response);
  void dropOversized(std::string_view start);
  std::shared_ptr<Pending> take(int64_t id);

  Writer& input_;
  Reader& output_;
  Guarded<State> state_;
  TaskGroup reader_;
};

// A request's id as text, whether it came as a number or as a string.
std::string IDText(const json::Value& id);

}  // namespace orvane::chat::acp
