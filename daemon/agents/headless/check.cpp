/*
 * Decides whether a role's agent, model, effort and tools go together, and throws an error that
 * says what is wrong if they don't. `CheckHeadless` looks the agent up and hands its
 * `HeadlessCaps` to the effort, preset and allow/deny checks in turn. The first failure ends the
 * check, so the order of the steps decides which message a role with several problems gets.
 */
#include "agents/headless.h"
#include "agents/headless/arguments.h"

namespace orvane::agents {
namespace {

constexpr size_t kMaxRuleBytes = 200;

void checkRule(std::string_view rule) {
  if (IsBlank(rule)) throw Error("empty");
  if (rule.size() > kMaxRuleBytes) throw Error("longer than {} characters", kMaxRuleBytes);
  // A comma is refused along with the shell's separators because Claude Code's rules travel as one
  // comma-joined argument, where it would split a rule in two.
  if (rule.find_first_of(",;&|`\n\r") != rule.npos || Contains(rule, "$(")) {
    throw Error("one command per line, without , ; & | ` $(");
  }
}

void checkRules(std::string_view what, const Strings& rules) {
  for (const std::string& rule : rules) Wrapping(fmt::format("{} {}", what, Quote(rule)), [&] { checkRule(rule); });
}

void checkEffort(std::string_view bin, const HeadlessCaps& caps, const std::string& model, const std::string& effort) {
  if (caps.effort_in_model) {
    throw Error("{} takes the effort level in the model name: pick a model like {} instead", bin, caps.models.front());
  }
  if (caps.efforts.empty()) throw Error("{} doesn't take an effort level", bin);
  const auto require_one_of = [&](std::string_view whose, const Strings& levels) {
    if (!Has(levels, effort)) throw Error("{} effort must be one of: {}", whose, Join(levels, ", "));
  };
  // The model's own list goes first, as it can be narrower than the agent's: "xhigh" is a level of
  // grok, yet with grok-4.5 it fails here, and the message names the model.
  if (const Strings* levels = Find(caps.model_efforts, model)) require_one_of(model, *levels);
  require_one_of(bin, caps.efforts);
}

void checkPreset(std::string_view bin, const HeadlessCaps& caps, bool read_only, const HeadlessTools& tools) {
  const bool runs_commands = tools.preset == ToolsEditCommands;
  // The default preset passes without being listed in `caps.presets`. This test precedes the one
  // for missing commands, so codex with edit_and_commands and no commands is told that it can't
  // limit them.
  if (tools.preset != ToolsDefault && !Has(caps.presets, tools.preset)) {
    if (runs_commands) throw Error("{} can't limit shell commands: use edit, or pick claude or grok", bin);
    throw Error("{} doesn't support tools {}", bin, ToolsPresetName(tools.preset));
  }
  if (read_only && (tools.preset == ToolsEdit || runs_commands)) {
    throw Error("a read-only automation can't edit files: turn on «Can change code» or use tools read_only");
  }
  if (runs_commands && tools.commands.empty()) throw Error("tools edit_and_commands needs at least one command");
  if (!runs_commands && !tools.commands.empty()) throw Error("commands work only with tools edit_and_commands");
  checkRules("command", tools.commands);
}

void checkAllowAndDeny(std::string_view bin, const HeadlessCaps& caps, const HeadlessTools& tools) {
  if (tools.allow.empty() && tools.deny.empty()) return;
  if (!caps.tool_rules) throw Error("{} doesn't take allow/deny rules", bin);
  checkRules("rule", tools.allow);
  checkRules("rule", tools.deny);
  const auto allows_shell = [](const std::string& rule) { return rule.starts_with("Bash("); };
  // Under the other presets a "Bash(" rule is let through, so `{"Bash(ls:*)"}` passes beside
  // edit_and_commands.
  if (tools.preset == ToolsEdit && std::ranges::any_of(tools.allow, allows_shell)) {
    throw Error("tools edit allows no shell commands: use edit_and_commands");
  }
}

}  // namespace

void CheckHeadless(std::string_view bin, bool read_only, const std::string& model, const std::string& effort,
                   const HeadlessTools& tools) {
  const HeadlessAgent* agent = Headless(bin);
  if (!agent) throw Error(ErrNoRole);
  const HeadlessCaps caps = agent->HeadlessCaps();
  if (!model.empty() && !IsModelName(model)) {
    throw Error("model {}: letters, digits and . _ - : / [ ] only", Quote(model));
  }
  if (!effort.empty()) checkEffort(bin, caps, model, effort);
  checkPreset(bin, caps, read_only, tools);
  checkAllowAndDeny(bin, caps, tools);
}

}  // namespace orvane::agents
