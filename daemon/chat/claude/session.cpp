/*
 * Keeps what the agent has reported apart from what the user has chosen, and derives the settings
 * on display from both. The initialize response brings the models and described commands, and
 * later system lines update the report. A change takes two steps: ChangeRequest() checks it and
 * builds the request without storing anything, and TakeChange() stores it once confirmed. Info()
 * builds the options afresh on each call.
 */
#include "chat/claude/session.h"

#include "base/collections.h"

namespace orvane::chat::claude {
namespace {

using json::Object;
using Commands = std::vector<SlashCommand>;

struct Level {
  const char *value, *name, *description = "";
};

constexpr Level kEfforts[] = {
    {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"}};

constexpr Level kModes[] = {
    {"default", "Ask before edits", "Asks before editing files and running commands"},
    {"acceptEdits", "Edit automatically", "Edits files without asking; asks before other commands"},
    {"plan", "Plan mode", "Explores and proposes a plan without changing anything"},
    {"auto", "Auto", "Claude decides which actions need your approval"},
    {"dontAsk", "Don't ask", "Denies tools that are not pre-approved instead of asking"},
};

// Null when no level has that value.
const Level* findLevel(std::span<const Level> levels, const std::string& value) {
  return FindIf(levels, [&](const Level& level) { return level.value == value; });
}

// Checks the form only: any name passes that is not empty and does not begin with a dash, whether
// or not the agent has listed it.
bool isModelName(const std::string& value) { return !value.empty() && value[0] != '-'; }

Error badValue(std::string_view what, const std::string& value) {
  return Error(ErrConfigInvalidValue, fmt::format("chat: claude: {} {}", what, Quote(value)));
}

Commands describedCommands(const json::Value& list) {
  Commands commands;
  for (const json::Value& entry : list.AsArray()) {
    SlashCommand command{entry["name"].AsString(), entry["description"].AsString(), entry["argumentHint"].AsString()};
    if (!command.name.empty()) commands.push_back(std::move(command));
  }
  return commands;
}

// The entry already in the list wins, so a bare name never replaces a described command.
void addUnlessKnown(Commands& commands, const SlashCommand& command) {
  const auto same = [&](const SlashCommand& known) { return known.name == command.name; };
  if (!FindIf(commands, same)) commands.push_back(command);
}

// An empty or missing value leaves the field as it was.
void takeUnlessEmpty(std::string& field, const json::Value& value) { field = FirstNonEmpty({value.AsString(), field}); }

}  // namespace

// Bad values are dropped silently here, whereas ChangeRequest() throws for them. The effort is
// checked against the fixed table, as no model list is at hand.
Choices AcceptableChoices(const Config& config) {
  const std::string model = ValueOr(config, "model"), effort = ValueOr(config, "effort");
  const std::string mode = ValueOr(config, "mode");
  return {isModelName(model) ? model : "", findLevel(kEfforts, effort) ? effort : "",
          findLevel(kModes, mode) ? mode : ""};
}

Session::Session(std::string session_id, const Choices& chosen)
    : reported_{.agent_session_id = std::move(session_id), .current_mode = chosen.mode},
      chosen_model_(chosen.model),
      chosen_effort_(chosen.effort) {}

SessionInfoEvent Session::Info() const {
  SessionInfoEvent info = reported_;
  if (!initialized_) return info;
  // Null for a model that is not in the list. The effort option is then left out, and the mode
  // option hides nothing.
  const Model* model = findModel(currentModel());
  if (!models_.empty()) info.config_options.push_back(modelOption());
  if (model && !model->efforts.empty()) info.config_options.push_back(effortOption(*model));
  info.config_options.push_back(modeOption(model));
  return info;
}

void Session::TakeInitializeResponse(const json::Value& response) {
  initialized_ = true;
  initial_mode_ = response["current_permission_mode"].AsString();
  for (const json::Value& entry : response["models"].AsArray()) {
    const std::string& value = entry["value"].AsString();
    Model model{{value, FirstNonEmpty({entry["displayName"].AsString(), value}), entry["description"].AsString()},
                entry["resolvedModel"].AsString()};
    for (const json::Value& level : entry["supportedEffortLevels"].AsArray()) model.efforts.push_back(level.AsString());
    model.supports_auto_mode = entry["supportsAutoMode"].AsBool();
    // Appends, so the response must be taken in once per session or the models would be listed
    // twice.
    models_.push_back(std::move(model));
  }
  // The new, described commands come first. Those known before, perhaps by name only from an
  // "init" line, are kept if the response lacks them.
  for (const SlashCommand& known : std::exchange(reported_.commands, describedCommands(response["commands"]))) {
    addUnlessKnown(reported_.commands, known);
  }
}

bool Session::TakeSystemLine(const json::Value& line) {
  const std::string& subtype = line["subtype"].AsString();
  if (!IsOneOf(subtype, {"init", "status", "commands_changed"})) return false;
  // A system line can alter just these two among the things Info() depends on, so comparing them
  // is enough. A new member changed below would have to join them.
  const auto before = std::pair(reported_, chosen_model_);
  if (subtype == "init") takeInit(line);
  if (subtype != "commands_changed") {
    takeUnlessEmpty(reported_.current_mode, line["permissionMode"]);
  } else if (line["commands"].is_array()) {
    // Replaces the whole list, so commands that are gone disappear. An "init" line only adds.
    reported_.commands = describedCommands(line["commands"]);
  }
  return before != std::pair(reported_, chosen_model_);
}

void Session::takeInit(const json::Value& line) {
  takeUnlessEmpty(reported_.agent_session_id, line["session_id"]);
  takeUnlessEmpty(reported_.model, line["model"]);
  // The choice stands only while the agent runs that model, or the one for which it is an alias.
  if (const std::string& running = line["model"].AsString(); !running.empty() && running != chosen_model_) {
    // If the choice "fast" resolves to "m-1", an agent running "m-1" keeps it and one running
    // "m-2" clears it. A choice that is not in the list is cleared whenever the names differ.
    const Model* chosen = findModel(chosen_model_);
    if (!chosen || chosen->resolved != running) chosen_model_.clear();
  }
  for (const json::Value& name : line["slash_commands"].AsArray()) {
    // These come as bare names, so a command added here has no description.
    addUnlessKnown(reported_.commands, {name.AsString()});
  }
}

json::Value Session::ChangeRequest(const std::string& id, const std::string& value) const {
  if (id == "model") {
    if (!isModelName(value)) throw badValue("bad model", value);
    return Object{{"subtype", "set_model"}, {"model", value}};
  }
  if (id == "effort") {
    const Model* model = findModel(currentModel());
    if (model && model->efforts.empty()) throw Error(ErrConfigUnsupported).Wrap("chat: claude: effort");
    // A known model accepts only its own levels: with "low" and "high", "max" is refused. For an
    // unknown model the fixed table decides, and "max" passes.
    if (model ? !Has(model->efforts, value) : !findLevel(kEfforts, value)) throw badValue("unknown effort", value);
    return Object{{"subtype", "apply_flag_settings"}, {"settings", Object{{"effortLevel", value}}}};
  }
  if (id != "mode") throw Error(ErrConfigUnsupported);
  if (!findLevel(kModes, value)) throw badValue("unknown mode", value);
  return Object{{"subtype", "set_permission_mode"}, {"mode", value}};
}

void Session::TakeChange(const std::string& id, const std::string& value, const json::Value& response) {
  if (id == "model") {
    chosen_model_ = value;
    // When the response names no model, the reported one stays, but currentModel() prefers the
    // choice anyway.
    takeUnlessEmpty(reported_.model, response["model"]);
  } else if (id == "effort") {
    chosen_effort_ = value;
  } else {
    // The mode the agent says it has set takes precedence over the one requested. This branch
    // takes every other id, so callers must pass only ids that ChangeRequest() accepted.
    reported_.current_mode = FirstNonEmpty({response["mode"].AsString(), value});
  }
}

// A listed value takes precedence over a resolved name. The pointer leads into `models_` and does
// not outlast a change to it.
const Session::Model* Session::findModel(const std::string& name) const {
  if (const Model* model = FindIf(models_, [&](const Model& m) { return m.shown.value == name; })) return model;
  // A model without a resolved name would match an empty one, hence the check.
  return name.empty() ? nullptr : FindIf(models_, [&](const Model& m) { return m.resolved == name; });
}

// The choice comes first, then the reported model. A reported full name is turned into the listed
// value: "m-1" becomes "fast" if "fast" resolves to it. Before any report, "default" is used if it
// is listed.
std::string Session::currentModel() const {
  if (!chosen_model_.empty()) return chosen_model_;
  if (reported_.model.empty()) return findModel("default") ? "default" : "";
  const Model* model = findModel(reported_.model);
  return model ? model->shown.value : reported_.model;
}

ConfigOption Session::modelOption() const {
  const std::string current = currentModel();
  ConfigOption option{.id = "model", .name = "Model", .category = "model", .current_value = current};
  for (const Model& model : models_) option.values.push_back(model.shown);
  const auto offered = [&](const ConfigValue& value) { return value.value == current; };
  // A current model that the agent did not list is added under its own name, so that the current
  // value is always among the values.
  if (!current.empty() && !FindIf(option.values, offered)) {
    option.values.push_back({current, current});
  }
  return option;
}

ConfigOption Session::effortOption(const Model& model) const {
  ConfigOption option{.id = "effort", .name = "Effort", .category = "effort"};
  // An effort the model does not support is not shown as current, but the choice is kept for a
  // model that does.
  if (Has(model.efforts, chosen_effort_)) option.current_value = chosen_effort_;
  for (const std::string& effort : model.efforts) {
    const Level* level = findLevel(kEfforts, effort);
    // Levels missing from the table are shown by their raw value.
    option.values.push_back({effort, level ? level->name : effort});
  }
  return option;
}

ConfigOption Session::modeOption(const Model* model) const {
  ConfigOption option{.id = "mode", .name = "Mode", .category = "mode"};
  option.current_value = FirstNonEmpty({reported_.current_mode, initial_mode_});
  for (const Level& mode : kModes) {
    // "auto" is hidden only if the model is known not to support it. The string_view makes this
    // compare text, since two `const char*` would compare addresses.
    const bool is_hidden = mode.value == std::string_view("auto") && model && !model->supports_auto_mode;
    if (!is_hidden) option.values.push_back({mode.value, mode.name, mode.description});
  }
  return option;
}

}  // namespace orvane::chat::claude
