/*
 * Opens, resumes and replaces the segments in which an employee's conversation runs. Open and
 * StartNewSegment both begin with lockSubject, whose result carries the employee's lock and the
 * state loaded under it through the later steps. Open picks between the running window, the open
 * segment and a new one; StartNewSegment ends the window and closes the segment first. Both resume
 * and startNext end in spawnSegment, which creates the window and only then records the segment.
 * Agents on another node get the prompt and memory files along with the request, and the memory is
 * synced back before a segment is closed or resumed.
 */
#include "team/contexts.h"

#include "chat/transport.h"
#include "team/history/recent_context.h"
#include "team/history/segment_log.h"
#include "team/memory/files.h"
#include "team/prompt.h"

namespace orvane::team {
namespace {

constexpr Duration kSegmentExitTimeout = 5s;

// So that Claude need not ask before it looks into its own history.
constexpr const char* kClaudeAllowTools[] = {"mcp__orvane__search_my_history", "mcp__orvane__read_my_history"};

// Whether the segment's conversation cannot go on with the employee's present settings.
bool scopeChanged(const Segment& segment, const Employee& employee, const Workplace& place) {
  // A segment without a recorded folder does not count as moved. Paths and node ids are normalized
  // first, so that another spelling of the same place does not end the conversation.
  return (!segment.cwd.empty() && CleanPath(segment.cwd) != CleanPath(place.cwd)) ||
         segment.agent != employee.agent() || NormalizeNodeID(segment.node_id) != place.node_id;
}

// What an agent is given of the memory now; nothing while the file cannot be read.
std::string memoryText(const Folder& folder) { return ReadMemorySnapshot(folder).value_or(MemorySnapshot{}).raw; }

void writePromptFile(const Employee& employee, const Workplace& place, const Folder& folder, uint32_t segment,
                     const std::string& memory_text, std::string_view recent_context) {
  // The hub's folder path would mean nothing inside a VM, so a placeholder stands in for it there.
  const MemoryPrompt memory{memory_text, place.is_vm ? kMemoryDirPlaceholder : folder.path()};
  WriteFileAtomic(folder.PromptFilePath(segment), BuildPrompt(employee, memory, recent_context));
}

// The prompt file must exist before this is called, since for a remote segment it is read here.
// For a new segment the session id is still empty, so there is nothing to resume.
CreateEmployeeChatInput windowRequest(const Employee& employee, const Folder& folder, const Segment& segment) {
  CreateEmployeeChatInput input{.workspace_id = employee.workspace_id(),
                                .node_id = segment.node_id,
                                .chat_name = "team:" + employee.name(),
                                .argv = {employee.agent()},
                                .cwd = segment.cwd,
                                .resume_id = segment.agent_session_id};
  api::EmployeeSpawn& spawn = input.employee;
  spawn.set_employee_id(employee.id());
  spawn.set_personal(employee.workspace_id().empty());
  spawn.set_segment_index(segment.index);
  *spawn.mutable_chat_settings() = employee.chat_settings();
  if (employee.agent() == "claude") {
    for (const char* tool : kClaudeAllowTools) spawn.add_allow_tools(tool);
  }

  // An agent that takes no standing instructions gets them before its first message.
  const bool standing = chat::SupportsTeamInstructions(employee.agent());
  const Path prompt = folder.PromptFilePath(segment.index);
  (standing ? input.prompt_file : input.preamble_file) = prompt;
  // The paths above point to the hub's disk, so a remote window gets the contents themselves. A
  // file that cannot be read throws, and no window is created.
  if (segment.remote()) {
    *(standing ? spawn.mutable_system_prompt() : spawn.mutable_preamble()) =
        Wrapping("read employee prompt", [&] { return ReadFile(prompt); });
    const auto files = Wrapping("read employee memory", [&] { return TravellingMemoryFiles(folder, employee.id()); });
    spawn.mutable_memory_files()->Add(files.begin(), files.end());
  }
  return input;
}

}  // namespace

Contexts::Opened Contexts::Open(const Context& ctx, const std::string& employee_id) {
  Subject subject = lockSubject(ctx, employee_id);
  const Segment* open = OpenSegment(subject.segments);
  if (const auto window = roster_.FindLiveSession(employee_id)) {
    // A window that is already running is returned as it is, even if the settings have changed
    // since.
    if (open) memory_.EnsureSession(window->id, *open);
    return {roster_.Describe(subject.employee, window), window->id, open ? open->index : 0};
  }
  if (subject.segments.empty()) return startNext(ctx, subject, api::CHAT_SEGMENT_REASON_UNSPECIFIED);
  // There were segments, but the last has been closed, for example when an earlier start failed
  // after the closing.
  if (!open) return startNext(ctx, subject, api::CHAT_SEGMENT_REASON_NEW_CONTEXT);
  if (!scopeChanged(*open, subject.employee, subject.place)) return resume(ctx, subject, *open);
  closeOpenSegment(ctx, subject.segments);
  return startNext(ctx, subject, api::CHAT_SEGMENT_REASON_SETTINGS);
}

Contexts::Opened Contexts::StartNewSegment(const Context& ctx, const std::string& employee_id,
                                           api::ChatSegmentReason reason) {
  Subject subject = lockSubject(ctx, employee_id);
  if (const auto window = roster_.FindLiveSession(employee_id)) {
    // A failure to end the window does not stop the new segment; the wait below has its own limit
    // of 5 seconds instead of `ctx`.
    Try([&] { office_.host.KillSession(ctx, window->id); });
    // Whether or not the caller stays: a segment that is closed while its log still grows loses its end.
    office_.host.WaitSessionExit(Timeout(kSegmentExitTimeout), window->id);
  }
  closeOpenSegment(ctx, subject.segments);
  return startNext(ctx, subject, reason);
}

Contexts::Subject Contexts::lockSubject(const Context& ctx, const std::string& employee_id) {
  // Taken before anything is loaded, so that the record and the segments cannot change in between.
  // It moves into the Subject and is released when the caller's Subject goes.
  Permit lock = office_.employee_locks.Lock(ctx, employee_id);
  const Employee employee = roster_.Load(employee_id);
  const Workplace place = ResolveWorkplace(ctx, office_, employee);
  const Folder folder = office_.FolderOf(employee_id);
  EnsureMemoryFile(folder);
  return {std::move(lock), employee, place, folder, roster_.CurrentSegments(employee_id)};
}

void Contexts::closeOpenSegment(const Context& ctx, Segments& segments) {
  Segment* segment = OpenSegment(segments);
  if (!segment) return;
  // The last lines of a remote log have to reach the hub before its size is taken below. A node
  // that is down is expected and passed over; other errors are logged, and the segment is closed
  // all the same.
  if (const auto error = Try([&] { mirror_.SyncSegmentLog(ctx, *segment); }); error && !error->Is(ErrNodeDown)) {
    log::Warn("team: final VM log mirror before new context failed", "employee", segment->employee_id, "node",
              segment->node_id, "seg", segment->index, "err", *error);
  }
  // Brings home what the agent wrote to its memory, so that the next segment's snapshot can
  // include it.
  sync_.SyncOrWarn(ctx, segment->employee_id, segment->node_id, "team: VM memory sync before closing a segment failed");
  // A log that does not exist counts as 0 bytes long.
  segment->end_size = Stat(SegmentLogPath(office_.data_dir, *segment)).value_or(FileInfo{}).size;
  segment->ended_ms = office_.clock.NowMs();
  office_.store.CloseSegment(*segment);
}

Contexts::Opened Contexts::resume(const Context& ctx, const Subject& subject, Segment segment) {
  const Workplace& place = subject.place;
  segment.node_id = place.node_id;
  // The agent may have written to its memory there since the last sync, and the new window is given the hub's copy:
  // so a VM that sleeps is woken for the sync, rather than by the window that would overwrite its copy.
  Permit awake;
  // Kept until this method returns, so the node is also held awake while the window is created. If
  // it cannot be woken, the resume goes on.
  if (segment.remote()) Try([&] { awake = office_.host.KeepNodeAwake(ctx, segment.node_id); });
  sync_.SyncOrWarn(ctx, subject.employee.id(), segment.node_id, "team: VM memory sync before resume failed");
  // The hub can look for a folder only on its own disk, so a VM's recorded folder is taken as it
  // is.
  if (segment.cwd.empty() || (!place.is_vm && !IsDir(segment.cwd))) segment.cwd = place.cwd;
  // An existing snapshot is kept, as it tells what the segment was first given; only a missing one
  // is filled in, after the sync.
  if (segment.memory_snapshot.empty()) segment.memory_snapshot = memoryText(subject.folder);
  // The conversation keeps the prompt that it began with. A lost file is rebuilt from the present
  // memory, without a digest of the segment before.
  if (!Exists(subject.folder.PromptFilePath(segment.index))) {
    writePromptFile(subject.employee, place, subject.folder, segment.index, memoryText(subject.folder), "");
  }
  return spawnSegment(ctx, subject, std::move(segment));
}

// An open segment must be closed before this, because NextBase and the digest are worked out from
// the earlier segments, including the end that closeOpenSegment has just set.
Contexts::Opened Contexts::startNext(const Context& ctx, const Subject& subject, api::ChatSegmentReason reason) {
  const Segments& earlier = subject.segments;
  const Segment segment{.employee_id = subject.employee.id(),
                        .index = earlier.empty() ? 0 : earlier.back().index + 1,
                        .agent = subject.employee.agent(),
                        .cwd = subject.place.cwd,
                        .node_id = subject.place.node_id,
                        .reason = reason,
                        .base = NextBase(earlier),
                        .prompt_hash = PromptHash(subject.employee),
                        .memory_snapshot = memoryText(subject.folder),
                        .started_ms = office_.clock.NowMs()};
  // The prompt gets the very text that the segment keeps as its snapshot, so the two agree even if
  // the memory file changes meanwhile.
  writePromptFile(subject.employee, subject.place, subject.folder, segment.index, segment.memory_snapshot,
                  earlier.empty() ? "" : BuildRecentContext(office_.data_dir, earlier.back()));
  return spawnSegment(ctx, subject, segment);
}

Contexts::Opened Contexts::spawnSegment(const Context& ctx, const Subject& subject, Segment segment) {
  CreateEmployeeChatInput input = windowRequest(subject.employee, subject.folder, segment);
  if (segment.remote()) {
    // Files that the sync leaves out must not travel with the window either, nor be reported below
    // as agreed.
    const std::set<std::string> left_out = sync_.LeftOut(subject.employee.id(), segment.node_id);
    auto& files = *input.employee.mutable_memory_files();
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const api::MemoryFile& file) { return left_out.contains(file.rel_path()); }),
                files.end());
  }
  // If this throws, the segment has not been stored, and a later Open decides afresh from what the
  // store holds.
  const LiveSession window = Wrapping("start employee " + subject.employee.name(),
                                      [&] { return office_.host.CreateEmployeeChat(ctx, input); });
  segment.window_id = window.id;
  // A window that reports no session id yet must not wipe out the one that a resumed segment
  // already has.
  if (!window.agent_session_id.empty()) segment.agent_session_id = window.agent_session_id;
  const auto& sent = input.employee.memory_files();
  // Only now is it certain that the window was created with these files, so only now does the sync
  // learn of them.
  if (segment.remote()) sync_.Agreed(subject.employee.id(), segment.node_id, {sent.begin(), sent.end()});
  office_.store.UpsertSegment(segment);
  memory_.InitSession(segment);

  // Should the window be gone from the host already, the description uses it as it was at its
  // creation.
  const Employee described = roster_.Describe(subject.employee, office_.host.GetSession(window.id).value_or(window));
  roster_.Notify(described);
  return {described, window.id, segment.index};
}

}  // namespace orvane::team
