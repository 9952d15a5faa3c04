// Writes the flat form as a spec: anew (FromLegacy), or into an existing text (Patch).
#include "base/collections.h"
#include "flow/simple.h"
#include "flow/yaml/node.h"

namespace orvane::flow {
namespace {

using yaml::Node;
using yaml::Style;

// Any mode but CHANGES_CODE becomes read_only, UNSPECIFIED included, which matches the default
// that commonFields applies on reading.
std::string_view modeWord(api::AutomationMode mode) {
  return mode == api::AUTOMATION_MODE_CHANGES_CODE ? "changes_code" : "read_only";
}

// Tools that are set but empty count as none, as they do in Legacy.
bool hasTools(const Simple& simple) { return simple.tools && !EmptyTools(*simple.tools); }

api::Schedule scheduleOf(const Simple& simple) { return simple.schedule.value_or(api::Schedule()); }

bool isManual(const Simple& simple) { return scheduleOf(simple).kind() == api::SCHEDULE_KIND_MANUAL; }

Node mappingOf(std::string_view key, Node value, Style style = Style::kBlock) {
  Node mapping = Node::Mapping(style);
  mapping.Set(key, std::move(value));
  return mapping;
}

Node toolsNode(const api::RoleTools& tools) {
  Node node = Node::Mapping(Style::kBlock);
  // A preset number that the enum does not name has no word to write, so the key is left out. A
  // named one loses its prefix: TOOLS_PRESET_EDIT_AND_COMMANDS becomes edit_and_commands.
  if (tools.preset() != api::TOOLS_PRESET_UNSPECIFIED && api::ToolsPreset_IsValid(tools.preset())) {
    node.SetText("preset", ToLower(TrimPrefix(api::ToolsPreset_Name(tools.preset()), "TOOLS_PRESET_")));
  }
  const auto addList = [&](std::string_view key, const auto& items) {
    if (items.empty()) return;
    Node& list = node.Set(key, Node::Sequence(Style::kFlow));
    for (const std::string& item : items) list.children.push_back(Node::Text(item, Style::kDoubleQuoted));
  };
  addList("commands", tools.commands());
  addList("allow", tools.allow());
  addList("deny", tools.deny());
  return node;
}

Node scheduleNode(const api::Schedule& schedule, Style style = Style::kFlow) {
  Node node = Node::Mapping(style);
  // Minute 545 gives 545 / 60 = 9 and 545 % 60 = 5, so '09:05'. The quotes keep a YAML 1.1 reader
  // from taking a time such as 10:30 for a base-60 number.
  const Node clock = Node::Text(
      fmt::format("{:02}:{:02}", schedule.minute_of_day() / 60, schedule.minute_of_day() % 60), Style::kSingleQuoted);
  if (schedule.kind() == api::SCHEDULE_KIND_DAILY) {
    node.Set("daily_at", clock);
  } else if (schedule.kind() == api::SCHEDULE_KIND_WEEKLY) {
    Node& days = node.Set("weekdays", Node::Sequence(Style::kFlow));
    for (size_t day = 0; day < kDayNames.size(); ++day) {
      // The shift binds tighter than &, so this tests bit `day` of the mask; dayIndex uses the
      // same indexes when reading.
      if (schedule.weekdays() >> day & 1) days.children.push_back(Node::Text(kDayNames[day]));
    }
    node.Set("at", clock);
  } else if (schedule.kind() == api::SCHEDULE_KIND_INTERVAL) {
    node.Set("every_hours", Node::Number(schedule.every_hours()));
  }
  if (!schedule.tz().empty()) node.SetText("tz", schedule.tz());
  return node;
}

Node scheduleTrigger(const Simple& simple) { return mappingOf("schedule", scheduleNode(scheduleOf(simple))); }

Node mcpTrigger() { return mappingOf("mcp", Node::Mapping(Style::kFlow)); }

void setOrRemove(Node& mapping, std::string_view key, std::string_view text) {
  // An absent key reads back as an empty text, so removing it loses nothing.
  text.empty() ? mapping.Remove(key) : mapping.SetText(key, text);
}

Node roleNode(const Simple& simple) {
  // Tools are a block mapping, which YAML does not allow inside a flow one, so a role that has
  // them must be in block style too.
  Node role = mappingOf("agent", Node::Text(simple.agent), hasTools(simple) ? Style::kBlock : Style::kFlow);
  setOrRemove(role, "model", simple.model);
  setOrRemove(role, "effort", simple.effort);
  if (hasTools(simple)) role.Set("tools", toolsNode(*simple.tools));
  return role;
}

template <class Message>
bool same(const std::optional<Message>& a, const std::optional<Message>& b) {
  // Two missing messages are equal, but a missing one differs from one that is present and empty.
  return a && b ? a->SerializeAsString() == b->SerializeAsString() : !a && !b;
}

bool sameSchedule(const Simple& a, const Simple& b) {
  // Manual schedules are equal whatever else they hold: a time left over from a former daily
  // schedule is not written, so it must not count as a change.
  if (isManual(a) || isManual(b)) return isManual(a) && isManual(b);
  return same<api::Schedule>(scheduleOf(a), scheduleOf(b));
}

// The value of a mapping's only entry.
Node* soleValue(Node* mapping) {
  // Children alternate between key and value, so two children are one entry and the second is its
  // value.
  return mapping && mapping->kind == yaml::Kind::kMapping && mapping->children.size() == 2 ? &mapping->children[1]
                                                                                           : nullptr;
}

void patchRole(Node& root, const Simple& current, const Simple& wanted) {
  const bool same_tools = same(current.tools, wanted.tools);
  // Leaving before the lookup lets other fields be edited even when the roles are written in a
  // form that soleValue does not accept.
  if (current.agent == wanted.agent && current.model == wanted.model && current.effort == wanted.effort && same_tools) {
    return;
  }
  Node* role = soleValue(root.Find("roles"));
  if (!role) throw Error("spec: roles: want one role");
  if (current.agent != wanted.agent) role->SetText("agent", wanted.agent);
  if (current.model != wanted.model) setOrRemove(*role, "model", wanted.model);
  if (current.effort != wanted.effort) setOrRemove(*role, "effort", wanted.effort);
  // Both arms of ?: have to be void, so the reference that Set returns is cast away.
  if (!same_tools) hasTools(wanted) ? void(role->Set("tools", toolsNode(*wanted.tools))) : role->Remove("tools");
}

void patchTimeout(Node& root, uint32_t minutes) {
  Node* limits = root.Find("limits");
  if (minutes > 0) {
    // A `limits:` without a value loads as if absent, so it is replaced by a mapping here.
    if (!limits || limits->kind != yaml::Kind::kMapping) limits = &root.Set("limits", Node::Mapping(Style::kFlow));
    Node number = Node::Number(minutes);
    // Set puts a new node in place of the old one, so the comment beside the old number is carried
    // over by hand.
    if (const Node* old = limits->Find("timeout_minutes")) number.line_comment = old->line_comment;
    limits->Set("timeout_minutes", number);
  } else if (limits) {
    // Zero is how a missing timeout reads, so it is expressed by removing the key, and the limits
    // with it once nothing else is left there.
    limits->Remove("timeout_minutes");
    if (limits->children.empty()) root.Remove("limits");
  }
}

void patchPrompt(Node& root, std::string_view prompt) {
  Node* graph = root.Find("graph");
  // soleValue accepts null, so a missing graph, missing steps and a wrong number of steps end in
  // the same error.
  Node* step = soleValue(graph ? graph->Find("steps") : nullptr);
  if (!step) throw Error("spec: graph.steps: want one step");
  Node* agent = step->Find("agent");
  if (!agent || agent->kind != yaml::Kind::kMapping) throw Error("spec: the step is not an agent step");
  agent->SetText("prompt", prompt);
}

void patchSchedule(Node& root, const Simple& current, const Simple& wanted) {
  Node* triggers = root.Find("triggers");
  if (triggers && triggers->kind != yaml::Kind::kSequence) throw Error("spec: triggers must be a list");
  if (!triggers) triggers = &root.Set("triggers", Node::Sequence(Style::kBlock));
  std::vector<Node>& items = triggers->children;
  // There is no schedule to replace, so one is added in front and the other triggers stay. The
  // list must turn to block style because the new item is a block mapping. The wanted schedule is
  // not manual here, as sameSchedule would have found the two equal.
  if (isManual(current)) {
    items.insert(items.begin(), scheduleTrigger(wanted));
    triggers->style = Style::kBlock;
    return;
  }
  // Runnable admits at most one schedule trigger, so the first match is the one that was read.
  const auto item = std::ranges::find_if(items, [](Node& trigger) { return trigger.Find("schedule") != nullptr; });
  if (item == items.end()) throw Error("spec: no schedule trigger to change");
  if (isManual(wanted)) {
    items.erase(item);
    if (items.empty()) items.push_back(mcpTrigger());
  } else {
    // The style is read before Set replaces the node that holds it.
    const bool block = item->Find("schedule")->style == Style::kBlock;
    item->Set("schedule", scheduleNode(scheduleOf(wanted), block ? Style::kBlock : Style::kFlow));
  }
}

// Anchors and merge keys can carry an edit further than meant, or undo it.
void checkPatched(std::string_view text, Simple wanted) {
  // Loading trims the name, so " x " would otherwise never match the "x" that comes back.
  wanted.name = Trimmed(wanted.name);
  const std::optional<Simple> patched = Legacy(Load(text));
  // Comparing the written forms evens out differences that mean nothing, such as an unset mode
  // against read_only or empty tools against none.
  if (!patched || FromLegacy(*patched) != FromLegacy(wanted)) throw Error("spec: the text cannot be edited in place");
}

}  // namespace

std::string FromLegacy(const Simple& simple) {
  Node root = mappingOf("name", Node::Text(simple.name));
  if (!IsBlank(simple.description)) root.SetText("description", simple.description);
  root.SetText("mode", modeWord(simple.mode));
  root.Set("roles", mappingOf("main", roleNode(simple)));
  // On this new root a zero timeout finds no limits and writes nothing.
  patchTimeout(root, simple.timeout_minutes);

  // This reference points into the children of root, so it must not be used after the next Set on
  // root, which may move them.
  Node& triggers = root.Set("triggers", Node::Sequence(Style::kBlock));
  if (!isManual(simple)) triggers.children.push_back(scheduleTrigger(simple));
  triggers.children.push_back(mcpTrigger());

  Node agent = mappingOf("role", Node::Text("main"));
  agent.SetText("prompt", simple.prompt);
  root.Set("graph", mappingOf("steps", mappingOf("main", mappingOf("agent", std::move(agent)))));
  return yaml::Emit(root);
}

std::string Patch(std::string_view spec, const Simple& wanted) {
  // The loaded message tells which fields differ, while the edits go to a separately parsed tree
  // that still has the comments and styles. Untouched fields are therefore left as their nodes
  // were read.
  const std::optional<Simple> current = Legacy(Load(spec));
  if (!current) throw Error(ErrNotRunnable);
  Node root = yaml::Parse(spec);
  if (current->name != wanted.name) root.SetText("name", wanted.name);
  if (current->description != wanted.description) root.SetText("description", wanted.description);
  if (current->mode != wanted.mode) root.SetText("mode", modeWord(wanted.mode));
  patchRole(root, *current, wanted);
  if (current->timeout_minutes != wanted.timeout_minutes) patchTimeout(root, wanted.timeout_minutes);
  if (current->prompt != wanted.prompt) patchPrompt(root, wanted.prompt);
  if (!sameSchedule(*current, wanted)) patchSchedule(root, *current, wanted);
  std::string text = yaml::Emit(root);
  // The result is loaded again before it is returned, so an edit with a side effect ends in an
  // error and not in a changed spec.
  checkPatched(text, wanted);
  return text;
}

}  // namespace orvane::flow
