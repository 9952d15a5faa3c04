/*
 * Decodes one transcript line and decides what it means for the conversation, if anything.
 * ParseRecord() decodes the line, classify() sorts it by its flags and type, and classifyUser()
 * looks into the message, because prompts, interrupts, tool results and command echoes all come as
 * "user" lines.
 */
#include "chat/claude/record.h"

namespace orvane::chat::claude {
namespace {

// How slash commands and shell escapes are echoed into the transcript.
constexpr std::string_view kEchoPrefixes[] = {"<command-name>", "<command-message>", "<local-command-",
                                              "<bash-input>",   "<bash-stdout>",     "<bash-stderr>"};

struct Line {
  Record record;
  std::string type, subtype;
  bool is_sidechain = false, is_meta = false, is_summary = false, is_transcript_only = false;

  void Fields(json::Fields& field) {
    field("type", type);
    field("subtype", subtype);
    field("uuid", record.uuid);
    field("timestamp", record.timestamp);
    field("isSidechain", is_sidechain);
    field("isMeta", is_meta);
    field("isCompactSummary", is_summary);
    field("isVisibleInTranscriptOnly", is_transcript_only);
    field("thinkingDurationMs", record.thinking_ms);
    field("message", record.message);
    field("toolUseResult", record.tool_details);
    field("compactMetadata", record.compaction);
  }
};

// Also fills in `record.prompt`, unless the message holds tool results.
std::optional<Record::Kind> classifyUser(Record& record) {
  const json::Value message = json::DecodeLoosely(record.message.text);
  std::vector<std::string_view> texts;
  bool has_image = false;
  if (message["content"].is_string()) texts.push_back(message["content"].AsString());
  for (const json::Value& block : message["content"].AsArray()) {
    const std::string& type = block["type"].AsString();
    // One tool result decides the kind for the whole message, whatever text stands beside it.
    if (type == "tool_result") return Record::kResults;
    if (type == "text") texts.push_back(block["text"].AsString());
    has_image |= type == "image";
  }
  // `texts` holds views into `message`, so they are joined while it is still alive.
  record.prompt = Join(texts, "\n");
  if (has_image && IsBlank(record.prompt)) record.prompt = "[image]";

  // Trimmed only for the checks: " <command-name>/clear" counts as an echo, while a real prompt
  // keeps its surrounding space.
  const std::string_view text = Trim(record.prompt);
  const auto starts = [&](std::string_view prefix) { return text.starts_with(prefix); };
  if (text.empty() || std::ranges::any_of(kEchoPrefixes, starts)) return std::nullopt;
  return starts("[Request interrupted by user") ? Record::kInterrupt : Record::kPrompt;
}

std::optional<Record::Kind> classify(Line& line) {
  // Comes first, since such lines otherwise look like ordinary user or assistant messages.
  if (line.is_sidechain || line.is_meta || line.is_summary || line.is_transcript_only) return std::nullopt;
  if (line.type == "system" && line.subtype == "compact_boundary") return Record::kCompaction;
  if (line.type == "assistant" && line.record.message.text.starts_with('{')) return Record::kAssistant;
  return line.type == "user" ? classifyUser(line.record) : std::nullopt;
}

}  // namespace

std::optional<Record> ParseRecord(std::string_view text) {
  auto line = json::TryDecode<Line>(text);
  // A record without a uuid is dropped, as the import tells repeated lines apart by it.
  const auto kind = line && !line->record.uuid.empty() ? classify(*line) : std::nullopt;
  if (!kind) return std::nullopt;
  line->record.kind = *kind;
  return std::move(line->record);
}

}  // namespace orvane::chat::claude
