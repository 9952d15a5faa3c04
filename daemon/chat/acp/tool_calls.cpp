/*
 * Each update yields one event that carries what that update said, while a record per call id
 * fills the gaps between updates. The remembered kind decides whether text items are a command's
 * terminal output or plain content, and the remembered title whether the call is the to-do tool. A
 * command's line and output are kept too, so a later update that brings neither still shows the
 * whole terminal. Translate refreshes the record before it builds the contents, which read it.
 */
#include "chat/acp/tool_calls.h"

#include "chat/tool_content.h"

namespace orvane::chat::acp {
namespace {

constexpr size_t kInputSummaryRunes = 200;

// The first of those members that is a text or a list of words.
std::string firstText(const json::Value& input, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority. A member that is empty or holds anything but words is
  // passed over for the next key. The words are joined without quoting: ["git", "status"] gives
  // git status.
  for (const std::string_view key : keys) {
    const json::Value* member = input.Find(key);
    if (!member) continue;
    if (!member->AsString().empty()) return member->AsString();
    const json::Array& list = member->AsArray();
    // The empty list needs its own test, since all_of holds for it and an empty text would hide
    // the later keys.
    if (list.empty() || !std::ranges::all_of(list, &json::Value::is_string)) continue;
    Strings words;
    for (const json::Value& word : list) words.push_back(word.AsString());
    return Join(words, " ");
  }
  return "";
}

std::string summarize(const json::Value& input) {
  if (!HasInput(input)) return "";
  std::string text = firstText(input, {"command", "cmd", "CommandLine", "file_path", "filePath", "filepath", "path",
                                       "Path", "pattern", "query", "url", "Url", "description"});
  // Input without a familiar member is shown whole, as JSON.
  if (text.empty()) text = json::Encode(input, json::kPlain);
  return EllipsizeRunes(Trim(text), kInputSummaryRunes);
}

std::string kindOf(const json::Value& kind) {
  // No kind stays empty, which leaves the remembered one in force, while an unfamiliar one becomes
  // "other" and replaces it.
  if (kind.AsString().empty()) return "";
  return FirstNonEmpty(
      {KnownWord(kind, {"read", "edit", "delete", "move", "search", "execute", "think", "fetch"}), "other"});
}

Strings locationsOf(const json::Value& list) {
  Strings locations;
  for (const json::Value& place : list.AsArray()) {
    const std::string& path = place["path"].AsString();
    if (path.empty()) continue;
    locations.push_back(place["line"].is_number() ? fmt::format("{}:{}", path, place["line"].AsInt()) : path);
  }
  return locations;
}

bool isDiff(const json::Value& item) { return item["type"].AsString() == "diff"; }

// Of an item of type "content".
std::string_view textOf(const json::Value& item) {
  const json::Value& block = item["content"];
  const std::string& type = block["type"].AsString();
  if (item["type"].AsString() != "content" || !IsOneOf(type, {"text", "resource", "resource_link"})) return "";
  return block[type == "text" ? "text" : "uri"].AsString();
}

std::string diffText(const json::Value& diff) {
  std::string text = fmt::format("--- {0}\n+++ {0}", diff["path"].AsString());
  const auto addSide = [&](const std::string& side, std::string_view marked_feed) {
    // The newline put in front lets one replacement mark the first line too: a side of two lines,
    // x and y, becomes -x and -y, each on its own line. An empty side adds nothing, so a new file
    // shows + lines alone.
    if (!side.empty()) text += ReplaceAll('\n' + side, "\n", marked_feed);
  };
  addSide(diff["oldText"].AsString(), "\n-");
  addSide(diff["newText"].AsString(), "\n+");
  return text;
}

std::string flatten(const json::Value& items) {
  Strings parts;
  for (const json::Value& item : items.AsArray()) {
    std::string part = isDiff(item) ? diffText(item) : std::string(textOf(item));
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return Join(parts, "\n");
}

// Without the header that Antigravity puts before a command's output.
std::string cleanOutput(std::string_view raw) {
  // Line ends are unified first, because the markers sought below contain bare newlines.
  const std::string text = ReplaceAll(raw, "\r\n", "\n");
  if (!text.starts_with("Created At:")) return text;
  if (const Halves halves = Cut(text, "\nCommand output:\n"); halves.found) return std::string(halves.after);
  const std::string_view body = Cut(text, "\n\n").after;
  return body == "No output from the command." ? "" : std::string(body);
}

// Brings `remembered` up to date, and returns how the terminal stands with this update.
Terminal updateTerminal(const json::Value& update, const Strings& streamed, Terminal& remembered) {
  const json::Value& raw = update["rawOutput"];
  // Output replaces what was remembered and is not appended to it. The raw output wins over the
  // streamed text, even when it is an empty string; with neither, the earlier output stands.
  if (raw["output"].is_string() || !streamed.empty()) {
    const std::string output = cleanOutput(raw["output"].is_string() ? raw["output"].AsString() : Join(streamed, "\n"));
    remembered.truncated = false;
    remembered.output = CapOutput(output, &remembered.truncated);
  }
  // A copy, so that the exit state and the agent's own truncation mark hold for this update and
  // are not remembered.
  Terminal terminal = remembered;
  terminal.truncated |= raw["metadata"]["truncated"].AsBool();
  terminal.exit_code = (raw["exit_code"].is_number() ? raw["exit_code"] : raw["metadata"]["exit"]).AsInt();
  terminal.exited = IsOneOf(update["status"].AsString(), {"completed", "failed"});
  return terminal;
}

}  // namespace

Events ToolCalls::Translate(const json::Value& update) {
  const json::Value& input = update["rawInput"];
  ToolCall call{update["toolCallId"].AsString(), update["title"].AsString(), kindOf(update["kind"]),
                KnownWord(update["status"], {"pending", "in_progress", "completed", "failed"}), summarize(input)};
  // Leaves before known_ is indexed, which would create a record under the empty id.
  if (call.tool_call_id.empty()) return {};

  Known& known = known_[call.tool_call_id];
  known.title = FirstNonEmpty({known.title, call.title});
  known.kind = FirstNonEmpty({call.tool_kind, known.kind});
  known.terminal.command = FirstNonEmpty({firstText(input, {"command", "CommandLine", "cmd"}), known.terminal.command});

  call.content = CapOutput(flatten(update["content"]), &call.truncated);
  call.locations = locationsOf(update["locations"]);
  call.raw_input = RawInputText(input);
  call.contents = contents(update, known);

  Events events = {{std::move(call)}};
  if (known.title == "todowrite" && input["todos"].is_array()) events.push_back({PlanOf(input["todos"])});
  return events;
}

std::vector<ToolContent> ToolCalls::contents(const json::Value& update, Known& known) {
  const bool is_command = known.kind == "execute";
  std::vector<ToolContent> contents;
  Strings streamed;
  for (const json::Value& item : update["content"].AsArray()) {
    if (isDiff(item)) {
      // The diff's own path comes first, then the one in the raw output's metadata, then the
      // call's first location.
      const std::string path =
          FirstNonEmpty({item["path"].AsString(), update["rawOutput"]["metadata"]["filediff"]["file"].AsString(),
                         update["locations"][size_t{0}]["path"].AsString()});
      contents.push_back(DiffContent(path, item["oldText"].AsString(), item["newText"].AsString()));
    } else if (const std::string_view text = textOf(item); !text.empty()) {
      is_command ? streamed.push_back(std::string(text)) : contents.push_back(TextContent(text));
    }
  }
  if (!is_command) return contents;
  Terminal terminal = updateTerminal(update, streamed, known.terminal);
  // A command that has no line, no output and no end yet gets no terminal. Otherwise the terminal
  // goes ahead of the diffs.
  if (!terminal.command.empty() || !terminal.output.empty() || terminal.exited) {
    contents.insert(contents.begin(), {.terminal = std::move(terminal)});
  }
  return contents;
}

}  // namespace orvane::chat::acp
