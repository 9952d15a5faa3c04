// The four kinds of metering events that the window manager makes of what it sees in windows and transcripts. Plain
// values: copied into the sink's queue and never changed afterwards.
#pragma once

#include <string>
#include <variant>

#include "base/time.h"

namespace orvane::metering {

// What every event carries. In analytics a "session" is one window.
struct CommonAttrs {
  std::string install_id, session_id, workspace_id;
  std::string agent;  // the agent's program name, "" for a window that runs none
  Time ts;
};

struct TokenUsageEvent : CommonAttrs {
  std::string dedup_key;  // one model response is recorded once however often its line is read
  // The response in its conversation: one that two windows read, having opened the conversation at once, is recorded
  // for the first of them alone. Empty where it cannot be told.
  std::string answer_key;
  std::string model;
  int64_t input = 0, output = 0, cache_read = 0;
  int64_t cache_write = 0, cache_write_5m = 0, cache_write_1h = 0;  // the two lifetimes are parts of the whole
  int64_t messages = 0;

  // CacheRead over all input, 0 when there is none.
  double CacheHitRate() const {
    const int64_t all = input + cache_read;
    return all > 0 ? static_cast<double>(cache_read) / static_cast<double>(all) : 0;
  }
};

inline constexpr std::string_view kSourceTranscript = "transcript";

struct CommandEvent : CommonAttrs {
  std::string dedup_key;  // both writes of one command carry the same key
  std::string command;    // the whole line; it never leaves the machine
  int exit_code = 0;
  int64_t duration_ms = 0, output_tokens = 0;
  std::string source{kSourceTranscript};
  std::string tool, tool_use_id;
  bool resulted = false;  // this write carries the outcome, or none will follow
};

// What one tool call put into the agent's context: sizes, never text.
struct ToolResultEvent : CommonAttrs {
  std::string dedup_key, tool_use_id, tool;
  int64_t chars = 0, tokens_est = 0;
  bool is_error = false;
  int text_blocks = 0, image_blocks = 0;
  int64_t subagent_tokens = 0;
};

struct SessionLifecycleEvent : CommonAttrs {
  Time created_at, exited_at;  // exited_at is unset while the window is open
  int exit_code = -1;
  std::string reason;
  int window_type = 0;  // the API's WindowType
  Time active_from, active_to;
  int64_t turns = 0;
  bool finalized = false;
};

using Event = std::variant<TokenUsageEvent, CommandEvent, ToolResultEvent, SessionLifecycleEvent>;

}  // namespace orvane::metering
