// What a transcript line says of token usage and of tools.
#include "agents/claude/claude.h"
#include "agents/transcript/content.h"
#include "agents/transcript/counts.h"
#include "agents/transcript/lines.h"

namespace orvane::agents {
namespace {

struct TokenCounts {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, cache_write_5m = 0, cache_write_1h = 0;
  std::vector<TokenCounts> iterations;  // one for each model call of the response

  void Fields(json::Fields& field) {
    field("input_tokens", input);
    field("output_tokens", output);
    field("cache_read_input_tokens", cache_read);
    field("cache_creation_input_tokens", cache_write);
    field("iterations", iterations);
    Within(field, "cache_creation", [&](json::Fields& field) {
      field("ephemeral_5m_input_tokens", cache_write_5m);
      field("ephemeral_1h_input_tokens", cache_write_1h);
    });
  }

  void AddTo(UsageDelta& delta) const {
    delta.input = Sum({delta.input, input});
    delta.output = Sum({delta.output, output});
    delta.cache_read = Sum({delta.cache_read, cache_read});
    delta.cache_write = Sum({delta.cache_write, cache_write});
    delta.cache_write_5m = Sum({delta.cache_write_5m, cache_write_5m});
    delta.cache_write_1h = Sum({delta.cache_write_1h, cache_write_1h});
  }
};

struct UsageLine {
  std::string type, request_id, message_id, model;
  Time timestamp;
  std::optional<TokenCounts> usage;

  void Fields(json::Fields& field) {
    field("type", type);
    field("requestId", request_id);
    field("timestamp", timestamp);
    Within(field, "message", [&](json::Fields& field) {
      field("id", message_id);
      field("model", model);
      field("usage", usage);
    });
  }
};

// Where Claude Code compacted the conversation. Its summary's calls have no line: the program only adds their figures
// to the running totals that it writes when it exits.
struct BoundaryLine {
  std::string type, subtype, uuid;
  Time timestamp;
  int64_t duration_ms = 0;

  void Fields(json::Fields& field) {
    field("type", type);
    field("subtype", subtype);
    field("uuid", uuid);
    field("timestamp", timestamp);
    Within(field, "compactMetadata", [&](json::Fields& field) { field("durationMs", duration_ms); });
  }
};

std::vector<UsageDelta> compactionMark(std::string_view text) {
  const auto line = json::TryDecode<BoundaryLine>(text);
  if (!line || line->type != "system" || line->subtype != "compact_boundary" || line->uuid.empty()) return {};
  return {{.key = "compaction|" + line->uuid,
           .ts = line->timestamp,
           .compaction = std::chrono::milliseconds(std::max<int64_t>(line->duration_ms, 0))}};
}

struct ToolBlock {
  std::string type, id, name, tool_use_id;
  json::RawView command;  // a tool of an MCP server may mean anything by it
  Content result;
  bool is_error = false;

  void Fields(json::Fields& field) {
    field("type", type);
    field("id", id);
    field("name", name);
    Within(field, "input", [&](json::Fields& field) { field("command", command); });
    field("tool_use_id", tool_use_id);
    field("content", result);
    field("is_error", is_error);
  }
};

struct ToolLine {
  Time timestamp;
  std::vector<ToolBlock> blocks;
  json::RawView tool_use_result;

  void Fields(json::Fields& field) {
    field("timestamp", timestamp);
    Within(field, "message", [&](json::Fields& field) { field("content", blocks); });
    field("toolUseResult", tool_use_result);
  }
};

struct SubagentResult {
  int64_t total_tokens = 0;

  void Fields(json::Fields& field) { field("totalTokens", total_tokens); }
};

ToolResultEvent resultEvent(const ToolBlock& block, const ToolLine& line) {
  ToolResultEvent event{.tool_use_id = block.tool_use_id, .is_error = block.is_error, .ts = line.timestamp};
  for (const ContentBlock& part : block.result.blocks) {
    event.image_blocks += part.type == "image";
    if (part.type != "text") continue;
    ++event.text_blocks;
    event.chars += RuneCount(part.text);
  }
  if (Mentions(line.tool_use_result.text, "totalTokens")) {
    event.subagent_tokens = json::DecodeLoosely<SubagentResult>(line.tool_use_result.text).total_tokens;
  }
  return event;
}

}  // namespace

std::vector<UsageDelta> ClaudeAgent::ParseUsageLine(std::string_view text) const {
  if (Mentions(text, R"("compact_boundary")")) return compactionMark(text);
  if (!Mentions(text, R"("assistant")")) return {};
  const auto line = json::TryDecode<UsageLine>(text);
  if (!line || line->type != "assistant" || !line->usage || line->message_id.empty()) return {};
  if (IsOneOf(line->model, {"", "<synthetic>"})) return {};

  const TokenCounts& usage = *line->usage;
  UsageDelta delta{.key = MessagesAnswerKey(line->request_id, line->message_id),
                   .model = line->model,
                   .messages = 1,
                   .context = Sum({usage.input, usage.cache_read, usage.cache_write}),
                   .ts = line->timestamp,
                   .answer_id = line->message_id};
  if (usage.iterations.empty()) usage.AddTo(delta);
  for (const TokenCounts& iteration : usage.iterations) iteration.AddTo(delta);
  return {delta};
}

ToolEvents ClaudeAgent::ParseToolEvents(std::string_view text) const {
  if (!MentionsAny(text, {"tool_use", "tool_result"})) return {};
  const auto line = json::TryDecode<ToolLine>(text);
  if (!line) return {};
  ToolEvents events;
  for (const ToolBlock& block : line->blocks) {
    if (block.type == "tool_use" && !block.id.empty()) {
      events.uses.push_back(
          {block.id, block.name, json::DecodeLoosely<std::string>(block.command.text), line->timestamp});
    } else if (block.type == "tool_result" && !block.tool_use_id.empty()) {
      events.results.push_back(resultEvent(block, *line));
    }
  }
  return events;
}

std::vector<CommandEvent> ClaudeAgent::ParseCommandEvents(std::string_view text) const {
  if (!Mentions(text, R"("tool_use")")) return {};
  std::vector<CommandEvent> commands;
  for (const ToolUseEvent& use : ParseToolEvents(text).uses) {
    if (!use.command.empty()) commands.push_back({use.tool_use_id, use.command, use.tool, use.ts});
  }
  return commands;
}

}  // namespace orvane::agents
