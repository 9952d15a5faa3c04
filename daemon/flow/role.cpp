/*
 * Turns a role's tool lists into plain string lists and puts its settings through the adapters'
 * headless check.
 */
#include "flow/role.h"

#include "flow/validate.h"

namespace orvane::flow {

agents::HeadlessTools HeadlessToolsOf(const api::RoleTools& tools) {
  const auto list = [](const auto& items) { return Strings(items.begin(), items.end()); };
  // The cast keeps the number, so both preset enums must number their presets alike.
  return {static_cast<agents::ToolsPreset>(tools.preset()), list(tools.commands()), list(tools.allow()),
          list(tools.deny())};
}

void RoleCheck(bool read_only, const api::Role& role) {
  agents::CheckHeadless(role.agent(), read_only, role.model(), role.effort(), HeadlessToolsOf(role.tools()));
}

}  // namespace orvane::flow
