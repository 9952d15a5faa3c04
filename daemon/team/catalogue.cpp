/*
 * Serves the list, read, save and delete requests for employees. Each request first goes through
 * resolveCaller: a blank session id means the desktop client, and a live window brings the limits
 * of its own Space. Save confines and validates the input, then branches to create or update, and
 * announces the result once the locks are released. An update or a deletion holds the employee's
 * lock from before it loads the record until after it writes it, so neither acts on a record that
 * the other has since changed. Creates and updates also share the lock of session_creates_, which
 * is taken second.
 */
#include "team/catalogue.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/regex.h"
#include "team/memory/files.h"
#include "team/validation.h"

namespace orvane::team {
namespace {

constexpr size_t kMaxEmployeesPerSpace = 20;
constexpr int kMaxCreatesPerSession = 10;

// Prefers the window's own agent, then the first team agent that the host can show as a chat. When
// none can be, it still names the first of the list, and ValidateInput, which runs later, judges
// that choice.
std::string defaultTeamAgent(Host& host, const std::string& window_agent) {
  if (Has(kTeamAgents, window_agent) && host.AgentSupportsChat(window_agent)) return window_agent;
  const auto* usable = FindIf(kTeamAgents, [&](auto agent) { return host.AgentSupportsChat(std::string(agent)); });
  return std::string(usable ? *usable : kTeamAgents[0]);
}

// Another of `teammates` that has the employee's name, or null.
const Employee* namesake(const Employee& employee, const std::vector<Employee>& teammates) {
  // Only the other name is trimmed here, so `employee` must already have been through
  // ValidateInput. Skipping its own id lets an employee be saved again under its own name.
  return FindIf(teammates, [&](const Employee& other) {
    return other.id() != employee.id() && EqualFold(Trim(other.name()), employee.name());
  });
}

// An expected time of zero or less means that the client named no version, and the save or
// deletion goes ahead unconditionally.
void requireUnmodified(const Employee& stored, int64_t expected_updated_ms, std::string_view action) {
  if (expected_updated_ms > 0 && expected_updated_ms != stored.updated_at_ms()) {
    throw Error(Code::kFailedPrecondition, "teammate was modified since you read it; fetch it again before {}", action);
  }
}

}  // namespace

std::vector<Employee> Catalogue::List(const api::ListEmployeesRequest& request) {
  std::string space = Trimmed(request.workspace_id());
  if (const Caller caller = resolveCaller(request.caller_session_id())) {
    if (!space.empty() && space != caller->workspace_id) {
      throw Error(Code::kPermissionDenied, "cannot list teammates of another Space");
    }
    // From here on an agent's own Space replaces whatever was asked for, so an agent that names no
    // Space gets its own teammates. Without a caller the requested value goes to the store as it
    // stands, even when empty.
    space = caller->workspace_id;
  }
  return roster_.DescribeAll(office_.store.ListEmployees(space));
}

Employee Catalogue::Get(const std::string& id, const api::GetEmployeeRequest& request) {
  const Caller caller = resolveCaller(request.caller_session_id());
  const Employee employee = roster_.Load(id);
  if (caller && caller->workspace_id != employee.workspace_id()) {
    throw Error(Code::kPermissionDenied, "teammate does not belong to this Space");
  }
  return roster_.Describe(employee);
}

Employee Catalogue::Save(const Context& ctx, const api::SaveEmployeeRequest& request) {
  if (!request.has_employee()) throw Error(Code::kInvalidArgument, "employee is required");
  Employee input = request.employee();
  const bool creating = IsBlank(input.id());
  const Caller caller = resolveCaller(request.caller_session_id());
  // Must come before ValidateInput, because it fills in the Space and the agent. A request from a
  // window in "shop" that gives only a name and a job description is validated with "shop" and a
  // default agent.
  if (caller) confine(input, *caller);
  if (!creating && !IsBlank(request.initial_memory())) {
    throw Error(Code::kInvalidArgument, "initial_memory can only be set when creating a teammate");
  }
  // Checked before anything is written, so that bad memory text leaves no employee behind.
  const std::string initial_memory =
      FailingAs(Code::kInvalidArgument, [&] { return ValidateAndFormatInitialMemory(request.initial_memory()); });
  const Employee valid = ValidateInput(ctx, office_.host, input);

  const Employee saved = roster_.Describe(creating ? create(valid, initial_memory, caller)
                                                   : update(ctx, valid, request.expected_updated_at_ms(), caller));
  roster_.Notify(saved);
  return saved;
}

void Catalogue::Delete(const Context& ctx, const std::string& id, const api::DeleteEmployeeRequest& request) {
  const Caller caller = resolveCaller(request.caller_session_id());
  if (caller && caller->employee_id == id) throw Error(Code::kFailedPrecondition, "a teammate cannot delete itself");
  // Held to the end of the deletion. An update that waits for it loads the record afterwards and
  // fails there, instead of writing the deleted employee back.
  const Permit lock = office_.employee_locks.Lock(ctx, id);
  const Employee employee = roster_.Load(id);
  if (caller && caller->workspace_id != employee.workspace_id()) {
    throw Error(Code::kPermissionDenied, "cannot delete a teammate from another Space or Personal");
  }
  requireUnmodified(employee, request.expected_updated_at_ms(), "deleting");

  // A window that cannot be ended is only logged, and the deletion goes on.
  if (const auto window = roster_.FindLiveSession(id)) {
    log::TryOrWarn([&] { office_.host.KillSession(ctx, window->id); },
                   "team: не удалось погасить окно удаляемого сотрудника", "employee", id, "session", window->id);
  }
  memory_.ForgetEmployee(id);
  office_.store.DeleteEmployee(id);
  // The record is gone from the store by now, so the copy loaded under the lock serves for the
  // notice.
  roster_.NotifyDeleted(employee);
}

Catalogue::Caller Catalogue::resolveCaller(std::string_view session_id) {
  if (IsBlank(session_id)) return std::nullopt;
  Caller caller = office_.host.GetSession(Trimmed(session_id));
  // A window that has exited is refused just like an unknown one, though the window table may
  // still hold it for a while.
  if (!caller || !caller->running) throw Error(Code::kPermissionDenied, "caller session is not a live Orvane window");
  // A mirror Space stands for the remote Space that it mirrors.
  caller->workspace_id = std::string(TrimSuffix(Trim(caller->workspace_id), ".mac"));
  // Tested after the suffix is cut, so "default.mac" is refused like "default", while "shop.mac"
  // passes as "shop".
  if (IsOneOf(caller->workspace_id, {"", "default"})) {
    throw Error(Code::kFailedPrecondition, "this window is not inside a project Space");
  }
  return caller;
}

void Catalogue::confine(Employee& input, const LiveSession& caller) {
  static const Regex hex_color("^#[0-9a-fA-F]{6}$");
  if (!IsOneOf(Trim(input.workspace_id()), {"", caller.workspace_id})) {
    throw Error(Code::kPermissionDenied, "teammates created or updated from a Space must belong to that Space");
  }
  input.set_workspace_id(caller.workspace_id);
  if (const std::string_view color = Trim(input.color()); !color.empty() && !hex_color.Matches(color)) {
    throw Error(Code::kInvalidArgument, "color {} must be #RRGGBB", Quote(color));
  }
  // What follows is for new teammates only. An edit keeps its agent and job description as sent,
  // and its tidy settings are dealt with in update.
  if (!IsBlank(input.id())) return;

  if (IsBlank(input.job_description())) {
    throw Error(Code::kInvalidArgument, "job_description is required when creating a teammate via MCP");
  }
  if (IsBlank(input.agent())) input.set_agent(defaultTeamAgent(office_.host, caller.window_agent));
  // An agent has no say in a new teammate's memory tidy-up; create puts an empty one in its place.
  input.clear_memory_tidy();
}

Employee Catalogue::create(Employee employee, std::string_view initial_memory, const Caller& caller) {
  employee.set_id(NewUuid());
  employee.set_created_at_ms(office_.clock.NowMs());
  employee.set_updated_at_ms(employee.created_at_ms());
  employee.mutable_memory_tidy();  // an answer always has one

  // Held from the checks to the count, so that two racing creates cannot both find the last place
  // free or the same name unused.
  auto creates = session_creates_.Lock();
  if (caller) checkAgentMayCreate(employee, ValueOr(*creates, caller->id));
  // The memory is on the disk before the employee is listed, and a failure to store either leaves neither.
  const Folder folder = office_.FolderOf(employee.id());
  Cleanup discard = [&] { TryRemoveAll(folder.path()); };  // the id is new: nothing else is in it
  SeedInitialMemory(folder, initial_memory);
  office_.store.SaveEmployee(employee);
  discard.Dismiss();
  // Counted only after the store has accepted the employee, so a failed attempt uses up none of
  // the window's allowance.
  if (caller) ++(*creates)[caller->id];
  creates.unlock();

  office_.host.Count("team.employee_created");
  return employee;
}

Employee Catalogue::update(const Context& ctx, Employee employee, int64_t expected_updated_ms, const Caller& caller) {
  const std::string id = employee.id();
  Permit lock = office_.employee_locks.Lock(ctx, id);
  auto saving = session_creates_.Lock();
  const Employee stored = roster_.Load(id);
  if (caller) checkAgentMayUpdate(employee, stored);
  requireUnmodified(stored, expected_updated_ms, "updating");
  // A client that leaves the tidy settings out keeps the stored ones. An agent keeps them whatever
  // it sent, and its attempt to switch them on has already been refused above.
  if (caller || !employee.has_memory_tidy()) *employee.mutable_memory_tidy() = stored.memory_tidy();
  employee.set_created_at_ms(stored.created_at_ms());
  // The time is also the record's version, so two saves in one millisecond must not share it.
  employee.set_updated_at_ms(std::max(office_.clock.NowMs(), stored.updated_at_ms() + 1));
  office_.store.SaveEmployee(employee);
  saving.unlock();
  // StartNewSegment takes this same employee's lock, so it has to be free before the call below.
  lock.reset();

  EnsureMemoryFile(office_.FolderOf(id));
  // Only a new agent or Space restarts a running window here; other edits leave it alone.
  const bool moved = employee.agent() != stored.agent() || employee.workspace_id() != stored.workspace_id();
  if (moved && roster_.FindLiveSession(id)) {
    WarnOnFailure("team: перезапуск после смены настроек не удался", id,
                  [&] { contexts_.StartNewSegment(ctx, id, api::CHAT_SEGMENT_REASON_SETTINGS); });
    // The lock was free in the meantime, so the record is read again. If that fails, the employee
    // as saved above is returned.
    Try([&] { employee = roster_.Load(id); });
  }
  return employee;
}

void Catalogue::checkAgentMayCreate(const Employee& employee, int created_so_far) {
  // Counts 0 to 9 pass and 10 is refused. The caller must hold the lock of session_creates_, or
  // the count and the list could be out of date by the time of the write.
  if (created_so_far >= kMaxCreatesPerSession) {
    throw Error(Code::kResourceExhausted, "limit: at most {} teammates can be created from one window",
                kMaxCreatesPerSession);
  }
  const auto teammates = office_.store.ListEmployees(employee.workspace_id());
  if (teammates.size() >= kMaxEmployeesPerSpace) {
    throw Error(Code::kResourceExhausted, "Space already has {} teammates (max {})", teammates.size(),
                kMaxEmployeesPerSpace);
  }
  if (const Employee* other = namesake(employee, teammates)) {
    throw Error(Code::kAlreadyExists, "teammate {} already exists in this Space (id {}); use team_update to edit",
                Quote(other->name()), other->id());
  }
}

void Catalogue::checkAgentMayUpdate(const Employee& employee, const Employee& stored) {
  if (stored.workspace_id() != employee.workspace_id()) {
    throw Error(Code::kPermissionDenied, "cannot edit a teammate from another Space or Personal");
  }
  // Tidy-up that is already on may be sent back as on; only the step from off to on is refused.
  if (employee.memory_tidy().enabled() && !stored.memory_tidy().enabled()) {
    throw Error(Code::kPermissionDenied, "cannot enable scheduled memory tidy-up via MCP");
  }
  // An edit that keeps the name, whatever its case, is not refused over a namesake that is already
  // there.
  if (EqualFold(Trim(stored.name()), employee.name())) return;
  const auto teammates = office_.store.ListEmployees(employee.workspace_id());
  if (const Employee* other = namesake(employee, teammates)) {
    throw Error(Code::kAlreadyExists, "teammate {} already exists in this Space (id {})", Quote(other->name()),
                other->id());
  }
}

}  // namespace orvane::team
