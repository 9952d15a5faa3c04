// One line of a Claude Code transcript, as far as an import needs it.
#pragma once

#include "base/json.h"

namespace orvane::chat::claude {

// Its raw members point into the line.
struct Record {
  enum Kind { kPrompt, kInterrupt, kAssistant, kResults, kCompaction } kind;
  std::string uuid, timestamp;
  std::string prompt;  // of a kPrompt
  int64_t thinking_ms = 0;
  json::RawView message, tool_details, compaction;
};

// Nothing for a line that is no part of the conversation as the user saw it.
std::optional<Record> ParseRecord(std::string_view line);

}  // namespace orvane::chat::claude
