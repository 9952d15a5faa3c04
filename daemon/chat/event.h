// One record of a conversation, and one line of a chat log. Plain values. Words from a fixed list (a status, a level)
// are kept as text, so that a word from a newer writer survives being read.
#pragma once

#include <variant>

#include "base/json.h"

namespace orvane::chat {

inline constexpr Sentinel ErrBadEvent{"chat: malformed event"};

struct Mode {
  std::string id, name, description;

  void Fields(json::Fields& field);
  bool operator==(const Mode&) const = default;
};

// One of the agent's slash commands.
struct SlashCommand {
  std::string name, description, input_hint;

  void Fields(json::Fields& field);
  bool operator==(const SlashCommand&) const = default;
};

struct ConfigValue {
  std::string value, name, description;

  void Fields(json::Fields& field);
  bool operator==(const ConfigValue&) const = default;
};

// A setting of the agent that a client may change.
struct ConfigOption {
  std::string id, name, description;
  std::string category;  // "model", "effort", "mode" or "other"
  std::string current_value;
  std::vector<ConfigValue> values;

  void Fields(json::Fields& field);
  bool operator==(const ConfigOption&) const = default;
};

// May be partial: what it leaves empty stays as it was.
struct SessionInfoEvent {
  static constexpr std::string_view kKind = "session_info";
  std::string agent_session_id, model;
  std::vector<Mode> modes;
  std::string current_mode;
  std::vector<SlashCommand> commands;
  std::string title;
  std::vector<ConfigOption> config_options;

  void Fields(json::Fields& field);
  bool operator==(const SessionInfoEvent&) const = default;
};

struct UserMessage {
  static constexpr std::string_view kKind = "user_message";
  std::string text;
  Strings attachments;
  std::string client_id;
  uint64_t seq = 0;
  bool queued = false;  // it had to wait for a turn or for other messages

  void Fields(json::Fields& field);
  bool operator==(const UserMessage&) const = default;
};

// A piece of the agent's text. Pieces with one message id belong together.
struct AgentText {
  static constexpr std::string_view kKind = "agent_text";
  std::string message_id, text;
  bool thought = false;   // reasoning, not the answer
  bool redacted = false;  // the provider withheld the reasoning
  int64_t thinking_tokens = 0;
  // Takes back every piece before it with this message id, and carries no text: the model's answer broke off, and what
  // of it still stands follows in pieces of its own.
  bool withdrawn = false;

  void Fields(json::Fields& field);
  bool operator==(const AgentText&) const = default;
};

struct Diff {
  std::string path, old_text, new_text;
  bool truncated = false;

  void Fields(json::Fields& field);
  bool operator==(const Diff&) const = default;
};

struct Terminal {
  std::string command, output;
  int64_t exit_code = 0;
  bool exited = false, truncated = false;

  void Fields(json::Fields& field);
  bool operator==(const Terminal&) const = default;
};

// Exactly one of the three.
struct ToolContent {
  std::string text;
  std::optional<Diff> diff;
  std::optional<Terminal> terminal;

  bool valid() const { return !text.empty() + diff.has_value() + terminal.has_value() == 1; }
  void Fields(json::Fields& field);
  bool operator==(const ToolContent&) const = default;
};

// A later event with the same id refines an earlier one.
struct ToolCall {
  static constexpr std::string_view kKind = "tool_call";
  std::string tool_call_id, title;
  std::string tool_kind;  // "read", "edit", "delete", "move", "search", "execute", "think", "fetch" or "other"
  std::string status;     // "pending", "in_progress", "completed" or "failed"
  std::string input_summary, content;
  Strings locations;
  bool truncated = false;  // `content` was cut
  std::string raw_input;
  std::vector<ToolContent> contents;

  void Fields(json::Fields& field);
  bool operator==(const ToolCall&) const = default;
};

struct PlanEntry {
  std::string content;
  std::string status;    // "pending", "in_progress" or "completed"
  std::string priority;  // "high", "medium" or "low"

  void Fields(json::Fields& field);
  bool operator==(const PlanEntry&) const = default;
};

struct Plan {
  static constexpr std::string_view kKind = "plan";
  std::vector<PlanEntry> entries;

  void Fields(json::Fields& field);
  bool operator==(const Plan&) const = default;
};

struct PermissionOption {
  std::string option_id, name;
  std::string kind;  // "allow_once", "allow_always", "reject_once" or "reject_always"

  void Fields(json::Fields& field);
  bool operator==(const PermissionOption&) const = default;
};

struct QuestionOption {
  std::string label, description;

  void Fields(json::Fields& field);
  bool operator==(const QuestionOption&) const = default;
};

struct Question {
  std::string question, header;
  std::vector<QuestionOption> options;
  bool multi_select = false;

  void Fields(json::Fields& field);
  bool operator==(const Question&) const = default;
};

// The agent asks before it runs a tool, or has questions for the user.
struct PermissionRequest {
  static constexpr std::string_view kKind = "permission_request";
  std::string request_id, tool_call_id, title;
  std::vector<PermissionOption> options;
  std::vector<Question> questions;

  void Fields(json::Fields& field);
  bool operator==(const PermissionRequest&) const = default;
};

struct PermissionResolved {
  static constexpr std::string_view kKind = "permission_resolved";
  std::string request_id;
  std::string option_id;  // empty when the request was withdrawn

  void Fields(json::Fields& field);
  bool operator==(const PermissionResolved&) const = default;
};

struct Usage {
  int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  double cost_usd = 0;
  int64_t messages = 0;  // the model's answers that the counts sum

  Usage& operator+=(const Usage& more);
  void Fields(json::Fields& field);
  bool operator==(const Usage&) const = default;
};

struct Turn {
  static constexpr std::string_view kKind = "turn";
  std::string phase;        // "started" or "ended"
  std::string stop_reason;  // "end_turn", "cancelled", "max_tokens", "refusal" or "error"
  std::optional<Usage> usage;
  std::string error;

  static Turn Started() { return {.phase = "started"}; }
  static Turn Ended(std::string stop_reason) { return {.phase = "ended", .stop_reason = std::move(stop_reason)}; }
  static Turn Failed(std::string why) { return {.phase = "ended", .stop_reason = "error", .error = std::move(why)}; }
  bool started() const { return phase == "started"; }
  bool ended() const { return phase == "ended"; }

  void Fields(json::Fields& field);
  bool operator==(const Turn&) const = default;
};

struct Notice {
  static constexpr std::string_view kKind = "notice";
  std::string level;  // "info", "warn" or "error"
  std::string text;

  void Fields(json::Fields& field);
  bool operator==(const Notice&) const = default;
};

// Event{UserMessage{.text = "hi"}, turn_id}
struct Event {
  using Payload = std::variant<SessionInfoEvent, UserMessage, AgentText, ToolCall, Plan, PermissionRequest,
                               PermissionResolved, Turn, Notice>;
  Payload payload;
  std::string turn_id;
  int64_t at_ms = 0;      // 0 until it is stamped
  bool imported = false;  // rebuilt from the agent's own history, not seen live

  // The payload, or null when it is of another kind.
  template <class T>
  T* As() {
    return std::get_if<T>(&payload);
  }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&payload);
  }

  std::string_view kind() const;

  // Throws ErrBadEvent for a tool content that is not exactly one thing.
  void Validate() const;

  bool operator==(const Event&) const = default;
};

using Events = std::vector<Event>;

// The event's line, with its line feed. Throws ErrBadEvent.
std::string Encode(const Event& event);

// Throws ErrBadEvent unless the line holds a valid event with exactly the payload that its kind names.
Event Decode(std::string_view line);

// 16 random hexadecimal digits.
std::string NewTurnID();

}  // namespace orvane::chat
