// Grok. It keeps a folder for each conversation, ~/.grok/sessions/<percent-encoded directory>/<session id>/, with the
// transcript updates.jsonl and the title in summary.json.
#pragma once

#include "agents/digest/conversation.h"
#include "agents/history.h"
#include "agents/reply_only.h"

namespace orvane::agents {

class GrokAgent final : public HeadlessAgent,
                        public ActivityParser,
                        public ReplyOnlyAgent,
                        public HistoryReader,
                        public DigestReader {
 public:
  GrokAgent();

  // grok.cpp
  std::string ResolveSessionID(const std::string& cwd, int pid) const override;
  Path TranscriptPath(const std::string& cwd, const std::string& session_id) const override;
  std::string SessionTitle(const std::string& cwd, const std::string& session_id) const override;
  std::vector<SessionInfo> ListSessions() const override;
  std::vector<HistoryFile> HistoryFiles() const override;

  // updates.cpp
  std::vector<UsageDelta> ParseUsageLine(std::string_view line) const override;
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

// What the place of a transcript, and the file beside it, tell of its conversation.
class GrokSession {
 public:
  explicit GrokSession(const Path& transcript) : directory_(transcript.parent_path()) {}

  const Path& directory() const { return directory_; }
  std::string id() const { return directory_.filename(); }
  std::string cwd() const;

  std::string GeneratedTitle() const;  // in full
  std::string Title() const;           // that or else the summary, cut

 private:
  const Path directory_;
};

}  // namespace orvane::agents
