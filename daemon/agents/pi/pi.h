// Pi. It keeps one transcript for each conversation under ~/.pi/agent/sessions, in a folder named after the working
// directory. The transcript's first line, not its place, says whose it is.
#pragma once

#include "agents/agent.h"
#include "agents/digest/conversation.h"
#include "agents/history.h"

namespace orvane::agents {

class PiAgent final : public Agent, public HistoryReader, public DigestReader {
 public:
  PiAgent();

  // pi.cpp
  std::string ResolveSessionID(const std::string& cwd, int pid) const override;
  Path TranscriptPath(const std::string& cwd, const std::string& session_id) const override;
  std::vector<SessionInfo> ListSessions() const override;
  std::vector<HistoryFile> HistoryFiles() const override;

  // entries.cpp
  std::vector<UsageDelta> ParseUsageLine(std::string_view line) const override;
  std::vector<CommandEvent> ParseCommandEvents(std::string_view line) const override;
  uint64_t ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const override;
  uint64_t ReadDigest(const Path& path, uint64_t offset, Conversation& conversation) const override;
};

struct PiHeader {
  std::string id, cwd;

  // Nothing when the file does not begin with one.
  static std::optional<PiHeader> Read(const Path& transcript);
};

}  // namespace orvane::agents
