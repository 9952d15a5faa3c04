/*
 * Writes transcripts with damaged lines for tests, and flattens what an adapter reads into strings
 * that are easy to compare. HistoryOf goes through HistoryReader and RetoldFrom through
 * DigestReader.
 */
#include "agents/testing/transcripts.h"

#include "agents/digest/conversation.h"
#include "agents/history.h"

namespace orvane::agents {

std::string Lines(const Strings& lines) { return Join(lines, "\n") + "\n"; }

// `lines` must not be empty, and each line must be a JSON object with at least one field, since
// its closing brace is cut off to append another.
std::string AmongBadLines(const Strings& lines) {
  std::string text = lines.front() + "\n";
  // A valid copy of the last line, but over kMaxLineBytes: a reader that fails to pass over it
  // tells the last record too early.
  text += lines.back().substr(0, lines.back().size() - 1) + R"(,"padding":")" + std::string(5 * MiB, 'x') + "\"}\n";
  for (const std::string& line : std::span(lines).subspan(1)) {
    const std::string mistyped = line.substr(0, line.size() - 1) + R"(,"timestamp":[1]})";
    text += Lines({line.substr(0, line.size() - 2), mistyped, "[1]", "", "\xff\xfe" + line, line + "\r"});
  }
  return text;
}

Path Touch(const Path& path, Time modified) {
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
  return path;
}

Strings HistoryOf(const Agent& agent, const Path& path, uint64_t& offset) {
  // Indexed by the role's number, so the order must follow the enum.
  constexpr const char* kRoles[] = {"session", "user", "assistant", "title"};
  Strings records;
  offset = agent.As<HistoryReader>()->ReadHistory(path, offset, [&](const HistoryMessage& message) {
    EXPECT_NE(message.session_id, "");
    records.push_back(fmt::format("{}|{}|{}", kRoles[static_cast<int>(message.role)], message.cwd, message.text));
  });
  return records;
}

Strings HistoryOf(const Agent& agent, const Path& path) {
  uint64_t offset = 0;
  return HistoryOf(agent, path, offset);
}

Strings RetoldFrom(const Agent& agent, const Path& path) {
  constexpr const char* kRoles[] = {"user", "assistant", "tool", "compact", "report"};
  Conversation conversation;
  // The reader must report having got to the very end of the file.
  EXPECT_EQ(agent.As<DigestReader>()->ReadDigest(path, 0, conversation), Stat(path)->size);
  Strings retold;
  for (const Turn& turn : conversation.Snapshot()) {
    retold.push_back(fmt::format("{}|{}", kRoles[static_cast<int>(turn.role)], turn.text));
  }
  if (!conversation.summary().empty()) retold.push_back("summary|" + conversation.summary());
  if (!conversation.files().empty()) retold.push_back("files|" + Join(conversation.files(), " "));
  // Trimming drops the space that an empty branch leaves behind.
  retold.push_back(Trimmed("place|" + conversation.cwd + " " + conversation.branch));
  return retold;
}

}  // namespace orvane::agents
