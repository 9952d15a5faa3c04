// The team of persistent agent employees: TeamService, and what else the hub asks of it. A front over parts that share
// one store. It starts no thread of its own. Thread-safe; owned by the hub.
#pragma once

#include "korvel/v0/team.rpc.h"
#include "team/catalogue.h"
#include "team/courier.h"
#include "team/tidy/manager.h"

namespace orvane::team {

struct Options {
  Clock* clock = &Clock::Real();
  TidyOptions tidy;
};

class Service final : public rpc::TeamService {
 public:
  // Opens the store. `host` must outlive the service.
  Service(const Path& data_dir, Host& host, const Options& options = {});

  api::ListEmployeesResponse ListEmployees(const Context&, const api::ListEmployeesRequest&) override;
  api::GetEmployeeResponse GetEmployee(const Context&, const api::GetEmployeeRequest&) override;
  api::SaveEmployeeResponse SaveEmployee(const Context&, const api::SaveEmployeeRequest&) override;
  api::DeleteEmployeeResponse DeleteEmployee(const Context&, const api::DeleteEmployeeRequest&) override;
  api::OpenEmployeeResponse OpenEmployee(const Context&, const api::OpenEmployeeRequest&) override;
  api::StartNewContextResponse StartNewContext(const Context&, const api::StartNewContextRequest&) override;
  void AttachTimeline(const Context&, const api::AttachTimelineRequest&,
                      rpc::Stream<api::AttachTimelineResponse>&) override;
  api::SearchEmployeeHistoryResponse SearchEmployeeHistory(const Context&,
                                                           const api::SearchEmployeeHistoryRequest&) override;
  api::ReadEmployeeHistoryResponse ReadEmployeeHistory(const Context&, const api::ReadEmployeeHistoryRequest&) override;
  api::RunMemoryTidyResponse RunMemoryTidy(const Context&, const api::RunMemoryTidyRequest&) override;
  api::ListMemoryJournalResponse ListMemoryJournal(const Context&, const api::ListMemoryJournalRequest&) override;

  // Every message to a chat window passes through here.
  PreparedMessage PrepareChatMessage(const Context& ctx, const std::string& window_id, const std::string& text) {
    return courier_.PrepareChatMessage(ctx, window_id, text);
  }

  // Before a VM node stops: mirrors the logs of the segments open there and syncs their employees' memory, until `ctx`
  // ends. Failures are only logged.
  void SyncNodeBeforeStop(const Context& ctx, const std::string& node_id);

  // Whether some employee's current segment is open on that node; false for this machine's.
  bool HasOpenSegmentOnNode(const std::string& node_id);
  // The Space of an employee, as stored: "" for the Personal folder, nothing for one that is unknown or unreadable.
  std::optional<std::string> SpaceOf(const std::string& employee_id);

  // Until `ctx` ends.
  void RunMemoryTidyLoop(const Context& ctx) { tidy_.Run(ctx); }

  // Of the store, around a live upgrade.
  void Close() { office_.store.Close(); }
  void Reopen() { office_.store.Reopen(); }

 private:
  Segments ownHistory(const Context& ctx, std::string_view employee_id, const std::string& caller_session_id);
  static TidyOptions withSyncs(TidyOptions options, Service& service);
  // Under the employee's lock and then its send gate, with the running window on a VM; nothing when there is none.
  void withVmWindow(const Context& ctx, const std::string& employee_id,
                    const std::function<void(const LiveSession& window)>& work);

  Office office_;
  Roster roster_{office_};
  MemoryTracker memory_{office_, roster_};
  MemorySync sync_{office_, memory_};
  LogMirror mirror_{office_};
  Contexts contexts_{office_, roster_, memory_, mirror_, sync_};
  Catalogue catalogue_{office_, roster_, memory_, contexts_};
  Courier courier_{office_, roster_, memory_, sync_};
  TidyManager tidy_;
};

}  // namespace orvane::team
