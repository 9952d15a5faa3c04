/*
 * Reads JSON-RPC requests line by line, picks a handler by method and writes each answer as one
 * line of JSON. Quick tools run on the reading thread, while a tool that may wait is handed to a
 * task, so answers can come in another order than the requests. The reading thread and the tasks
 * share the writer and the table of waiting calls, both behind locks. A waiting call enters the
 * table before its task starts, and the task removes it once its answer is written.
 */
#include "tools/mcp/server.h"

#include "base/collections.h"
#include "base/log.h"
#include "base/tasks.h"
#include "tools/mcp/catalogue.h"
#include "tools/mcp/dispatch.h"

namespace orvane::tools {
namespace {

// An unknown tool gets kInvalidParams, not kMethodNotFound: the method tools/call was found, only
// its params name no tool.
constexpr int kParseError = -32700, kMethodNotFound = -32601, kInvalidParams = -32602;
// Calls that wait, each on a thread of its own and with a request in the window's folder; one more is refused at once.
constexpr size_t kMaxWaitingCalls = 32;
// Oldest first: initialize falls back to the last entry, so a newer version belongs at the end.
constexpr std::array<std::string_view, 3> kProtocols = {"2024-11-05", "2025-03-26", "2025-06-18"};

// Ids and progress tokens stay the bytes that the client sent.
struct RpcRequest {
  json::Raw id;  // null for a notification
  std::string method;
  json::Raw params;

  void Fields(json::Fields& field) {
    field("id", id);
    field("method", method);
    field("params", params);
  }
};

struct RpcResponse {
  json::Value result, error;
  // Stays unset when the request could not be read, and is then written as null.
  json::Raw id;

  static RpcResponse Failure(int code, std::string_view message) {
    return {.error = json::Object{{"code", code}, {"message", message}}};
  }

  void Fields(json::Fields& field) {
    std::string version = "2.0";
    field("jsonrpc", version);
    field("id", id);
    // An empty object still counts as a result, so ping is answered with "result":{}.
    field("result", result, json::kOmitEmpty);
    field("error", error, json::kOmitEmpty);
  }
};

struct CallParams {
  struct Meta {
    json::Raw progress_token;
    void Fields(json::Fields& field) { field("progressToken", progress_token); }
  };

  std::string name;
  json::Raw arguments;
  Meta meta;

  void Fields(json::Fields& field) {
    field("name", name);
    field("arguments", arguments);
    field("_meta", meta);
  }
};

struct CancelParams {
  json::Raw request_id;
  void Fields(json::Fields& field) { field("requestId", request_id); }
};

class McpConn {
 public:
  McpConn(const Context& ctx, Writer& out, const AutomationCtx& tool) : tool_(tool), out_(&out), tasks_(ctx) {}

  void Serve(const BufferedReader::Line& line) {
    if (line.too_long) {
      log::Warn("mcp: строка запроса длиннее лимита, пропущена", "limit", kMcpMaxLineBytes);
      return write(json::Encode(RpcResponse::Failure(kParseError, "parse error: message too large")));
    }
    if (IsBlank(line.text)) return;
    const auto request = json::TryDecode<RpcRequest>(line.text);
    // An array of requests does not decode into RpcRequest, so a batch gets a single parse error.
    request ? dispatch(*request) : write(json::Encode(RpcResponse::Failure(kParseError, "parse error")));
  }

 private:
  void dispatch(const RpcRequest& request) {
    const auto& [id, method, params] = request;
    if (method == "initialize") return answer(id, {initialize(params)});
    if (method == "tools/list") return answer(id, {json::Object{{"tools", McpToolsFor(tool_)}}});
    if (method == "tools/call") return call(id, params);
    if (method == "ping") return answer(id, {json::Object()});
    if (method == "notifications/cancelled") return cancelCall(params);
    // Notifications that are not handled, such as notifications/initialized, land here too; answer
    // drops the error because they have no id.
    answer(id, RpcResponse::Failure(kMethodNotFound, "method not found: " + method));
  }

  json::Value initialize(const json::Raw& params) const {
    // A version that is not a string or not in kProtocols gets the newest one: "2099-01-01" is
    // answered with "2025-06-18".
    const std::string asked = json::DecodeLoosely(params.text)["protocolVersion"].AsString();
    return json::Object{
        {"protocolVersion", Has(kProtocols, asked) ? std::string_view(asked) : kProtocols.back()},
        {"capabilities", json::Object{{"tools", json::Object()}}},
        {"serverInfo", json::Object{{"name", "orvane"}, {"version", "1"}}},
        {"instructions", McpInstructions(tool_)},
    };
  }

  void call(const json::Raw& id, const json::Raw& params_text) {
    const auto params = json::TryDecode<CallParams>(params_text.text);
    if (!params) return answer(id, RpcResponse::Failure(kInvalidParams, "invalid params"));
    if (!IsAsynchronousTool(params->name)) return answer(id, runTool(tasks_.context(), *params));

    // Registered before the next line is read, so that a cancellation cannot come too early.
    const auto cancelled = std::make_shared<Latch>();
    if (!admit(id, cancelled)) return answer(id, busy());
    // The id and the params are copied, since both belong to the line being served and are gone
    // before the task ends.
    tasks_.Go("mcp call", [this, id, params = *params, cancelled](const Context& ctx) {
      const RpcResponse response = runTool(CancelScope(ctx, cancelled->context()), params);
      // Counted until its answer is written, which waits for as long as the client does not read.
      if (!cancelled->IsSet()) answer(id, response);
      // Found by its latch, not by its id: two calls may share an id, and the other one's entry
      // has to stay.
      std::erase_if(*calls_.Lock(), [&](const auto& entry) { return entry.second == cancelled; });
    });
  }

  RpcResponse runTool(const Context& ctx, const CallParams& params) {
    const json::Raw& token = params.meta.progress_token;
    int count = 0;
    // Refers to locals of this method, so it must not be called after CallMcpTool has returned.
    // The count starts at 1 for each call.
    const ProgressFunc progress = [&](const std::string& line) {
      write(fmt::format(
          R"({{"jsonrpc":"2.0","method":"notifications/progress","params":{{"progressToken":{},"progress":{},"message":{}}}}})",
          json::Encode(token), ++count, json::Encode(line)));
    };
    // Without a progress token the client could not match the notifications to its call, so none
    // are sent.
    auto result = CallMcpTool(ctx, tool_, params.name, params.arguments, token.is_null() ? nullptr : progress);
    return result ? RpcResponse{std::move(*result)}
                  : RpcResponse::Failure(kInvalidParams, "unknown tool " + params.name);
  }

  // False when as many calls wait as may.
  bool admit(const json::Raw& id, const std::shared_ptr<Latch>& cancelled) {
    // Locked from the count to the insertion. With 31 calls waiting one more is admitted, with 32
    // it is refused.
    auto calls = calls_.Lock();
    if (calls->size() >= kMaxWaitingCalls) return false;
    calls->emplace(id.text, cancelled);
    return true;
  }

  // A tool result with "isError" rather than a JSON-RPC error, so the text reaches the caller as
  // the tool's own answer.
  static RpcResponse busy() {
    json::Value result;
    const std::string text =
        fmt::format("{} calls are waiting already, as many as may: try again once one has ended", kMaxWaitingCalls);
    result.Set("content", json::Array{json::Object{{"type", "text"}, {"text", text}}});
    result.Set("isError", true);
    return {std::move(result)};
  }

  // Every call that waits under that id: a client that gave two the same cannot tell them apart.
  void cancelCall(const json::Raw& params) {
    const json::Raw id = json::DecodeLoosely<CancelParams>(params.text).request_id;
    if (id.empty()) return;
    const auto calls = calls_.Lock();
    // Ids are compared as raw text, so 5 does not cancel "5". The entries stay in the table until
    // their tasks remove them.
    for (auto [call, end] = calls->equal_range(id.text); call != end; ++call) call->second->Set();
  }

  void answer(const json::Raw& id, RpcResponse response) {
    if (id.is_null()) return;
    response.id = id;
    write(json::Encode(response));
  }

  // A client that no longer reads ends the connection by closing our input.
  void write(const std::string& message) {
    // The lock is held for the whole line, so that answers and progress from several threads do
    // not mix. A failed write is dropped here and does not stop the caller.
    Try([&] { (*out_.Lock())->Write({}, RepairUtf8(message) + "\n"); });
  }

  const AutomationCtx& tool_;
  Guarded<Writer*> out_;
  Guarded<std::multimap<std::string, std::shared_ptr<Latch>>> calls_;  // by id; set when the client cancels the call
  // Declared last and so destroyed first, while the members that its tasks use still exist.
  TaskGroup tasks_;
};

}  // namespace

void ServeMCP(const Context& ctx, Reader& in, Writer& out, const AutomationCtx& tool) {
  McpConn connection(ctx, out, tool);
  BufferedReader lines(in);
  // Holds nothing once the input has ended. That or a failed read stops the loop, and the
  // connection is then destroyed together with its tasks.
  std::optional<BufferedReader::Line> line;
  while (!Try([&] { line = lines.ReadLine(ctx, kMcpMaxLineBytes); }) && line) connection.Serve(*line);
}

}  // namespace orvane::tools
