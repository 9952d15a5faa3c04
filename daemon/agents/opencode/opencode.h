// opencode. It keeps its conversations in one database, so it has no transcripts, titles or history here; a window
// learns its conversation from that database.
#pragma once

#include "agents/headless.h"

namespace orvane::agents {

class OpenCodeAgent final : public HeadlessAgent, public ActivityParser {
 public:
  OpenCodeAgent();

  // headless.cpp
  agents::HeadlessCaps HeadlessCaps() const override;
  HeadlessResult ParseHeadless(std::string_view output) const override;
  Strings Activity(std::string_view line) const override;

  // The session of the folder that changed last: a conversation of the window's own, or of another in that folder.
  std::string ResolveSessionID(const std::string& cwd, int pid) const override;
  std::optional<Time> ConversationChanged(const std::string& cwd, const std::string& session_id) const override;
  std::vector<Written> RecentPrompts(const std::string& cwd) const override;

 private:
  Strings argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const override;
  Env envAt(ToolLevel level, const HeadlessTools& tools) const override;
};

// Where that database would be. Throws when there is no home directory.
Path OpenCodeDBPath();

// What the model answers of one session cost from a time on, as opencode records them.
struct OpenCodeUsage {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;  // output with reasoning
  int64_t messages = 0;                                            // the model's answers
  double cost_usd = 0;
};

// Sums the answers of session `session_id` begun at `since_ms` (Unix milliseconds) or later. A missing database or
// session gives no answers.
OpenCodeUsage OpenCodeUsageSince(const Path& database, const std::string& session_id, int64_t since_ms);

// When a session last changed, in Unix milliseconds. A missing database or session is an error with the errnum ENOENT.
int64_t OpenCodeSessionUpdated(const Path& database, const std::string& session_id);

}  // namespace orvane::agents
