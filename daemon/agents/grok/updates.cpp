// What the lines of updates.jsonl say. A message comes as a run of chunks.
#include "agents/grok/grok.h"
#include "agents/transcript/content.h"
#include "agents/transcript/lines.h"

namespace orvane::agents {
namespace {

constexpr size_t kMaxCheckpointBytes = 32 * MiB;
// The markers are searched in the raw line, so that most work on lines of other kinds is saved
// before any JSON is decoded. This one has no opening quote and thus fits both user and agent
// chunks. The other three depend on there being no space after the colon.
constexpr std::string_view kChunkMarker = R"(_message_chunk")";
constexpr std::string_view kToolCallMarker = R"("sessionUpdate":"tool_call")";
constexpr std::string_view kTurnEndMarker = R"("sessionUpdate":"turn_completed")";
constexpr std::string_view kCompactionMarker = R"("sessionUpdate":"compaction_checkpoint")";

// The input count includes the cached tokens, which ParseUsageLine() takes off again.
struct ModelCounts {
  int64_t input = 0, output = 0, cached = 0, calls = 0;

  void Fields(json::Fields& field) {
    field("inputTokens", input);
    field("outputTokens", output);
    field("cachedReadTokens", cached);
    field("modelCalls", calls);
  }
};

// One shape for all kinds of line, in which absent members keep their defaults. There are two
// "_meta" objects: the one in "params" carries the event id and token total, the one in "update"
// describes the tool.
struct UpdateLine {
  int64_t timestamp = 0;  // in seconds
  std::string kind, title, checkpoint_file, event_id;
  json::RawView content;  // one block in a chunk, a list in a tool call
  json::RawView raw_input, tool_meta;
  std::map<std::string, ModelCounts> models;
  int64_t total_tokens = 0;

  void Fields(json::Fields& field) {
    field("timestamp", timestamp);
    Within(field, "params", [&](json::Fields& field) {
      Within(field, "update", [&](json::Fields& field) { updateFields(field); });
      Within(field, "_meta", [&](json::Fields& field) {
        field("eventId", event_id);
        field("totalTokens", total_tokens);
      });
    });
  }

  void updateFields(json::Fields& field) {
    field("sessionUpdate", kind);
    field("content", content);
    field("title", title);
    field("rawInput", raw_input);
    field("checkpoint_file", checkpoint_file);
    field("_meta", tool_meta);
    Within(field, "usage", [&](json::Fields& field) { field("modelUsage", models); });
  }
};

struct Chunk {
  bool from_user;
  std::string text;
};

std::optional<Chunk> chunkOf(const UpdateLine& line) {
  if (!IsOneOf(line.kind, {"user_message_chunk", "agent_message_chunk"})) return std::nullopt;
  // Decoded only once the kind is known, because a tool call has a list here and not one block.
  // Blocks other than text, such as images, give no chunk.
  auto block = json::TryDecode<ContentBlock>(line.content.text);
  if (!block || block->type != "text") return std::nullopt;
  return Chunk{line.kind == "user_message_chunk", std::move(block->text)};
}

// The tool is described under a key of the vendor's choosing.
std::string toolName(const UpdateLine& line) {
  // Takes the first member that has a name. In {"n":1,"v/x":{},"v/tool":{"name":"write"}} the
  // number and the empty object are passed over and "write" is returned.
  const json::Value meta = json::DecodeLoosely(line.tool_meta.text);
  for (const auto& [key, member] : meta.AsObject()) {
    if (const std::string& name = member["name"].AsString(); !name.empty()) return name;
  }
  return line.title;
}

struct Checkpoint {
  struct Entry {
    std::string type;
    // Only its presence matters: null or absent marks a message that the user typed.
    json::Raw synthetic_reason;
    json::RawView content;

    void Fields(json::Fields& field) {
      field("type", type);
      field("synthetic_reason", synthetic_reason);
      field("content", content);
    }
  };
  std::vector<Entry> history;

  void Fields(json::Fields& field) { field("compacted_history", history); }
};

// The summary is the longest text that Grok put in the user's mouth.
std::string compactionSummary(const Path& directory, const std::string& name) {
  // The name comes from the transcript and is joined to the session's folder. An absolute name or
  // one with ".." in it could lead out of that folder, so it gives no summary.
  if (name.empty() || name.starts_with('/') || Contains(name, "..")) return "";
  const std::string text = TryReadFile(directory / name, kMaxCheckpointBytes).value_or("");
  const Checkpoint checkpoint = json::TryDecode<Checkpoint>(text).value_or(Checkpoint());
  std::string summary;
  for (const Checkpoint::Entry& entry : checkpoint.history) {
    if (entry.type != "user" || entry.synthetic_reason.is_null()) continue;
    for (const ContentBlock& block : json::DecodeLoosely<std::vector<ContentBlock>>(entry.content.text)) {
      const std::string_view candidate = Trim(block.text);
      // Only a strictly longer text replaces the last one, so the first of equal length stays. Of
      // "short" and "so far so good" the second wins, and injected text is passed over whatever
      // its length.
      if (!Injected(candidate) && candidate.size() > summary.size()) summary = candidate;
    }
  }
  return summary;
}

}  // namespace

std::vector<UsageDelta> GrokAgent::ParseUsageLine(std::string_view text) const {
  // A cheap look at the raw text, so that lines without a token total are never decoded.
  if (!Mentions(text, "totalTokens")) return {};
  const auto line = json::TryDecode<UpdateLine>(text);
  if (!line) return {};
  std::vector<UsageDelta> deltas;
  // The context size is told for any kind of line that has a total, in an entry of its own without
  // a key or model.
  if (line->total_tokens > 0) deltas.push_back({.context = line->total_tokens});
  // The event id is part of the key below, so counts without one are dropped.
  if (line->kind != "turn_completed" || line->event_id.empty()) return deltas;
  for (const auto& [model, counts] : line->models) {
    // The key holds the model too, since one turn can use several: "e|a" and "e|b". Input is told
    // without the cached part, so 10 with 4 cached gives 6, and 1 with 4 cached gives 0 rather
    // than a negative number. A turn without a call count is one message.
    deltas.push_back({.key = line->event_id + "|" + model,
                      .model = model,
                      .input = counts.input > counts.cached ? counts.input - std::max<int64_t>(counts.cached, 0) : 0,
                      .output = counts.output,
                      .cache_read = counts.cached,
                      .messages = std::max<int64_t>(counts.calls, 1),
                      .ts = line->timestamp > 0 ? FromUnixSeconds(line->timestamp) : Time()});
  }
  return deltas;
}

uint64_t GrokAgent::ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const {
  using enum HistoryMessage::Role;
  const GrokSession session(path);
  const HistoryMessage announcement{session.id(), session.cwd()};
  // Only a read from the start announces the session; one that continues from a stored offset does
  // not.
  if (offset == 0) emit(announcement);

  HistoryMessage pending = announcement;
  // The exchange also resets the role, so the next chunk opens a new message with its own time
  // even when the speaker is the same.
  const auto flush = [&] { EmitText(emit, std::exchange(pending, announcement)); };
  const uint64_t next = ScanLines(path, offset, [&](std::string_view text) {
    if (!Mentions(text, kChunkMarker)) {
      // A tool call or the end of a turn closes the message, so that text before and after it is
      // not joined. Other lines leave it open.
      if (MentionsAny(text, {kTurnEndMarker, kToolCallMarker})) flush();
      return;
    }
    const auto line = json::TryDecode<UpdateLine>(text);
    const auto chunk = line ? chunkOf(*line) : std::nullopt;
    if (!chunk) return;
    // The message takes its time from its first chunk.
    if (const auto role = chunk->from_user ? kUser : kAssistant; role != pending.role) {
      flush();
      pending.role = role;
      pending.ts = FromUnixSeconds(line->timestamp);
    }
    // The size is checked before the chunk is added, so a text can pass the limit by one chunk and
    // then stops growing.
    if (pending.text.size() <= kHistoryTextBytes) pending.text += chunk->text;
  });
  // The lines may end in the middle of a message. What has come so far is told now, and the rest
  // becomes a message of the next read.
  flush();
  // The title lives in summary.json, whose changes the transcript's offset does not show, so each
  // read tells it again.
  EmitText(emit, {session.id(), session.cwd(), kTitle, session.GeneratedTitle()});
  return next;
}

uint64_t GrokAgent::ReadDigest(const Path& path, uint64_t offset, Conversation& conversation) const {
  const GrokSession session(path);
  // A directory already known from an earlier read is kept.
  if (conversation.cwd.empty()) conversation.cwd = session.cwd();
  return ScanLines(path, offset, [&](std::string_view text) {
    if (!MentionsAny(text, {kChunkMarker, kToolCallMarker, kTurnEndMarker, kCompactionMarker})) return;
    const auto line = json::TryDecode<UpdateLine>(text);
    if (!line) return;
    if (const auto chunk = chunkOf(*line)) {
      conversation.Chunk(chunk->from_user ? Turn::Role::kUser : Turn::Role::kAssistant, chunk->text);
    } else if (line->kind == "tool_call") {
      // Closes the message first, so that the tool comes after the words that led to it.
      conversation.Flush();
      conversation.AddTool(toolName(*line), ParseToolArgs(line->raw_input.text));
    } else if (line->kind == "turn_completed") {
      conversation.Flush();
    } else if (line->kind == "compaction_checkpoint") {
      // A refused or unreadable checkpoint passes an empty summary here. JoinsChunksAmongBadLines
      // shows that the summary of an earlier checkpoint then stands.
      conversation.SetSummary(compactionSummary(session.directory(), line->checkpoint_file));
    }
  });
}

}  // namespace orvane::agents
