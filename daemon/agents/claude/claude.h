// Claude Code. It keeps one transcript for each conversation, ~/.claude/projects/<project>/<session id>.jsonl.
#pragma once

#include "agents/digest/conversation.h"
#include "agents/history.h"
#include "agents/reply_only.h"

namespace orvane::agents {

class ClaudeAgent final : public HeadlessAgent,
                          public ActivityParser,
                          public ReplyOnlyAgent,
                          public HistoryReader,
                          public DigestReader {
 public:
  ClaudeAgent();

  // claude.cpp
  Strings MCPArgs(const std::vector<MCPServer>& servers) const override;
  Env ProxyEnv(const ProxyParams& params) const override;
  int64_t ToolOutputCapChars() const override;
  std::string ResolveSessionID(const std::string& cwd, int pid) const override;
  Path TranscriptPath(const std::string& cwd, const std::string& session_id) const override;
  std::vector<HistoryFile> HistoryFiles() const override;

  // titles.cpp
  std::string SessionTitle(const std::string& cwd, const std::string& session_id) const override;
  std::vector<SessionInfo> ListSessions() const override;

  // events.cpp
  std::vector<UsageDelta> ParseUsageLine(std::string_view line) const override;
  std::vector<CommandEvent> ParseCommandEvents(std::string_view line) const override;
  ToolEvents ParseToolEvents(std::string_view line) const override;

  // messages.cpp
  uint64_t ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const override;
  uint64_t ReadDigest(const Path& path, uint64_t offset, Conversation& conversation) const override;

  // headless.cpp
  agents::HeadlessCaps HeadlessCaps() const override;
  HeadlessResult ParseHeadless(std::string_view output) const override;
  Strings Activity(std::string_view line) const override;
  ReplyOnlyCommand ReplyOnly(const std::string& prompt, const std::string& schema,
                             const std::string& model) const override;

 private:
  Strings argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const override;
};

// The name of a working directory's folder of transcripts: "/work/my.app" gives "-work-my-app".
std::string ClaudeProjectName(std::string_view cwd);

// That folder. Throws when there is no home directory.
Path ClaudeProjectDir(std::string_view cwd);

}  // namespace orvane::agents
