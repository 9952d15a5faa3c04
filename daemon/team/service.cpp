/*
 * Answers the employee requests by passing them to the parts that do the work, and keeps the hub's
 * copies of logs and memory in step with remote nodes. Request handlers check their ids and run
 * under one error wrapper, so failures reach the client with a code. The sync paths, run around a
 * tidy-up and before a node stops, take the employee lock and then the send gate, and hold both
 * while they copy.
 */
#include "team/service.h"

#include "team/history/history.h"
#include "team/history/timeline.h"

namespace orvane::team {
namespace {

// Covers the whole push after a tidy-up, the wait for both locks included.
constexpr Duration kTidyPushLimit = 5s;

// Returns the trimmed value, so " e1 " is looked up as "e1"; one with only blanks is refused.
std::string required(std::string_view field, std::string_view value) {
  if (IsBlank(value)) throw Error(Code::kInvalidArgument, "{} is required", field);
  return Trimmed(value);
}

// Lets `fill` make the response. A failure without a code is one of the store or of a file.
template <class Response>
Response answer(const auto& fill) {
  // Returned only when `fill` gets to its end; if it throws, the client gets the error and no
  // half-filled response.
  Response response;
  FailingAs(Code::kInternal, [&] { fill(response); });
  return response;
}

template <class T>
void assign(google::protobuf::RepeatedPtrField<T>* field, std::vector<T> items) {
  for (T& item : items) field->Add(std::move(item));
}

}  // namespace

Service::Service(const Path& data_dir, Host& host, const Options& options)
    : office_(data_dir, host, *options.clock), tidy_(office_, roster_, memory_, withSyncs(options.tidy, *this)) {}

// A tidy-up reads and rewrites the hub's copy, so what the agent wrote on its VM is merged first, and what the tidy-up
// made is merged back, never pushed over the VM's copy.
TidyOptions Service::withSyncs(TidyOptions options, Service& service) {
  // The hooks keep a reference to the service and use its members only when they run. The service
  // must therefore stay at its address and be fully built before the first tidy-up.
  const auto sync = [&service](std::string_view message) {
    // The message is kept as a view, so it must outlive the hook, as the literals passed below do.
    return [&service, message](const Context& ctx, const std::string& employee_id) {
      service.withVmWindow(ctx, employee_id, [&](const LiveSession& window) {
        service.sync_.SyncOrWarn(ctx, employee_id, window.node_id, message);
      });
    };
  };
  options.before_manual_run = [&service, sync = sync("team tidy: pre-sync VM memory failed")](
                                  const Context& ctx, const std::string& employee_id) {
    // The log is mirrored before the memory is synced. Each step takes and releases the locks by
    // itself: calling sync inside this callback would ask for locks that are already held.
    service.withVmWindow(ctx, employee_id, [&](const LiveSession&) {
      Segments segments = service.roster_.CurrentSegments(employee_id);
      service.mirror_.MirrorLiveSegment(ctx, segments);
    });
    sync(ctx, employee_id);
  };
  options.after_apply = [&service, sync = sync("team tidy: push updated memory to VM failed")](
                            const Context& ctx, const std::string& employee_id) {
    // Counts each applied tidy-up, also when the employee has no remote window and the sync does
    // nothing.
    service.office_.host.Count("team.memory_tidy_applied");
    sync(ctx.WithTimeout(kTidyPushLimit), employee_id);
  };
  return options;
}

void Service::withVmWindow(const Context& ctx, const std::string& employee_id,
                           const std::function<void(const LiveSession& window)>& work) {
  const auto window = roster_.FindLiveSession(employee_id);
  // Without a running window, or with one on the hub itself, there is no second copy to bring in
  // step.
  if (!window || !IsRemoteNode(window->node_id)) return;
  Permit lock, gate;
  // Try yields the error, so a true result means that a lock was not obtained, and the work is
  // skipped without a log line. Both permits last until `work` returns.
  if (Try([&] {
        lock = office_.employee_locks.Lock(ctx, employee_id);
        gate = office_.send_gates.Lock(ctx, employee_id);
      })) {
    return;
  }
  work(*window);
}

void Service::SyncNodeBeforeStop(const Context& ctx, const std::string& node_id) {
  if (!IsRemoteNode(node_id)) return;
  std::vector<Employee> employees;
  if (const auto error = Try([&] { employees = office_.store.ListEmployees(""); })) {
    return log::Warn("team: SyncNodeBeforeStop list employees failed", "node", node_id, "err", *error);
  }
  const auto openHere = [&](const Segments& segments) {
    return std::ranges::any_of(segments, [&](const Segment& s) { return s.end_size < 0 && s.node_id == node_id; });
  };
  for (const Employee& employee : employees) {
    if (ctx.Done()) return;
    const std::string& id = employee.id();
    Segments segments;
    // A first look without locks, so that employees with nothing open on this node cost no
    // waiting. The segments are read again once the locks are held, as they may have changed by
    // then.
    if (Try([&] { segments = office_.store.ListSegments(id); }) || !openHere(segments)) continue;
    Permit lock, gate;
    // A lock that cannot be had ends the whole run, while a failed read of segments only skips
    // that employee.
    if (Try([&] {
          lock = office_.employee_locks.Lock(ctx, id);
          gate = office_.send_gates.Lock(ctx, id);
        })) {
      return;
    }
    // With the session id that its agent may have named only once its window ran, or its log cannot be read.
    if (Try([&] { segments = roster_.CurrentSegments(id); })) continue;
    for (Segment& segment : segments) {
      if (segment.end_size >= 0 || segment.node_id != node_id) continue;
      // A log that fails to copy holds up neither the other segments nor the memory sync below. A
      // node that is already down is not worth a warning here.
      const auto error = Try([&] { mirror_.SyncSegmentLog(ctx, segment); });
      if (error && !error->Is(ErrNodeDown)) {
        log::Warn("team: SyncNodeBeforeStop log mirror failed", "employee", id, "node", node_id, "seg", segment.index,
                  "err", *error);
      }
    }
    sync_.SyncOrWarn(ctx, id, node_id, "team: SyncNodeBeforeStop memory sync failed");
  }
}

bool Service::HasOpenSegmentOnNode(const std::string& node_id) {
  if (!IsRemoteNode(node_id)) return false;
  bool open = false;
  // A failed read leaves the answer at false, the same as when no segment is open.
  Try([&] { open = office_.store.HasOpenSegmentOnNode(node_id); });
  return open;
}

std::optional<std::string> Service::SpaceOf(const std::string& employee_id) {
  std::optional<Employee> employee;
  // An employee that does not exist and a store that cannot be read both give nullopt.
  Try([&] { employee = office_.store.GetEmployee(employee_id); });
  return employee ? std::optional(employee->workspace_id()) : std::nullopt;
}

api::ListEmployeesResponse Service::ListEmployees(const Context&, const api::ListEmployeesRequest& request) {
  return answer<api::ListEmployeesResponse>(
      [&](auto& response) { assign(response.mutable_employees(), catalogue_.List(request)); });
}

api::GetEmployeeResponse Service::GetEmployee(const Context&, const api::GetEmployeeRequest& request) {
  return answer<api::GetEmployeeResponse>(
      [&](auto& response) { *response.mutable_employee() = catalogue_.Get(required("id", request.id()), request); });
}

api::SaveEmployeeResponse Service::SaveEmployee(const Context& ctx, const api::SaveEmployeeRequest& request) {
  return answer<api::SaveEmployeeResponse>(
      [&](auto& response) { *response.mutable_employee() = catalogue_.Save(ctx, request); });
}

api::DeleteEmployeeResponse Service::DeleteEmployee(const Context& ctx, const api::DeleteEmployeeRequest& request) {
  return answer<api::DeleteEmployeeResponse>([&](auto&) {
    const std::string id = required("id", request.id());
    catalogue_.Delete(ctx, id, request);
    // Reached only when the deletion succeeded; if it throws, the sync state of the employee is
    // kept.
    sync_.Forget(id);
  });
}

api::OpenEmployeeResponse Service::OpenEmployee(const Context& ctx, const api::OpenEmployeeRequest& request) {
  return answer<api::OpenEmployeeResponse>([&](auto& response) {
    const Contexts::Opened opened = contexts_.Open(ctx, required("id", request.id()));
    *response.mutable_employee() = opened.employee;
    response.set_session_id(opened.window_id);
  });
}

api::StartNewContextResponse Service::StartNewContext(const Context& ctx, const api::StartNewContextRequest& request) {
  return answer<api::StartNewContextResponse>([&](auto& response) {
    const Contexts::Opened opened = contexts_.StartNewSegment(ctx, required("employee_id", request.employee_id()),
                                                              api::CHAT_SEGMENT_REASON_NEW_CONTEXT);
    // Counted after the new segment exists, so failed attempts do not add to the number.
    office_.host.Count("team.new_context");
    *response.mutable_employee() = opened.employee;
    response.set_session_id(opened.window_id);
    response.set_segment_index(opened.segment_index);
  });
}

void Service::AttachTimeline(const Context& ctx, const api::AttachTimelineRequest& request,
                             rpc::Stream<api::AttachTimelineResponse>& stream) {
  FailingAs(Code::kInternal, [&] {
    // Loading first makes an unknown employee fail with NotFound before anything is streamed.
    const Employee employee = roster_.Load(required("employee_id", request.employee_id()));
    // One response object serves the whole stream; each event overwrites the one before it.
    api::AttachTimelineResponse response;
    StreamTimeline(ctx, office_, employee.id(), request.from_offset(), [&](const api::ChatEvent& event) {
      *response.mutable_event() = event;
      stream.Send(response);
    });
  });
}

api::SearchEmployeeHistoryResponse Service::SearchEmployeeHistory(const Context& ctx,
                                                                  const api::SearchEmployeeHistoryRequest& request) {
  return answer<api::SearchEmployeeHistoryResponse>([&](auto& response) {
    // The access check is in ownHistory, so it must come before any search of the logs.
    const Segments segments = ownHistory(ctx, request.employee_id(), request.caller_session_id());
    assign(response.mutable_hits(), SearchHistory(office_.data_dir, segments, request.query(), request.limit()));
    office_.host.Count("team.history_search");
  });
}

api::ReadEmployeeHistoryResponse Service::ReadEmployeeHistory(const Context& ctx,
                                                              const api::ReadEmployeeHistoryRequest& request) {
  return answer<api::ReadEmployeeHistoryResponse>([&](auto& response) {
    const Segments segments = ownHistory(ctx, request.employee_id(), request.caller_session_id());
    assign(response.mutable_lines(),
           ReadHistory(office_.data_dir, segments, request.around_offset(), request.before(), request.after()));
    office_.host.Count("team.history_read");
  });
}

api::RunMemoryTidyResponse Service::RunMemoryTidy(const Context& ctx, const api::RunMemoryTidyRequest& request) {
  return answer<api::RunMemoryTidyResponse>([&](auto& response) {
    // The employee is loaded after the run has finished, so that the response shows the memory and
    // the journal as the tidy-up left them.
    const std::string id = required("employee_id", request.employee_id());
    *response.mutable_entry() = tidy_.RunNow(ctx, id);
    office_.host.Count("team.memory_tidy_manual");
    *response.mutable_employee() = roster_.Describe(roster_.Load(id));
  });
}

api::ListMemoryJournalResponse Service::ListMemoryJournal(const Context&,
                                                          const api::ListMemoryJournalRequest& request) {
  return answer<api::ListMemoryJournalResponse>([&](auto& response) {
    // The load turns an unknown id into NotFound, where the journal alone might just look empty.
    const Employee employee = roster_.Load(required("employee_id", request.employee_id()));
    assign(response.mutable_entries(), office_.store.ListMemoryJournal(employee.id(), request.limit()));
  });
}

// The segments with their logs up to date. An agent's window may only ask for those of its own employee.
Segments Service::ownHistory(const Context& ctx, std::string_view employee_id, const std::string& caller_session_id) {
  const std::string id = required("employee_id", employee_id);
  // A request without a caller session is not checked. With one, a session that the host does not
  // know is refused just like one of another employee, and before the employee is looked up.
  if (!caller_session_id.empty()) {
    const auto caller = office_.host.GetSession(caller_session_id);
    if (!caller || caller->employee_id != id) {
      throw Error(Code::kPermissionDenied, "session does not belong to this employee");
    }
  }
  Segments segments = roster_.CurrentSegments(roster_.Load(id).id());
  // Comes after CurrentSegments, which supplies the session id that the agent may have named late
  // and that finding its log depends on.
  mirror_.MirrorLiveSegment(ctx, segments);
  return segments;
}

}  // namespace orvane::team
