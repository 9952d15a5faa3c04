// The JSON objects that a headless agent prints.
#pragma once

#include "agents/headless.h"
#include "base/json.h"

namespace orvane::agents {

inline constexpr std::string_view kUnnamedAgentError = "agent reported an error";
// Of an agent's own account of its failure, what a run's error keeps: the head says what went wrong.
inline constexpr size_t kAgentErrorMaxBytes = 1024;

// One object, split into members that are decoded only when asked for. It points into the output. A member that is
// missing or of another type reads as empty or 0.
class OutputObject {
 public:
  // Nothing unless `text` is one JSON object.
  static std::optional<OutputObject> Parse(std::string_view text);

  bool Has(std::string_view name) const { return !raw(name).empty(); }
  std::string String(std::string_view name) const { return json::DecodeLoosely<std::string>(raw(name)); }
  int64_t Count(std::string_view name) const { return json::DecodeLoosely<int64_t>(raw(name)); }
  double Number(std::string_view name) const { return json::DecodeLoosely<double>(raw(name)); }
  bool Bool(std::string_view name) const { return raw(name) == "true"; }
  OutputObject operator[](std::string_view name) const { return Parse(raw(name)).value_or(OutputObject()); }

  // The text of a string, or the bytes of any other value but null.
  std::string Json(std::string_view name) const;

  // Sets `target` to that member unless it is empty.
  void Override(std::string_view name, std::string& target) const;

  bool empty() const { return members_.empty(); }
  const auto& members() const { return members_; }

 private:
  std::string_view raw(std::string_view name) const;

  std::map<std::string, json::RawView, std::less<>> members_;
};

// Visits one object, the objects of one array, or those lines that hold an object.
void ForEachJsonObject(std::string_view output, const std::function<void(const OutputObject&)>& visit);

// The model of "modelUsage" that did most of the work.
std::string TopModel(const OutputObject& object);

// Sets the token counts from a "usage" member in the form that Claude Code and Grok share.
void ReadMessagesUsage(const OutputObject& object, HeadlessResult& result);

}  // namespace orvane::agents
