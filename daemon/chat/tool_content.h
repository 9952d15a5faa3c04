// Builders of a tool call's contents that every transport uses. Each keeps its texts within the log's cap.
#pragma once

#include "chat/log.h"

namespace orvane::chat {

inline ToolContent TextContent(std::string_view text) { return {.text = CapOutput(text)}; }

inline ToolContent DiffContent(std::string path, std::string_view old_text, std::string_view new_text) {
  Diff diff{std::move(path)};
  diff.old_text = CapOutput(old_text, &diff.truncated);
  diff.new_text = CapOutput(new_text, &diff.truncated);
  return {.diff = std::move(diff)};
}

inline ToolContent TerminalContent(Terminal terminal) {
  terminal.output = CapOutput(terminal.output, &terminal.truncated);
  return {.terminal = std::move(terminal)};
}

// Whether a tool was given anything worth showing.
inline bool HasInput(const json::Value& input) {
  return !input.is_null() && !(input.is_object() && input.AsObject().empty());
}

// A tool's input as people read it.
inline std::string RawInputText(const json::Value& input) {
  return HasInput(input) ? CapOutput(json::Encode(input, {.escape_html = false, .indent = "  "})) : "";
}

// `word` when it is one of `words`.
inline std::string KnownWord(const json::Value& word, std::initializer_list<std::string_view> words) {
  return IsOneOf(word.AsString(), words) ? word.AsString() : "";
}

// From a list of {content, status, priority}. An entry without a known status gets `default_status`.
inline Plan PlanOf(const json::Value& entries, std::string_view default_status = "") {
  Plan plan;
  for (const json::Value& entry : entries.AsArray()) {
    const std::string status = KnownWord(entry["status"], {"pending", "in_progress", "completed"});
    plan.entries.push_back({entry["content"].AsString(), FirstNonEmpty({status, default_status}),
                            KnownWord(entry["priority"], {"high", "medium", "low"})});
  }
  return plan;
}

}  // namespace orvane::chat
