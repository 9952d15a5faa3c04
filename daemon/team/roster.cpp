/*
 * Joins stored employees with what the host, the segment logs and the memory file say at the
 * moment, and emits the result as change events. Describe does the joining and stands behind
 * DescribeAll and NotifyEmployee. The one state kept here for others to see is the set of
 * employees being tidied, which MarkTidying changes and Describe reads.
 */
#include "team/roster.h"

#include "base/collections.h"
#include "team/memory/files.h"
#include "team/memory/lines.h"
#include "team/prompt.h"

namespace orvane::team {

Employee Roster::Load(const std::string& id) {
  auto employee = office_.store.GetEmployee(id);
  if (!employee) throw Error(Code::kNotFound, "employee {} not found", id);
  return std::move(*employee);
}

std::optional<LiveSession> Roster::FindLiveSession(const std::string& id) {
  for (LiveSession& window : office_.host.ListEmployeeSessions()) {
    if (window.running && window.employee_id == id) return std::move(window);
  }
  return std::nullopt;
}

Segments Roster::CurrentSegments(const std::string& id) {
  Segments segments = office_.store.ListSegments(id);
  if (Segment* open = OpenSegment(segments); open && !open->window_id.empty()) {
    // Without a window to ask, the segment keeps the session id that was stored.
    if (const auto window = office_.host.GetSession(open->window_id)) NoteWindow(*open, *window);
  }
  return segments;
}

void Roster::NoteWindow(Segment& segment, const LiveSession& window) {
  // The window's id wins, but one that has no name yet does not wipe out an id that is already
  // known.
  const std::string agent_session_id = FirstNonEmpty({window.agent_session_id, segment.agent_session_id});
  if (segment.window_id != window.id || segment.agent_session_id == agent_session_id) return;
  segment.agent_session_id = agent_session_id;
  // The caller's segment has the new id even if this save fails; the stored one stays old, so a
  // later call tries again.
  Try([&] { office_.store.UpdateSegmentLive(segment); });
}

Employee Roster::Describe(Employee employee, const std::optional<LiveSession>& window) {
  // This refers into employee, which must therefore not be moved from before the last use of id.
  const std::string& id = employee.id();
  const bool running = window && window->running;
  if (running) {
    employee.set_session_id(window->id);
    employee.set_checkpoint(window->checkpoint);
  }
  Segments segments;
  // If this fails the list stays empty, and the employee shows zero segments and nothing pending.
  Try([&] { segments = office_.store.ListSegments(id); });
  employee.set_segment_count(segments.size());
  if (Segment* open = OpenSegment(segments)) {
    // Comes before the preview is made, so that previews_ gets the segment with its latest session
    // id.
    if (running) NoteWindow(*open, *window);
    employee.set_instructions_pending(InstructionsPending(employee, *open));
  }
  const LastMessage last = previews_.LastTimelineMessage(segments);
  employee.set_last_message(last.text);
  employee.set_last_message_at_ms(last.at_ms);
  employee.set_last_message_from_user(last.from_user);

  // One that an agent let grow beyond kMaxMemoryIndexBytes is left unread, and counts none.
  employee.set_memory_line_count(
      CountRawLines(TryReadFile(office_.FolderOf(id).MemoryFilePath(), kMaxMemoryIndexBytes).value_or("")));
  employee.set_tidy_running(tidying_.Lock()->contains(id));
  Try([&] {
    for (auto& entry : office_.store.ListMemoryJournal(id, 1)) *employee.mutable_last_tidy() = std::move(entry);
  });
  return employee;
}

std::vector<Employee> Roster::DescribeAll(std::vector<Employee> employees) {
  std::map<std::string, std::optional<LiveSession>> windows;
  // One listing serves all employees, where the one-argument Describe would ask the host for each.
  for (const LiveSession& window : office_.host.ListEmployeeSessions()) {
    if (window.running) windows[window.employee_id] = window;
  }
  for (Employee& employee : employees) employee = Describe(employee, ValueOr(windows, employee.id()));
  return employees;
}

void Roster::Notify(const Employee& described) {
  api::EmployeeChangedEvent event;
  *event.mutable_employee() = described;
  office_.host.Emit(event);
}

void Roster::NotifyDeleted(const Employee& employee) {
  api::EmployeeChangedEvent event;
  event.set_deleted(true);
  event.mutable_employee()->set_id(employee.id());
  event.mutable_employee()->set_workspace_id(employee.workspace_id());
  event.mutable_employee()->set_name(employee.name());
  office_.host.Emit(event);
}

// Load throws for an employee that is gone; that is swallowed here, and no event is sent.
void Roster::NotifyEmployee(const std::string& id) {
  Try([&] { Notify(Describe(Load(id))); });
}

Permit Roster::MarkTidying(const std::string& id) {
  // The insert decides between two callers at once: the second finds the id present and gets null.
  // The lock ends with this line, and must, since NotifyEmployee reaches Describe, which takes it
  // again.
  if (!tidying_.Lock()->insert(id).second) return nullptr;
  NotifyEmployee(id);
  return MakePermit([this, id] {
    // Erased before the event is made, or clients would still see the tidy-up running. The permit
    // holds this roster by pointer and must not outlive it.
    tidying_.Lock()->erase(id);
    NotifyEmployee(id);
  });
}

}  // namespace orvane::team
