/*
 * Decides by elimination: a list of things that could write or run commands is checked, and the
 * first hit becomes the reason shown to the user. AutoSafe looks at the workflow alone, while
 * AutoApprove puts the Space's setting before it and the limit on timed automations after it.
 */
#include "automations/changes/auto_approval.h"

#include "flow/inputs.h"

namespace orvane::automations {
namespace {

constexpr int kMaxAutoScheduledPerSpace = 5;

// The first reason that `check(name, value)` gives, in the order of the names.
std::string firstReason(const auto& map, const auto& check) {
  // Protobuf maps have no fixed order; sorting the names gives the same reason every time for the
  // same workflow.
  std::set<std::string> names;
  for (const auto& entry : map) names.insert(entry.first);
  for (const std::string& name : names) {
    if (std::string reason = check(name, map.at(name)); !reason.empty()) return reason;
  }
  return "";
}

// Descends into loop bodies and parallel branches and names the innermost step. A step of another
// sort has no branches and so gives no reason.
std::string graphSafe(const api::Graph& graph) {
  return firstReason(graph.steps(), [](const std::string& id, const api::Step& step) {
    if (step.has_shell()) return fmt::format("step {} runs a shell command", id);
    if (step.has_call()) return fmt::format("step {} calls another automation", id);
    if (step.has_loop()) return graphSafe(step.loop().body());
    return firstReason(step.parallel().branches(),
                       [](const std::string&, const api::Graph& branch) { return graphSafe(branch); });
  });
}

std::string roleSafe(const std::string& name, const api::RoleTools& tools, const CodeHost& code_host) {
  // A role that names no preset passes here and is judged by its commands and allow rules.
  if (tools.preset() != api::TOOLS_PRESET_UNSPECIFIED && tools.preset() != api::TOOLS_PRESET_READ_ONLY) {
    return fmt::format("role {} can edit files", name);
  }
  // Any command counts, even a harmless one such as ls.
  if (!tools.commands().empty()) return fmt::format("role {} runs commands", name);
  for (const std::string& rule : tools.allow()) {
    if (!SafeAllowRule(rule, code_host)) return fmt::format("role {} is allowed {}", name, rule);
  }
  return "";
}

// A spec that failed to load has no workflow and counts as not timed.
bool timed(const Spec& spec) {
  return spec.workflow && std::ranges::any_of(spec.workflow->triggers(), flow::Unattended);
}

}  // namespace

std::string AutoSafe(const api::Workflow& workflow, const CodeHost& code_host) {
  if (workflow.mode() != api::AUTOMATION_MODE_READ_ONLY) return "it changes code";
  const std::string reason = firstReason(workflow.roles(), [&](const std::string& name, const api::Role& role) {
    return roleSafe(name, role.tools(), code_host);
  });
  return reason.empty() ? graphSafe(workflow.graph()) : reason;
}

std::string AutoApprove(Core& core, const CodeHost& code_host, const std::string& workspace_id, const Spec& spec,
                        const std::string& own_id) {
  if (core.store.automations.AskAgentAutomations(workspace_id)) {
    return "this Space asks the user to approve agent automations";
  }
  // Without a parsed workflow there is nothing to judge, so the load error goes to the caller.
  if (!spec.workflow) throw Error(spec.load_error);
  // An untimed workflow returns here with an empty reason: the limit does not concern it.
  if (std::string reason = AutoSafe(*spec.workflow, code_host); !reason.empty() || !timed(spec)) return reason;

  const int others = std::ranges::count_if(core.store.automations.InSpace(workspace_id), [&](const Record& record) {
    const api::Automation& other = record.automation;
    // Leaving out own_id lets an agent edit one of five timed automations: four others are
    // counted, which is below the limit.
    return other.id() != own_id && other.auto_approved() && other.enabled() && timed(*core.specs.Of(other));
  });
  if (others < kMaxAutoScheduledPerSpace) return "";
  return fmt::format("this Space already has {} scheduled automations agents turned on", others);
}

}  // namespace orvane::automations
