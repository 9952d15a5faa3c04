/*
 * Builds the two size refusals and names the JSON keys of requests, statuses and responses. Each
 * Fields method lists its struct's keys once, and fields marked kOmitEmpty leave no key when
 * empty.
 */
#include "chat/control.h"

namespace orvane::chat {

using json::kOmitEmpty;

// The division rounds down: 6 * 16 MiB + 64 KiB is reported as 96 MiB.
Error RequestTooLarge() {
  return Error(ErrRequestTooLarge, fmt::format("request exceeds {} MiB", kMaxRequestBytes / MiB));
}

Error MessageTooLarge(size_t bytes) {
  return Error(Code::kInvalidArgument, "message of {} bytes is larger than the limit of {} MiB", bytes,
               kMaxMessageBytes / MiB);
}

// Counts bytes, not characters, and nothing for separators between attachments.
size_t Request::MessageBytes() const {
  size_t bytes = text.size();
  for (const std::string& attachment : attachments) bytes += attachment.size();
  return bytes;
}

void Request::Fields(json::Fields& field) {
  field("op", op);
  field("text", text, kOmitEmpty);
  field("attachments", attachments, kOmitEmpty);
  field("client_id", client_id, kOmitEmpty);
  field("seq", seq, kOmitEmpty);
  field("request_id", request_id, kOmitEmpty);
  field("option_id", option_id, kOmitEmpty);
  field("signal", signal, kOmitEmpty);
  field("from", from, kOmitEmpty);
  field("config_id", config_id, kOmitEmpty);
  field("value", value, kOmitEmpty);
  field("answers", answers, kOmitEmpty);
}

// The exit code and log size are written even at 0, where 0 is a real answer: a clean exit or an
// empty log.
void Status::Fields(json::Fields& field) {
  field("state", state);
  field("exit_code", exit_code);
  field("agent_session_id", agent_session_id, kOmitEmpty);
  field("attention", attention, kOmitEmpty);
  field("log_path", log_path, kOmitEmpty);
  field("log_size", log_size);
  field("pid", pid, kOmitEmpty);
  field("config", config, kOmitEmpty);
}

void Response::Fields(json::Fields& field) {
  field("ok", ok);
  field("error", error, kOmitEmpty);
  field("code", code, kOmitEmpty);
  field("applied_seq", applied_seq, kOmitEmpty);
  field("status", status, kOmitEmpty);
}

}  // namespace orvane::chat
