/*
 * Lays out the files that a window and its node exchange about teammates, and converts teammates
 * from and to the API's messages. A request's Fields method names its JSON fields, and Profile
 * gathers the teammate's settable ones into an API message. On the way back, Of turns an API
 * employee into a record that a response holds singly or in a list. The names and omission flags
 * here are the file format, so writer and reader must agree on them.
 */
#include "tools/files/team_files.h"

#include "session/data_dir.h"

namespace orvane::tools {

using json::kOmitEmpty;

// The id is trimmed first, so one made of blanks counts as empty and, like the default Space's id,
// gives false.
bool IsProjectSpace(std::string_view workspace_id) {
  return !IsOneOf(Trim(workspace_id), {"", session::kDefaultWorkspace});
}

// Leaves out target_employee_id, expected_updated_at_ms and initial_memory, so a caller that needs
// them must take them from the request itself.
api::Employee TeamRequestFile::Profile() const {
  api::Employee employee;
  employee.set_name(name);
  employee.set_role(role);
  employee.set_color(color);
  employee.set_avatar(avatar);
  employee.set_agent(agent);
  employee.set_job_description(job_description);
  employee.mutable_chat_settings()->insert(chat_settings.begin(), chat_settings.end());
  return employee;
}

void TeamRequestFile::Fields(json::Fields& field) {
  field("id", id);
  field("kind", kind);
  field("query", query, kOmitEmpty);
  // A 0 is left out and reads back as the member's default 0, so the reader cannot tell it from a
  // limit never given.
  field("limit", limit, kOmitEmpty);
  field("around_offset", around_offset, kOmitEmpty);
  field("before", before, kOmitEmpty);
  field("after", after, kOmitEmpty);
  field("target_employee_id", target_employee_id, kOmitEmpty);
  field("name", name, kOmitEmpty);
  field("role", role, kOmitEmpty);
  field("color", color, kOmitEmpty);
  field("avatar", avatar, kOmitEmpty);
  field("agent", agent, kOmitEmpty);
  field("job_description", job_description, kOmitEmpty);
  field("chat_settings", chat_settings, kOmitEmpty);
  field("expected_updated_at_ms", expected_updated_at_ms, kOmitEmpty);
  field("initial_memory", initial_memory, kOmitEmpty);
  field("created_at_ms", created_at_ms);
}

void TeamHistoryHitFile::Fields(json::Fields& field) {
  // Written even when it is 0, which is a valid offset.
  field("offset", offset);
  field("at_ms", at_ms);
  field("role", role);
  field("snippet", snippet);
}

void TeamHistoryLineFile::Fields(json::Fields& field) {
  field("offset", offset);
  field("at_ms", at_ms);
  field("role", role);
  field("text", text);
}

// Designated initializers must follow the order of the members in the header, so a new member goes
// in at the same place in both.
TeamEmployeeFile TeamEmployeeFile::Of(const api::Employee& employee) {
  return {
      .id = employee.id(),
      .workspace_id = employee.workspace_id(),
      .name = employee.name(),
      .role = employee.role(),
      .color = employee.color(),
      .avatar = employee.avatar(),
      .agent = employee.agent(),
      .chat_settings = {employee.chat_settings().begin(), employee.chat_settings().end()},
      .job_description = employee.job_description(),
      .session_id = employee.session_id(),
      .segment_count = employee.segment_count(),
      .checkpoint = employee.checkpoint(),
      .instructions_pending = employee.instructions_pending(),
      .memory_line_count = employee.memory_line_count(),
      .created_at_ms = employee.created_at_ms(),
      .updated_at_ms = employee.updated_at_ms(),
  };
}

void TeamEmployeeFile::Fields(json::Fields& field) {
  field("id", id);
  field("workspace_id", workspace_id, kOmitEmpty);
  field("name", name);
  field("role", role, kOmitEmpty);
  field("color", color, kOmitEmpty);
  field("avatar", avatar, kOmitEmpty);
  field("agent", agent);
  field("chat_settings", chat_settings, kOmitEmpty);
  field("job_description", job_description, kOmitEmpty);
  field("session_id", session_id, kOmitEmpty);
  field("segment_count", segment_count, kOmitEmpty);
  field("checkpoint", checkpoint, kOmitEmpty);
  // False is left out, so a reader must take a missing field as false.
  field("instructions_pending", instructions_pending, kOmitEmpty);
  field("memory_line_count", memory_line_count, kOmitEmpty);
  field("created_at_ms", created_at_ms, kOmitEmpty);
  field("updated_at_ms", updated_at_ms, kOmitEmpty);
}

void TeamResponseFile::Fields(json::Fields& field) {
  field("id", id);
  field("hits", hits, kOmitEmpty);
  field("lines", lines, kOmitEmpty);
  field("employee", employee, kOmitEmpty);
  field("employees", employees, kOmitEmpty);
  field("error", error, kOmitEmpty);
  field("at_ms", at_ms);
}

}  // namespace orvane::tools
