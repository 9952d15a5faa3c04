/*
 * Decides what a headless run may do before any agent builds its command line. Mode, preset and
 * full-access switch become one tool level, which is checked against the agent's capabilities and
 * then handed to the agent's argvAt() or envAt(). Both calls derive the level in the same way, so
 * arguments and environment agree.
 */
#include "agents/headless.h"

#include "base/collections.h"

namespace orvane::agents {
namespace {

// A preset wins over the full-access switch.
ToolLevel levelOf(HeadlessMode mode, bool full_access, ToolsPreset preset) {
  // The enum may hold any number, so an unknown mode is refused here.
  if (mode != HeadlessReadOnly && mode != HeadlessChangesCode) throw Error(ErrHeadlessUnsupported);
  if (mode == HeadlessReadOnly || preset == ToolsReadOnly) return ToolLevel::kRead;
  if (preset == ToolsEditCommands) return ToolLevel::kEditCommands;
  // Full access needs a preset that is default or unknown: ToolsEdit with the switch on still
  // gives kEdit.
  return preset != ToolsEdit && full_access ? ToolLevel::kFull : ToolLevel::kEdit;
}

bool canExpress(const HeadlessCaps& caps, ToolLevel level, const HeadlessOpts& opts) {
  if (level == ToolLevel::kEditCommands && !Has(caps.presets, ToolsEditCommands)) return false;
  if (!caps.tool_rules && !(opts.tools.allow.empty() && opts.tools.deny.empty())) return false;
  return opts.effort.empty() || !caps.efforts.empty();
}

// These values follow a flag as arguments of their own, where a leading "-" could be read as
// another flag.
bool holdsFlag(const HeadlessOpts& opts) {
  return opts.model.starts_with('-') || opts.effort.starts_with('-') || opts.resume.starts_with('-');
}

}  // namespace

std::string ToolsPresetName(ToolsPreset preset) {
  switch (preset) {
    case ToolsReadOnly:
      return "read_only";
    case ToolsEdit:
      return "edit";
    case ToolsEditCommands:
      return "edit_and_commands";
    default:
      return "";
  }
}

Strings HeadlessAgent::HeadlessArgv(const std::string& prompt, HeadlessMode mode, bool full_access,
                                    const HeadlessOpts& opts) const {
  const ToolLevel level = levelOf(mode, full_access, opts.tools.preset);
  if (!canExpress(HeadlessCaps(), level, opts) || holdsFlag(opts)) throw Error(ErrHeadlessUnsupported);
  return argvAt(level, prompt, opts);
}

Env HeadlessAgent::HeadlessEnv(HeadlessMode mode, bool full_access, const HeadlessOpts& opts) const {
  return envAt(levelOf(mode, full_access, opts.tools.preset), opts.tools);
}

// The cast gives null both for an unknown name and for an agent that cannot run headless.
const HeadlessAgent* Headless(std::string_view bin) { return dynamic_cast<const HeadlessAgent*>(ByBin(bin)); }

}  // namespace orvane::agents
