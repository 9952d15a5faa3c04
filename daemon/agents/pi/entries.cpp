// What the lines of a transcript say.
#include "agents/pi/pi.h"
#include "agents/transcript/content.h"
#include "agents/transcript/counts.h"
#include "agents/transcript/lines.h"

namespace orvane::agents {
namespace {

// One line of any type, with the nested fields brought up to one level. A session line fills cwd,
// a compaction line summary, and a message line the role, model, content and token counts; what a
// line lacks keeps its default, so type has to be checked before the rest is used.
struct Entry {
  std::string type, id, cwd, summary, role, model;
  Time timestamp;
  Content content;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, total = 0;

  void Fields(json::Fields& field) {
    field("type", type);
    field("id", id);
    field("cwd", cwd);
    field("summary", summary);
    field("timestamp", timestamp);
    Within(field, "message", [&](json::Fields& field) {
      field("role", role);
      field("model", model);
      field("content", content);
      Within(field, "usage", [&](json::Fields& field) { usageFields(field); });
    });
  }

  void usageFields(json::Fields& field) {
    field("input", input);
    field("output", output);
    field("cacheRead", cache_read);
    field("cacheWrite", cache_write);
    field("totalTokens", total);
  }

  bool IsFrom(std::string_view speaker) const { return type == "message" && role == speaker; }
};

// Most of a transcript is the results of tools, which nothing reads.
std::optional<Entry> decode(std::string_view line) {
  // Searching the raw text spares the decoding of these lines. Quotes inside a JSON string are
  // escaped, so a message that merely cites this pattern in its text does not match.
  return Mentions(line, R"("role":"toolResult")") ? std::nullopt : json::TryDecode<Entry>(line);
}

}  // namespace

std::optional<PiHeader> PiHeader::Read(const Path& transcript) {
  // Reads no further than the first line. The type and a non-empty id are required, but cwd may
  // come back empty.
  const json::Value line = json::DecodeLoosely(FileFirstLine(transcript));
  if (line["type"].AsString() != "session" || line["id"].AsString().empty()) return std::nullopt;
  return PiHeader{line["id"].AsString(), line["cwd"].AsString()};
}

std::vector<UsageDelta> PiAgent::ParseUsageLine(std::string_view line) const {
  const auto entry = decode(line);
  if (!entry || !entry->IsFrom("assistant") || entry->model.empty()) return {};
  // An answer without any counts yields no delta, even if it has a total.
  if (!entry->input && !entry->output && !entry->cache_read && !entry->cache_write) return {};
  // Stands in for the context when the line has no total: 10 + 20 + 30 + 40 gives 100.
  const int64_t sum = Sum({entry->input, entry->output, entry->cache_read, entry->cache_write});
  return {{.key = entry->id,
           .model = entry->model,
           .input = entry->input,
           .output = entry->output,
           .cache_read = entry->cache_read,
           .cache_write = entry->cache_write,
           .messages = 1,
           .context = entry->total != 0 ? entry->total : sum,
           .ts = entry->timestamp}};
}

std::vector<CommandEvent> PiAgent::ParseCommandEvents(std::string_view line) const {
  // A plain search first, so that lines without a tool call are not decoded.
  const auto entry = Mentions(line, "toolCall") ? decode(line) : std::nullopt;
  if (!entry) return {};
  std::vector<CommandEvent> commands;
  for (const ContentBlock& block : entry->content.blocks) {
    if (block.type != "toolCall" || block.id.empty()) continue;
    // The input is kept as JSON text and decoded here. A tool without a command among its
    // arguments, such as an edit with only a path, gives an empty string and is skipped.
    const std::string command = json::DecodeLoosely(block.input.text)["command"].AsString();
    if (!command.empty()) commands.push_back({block.id, command, block.name, entry->timestamp});
  }
  return commands;
}

uint64_t PiAgent::ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const {
  File file = OpenTranscript(path);
  // Needed at every offset, not just at 0, because the header's id goes out with each message.
  const auto header = PiHeader::Read(path);
  // Without a header nothing is emitted and the offset stays, so a later call starts from the same
  // place.
  if (!header) return offset;
  if (offset == 0) emit({header->id, header->cwd});
  return ScanLines(file, offset, [&](std::string_view line) {
    // A line that does not decode is passed over, and the scan goes on behind it.
    const auto entry = decode(line);
    const auto role = entry && entry->type == "message" ? SpeakerRole(entry->role) : std::nullopt;
    if (role) EmitText(emit, {header->id, "", *role, entry->content.TextBlocks(), entry->timestamp});
  });
}

// Asks for no header, unlike ReadHistory: the working directory is taken from a session line if
// the scan meets one. A scan that resumes behind that line leaves conversation.cwd as it was.
uint64_t PiAgent::ReadDigest(const Path& path, uint64_t offset, Conversation& conversation) const {
  return ScanLines(path, offset, [&](std::string_view line) {
    const auto entry = decode(line);
    if (!entry) return;
    if (entry->IsFrom("user")) conversation.AddUser(entry->content.TextBlocks());
    if (entry->IsFrom("assistant")) conversation.AddReply(entry->content, "toolCall");
    if (entry->type == "session" && !entry->cwd.empty()) conversation.cwd = entry->cwd;
    if (entry->type == "compaction") conversation.SetSummary(entry->summary);
  });
}

}  // namespace orvane::agents
