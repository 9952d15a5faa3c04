/*
 * Finds the JSON objects in an agent's output and reads model names and token counts from them.
 * `ForEachJsonObject` parses the text and hands each object to a callback, which looks members up
 * by name through `raw`. The members are views into the output, so that text must outlive the
 * objects made from it.
 */
#include "agents/headless/output.h"

#include "agents/transcript/counts.h"

namespace orvane::agents {

std::optional<OutputObject> OutputObject::Parse(std::string_view text) {
  text = Trim(text);
  OutputObject object;
  if (!text.starts_with('{') || json::DecodeInto(text, object.members_)) return std::nullopt;
  return object;
}

std::string OutputObject::Json(std::string_view name) const {
  const std::string_view value = raw(name);
  if (value.starts_with('"')) return String(name);
  return value == "null" ? "" : RepairUtf8(value);
}

void OutputObject::Override(std::string_view name, std::string& target) const {
  if (std::string value = String(name); !value.empty()) target = std::move(value);
}

std::string_view OutputObject::raw(std::string_view name) const {
  if (const auto exact = members_.find(name); exact != members_.end()) return exact->second.text;
  // Only a name without an exact match gets here; if several keys differ from it just in case, the
  // first in key order wins.
  for (const auto& [key, value] : members_) {
    if (key.size() == name.size() && EqualFold(key, name)) return value.text;
  }
  return {};
}

void ForEachJsonObject(std::string_view output, const std::function<void(const OutputObject&)>& visit) {
  const auto visit_object = [&](std::string_view text) {
    const auto object = OutputObject::Parse(text);
    if (object) visit(*object);
    return object.has_value();
  };
  if (visit_object(output)) return;
  if (const auto array = json::TryDecode<std::vector<json::RawView>>(Trim(output))) {
    for (const json::RawView& element : *array) visit_object(element.text);
  } else {
    // Lines that don't parse, such as log text or an object cut short, are passed over, so the
    // objects around them still count.
    for (const std::string_view line : Split(output, "\n")) visit_object(line);
  }
}

std::string TopModel(const OutputObject& object) {
  constexpr double kTokensPerCall = 1e9;  // calls decide, tokens break ties
  const OutputObject models = object["modelUsage"];
  std::string top;
  double best = -1;
  for (const auto& [name, raw] : models.members()) {
    const OutputObject usage = models[name];
    const double score = usage.Number("modelCalls") * kTokensPerCall + usage.Number("outputTokens");
    // A tie keeps the earlier name in key order: "b" stays on top when "c" scores the same. As
    // `best` starts at -1, a model that scores 0 can still be named.
    if (score <= best) continue;
    best = score;
    top = name;
  }
  return top;
}

void ReadMessagesUsage(const OutputObject& object, HeadlessResult& result) {
  if (!object.Has("usage")) return;
  const OutputObject usage = object["usage"];
  result.input_tokens = Sum({usage.Count("input_tokens"), usage.Count("cache_creation_input_tokens"),
                             usage.Count("cache_read_input_tokens")});
  result.output_tokens = usage.Count("output_tokens");
}

}  // namespace orvane::agents
