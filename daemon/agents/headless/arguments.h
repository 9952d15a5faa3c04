// What the adapters share in building a command line.
#pragma once

#include "base/collections.h"
#include "base/text.h"

namespace orvane::agents {

// Appends the pair, unless `value` is empty.
void AddOption(Strings& args, std::string_view flag, std::string_view value);

// Without repeats, in the order of first appearance.
Strings Dedup(const Strings& items);

// " npm test * " gives "npm test".
std::string_view CommandPrefix(std::string_view command);

// Each command as a rule of Claude Code or Grok: "Bash(npm test:*)".
Strings BashRules(const Strings& commands);

// Well-formed, and not to be taken for a flag.
bool IsModelName(std::string_view model);

}  // namespace orvane::agents
