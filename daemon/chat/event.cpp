/*
 * Turns events into log lines and back. Encode validates an event, then writes it through
 * WrittenLine, which puts the payload under a key named after its kind. Decode reads through
 * ReadLine, which has a slot for each payload type, and accepts the line only when one slot is
 * filled and matches the kind. The Fields methods name the keys for both directions, so renaming a
 * key there makes lines already written unreadable under the new name.
 */
#include "chat/event.h"

#include <cmath>

#include "agents/transcript/counts.h"
#include "base/crypto.h"

namespace orvane::chat {
namespace {

using json::kOmitEmpty;

constexpr size_t kTurnIDBytes = 8;

// Lives only as long as the call to Encode, since it refers to the caller's event. A notice comes
// out with "kind" set to "notice" and its level and text in an object under the key "notice".
struct WrittenLine {
  Event& event;

  void Fields(json::Fields& field) {
    // Taken from the payload itself, so the kind written cannot disagree with the key below it.
    std::string kind(event.kind());
    field("at_ms", event.at_ms);
    field("turn_id", event.turn_id, kOmitEmpty);
    field("kind", kind);
    field("imported", event.imported, kOmitEmpty);
    std::visit([&](auto& payload) { field(payload.kKind, payload); }, event.payload);
  }
};

// A line as it was found, which may hold any number of payloads.
template <class Variant>
struct ReadLine;
// Unpacks the variant's types into one optional slot each, so a type added to Event::Payload is
// read here without further change. Slots are found by type, so no type may appear in the variant
// twice.
template <class... Payloads>
struct ReadLine<std::variant<Payloads...>> {
  Event event;
  std::string kind;
  std::tuple<std::optional<Payloads>...> payloads;

  // Offers every slot under its own key, so that a line with two payloads is noticed instead of
  // one of them quietly winning.
  void Fields(json::Fields& field) {
    field("at_ms", event.at_ms);
    field("turn_id", event.turn_id);
    field("kind", kind);
    field("imported", event.imported);
    (field(Payloads::kKind, std::get<std::optional<Payloads>>(payloads)), ...);
  }

  // Moves what was found into `event`, and returns how many payloads there were.
  int TakePayloads() { return (take(std::get<std::optional<Payloads>>(payloads)) + ...); }

  // With several payloads, the one moved last stays in `event`; that does not matter, as Decode
  // refuses any count but 1.
  int take(auto& payload) {
    if (payload) event.payload = std::move(*payload);
    return payload.has_value();
  }
};

// Starts the message with the sentinel's own text and keeps the sentinel, so callers can test for
// ErrBadEvent whatever the reason was.
Error badEvent(std::string_view why) { return Error(ErrBadEvent, fmt::format("{}: {}", ErrBadEvent.text, why)); }

}  // namespace

void Mode::Fields(json::Fields& field) {
  field("id", id);
  field("name", name, kOmitEmpty);
  field("description", description, kOmitEmpty);
}

void SlashCommand::Fields(json::Fields& field) {
  field("name", name);
  field("description", description, kOmitEmpty);
  field("input_hint", input_hint, kOmitEmpty);
}

void ConfigValue::Fields(json::Fields& field) {
  field("value", value);
  field("name", name, kOmitEmpty);
  field("description", description, kOmitEmpty);
}

void ConfigOption::Fields(json::Fields& field) {
  field("id", id);
  field("name", name, kOmitEmpty);
  field("description", description, kOmitEmpty);
  field("category", category, kOmitEmpty);
  field("current_value", current_value, kOmitEmpty);
  field("values", values, kOmitEmpty);
}

// An emptied list or title leaves no key, so a reader cannot tell it from one that was not given.
void SessionInfoEvent::Fields(json::Fields& field) {
  field("agent_session_id", agent_session_id, kOmitEmpty);
  field("model", model, kOmitEmpty);
  field("modes", modes, kOmitEmpty);
  field("current_mode", current_mode, kOmitEmpty);
  field("commands", commands, kOmitEmpty);
  field("title", title, kOmitEmpty);
  field("config_options", config_options, kOmitEmpty);
}

void UserMessage::Fields(json::Fields& field) {
  field("text", text);
  field("attachments", attachments, kOmitEmpty);
  field("client_id", client_id, kOmitEmpty);
  field("seq", seq, kOmitEmpty);
  field("queued", queued, kOmitEmpty);
}

// The text is written even when empty, as it is in a piece that withdraws others.
void AgentText::Fields(json::Fields& field) {
  field("message_id", message_id, kOmitEmpty);
  field("text", text);
  field("thought", thought, kOmitEmpty);
  field("redacted", redacted, kOmitEmpty);
  field("thinking_tokens", thinking_tokens, kOmitEmpty);
  field("withdrawn", withdrawn, kOmitEmpty);
}

void Diff::Fields(json::Fields& field) {
  field("path", path);
  field("old_text", old_text, kOmitEmpty);
  field("new_text", new_text, kOmitEmpty);
  field("truncated", truncated, kOmitEmpty);
}

// An exit code of 0 leaves no key, so `exited` is what tells a command that ended with 0 from one
// still running.
void Terminal::Fields(json::Fields& field) {
  field("command", command, kOmitEmpty);
  field("output", output, kOmitEmpty);
  field("exit_code", exit_code, kOmitEmpty);
  field("exited", exited, kOmitEmpty);
  field("truncated", truncated, kOmitEmpty);
}

void ToolContent::Fields(json::Fields& field) {
  field("text", text, kOmitEmpty);
  field("diff", diff, kOmitEmpty);
  field("terminal", terminal, kOmitEmpty);
}

// Only the id is sure to be written, so a later event that refines a call can be as small as an id
// and a new status.
void ToolCall::Fields(json::Fields& field) {
  field("tool_call_id", tool_call_id);
  field("title", title, kOmitEmpty);
  field("tool_kind", tool_kind, kOmitEmpty);
  field("status", status, kOmitEmpty);
  field("input_summary", input_summary, kOmitEmpty);
  field("content", content, kOmitEmpty);
  field("locations", locations, kOmitEmpty);
  field("truncated", truncated, kOmitEmpty);
  field("raw_input", raw_input, kOmitEmpty);
  field("contents", contents, kOmitEmpty);
}

void PlanEntry::Fields(json::Fields& field) {
  field("content", content);
  field("status", status, kOmitEmpty);
  field("priority", priority, kOmitEmpty);
}

// Unlike kOmitEmpty, this keeps the key in the line when the plan has no entries.
void Plan::Fields(json::Fields& field) { field("entries", entries, json::kNullIfEmpty); }

void PermissionOption::Fields(json::Fields& field) {
  field("option_id", option_id);
  field("name", name);
  field("kind", kind);
}

void QuestionOption::Fields(json::Fields& field) {
  field("label", label);
  field("description", description, kOmitEmpty);
}

void Question::Fields(json::Fields& field) {
  field("question", question);
  field("header", header, kOmitEmpty);
  field("options", options, kOmitEmpty);
  field("multi_select", multi_select, kOmitEmpty);
}

void PermissionRequest::Fields(json::Fields& field) {
  field("request_id", request_id);
  field("tool_call_id", tool_call_id, kOmitEmpty);
  field("title", title, kOmitEmpty);
  field("options", options, json::kNullIfEmpty);
  field("questions", questions, kOmitEmpty);
}

void PermissionResolved::Fields(json::Fields& field) {
  field("request_id", request_id);
  field("option_id", option_id, kOmitEmpty);
}

// Adds field by field, so a count added to Usage has to be added here as well.
Usage& Usage::operator+=(const Usage& more) {
  input_tokens = agents::Sum({input_tokens, more.input_tokens});
  output_tokens = agents::Sum({output_tokens, more.output_tokens});
  cache_read_tokens = agents::Sum({cache_read_tokens, more.cache_read_tokens});
  cache_write_tokens = agents::Sum({cache_write_tokens, more.cache_write_tokens});
  messages = agents::Sum({messages, more.messages});
  // Tests the sum before storing it: 1e308 plus 1e308 would be infinite, so the cost stays at
  // 1e308. An addend that is not a number is skipped the same way.
  if (std::isfinite(cost_usd + more.cost_usd)) cost_usd += more.cost_usd;  // JSON has no infinity
  return *this;
}

void Usage::Fields(json::Fields& field) {
  field("input_tokens", input_tokens, kOmitEmpty);
  field("output_tokens", output_tokens, kOmitEmpty);
  field("cache_read_tokens", cache_read_tokens, kOmitEmpty);
  field("cache_write_tokens", cache_write_tokens, kOmitEmpty);
  field("cost_usd", cost_usd, kOmitEmpty);
  field("messages", messages, kOmitEmpty);
}

// A turn from Turn::Started comes out as its phase alone.
void Turn::Fields(json::Fields& field) {
  field("phase", phase);
  field("stop_reason", stop_reason, kOmitEmpty);
  field("usage", usage, kOmitEmpty);
  field("error", error, kOmitEmpty);
}

void Notice::Fields(json::Fields& field) {
  field("level", level);
  field("text", text);
}

std::string_view Event::kind() const {
  return std::visit([](const auto& held) { return held.kKind; }, payload);
}

// Checks tool calls only; for other payloads `call` is null and the loop never runs. A content
// with both text and a diff counts 2 and an empty one 0, and both are refused, named by their
// index from 0.
void Event::Validate() const {
  const auto* call = As<ToolCall>();
  for (size_t i = 0; call && i < call->contents.size(); ++i) {
    if (call->contents[i].valid()) continue;
    throw badEvent(fmt::format("tool_call content {} must hold exactly one of text, diff, terminal", i));
  }
}

std::string Encode(const Event& event) {
  // Comes before any output, so an event that Decode would refuse for its contents is never turned
  // into a line.
  event.Validate();
  return json::Encode(WrittenLine{const_cast<Event&>(event)}) + '\n';  // writing only looks at the fields
}

Event Decode(std::string_view line) {
  ReadLine<Event::Payload> read;
  if (const auto error = json::DecodeInto(line, read)) throw badEvent(error->message());
  // Both tests are needed. With no payload found, `event` still holds the variant's first type, so
  // a bare line of kind "session_info" would pass the comparison of kinds; the count of 0 stops
  // it.
  if (const int count = read.TakePayloads(); count != 1 || read.event.kind() != read.kind) {
    throw badEvent(fmt::format("kind {} with {} payloads", Quote(read.kind), count));
  }
  read.event.Validate();
  // `read.event` is a member, so without the move it would be copied.
  return std::move(read.event);
}

// Random rather than counted, so no state has to be kept between calls; each byte becomes two
// digits.
std::string NewTurnID() { return Hex(RandomBytes(kTurnIDBytes)); }

}  // namespace orvane::chat
