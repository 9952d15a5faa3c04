#include "team/service.h"

#include "team/history/history.h"
#include "team/history/timeline.h"

namespace orvane::team {
namespace {

std::string required(std::string_view field, std::string_view value) {
  if (IsBlank(value)) throw Error(Code::kInvalidArgument, "{} is required", field);
  return Trimmed(value);
}

// Lets `fill` make the response. A failure without a code is one of the store or of a file.
template <class Response>
Response answer(const auto& fill) {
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
    : office_(data_dir, host, *options.clock), tidy_(office_, roster_, memory_, options.tidy) {}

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
  return answer<api::DeleteEmployeeResponse>(
      [&](auto&) { catalogue_.Delete(ctx, required("id", request.id()), request); });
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
    office_.host.Count("team.new_context");
    *response.mutable_employee() = opened.employee;
    response.set_session_id(opened.window_id);
    response.set_segment_index(opened.segment_index);
  });
}

void Service::AttachTimeline(const Context& ctx, const api::AttachTimelineRequest& request,
                             rpc::Stream<api::AttachTimelineResponse>& stream) {
  FailingAs(Code::kInternal, [&] {
    const Employee employee = roster_.Load(required("employee_id", request.employee_id()));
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
    const std::string id = required("employee_id", request.employee_id());
    *response.mutable_entry() = tidy_.RunNow(ctx, id);
    office_.host.Count("team.memory_tidy_manual");
    *response.mutable_employee() = roster_.Describe(roster_.Load(id));
  });
}

api::ListMemoryJournalResponse Service::ListMemoryJournal(const Context&,
                                                          const api::ListMemoryJournalRequest& request) {
  return answer<api::ListMemoryJournalResponse>([&](auto& response) {
    const Employee employee = roster_.Load(required("employee_id", request.employee_id()));
    assign(response.mutable_entries(), office_.store.ListMemoryJournal(employee.id(), request.limit()));
  });
}

// The segments with their logs up to date. An agent's window may only ask for those of its own employee.
Segments Service::ownHistory(const Context& ctx, std::string_view employee_id, const std::string& caller_session_id) {
  const std::string id = required("employee_id", employee_id);
  if (!caller_session_id.empty()) {
    const auto caller = office_.host.GetSession(caller_session_id);
    if (!caller || caller->employee_id != id) {
      throw Error(Code::kPermissionDenied, "session does not belong to this employee");
    }
  }
  Segments segments = roster_.CurrentSegments(roster_.Load(id).id());
  mirror_.MirrorLiveSegment(ctx, segments);
  return segments;
}

}  // namespace orvane::team
