// Listing, saving and deleting employees. The desktop client may touch every one of them; a request that names a caller
// window comes from an agent, and is confined to that window's Space and to stricter rules. Thread-safe; owned by the
// service.
#pragma once

#include "team/contexts.h"

namespace orvane::team {

class Catalogue {
 public:
  Catalogue(Office& office, Roster& roster, MemoryTracker& memory, Contexts& contexts)
      : office_(office), roster_(roster), memory_(memory), contexts_(contexts) {}

  std::vector<Employee> List(const api::ListEmployeesRequest& request);
  Employee Get(const std::string& id, const api::GetEmployeeRequest& request);
  Employee Save(const Context& ctx, const api::SaveEmployeeRequest& request);

  // The employee's folder and chat logs stay.
  void Delete(const Context& ctx, const std::string& id, const api::DeleteEmployeeRequest& request);

 private:
  // The agent's window, with the Space that it acts for. Nothing for the desktop client.
  using Caller = std::optional<LiveSession>;

  Caller resolveCaller(std::string_view session_id);
  void confine(Employee& input, const LiveSession& caller);
  Employee create(Employee employee, std::string_view initial_memory, const Caller& caller);
  Employee update(const Context& ctx, Employee employee, int64_t expected_updated_ms, const Caller& caller);
  void checkAgentMayCreate(const Employee& employee, int created_so_far);
  void checkAgentMayUpdate(const Employee& employee, const Employee& stored);

  Office& office_;
  Roster& roster_;
  MemoryTracker& memory_;
  Contexts& contexts_;

  // By caller window. Its lock, which comes after an employee's, also makes each save's checks and write one step.
  Guarded<std::map<std::string, int>> session_creates_;
};

}  // namespace orvane::team
