/*
 * Turns a chat event into the protobuf message that clients receive. ChatEventToProto copies the
 * time and turn id, then visits the payload, and the overload of setPayload for its type fills the
 * matching submessage, with fill doing the nested parts. Words such as a status or a kind become
 * enum values through numbered. Overloads that take their payload by non-const reference move the
 * large texts out of it, so the event is used up afterwards.
 */
#include "chat/api_event.h"

namespace orvane::chat {
namespace {

// `words` stand for the enum's values from 1 on.
template <class Enum>
Enum numbered(std::string_view word, std::initializer_list<std::string_view> words) {
  // The position in the list decides the number, so each list must keep the order of its enum in
  // the API. With the categories model, effort, mode and other, "effort" is found at 1 and becomes
  // 2, while an unknown or empty word becomes 0.
  const auto found = std::ranges::find(words, word);
  return static_cast<Enum>(found == words.end() ? 0 : found - words.begin() + 1);
}

void fill(api::ChatConfigOption& out, const ConfigOption& option) {
  out.set_id(option.id);
  out.set_name(option.name);
  out.set_description(option.description);
  out.set_category(numbered<api::ChatConfigCategory>(option.category, {"model", "effort", "mode", "other"}));
  out.set_current_value(option.current_value);
  for (const ConfigValue& value : option.values) {
    api::ChatConfigValue& added = *out.add_values();
    added.set_value(value.value);
    added.set_name(value.name);
    added.set_description(value.description);
  }
}

// Sends one form only: a diff goes before a terminal, and text is the fallback, set even when it
// is empty. The content is not const because its long texts are moved out.
void fill(api::ChatToolContent& out, ToolContent& content) {
  if (content.diff) {
    api::ChatDiff& diff = *out.mutable_diff();
    diff.set_path(content.diff->path);
    diff.set_old_text(std::move(content.diff->old_text));
    diff.set_new_text(std::move(content.diff->new_text));
    diff.set_truncated(content.diff->truncated);
  } else if (content.terminal) {
    api::ChatTerminal& terminal = *out.mutable_terminal();
    terminal.set_command(content.terminal->command);
    terminal.set_output(std::move(content.terminal->output));
    // The API's field has 32 bits, so the exit code is narrowed explicitly.
    terminal.set_exit_code(static_cast<int32_t>(content.terminal->exit_code));
    terminal.set_exited(content.terminal->exited);
    terminal.set_truncated(content.terminal->truncated);
  } else {
    out.set_text(std::move(content.text));
  }
}

void fill(api::ChatQuestion& out, const Question& question) {
  out.set_question(question.question);
  out.set_header(question.header);
  out.set_multi_select(question.multi_select);
  for (const QuestionOption& option : question.options) {
    api::ChatQuestionOption& added = *out.add_options();
    added.set_label(option.label);
    added.set_description(option.description);
  }
}

void setPayload(api::ChatEvent& event, const SessionInfoEvent& info) {
  // Asking for the mutable submessage already marks it as present, so clients can tell the kind of
  // event even when every field in it is empty.
  api::ChatSessionInfo& out = *event.mutable_session_info();
  out.set_agent_session_id(info.agent_session_id);
  out.set_model(info.model);
  out.set_current_mode(info.current_mode);
  out.set_title(info.title);
  for (const Mode& mode : info.modes) {
    api::ChatMode& added = *out.add_modes();
    added.set_id(mode.id);
    added.set_name(mode.name);
    added.set_description(mode.description);
  }
  for (const SlashCommand& command : info.commands) {
    api::ChatCommand& added = *out.add_available_commands();
    added.set_name(command.name);
    added.set_description(command.description);
    added.set_input_hint(command.input_hint);
  }
  for (const ConfigOption& option : info.config_options) fill(*out.add_config_options(), option);
}

// Not const, so that the text can be moved. The attachments are short paths and are copied.
void setPayload(api::ChatEvent& event, UserMessage& message) {
  api::ChatUserMessage& out = *event.mutable_user_message();
  out.set_text(std::move(message.text));
  out.mutable_attachments()->Add(message.attachments.begin(), message.attachments.end());
  out.set_client_id(message.client_id);
  out.set_seq(message.seq);
  out.set_queued(message.queued);
}

void setPayload(api::ChatEvent& event, AgentText& text) {
  api::ChatText& out = *event.mutable_text();
  out.set_message_id(text.message_id);
  out.set_text(std::move(text.text));
  out.set_thought(text.thought);
  out.set_redacted(text.redacted);
  out.set_thinking_tokens(text.thinking_tokens);
  out.set_withdrawn(text.withdrawn);
}

// An update may know only part of a call. A kind or status that is left empty goes out as 0, which
// a client can tell from a real value, since those start at 1.
void setPayload(api::ChatEvent& event, ToolCall& call) {
  api::ChatToolCall& out = *event.mutable_tool_call();
  out.set_tool_call_id(call.tool_call_id);
  out.set_title(call.title);
  out.set_kind(numbered<api::ChatToolKind>(
      call.tool_kind, {"read", "edit", "delete", "move", "search", "execute", "think", "fetch", "other"}));
  out.set_status(numbered<api::ChatToolStatus>(call.status, {"pending", "in_progress", "completed", "failed"}));
  out.set_input_summary(call.input_summary);
  // This text and those in `contents` are separate strings, so each is moved on its own and
  // neither move empties the other.
  out.set_content(std::move(call.content));
  out.mutable_locations()->Add(call.locations.begin(), call.locations.end());
  out.set_truncated(call.truncated);
  out.set_raw_input(std::move(call.raw_input));
  for (ToolContent& content : call.contents) fill(*out.add_contents(), content);
}

void setPayload(api::ChatEvent& event, const Plan& plan) {
  api::ChatPlan& out = *event.mutable_plan();
  for (const PlanEntry& entry : plan.entries) {
    api::ChatPlanEntry& added = *out.add_entries();
    added.set_content(entry.content);
    // Plan entries have no "failed", unlike tool calls, so that word would become 0 here.
    added.set_status(numbered<api::ChatPlanEntryStatus>(entry.status, {"pending", "in_progress", "completed"}));
    added.set_priority(numbered<api::ChatPlanEntryPriority>(entry.priority, {"high", "medium", "low"}));
  }
}

// Options and questions are filled independently of each other, so a request may carry either,
// both or none.
void setPayload(api::ChatEvent& event, const PermissionRequest& request) {
  api::ChatPermissionRequest& out = *event.mutable_permission_request();
  out.set_request_id(request.request_id);
  out.set_tool_call_id(request.tool_call_id);
  out.set_title(request.title);
  for (const PermissionOption& option : request.options) {
    api::ChatPermissionOption& added = *out.add_options();
    added.set_option_id(option.option_id);
    added.set_name(option.name);
    // The same four words that the ACP reader lets through. A new kind has to be added here too,
    // or it reaches clients as 0.
    added.set_kind(
        numbered<api::ChatPermissionKind>(option.kind, {"allow_once", "allow_always", "reject_once", "reject_always"}));
  }
  for (const Question& question : request.questions) fill(*out.add_questions(), question);
}

void setPayload(api::ChatEvent& event, const PermissionResolved& resolved) {
  // Both lines reach the same submessage: the first call creates it and the second returns it
  // again.
  event.mutable_permission_resolved()->set_request_id(resolved.request_id);
  event.mutable_permission_resolved()->set_option_id(resolved.option_id);
}

void setPayload(api::ChatEvent& event, const Turn& turn) {
  api::ChatTurn& out = *event.mutable_turn();
  out.set_phase(numbered<api::ChatTurnPhase>(turn.phase, {"started", "ended"}));
  out.set_stop_reason(turn.stop_reason);
  out.set_error(turn.error);
  // Returning before mutable_usage() keeps the field absent, so a turn whose usage is unknown does
  // not look like one that used nothing.
  if (!turn.usage) return;
  api::TokenUsage& usage = *out.mutable_usage();
  usage.set_input_tokens(turn.usage->input_tokens);
  usage.set_output_tokens(turn.usage->output_tokens);
  usage.set_cache_read_tokens(turn.usage->cache_read_tokens);
  usage.set_cache_write_tokens(turn.usage->cache_write_tokens);
  usage.set_messages(turn.usage->messages);
}

void setPayload(api::ChatEvent& event, const Notice& notice) {
  event.mutable_notice()->set_level(numbered<api::ChatNoticeLevel>(notice.level, {"info", "warn", "error"}));
  event.mutable_notice()->set_text(notice.text);
}

}  // namespace

// Takes the event by value, so a caller that still needs it passes a copy, and one that does not
// can move it in and spare copying the texts.
api::ChatEvent ChatEventToProto(Event event) {
  api::ChatEvent out;
  out.set_at_ms(event.at_ms);
  out.set_turn_id(event.turn_id);
  // The payload is passed on as a non-const reference, which the overloads that move texts need. A
  // new payload type without an overload of its own fails to compile here.
  std::visit([&](auto& payload) { setPayload(out, payload); }, event.payload);
  return out;
}

}  // namespace orvane::chat
