// What was said in a rollout, for the history index and for digests.
#include "agents/codex/codex.h"
#include "agents/transcript/content.h"
#include "agents/transcript/lines.h"

namespace orvane::agents {
namespace {

constexpr std::string_view kPatchTool = "apply_patch";

// One struct for the different kinds of payload, so a field that its kind lacks stays empty.
// `branch` and `command` are lifted out of the nested `git` and `action` objects.
struct Item {
  std::string type, role, cwd, branch, name;
  Content content;
  json::RawView arguments, input, message, command;  // their types depend on `type`

  void Fields(json::Fields& field) {
    field("type", type);
    field("role", role);
    field("cwd", cwd);
    field("name", name);
    field("content", content);
    field("arguments", arguments);
    field("input", input);
    field("message", message);
    Within(field, "git", [&](json::Fields& field) { field("branch", branch); });
    Within(field, "action", [&](json::Fields& field) { field("command", command); });
  }

  std::string text() const { return content.TextBlocks({"input_text", "output_text", "text"}); }
};

// In older rollouts there is no payload: the line is the item itself.
struct RolloutLine {
  Item line;
  Time timestamp;
  std::optional<Item> payload;

  // The line's own fields are read from the same object as `payload`, so `line.type` is the outer
  // type and `payload->type` the inner.
  void Fields(json::Fields& field) {
    field("timestamp", timestamp);
    field("payload", payload);
    line.Fields(field);
  }

  // False for a line without a payload, whatever its type.
  bool Is(std::string_view type) const { return payload && line.type == type; }
  // The line itself in the old form, the payload of a `response_item`, and null for other wrapped
  // lines, such as `session_meta`.
  const Item* item() const { return !payload ? &line : Is("response_item") ? &*payload : nullptr; }
};

// Most of a rollout is events, reasoning and the output of tools.
bool isNoise(std::string_view line) {
  // Matches the raw text, before any parsing. The first pattern is the end of a type, so it covers
  // both `function_call_output` and `custom_tool_call_output`.
  return MentionsAny(
      line, {R"(_call_output")", R"("type":"event_msg")", R"("type":"reasoning")", R"("type":"turn_context")"});
}

// Noise and lines that do not decode both come back as nullopt, so the readers skip them alike.
std::optional<RolloutLine> decode(std::string_view line) {
  // A compaction quotes the history that it replaces, noise and all.
  if (isNoise(line) && !Mentions(line, R"("type":"compacted")")) return std::nullopt;
  return json::TryDecode<RolloutLine>(line);
}

std::string stringOf(json::RawView value) { return json::DecodeLoosely<std::string>(value.text); }

// `arguments` is a string that itself holds JSON, so it is decoded twice. A patch can arrive in
// two ways: as a command, where ["apply_patch", "*** Update File: a.c"] gives the second element,
// or as the `input` of a function named apply_patch.
ToolArgs functionArgs(const Item& call) {
  const std::string text = stringOf(call.arguments);
  ToolArgs args = ParseToolArgs(text);
  if (const Strings argv = args.argv(); argv.size() >= 2 && argv[0] == kPatchTool) {
    args.patch = argv[1];
  } else if (call.name == kPatchTool) {
    args.patch = json::DecodeLoosely(text)["input"].AsString();
  }
  return args;
}

// Messages of other roles, and items of other types, add nothing.
void retell(const Item& item, Conversation& conversation) {
  if (item.type == "message") {
    const std::string text = item.text();
    if (item.role == "user" && !Trim(text).starts_with("# AGENTS.md instructions")) conversation.AddUser(text);
    if (item.role == "assistant") conversation.AddAssistant(text);
  } else if (item.type == "function_call") {
    conversation.AddTool(item.name, functionArgs(item));
  } else if (item.type == "custom_tool_call") {
    // The input of a custom tool is free text, not JSON arguments, so it is used for a patch and
    // otherwise left out.
    conversation.AddTool(item.name, {.patch = item.name == kPatchTool ? stringOf(item.input) : ""});
  } else if (item.type == "local_shell_call") {
    // Such an item is not given a name by its type, so the call is filed as "shell", and its
    // command sits under `action`.
    conversation.AddTool("shell", {.command_value = json::DecodeLoosely(item.command.text)});
  }
}

}  // namespace

uint64_t CodexAgent::ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const {
  const std::string session_id = CodexRolloutID(path);
  // The offset goes back unchanged, so a file that is not a rollout counts as unread.
  if (session_id.empty()) return offset;
  return ScanLines(path, offset, [&](std::string_view text) {
    const auto line = decode(text);
    if (!line) return;
    // An entry without text, which ties the session to its directory. The line yields no item
    // below, so nothing else is emitted for it.
    if (line->Is("session_meta")) emit({.session_id = session_id, .cwd = line->payload->cwd, .ts = line->timestamp});
    const Item* item = line->item();
    const auto role = item && item->type == "message" ? SpeakerRole(item->role) : std::nullopt;
    if (!role) return;
    const std::string said = item->text();
    // Text injected by the tooling is looked for in the user's messages alone. The agent's go
    // through as they are.
    if (item->role != "user" || !Injected(said)) EmitText(emit, {session_id, "", *role, said, line->timestamp});
  });
}

// Adds to what the conversation already holds, so a file can be read in steps, each starting at
// the offset that the last one returned.
uint64_t CodexAgent::ReadDigest(const Path& path, uint64_t offset, Conversation& conversation) const {
  return ScanLines(path, offset, [&](std::string_view text) {
    const auto line = decode(text);
    if (!line) return;
    if (line->Is("compacted")) {
      // Takes the summary alone. The history quoted beside it was retold when its own lines were
      // read.
      conversation.SetSummary(stringOf(line->payload->message));
    } else if (line->Is("session_meta")) {
      // A later `session_meta` that lacks a value keeps the known one. The directory matters to
      // the calls that follow, whose paths are shortened against it.
      conversation.cwd = FirstNonEmpty({line->payload->cwd, conversation.cwd});
      conversation.branch = FirstNonEmpty({line->payload->branch, conversation.branch});
    } else if (const Item* item = line->item()) {
      retell(*item, conversation);
    }
  });
}

}  // namespace orvane::agents
