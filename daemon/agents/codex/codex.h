// Codex. It files each conversation, a "rollout", under its date: $CODEX_HOME (by default ~/.codex), then
// sessions/YYYY/MM/DD/rollout-<time>-<session id>.jsonl.
#pragma once

#include "agents/digest/conversation.h"
#include "agents/headless.h"
#include "agents/history.h"

namespace orvane::agents {

class CodexAgent final : public HeadlessAgent, public ActivityParser, public HistoryReader, public DigestReader {
 public:
  CodexAgent();

  // codex.cpp
  Strings MCPArgs(const std::vector<MCPServer>& servers) const override;
  std::string ResolveSessionID(const std::string& cwd, int pid) const override;
  Path TranscriptPath(const std::string& cwd, const std::string& session_id) const override;
  std::string SessionTitle(const std::string& cwd, const std::string& session_id) const override;
  std::vector<SessionInfo> ListSessions() const override;
  std::vector<HistoryFile> HistoryFiles() const override;

  // messages.cpp
  uint64_t ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const override;
  uint64_t ReadDigest(const Path& path, uint64_t offset, Conversation& conversation) const override;

  // headless.cpp
  agents::HeadlessCaps HeadlessCaps() const override;
  HeadlessResult ParseHeadless(std::string_view output) const override;
  void CountOwnUsage(HeadlessResult& result, int64_t started_at_ms) const override;
  Strings Activity(std::string_view line) const override;

 private:
  Strings argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const override;
};

// The session id in a rollout's name; "" for any other file.
std::string CodexRolloutID(const Path& path);

}  // namespace orvane::agents
