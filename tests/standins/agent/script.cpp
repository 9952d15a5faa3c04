/*
 * Picks the steps to play from a script's text. The first "on" rule that fits wins, so a "*" rule
 * hides those after it for prompts.
 */
#include "script.h"

#include <functional>

namespace orvane::standin {
namespace {

Step parseStep(std::string_view line) {
  const Halves halves = Cut(Trim(line), " ");
  return {std::string(halves.before), ReplaceAll(halves.after, "\\n", "\n")};
}

std::optional<Steps> firstRule(std::string_view script, const std::function<bool(std::string_view)>& applies) {
  std::optional<Steps> steps;
  for (const std::string_view line : Split(script, "\n")) {
    const Step step = parseStep(line);
    // The next "on" ends the chosen rule. One without steps gives an empty list rather than
    // nothing, so StepsFor() then plays no echo.
    if (step.verb == "on" && steps) break;
    if (step.verb == "on" && applies(step.text)) steps.emplace();
    if (step.verb != "on" && !step.verb.empty() && steps) steps->push_back(step);
  }
  return steps;
}

}  // namespace

Steps StepsOn(std::string_view script, std::string_view event) {
  return firstRule(script, [&](std::string_view text) { return text == event; }).value_or(Steps());
}

Steps StepsFor(std::string_view script, std::string_view prompt) {
  Steps steps;
  for (const std::string_view line : Split(prompt, "\n")) {
    // Lines of the prompt that begin with "!" are steps themselves and replace the script's rules.
    if (line.starts_with('!')) steps.push_back(parseStep(line.substr(1)));
  }
  if (!steps.empty()) return steps;
  const auto applies = [&](std::string_view text) {
    return text == "*" || (text != "start" && !text.starts_with(kRequestRule) && Contains(prompt, text));
  };
  return firstRule(script, applies).value_or(Steps{{"say", fmt::format("echo: {}", prompt)}});
}

}  // namespace orvane::standin
