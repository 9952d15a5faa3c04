// Antigravity, whose command is agy. Under ~/.gemini/antigravity-cli it keeps each conversation in a database of its
// own; its transcript is our export of that (export.h).
#pragma once

#include "agents/history.h"
#include "agents/reply_only.h"

namespace orvane::agents {

class AntigravityAgent final : public HeadlessAgent, public ReplyOnlyAgent, public HistoryReader {
 public:
  AntigravityAgent();

  // antigravity.cpp
  std::string ResolveSessionID(const std::string& cwd, int pid) const override;
  Path TranscriptPath(const std::string& cwd, const std::string& session_id) const override;
  std::vector<SessionInfo> ListSessions() const override;
  std::vector<HistoryFile> HistoryFiles() const override;
  uint64_t ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const override;

  // headless.cpp
  agents::HeadlessCaps HeadlessCaps() const override;
  HeadlessResult ParseHeadless(std::string_view output) const override;
  ReplyOnlyCommand ReplyOnly(const std::string& prompt, const std::string& schema,
                             const std::string& model) const override;

 private:
  Strings argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const override;
};

}  // namespace orvane::agents
