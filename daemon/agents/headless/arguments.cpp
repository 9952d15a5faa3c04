/*
 * Turns option values and user-written command patterns into command-line arguments and shell
 * rules, and tells which model names may go there.
 */
#include "agents/headless/arguments.h"

#include "base/regex.h"

namespace orvane::agents {

void AddOption(Strings& args, std::string_view flag, std::string_view value) {
  if (value.empty()) return;
  args.emplace_back(flag);
  args.emplace_back(value);
}

Strings Dedup(const Strings& items) {
  Strings unique;
  for (const std::string& item : items) {
    if (!Has(unique, item)) unique.push_back(item);
  }
  return unique;
}

std::string_view CommandPrefix(std::string_view command) { return Trim(TrimSuffix(Trim(command), "*")); }

Strings BashRules(const Strings& commands) {
  Strings rules;
  for (const std::string& command : commands) rules.push_back(fmt::format("Bash({}:*)", CommandPrefix(command)));
  return rules;
}

bool IsModelName(std::string_view model) {
  static const Regex name(R"(^[A-Za-z0-9._:/\[\]-]{1,80}$)");
  // The pattern itself admits a dash, so the test for a leading one stands apart; an empty name
  // fails, as at least one character is needed.
  return !model.starts_with('-') && name.Matches(model);
}

}  // namespace orvane::agents
