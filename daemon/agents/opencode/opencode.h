// opencode. It keeps its conversations in one database, so it has no transcripts, titles or history here.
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

 private:
  Strings argvAt(ToolLevel level, const std::string& prompt, const HeadlessOpts& opts) const override;
  Env envAt(ToolLevel level, const HeadlessTools& tools) const override;
};

// Where that database would be. Throws when there is no home directory.
Path OpenCodeDBPath();

// When a session last changed, in Unix milliseconds. A missing database or session is an error with the errnum ENOENT.
int64_t OpenCodeSessionUpdated(const Path& database, const std::string& session_id);

}  // namespace orvane::agents
