/*
 * Reconciles what was chosen with what the agent reports, so that neither a report nor a pruning
 * undoes a choice while it waits for a restart.
 */
#include "chat/supervisor/settings.h"

#include "base/collections.h"

namespace orvane::chat {
namespace {

bool allows(const ConfigOption& option, const std::string& value) {
  // An option that lists no values takes any, and its current value passes even when it is not
  // listed.
  return option.values.empty() || option.current_value == value ||
         FindIf(option.values, [&](const ConfigValue& listed) { return listed.value == value; });
}

}  // namespace

Config Settings::ForLaunch() const {
  Config config = chosen_;
  // insert leaves ids that are already there, so a choice wins over a report.
  config.insert(reported_.begin(), reported_.end());
  return config;
}

void Settings::Learn(const std::vector<ConfigOption>& options) {
  for (const ConfigOption& option : options) {
    if (option.id.empty() || option.current_value.empty() || deferred_.contains(option.id)) continue;
    reported_[option.id] = option.current_value;
    if (chosen_.contains(option.id)) chosen_[option.id] = option.current_value;
  }
}

void Settings::Prune(const std::vector<ConfigOption>& options) {
  // With an empty list the steps below would forget each reported value and each choice that is
  // not deferred.
  if (options.empty()) return;
  const auto optionFor = [&](const auto& setting) {
    return FindIf(options, [&](const ConfigOption& option) { return option.id == setting.first; });
  };
  std::erase_if(reported_, [&](const auto& setting) { return !optionFor(setting); });
  std::erase_if(chosen_, [&](const auto& setting) {
    const ConfigOption* option = optionFor(setting);
    return !deferred_.contains(setting.first) && !(option && allows(*option, setting.second));
  });
}

}  // namespace orvane::chat
