/*
 * Works out what a running agent has not been told, puts it in front of the user's text and
 * records it after delivery. PrepareChatMessage takes the employee's send gate and lets
 * pendingUpdate compare the open segment with the current instructions and memory. The returned
 * message carries both the gate and the commit callback. Until that callback runs nothing counts
 * as told, so an undelivered update is built again for the next message.
 */
#include "team/courier.h"

#include "team/prompt.h"

namespace orvane::team {

PreparedMessage Courier::PrepareChatMessage(const Context& ctx, const std::string& window_id, const std::string& text) {
  PreparedMessage message{.text = text};
  const auto window = office_.host.GetSession(window_id);
  if (!window || window->employee_id.empty()) return message;
  std::optional<Update> update;
  Try([&] {
    // The gate is taken before anything is compared and leaves with the message; otherwise two
    // messages sent at once could both carry the same update.
    message.gate = office_.send_gates.Lock(ctx, window->employee_id);
    sync_.SyncOrWarn(ctx, window->employee_id, window->node_id, "team: VM memory sync before message failed");
    update = pendingUpdate(*window);
  });
  if (!update) return message;

  // With only a memory change the blocks are "", the delta and "hi"; dropping the empty one keeps
  // blank lines off the front.
  Strings blocks = {update->instructions, update->delta.message, text};
  std::erase(blocks, "");
  message.text = Join(blocks, "\n\n");
  // The callback holds `this`, so the courier must outlive the message.
  message.commit = [this, update = std::move(*update)] { commit(update); };
  return message;
}

std::optional<Courier::Update> Courier::pendingUpdate(const LiveSession& window) {
  const Employee employee = roster_.Load(window.employee_id);
  Segments segments = office_.store.ListSegments(employee.id());
  Segment* segment = OpenSegment(segments);
  if (!segment) return std::nullopt;
  roster_.NoteWindow(*segment, window);

  // Update copies the segment, so whatever NoteWindow changes in it has to be there by now. The
  // new prompt hash below goes into this copy and reaches the store in commit.
  Update update{window.id, *segment};
  if (InstructionsPending(employee, *segment)) {
    update.instructions = BuildLiveInstructionsUpdate(employee);
    update.segment.prompt_hash = PromptHash(employee);
  }
  memory_.EnsureSession(window.id, *segment);
  // Pruning comes before the snapshot, so a line it takes out is neither announced to the agent
  // nor committed as known.
  pruneReaddedFacts(employee.id());
  update.memory = ReadMemorySnapshot(office_.FolderOf(employee.id()));
  if (update.memory) update.delta = memory_.Diff(window.id, *update.memory);
  return update;
}

void Courier::pruneReaddedFacts(const std::string& employee_id) {
  WarnOnFailure("team: readdGuard failed", employee_id, [&] {
    if (const size_t count = memory_.PruneEmployeeMemory(employee_id)) {
      log::Info("team: readdGuard archived resurrected memory lines", "employee", employee_id, "count", count);
    }
  });
}

void Courier::commit(const Update& update) {
  const Segment& segment = update.segment;
  // An empty stored snapshot is filled even when nothing changed, which gives later comparisons
  // their starting point.
  if (update.memory && (update.delta.changed || segment.memory_snapshot.empty())) {
    memory_.Commit(update.window_id, segment, *update.memory, update.delta);
    if (!update.delta.message.empty()) office_.host.Count("team.memory_delta_injected");
  }
  if (!update.instructions.empty()) {
    WarnOnFailure("team: failed to record delivered prompt hash", segment.employee_id,
                  [&] { office_.store.UpdateSegmentPromptHash(segment); });
    office_.host.Count("team.instructions_live_updated");
    roster_.NotifyEmployee(segment.employee_id);
  }
}

}  // namespace orvane::team
