// What was said in a transcript, for the history index and for digests.
#include "agents/claude/claude.h"
#include "agents/transcript/content.h"
#include "agents/transcript/lines.h"

namespace orvane::agents {
namespace {

constexpr std::string_view kUserMarker = R"("type":"user")", kAssistantMarker = R"("type":"assistant")";
constexpr std::string_view kToolResultMarker = R"("type":"tool_result")";

struct MessageLine {
  std::string type, cwd, git_branch, ai_title, custom_title;
  bool is_meta = false, is_sidechain = false, is_compact_summary = false;
  Time timestamp;
  Content content;
  std::string attachment_type, command_mode;
  Content queued_prompt;

  void Fields(json::Fields& field) {
    field("type", type);
    field("cwd", cwd);
    field("gitBranch", git_branch);
    field("aiTitle", ai_title);
    field("customTitle", custom_title);
    field("isMeta", is_meta);
    field("isSidechain", is_sidechain);
    field("isCompactSummary", is_compact_summary);
    field("timestamp", timestamp);
    Within(field, "message", [&](json::Fields& field) { field("content", content); });
    Within(field, "attachment", [&](json::Fields& field) {
      field("type", attachment_type);
      field("commandMode", command_mode);
      field("prompt", queued_prompt);
    });
  }
};

void retell(const MessageLine& line, Conversation& conversation) {
  if (conversation.cwd.empty()) conversation.cwd = line.cwd;
  if (!IsOneOf(line.git_branch, {"", "HEAD"})) conversation.branch = line.git_branch;

  if (line.type == "assistant") {
    conversation.AddReply(line.content, "tool_use");
  } else if (line.type == "user" && line.is_compact_summary) {
    conversation.SetSummary(line.content.TextBlocks());
  } else if (line.type == "user" && !line.is_meta) {
    conversation.AddUser(line.content.TextBlocks());
  } else if (line.type == "attachment" && line.attachment_type == "queued_command" && line.command_mode == "prompt") {
    conversation.AddUser(line.queued_prompt.TextBlocks());
  }
}

}  // namespace

uint64_t ClaudeAgent::ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const {
  using enum HistoryMessage::Role;
  const std::string session_id = path.stem();
  return ScanLines(path, offset, [&](std::string_view text) {
    if (Mentions(text, kToolResultMarker)) return;
    if (!MentionsAny(text, {kAssistantMarker, kUserMarker, R"("type":"ai-title")", R"("type":"custom-title")"})) return;
    const auto line = json::TryDecode<MessageLine>(text);
    if (!line) return;
    const auto say = [&](HistoryMessage::Role role, const std::string& what) {
      if (role != kUser || !Injected(what)) EmitText(emit, {session_id, line->cwd, role, what, line->timestamp});
    };
    if (line->type == "user" && !line->is_meta && !line->is_compact_summary) say(kUser, line->content.TextBlocks());
    if (line->type == "assistant") say(kAssistant, line->content.TextBlocks());
    if (line->type == "ai-title") say(kTitle, line->ai_title);
    if (line->type == "custom-title") say(kTitle, line->custom_title);
  });
}

uint64_t ClaudeAgent::ReadDigest(const Path& path, uint64_t offset, Conversation& conversation) const {
  return ScanLines(path, offset, [&](std::string_view text) {
    const bool wanted = Mentions(text, kUserMarker) ? !Mentions(text, kToolResultMarker)
                                                    : MentionsAny(text, {kAssistantMarker, R"("queued_command")"});
    if (!wanted) return;
    if (const auto line = json::TryDecode<MessageLine>(text); line && !line->is_sidechain) retell(*line, conversation);
  });
}

}  // namespace orvane::agents
