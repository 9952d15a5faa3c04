// Employees as they are right now: the stored record joined with its window, its last message and its memory's state.
// It also tells clients when that changes. Thread-safe; owned by the service.
#pragma once

#include "team/history/previews.h"
#include "team/office.h"

namespace orvane::team {

class Roster {
 public:
  explicit Roster(Office& office) : office_(office), previews_(office.data_dir) {}

  // The stored record. Throws NotFound.
  Employee Load(const std::string& id);

  // The employee's running window.
  std::optional<LiveSession> FindLiveSession(const std::string& id);

  // Agents name their session only some time after they start: these bring the open segment up to date with its window.
  // Any other window is ignored, as one that was looked up just before a switch must be.
  Segments CurrentSegments(const std::string& id);
  void NoteWindow(Segment& segment, const LiveSession& window);

  // Adds the fields that are worked out for each answer. What cannot be read stays empty.
  Employee Describe(Employee employee, const std::optional<LiveSession>& window);
  Employee Describe(const Employee& employee) { return Describe(employee, FindLiveSession(employee.id())); }
  std::vector<Employee> DescribeAll(std::vector<Employee> employees);

  void Notify(const Employee& described);
  void NotifyDeleted(const Employee& employee);
  void NotifyEmployee(const std::string& id);  // never fails

  // Shows the employee as being tidied up while the permit lives. Null when it already is.
  Permit MarkTidying(const std::string& id);

 private:
  Office& office_;
  Previews previews_;
  Guarded<std::set<std::string>> tidying_;
};

}  // namespace orvane::team
