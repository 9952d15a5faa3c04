/*
 * Relays team requests between the windows' folders and the hub in two passes. Applying matches
 * each response to a request file that is still there, writes the response file and removes the
 * request; collecting checks the requests that remain and converts them to API messages. History
 * and management requests lie in one folder, so the collecting template runs separately for each
 * family, guided by a small table of functions. Progress is kept only in the files: a request with
 * no response file is converted again on the next pass.
 */
#include "tools/exchange/team_exchange.h"

#include "tools/exchange/addressed.h"
#include "tools/files/team_files.h"

namespace orvane::tools {
namespace {

bool isHistoryKind(std::string_view kind) { return IsOneOf(kind, {"search", "read"}); }

bool isManageKind(std::string_view kind) {
  return IsOneOf(kind, {"team_list", "team_get", "team_create", "team_update", "team_delete"});
}

// Nothing is returned both for a management request and for a malformed history request; collect
// tells the two apart by kind. The employee id comes from the window, so a file cannot ask for
// someone else's history.
std::optional<api::TeamHistoryRequest> historyRequestOf(const TeamRequestFile& file, const LiveWindow& window) {
  api::TeamHistoryRequest request;
  request.set_employee_id(window.employee_id);
  const std::string query = Trimmed(file.query);
  // Offset 0 is a valid place to read around; a negative one makes the request invalid.
  if (file.kind == "read" && file.around_offset >= 0) {
    request.set_kind(api::TEAM_HISTORY_REQUEST_KIND_READ);
    request.set_around_offset(file.around_offset);
    request.set_before(file.before);
    request.set_after(file.after);
  } else if (file.kind == "search" && !query.empty() && query.size() <= kMaxTeamQueryBytes) {
    // The limit applies to the trimmed query, which is also the text that is sent.
    request.set_kind(api::TEAM_HISTORY_REQUEST_KIND_SEARCH);
    request.set_query(query);
    request.set_limit(file.limit);
  } else {
    return std::nullopt;
  }
  return request;
}

std::optional<api::TeamManageRequest> manageRequestOf(const TeamRequestFile& file, const LiveWindow& window) {
  api::TeamManageRequest request;
  request.set_workspace_id(Trimmed(window.workspace_id));
  request.set_window_agent(window.agent);
  const std::string target = Trimmed(file.target_employee_id);
  // Looked at only for create and update. A list, get or delete passes whatever the size of its
  // job description.
  const bool job_fits = file.job_description.size() <= kMaxTeamJobDescBytes;
  const auto add_profile = [&](const std::string& id) {
    *request.mutable_employee() = file.Profile();
    // These two must follow the assignment above, which replaces the whole employee message. Set
    // earlier, they would be overwritten by the profile from the file.
    request.mutable_employee()->set_id(id);
    request.mutable_employee()->set_workspace_id(request.workspace_id());
  };
  if (file.kind == "team_list") {
    request.set_kind(api::TEAM_MANAGE_REQUEST_KIND_LIST);
  } else if (file.kind == "team_get" && !target.empty()) {
    request.set_kind(api::TEAM_MANAGE_REQUEST_KIND_GET);
    request.set_employee_id(target);
  } else if (file.kind == "team_create" && !IsBlank(file.name) && job_fits &&
             file.initial_memory.size() <= kMaxTeamInitMemBytes) {
    request.set_kind(api::TEAM_MANAGE_REQUEST_KIND_CREATE);
    request.set_initial_memory(file.initial_memory);
    add_profile("");
  } else if (!target.empty() && (file.kind == "team_delete" || (file.kind == "team_update" && job_fits))) {
    // Update and delete share a branch since both need a target and carry the expected update
    // time. Only an update also sends a profile.
    const bool updates = file.kind == "team_update";
    request.set_kind(updates ? api::TEAM_MANAGE_REQUEST_KIND_UPDATE : api::TEAM_MANAGE_REQUEST_KIND_DELETE);
    request.set_employee_id(target);
    request.set_expected_updated_at_ms(file.expected_updated_at_ms);
    if (updates) add_profile(target);
  } else {
    return std::nullopt;
  }
  return request;
}

// The two families share a folder, and each leaves the other's requests alone.
template <class Request>
struct Family {
  // Recognises the kinds that belong to the other family, so the history entry holds isManageKind.
  // A kind that neither family knows is foreign to neither, and the first pass to meet it removes
  // the file.
  bool (*is_other_kind)(std::string_view);
  std::optional<Request> (*convert)(const TeamRequestFile&, const LiveWindow&);
  std::string_view unreadable_warning, invalid_warning;
};
constexpr Family<api::TeamHistoryRequest> kHistory{isManageKind, historyRequestOf, "team bridge: запрос окна отброшен",
                                                   "team bridge: невалидный запрос окна отброшен"};
constexpr Family<api::TeamManageRequest> kManage{isHistoryKind, manageRequestOf,
                                                 "team bridge: запрос управления отброшен",
                                                 "team bridge: невалидный запрос управления отброшен"};

// Runs one family over one window's folder. Each file is either finished off because its answer
// exists, dropped as unreadable, converted, dropped as invalid, or left for the other family.
template <class Request>
void collect(const Path& data_dir, const LiveWindow& window, const Family<Request>& family,
             google::protobuf::RepeatedPtrField<Request>& requests) {
  const RequestFolder folder(data_dir, window.id, kTeamRequests);
  // Counts converted requests only, so bad and foreign files do not use up the limit. Each family
  // has its own count: a window can send 10 history and 10 management requests in one pass. Ids
  // come sorted, so an eleventh waits until an earlier one is gone.
  size_t taken = 0;
  for (const std::string& id : folder.List(kTeamRequest)) {
    TeamRequestFile file;
    if (folder.Has(id, kTeamResponse)) {
      // The answer was written but the request outlived it, as when the node stops between the two
      // steps of answer. Removing it here keeps an answered request from going to the hub again.
      folder.Remove(id, kTeamRequest);
    } else if (const auto error = Try([&] { file = folder.Read<TeamRequestFile>(id, kTeamRequest); })) {
      log::Warn(family.unreadable_warning, "session", window.id, "id", id, "err", *error);
      folder.Remove(id, kTeamRequest);
    } else if (auto request = family.convert(file, window)) {
      // The id is taken from the file's name, not from its contents, because answer finds the
      // request file by this id.
      request->set_request_id(id);
      request->set_session_id(window.id);
      requests.Add(std::move(*request));
      if (++taken == kMaxRequestsPerWindow) break;
    } else if (!family.is_other_kind(file.kind)) {
      // Reached only for a kind of this family that failed conversion, or for an unknown kind. A
      // "team_get" without a target is skipped by the history pass and removed by the management
      // pass.
      log::Warn(family.invalid_warning, "session", window.id, "id", id, "kind", file.kind);
      folder.Remove(id, kTeamRequest);
    }
  }
}

// The caller fills in the family's own fields; the id, error and time common to both are set here.
void answer(const Path& data_dir, const auto& response, TeamResponseFile file, std::string_view warning) {
  const auto folder = FolderOf(data_dir, response, kTeamRequests);
  const auto request = folder ? Lstat(folder->PathOf(response.request_id(), kTeamRequest)) : std::nullopt;
  // Without a regular request file nobody is waiting, and a response written now would have no
  // request beside it.
  if (!request || !request->is_regular()) return;
  file.id = response.request_id();
  file.error = response.error();
  file.at_ms = NowMs();
  Deliver(response, warning, [&] {
    // Write first, remove second. If the write throws, the removal is skipped and the request is
    // collected again; in the other order a failed write would lose it.
    folder->Write(file.id, kTeamResponse, file);
    folder->Remove(file.id, kTeamRequest);
  });
}

}  // namespace

// If collecting ran first, requests whose answers are already in this message would be offered to
// the hub once more.
void ApplyTeamResponses(const Path& data_dir, const api::SyncTeamRequestsRequest& request) {
  for (const api::TeamHistoryResponse& response : request.responses()) {
    TeamResponseFile file{.hits = FilesOf<TeamHistoryHitFile>(response.hits()),
                          .lines = FilesOf<TeamHistoryLineFile>(response.lines())};
    answer(data_dir, response, std::move(file), "team bridge: ответ hub не записан");
  }
  for (const api::TeamManageResponse& response : request.manage_responses()) {
    TeamResponseFile file{.employees = FilesOf<TeamEmployeeFile>(response.employees())};
    if (response.has_employee()) file.employee = TeamEmployeeFile::Of(response.employee());
    answer(data_dir, response, std::move(file), "team bridge: ответ управления Team не записан");
  }
}

api::SyncTeamRequestsResponse CollectTeamRequests(const Path& data_dir, const LiveWindows& windows) {
  api::SyncTeamRequestsResponse response;
  for (const LiveWindow& window : windows) {
    // A window may get both passes, one or none. Where a pass is skipped, that family's files stay
    // put: without an employee id, a "search" file remains, since the management pass treats it as
    // foreign.
    if (!window.employee_id.empty()) collect(data_dir, window, kHistory, *response.mutable_requests());
    if (IsProjectSpace(window.workspace_id)) collect(data_dir, window, kManage, *response.mutable_manage_requests());
  }
  return response;
}

}  // namespace orvane::tools
