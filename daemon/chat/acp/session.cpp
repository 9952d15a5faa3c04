/*
 * Keeps what is known of one agent session in `info_`: its id, title, model, modes, options and
 * commands. Open fills it from the agent's first answer. After that TakeUpdate merges
 * notifications, and each returned event carries just the fields that changed, or none. To change
 * an option, the caller sends what ChangeRequest builds and passes the same request with its
 * result to TakeChange.
 */
#include "chat/acp/session.h"

#include "base/collections.h"

namespace orvane::chat::acp {
namespace {

using json::Object;
using Options = std::vector<ConfigOption>;

std::string valueText(const json::Value& value) {
  // Strings are taken bare and null becomes ""; other values turn into their JSON text, such as
  // true into "true".
  return value.is_null() || value.is_string() ? value.AsString() : json::Encode(value, json::kPlain);
}

// Flattens groups.
void addValues(const json::Value& list, const char* value_key, std::vector<ConfigValue>& values) {
  for (const json::Value& entry : list.AsArray()) {
    // An entry with options of its own is a group: its values join the list in order, its name is
    // dropped. Entries without a value are skipped.
    if (!entry["options"].AsArray().empty()) {
      addValues(entry["options"], value_key, values);
    } else if (std::string value = valueText(entry[value_key]); !value.empty()) {
      values.push_back({std::move(value), entry["name"].AsString(), entry["description"].AsString()});
    }
  }
}

std::string categoryOf(const std::string& category) {
  if (category == "thought_level") return "effort";
  return IsOneOf(category, {"mode", "model"}) ? category : "other";
}

Options nativeOptions(const json::Value& holder) {
  Options options;
  for (const json::Value& entry : holder["configOptions"].AsArray()) {
    // A missing type counts as "select"; entries of other types or without an id are left out.
    if (entry["id"].AsString().empty() || !IsOneOf(entry["type"].AsString(), {"", "select"})) continue;
    options.push_back({entry["id"].AsString(), entry["name"].AsString(), entry["description"].AsString(),
                       categoryOf(entry["category"].AsString()), valueText(entry["currentValue"])});
    addValues(entry["options"], "value", options.back().values);
  }
  return options;
}

Options legacyOptions(const json::Value& result) {
  Options options;
  const auto add = [&](const char* id, const char* name, const json::Value& current, const json::Value& list,
                       const char* value_key) {
    if (list.AsArray().empty()) return;
    // The id doubles as the category. ChangeRequest builds method and parameter names from it, so
    // "model" and "mode" must stay as they are.
    options.push_back({id, name, "", id, current.AsString()});
    addValues(list, value_key, options.back().values);
  };
  add("model", "Model", result["models"]["currentModelId"], result["models"]["availableModels"], "modelId");
  add("mode", "Mode", result["modes"]["currentModeId"], result["modes"]["availableModes"], "id");
  return options;
}

std::string modelOf(const Options& options) {
  const auto* option = FindIf(options, [](const ConfigOption& o) { return o.category == "model"; });
  return option ? option->current_value : "";
}

// Works on a copy, so replaceOptions can compare the result with the stored options. Without an
// option of the category both are equal and no change is reported.
Options withValue(Options options, std::string_view category, const std::string& value) {
  for (ConfigOption& option : options) {
    if (option.category == category) option.current_value = value;
  }
  return options;
}

}  // namespace

void Session::Open(const json::Value& result, const std::string& resumed_id) {
  Options native = nativeOptions(result);
  // When the result names no session, the id that was resumed still holds.
  info_.agent_session_id = FirstNonEmpty({result["sessionId"].AsString(), resumed_id});
  // The model the agent names comes first, then that of its model option, then the one known
  // before. This must run before `native` is moved from below.
  info_.model = FirstNonEmpty({result["models"]["currentModelId"].AsString(), modelOf(native), info_.model});
  // Without a modes object the known modes stay.
  if (const json::Value& modes = result["modes"]; modes.is_object()) {
    std::vector<ConfigValue> listed;
    addValues(modes["availableModes"], "id", listed);
    info_.modes.clear();
    for (const ConfigValue& mode : listed) info_.modes.push_back({mode.value, mode.name, mode.description});
    info_.current_mode = FirstNonEmpty({modes["currentModeId"].AsString(), info_.current_mode});
  }
  has_native_options_ = !native.empty();
  info_.config_options = has_native_options_ ? std::move(native) : legacyOptions(result);
}

SessionInfoEvent Session::TakeUpdate(const json::Value& update) {
  const std::string& kind = update["sessionUpdate"].AsString();
  if (kind == "current_mode_update") return takeMode(update["currentModeId"].AsString());
  if (kind == "available_commands_update") return takeCommands(update["availableCommands"]);
  if (kind == "config_option_update") {
    Options options = nativeOptions(update);
    // Once native options were seen, this stays true, even if a later update lists none.
    has_native_options_ |= !options.empty();
    return replaceOptions(std::move(options));
  }
  const std::string& title = update["title"].AsString();
  if (kind != "session_info_update" || title.empty() || title == info_.title) return {};
  // Sets the stored title and the event's title in one go.
  return {.title = info_.title = title};
}

Session::Request Session::ChangeRequest(const std::string& option_id, const std::string& value) const {
  // Native options are all set through one method, and the id is not checked here.
  if (has_native_options_) {
    return {"session/set_config_option", Object{{"sessionId", id()}, {"configId", option_id}, {"value", value}}};
  }
  if (!FindOption(option_id)) throw Error(ErrConfigUnsupported);
  // "mode" becomes "session/set_mode" with a "modeId". The check above keeps an unknown id from
  // making up a method name.
  return {"session/set_" + option_id, Object{{"sessionId", id()}, {option_id + "Id", value}}};
}

SessionInfoEvent Session::TakeChange(const Request& request, const json::Value& result) {
  // For these two methods the new value is taken from the request. In the other case the options
  // come from the result, and a result that lists none changes nothing.
  if (request.method == "session/set_mode") return takeMode(request.params["modeId"].AsString());
  if (request.method == "session/set_model") {
    return replaceOptions(withValue(info_.config_options, "model", request.params["modelId"].AsString()));
  }
  return replaceOptions(nativeOptions(result));
}

const ConfigOption* Session::FindOption(const std::string& option_id) const {
  // The pointer goes into `info_.config_options` and must not be used after the options are
  // replaced.
  return FindIf(info_.config_options, [&](const ConfigOption& option) { return option.id == option_id; });
}

Config::const_iterator Session::NextToApply(const Config& wanted) const {
  constexpr std::string_view kOrder[] = {"model", "effort", "mode", "other"};
  // Ranks each setting by the place of its option's category in kOrder: of an effort and a mode
  // setting, the effort comes first. An unknown option gets the end position and so comes last; on
  // a tie the first in `wanted` wins. The ranking uses the current options, so ask again after
  // each change. An empty `wanted` gives its end.
  return std::ranges::min_element(wanted, {}, [&](const auto& setting) {
    const ConfigOption* option = FindOption(setting.first);
    return std::ranges::find(kOrder, option ? option->category : "");
  });
}

SessionInfoEvent Session::replaceOptions(Options options) {
  if (options.empty() || options == info_.config_options) return {};
  SessionInfoEvent change{.config_options = options};
  const std::string model = modelOf(options);
  // The model changes only if the option's value moved. With the model "m-1-full" and the option
  // at "m-1", an update that alters just the effort leaves "m-1-full" alone, while "m-2" replaces
  // it. The old options are needed here, so they are overwritten afterwards.
  if (!IsOneOf(model, {"", modelOf(info_.config_options), info_.model})) change.model = info_.model = model;
  info_.config_options = std::move(options);
  return change;
}

SessionInfoEvent Session::takeMode(const std::string& mode) {
  if (mode.empty()) return {};
  // The mode is held twice, as an option and in `current_mode`; one event reports both.
  SessionInfoEvent change = replaceOptions(withValue(info_.config_options, "mode", mode));
  if (mode != info_.current_mode) change.current_mode = info_.current_mode = mode;
  return change;
}

SessionInfoEvent Session::takeCommands(const json::Value& list) {
  // The list replaces the old one as a whole, so an empty list clears the commands.
  std::vector<SlashCommand> commands;
  for (const json::Value& entry : list.AsArray()) {
    SlashCommand command{entry["name"].AsString(), entry["description"].AsString(), entry["input"]["hint"].AsString()};
    if (!command.name.empty()) commands.push_back(std::move(command));
  }
  if (commands == info_.commands) return {};
  return {.commands = info_.commands = commands};
}

}  // namespace orvane::chat::acp
