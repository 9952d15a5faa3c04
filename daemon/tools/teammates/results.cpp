/*
 * Turns the results of teammate operations into text for the agent and into JSON fields. The texts
 * draw on the same employee record as the JSON, with the status worked out from its session. Which
 * details appear depends on what the record holds, and empty ones are mostly left out or replaced
 * by a placeholder.
 */
#include "tools/teammates/results.h"

#include "tools/wording.h"

namespace orvane::tools {

void TeamEmployeeView::Fields(json::Fields& field) {
  // Worked out anew at each call, as the record keeps no status of its own.
  std::string status = Status();
  field("id", id);
  field("workspace_id", workspace_id, json::kOmitEmpty);
  field("name", name);
  field("role", role, json::kOmitEmpty);
  field("color", color, json::kOmitEmpty);
  field("agent", agent);
  field("status", status);
  field("session_id", session_id, json::kOmitEmpty);
  // Written even when it is 0, unlike memory_line_count below, which is then left out.
  field("segment_count", segment_count);
  field("instructions_pending", instructions_pending, json::kOmitEmpty);
  field("memory_line_count", memory_line_count, json::kOmitEmpty);
  field("chat_settings", chat_settings, json::kOmitEmpty);
  field("job_description", job_description, json::kOmitEmpty);
  field("updated_at_ms", updated_at_ms, json::kOmitEmpty);
}

std::string TeamListResult::Text() const {
  if (employees.empty()) return "No teammates in this Space.";
  std::vector<Strings> rows = {{"NAME", "ROLE", "AGENT", "STATUS", "MEM_LINES", "ID"}};
  for (const TeamEmployeeView& employee : employees) {
    // The cells follow the order of the header row. An empty role becomes "-" so that its column
    // does not look blank.
    rows.push_back({employee.name, FirstNonEmpty({employee.role, "-"}), employee.agent,
                    employee.Status() + (employee.instructions_pending ? " (instructions pending)" : ""),
                    std::to_string(employee.memory_line_count), employee.id});
  }
  return std::string(TrimRight(Table(rows), "\n"));
}

std::string TeamGetResult::Text() const {
  Strings settings;
  // Gives pairs such as "model=x", joined with commas further down.
  for (const auto& [key, value] : employee.chat_settings) settings.push_back(key + "=" + value);

  std::string text = fmt::format("Teammate {} ({})\n", Quote(employee.name), employee.id);
  text += Mention("Role: ", employee.role, "\n");
  text += "Agent: " + employee.agent + "\n";
  text += Mention("Color: ", employee.color, "\n");
  text += fmt::format("Status: {} (segments: {}, memory lines: {})\n", employee.Status(), employee.segment_count,
                      employee.memory_line_count);
  // An empty workspace id stands for the Personal team, as it does in TeamSaveResult::Text.
  text += "Space: " + FirstNonEmpty({employee.workspace_id, "Personal"}) + "\n";
  if (employee.updated_at_ms > 0) text += fmt::format("Updated at (ms): {}\n", employee.updated_at_ms);
  text += Mention("Chat settings: ", Join(settings, ", "), "\n");
  // A description of nothing but spaces counts as none.
  if (IsBlank(employee.job_description)) return text + "\nJob description: (none)";
  return fmt::format("{}\nJob description:\n{}", text, TrimRight(employee.job_description, "\n"));
}

std::string TeamSaveResult::Text() const {
  const std::string who = Quote(employee.name) + Mention(" (", employee.role, ")");
  if (created) {
    return fmt::format(
        "Created teammate {} in {} (id: {}, agent: {}, status: {}). They are visible in Orvane's sidebar and ready "
        "when "
        "the user opens them.",
        who, employee.workspace_id.empty() ? "Personal Team" : "this Space's Team", employee.id, employee.agent,
        employee.Status());
  }
  // Shows updated_at_ms because a later save or delete carries the expected value of it; the text
  // for a new teammate leaves it out.
  return fmt::format(
      "Updated teammate {} (id: {}, agent: {}, updated_at_ms: {}).{}", who, employee.id, employee.agent,
      employee.updated_at_ms,
      employee.instructions_pending ? " Updated instructions will be delivered on their next turn." : "");
}

void TeamSaveResult::Fields(json::Fields& field) {
  field("created", created);
  field("employee", employee);
}

}  // namespace orvane::tools
