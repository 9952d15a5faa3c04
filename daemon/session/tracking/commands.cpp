/*
 * Reads the transcripts of running agent windows every two seconds and turns what is new in them
 * into metering events. CommandTracking keeps a CommandTracker for each window: Tick makes,
 * replaces and forgets them and then reads them, and Finalize reads once more when a window ends.
 * A tracker remembers a tool use until its result comes, so that the result can be told with the
 * tool, command and time of the use. With tool events, a command is recorded under one dedup key
 * first as begun and then as resulted.
 */
#include "session/tracking/commands.h"

#include "base/crypto.h"
#include "base/log.h"

namespace orvane::session {
namespace {

constexpr Duration kCommandTickInterval = 2s;

const agents::Agent* commandAgent(const Sess& window) {
  const agents::Agent* agent = AgentOf(window.Argv());
  return agent && agent->SupportsCommands() ? agent : nullptr;
}

// Empty when the agent has no command support, when no conversation is known, or when the path
// cannot be told; callers take that as nothing to read.
Path commandTranscript(const Sess& window) try {
  const agents::Agent* agent = commandAgent(window);
  const std::string id = window.AgentSessionID();
  return agent && !id.empty() ? agent->TranscriptPath(window.Cwd(), id) : Path();
} catch (const Error&) {
  return {};
}

std::string commandKey(const std::string& window_id, const std::string& tool_use_id) {
  return window_id + "|tool:" + tool_use_id;
}

// For a command without a tool use id: its text and time.
std::string hashedCommandKey(const std::string& window_id, const std::string& command, Time ts) {
  // The zero byte parts text from time: without it "ls1" at 2 and "ls" at 12 would give one key.
  const std::string digest = Sha256(command + '\0' + std::to_string(UnixNs(ts)));
  return window_id + "|tool:h" + Hex(digest.substr(0, 16));
}

}  // namespace

std::string AgentBin(const Sess& window) {
  const agents::Agent* agent = AgentOf(window.Argv());
  return agent ? agent->Bin() : "";
}

metering::CommonAttrs WindowAttrs(const std::string& install_id, const Sess& window) {
  return {.install_id = install_id,
          .session_id = window.ID(),
          .workspace_id = window.WorkspaceID(),
          .agent = AgentBin(window)};
}

CommandTracker::CommandTracker(const agents::Agent& agent, const Path& transcript, metering::CommonAttrs common,
                               MeteringRecord record)
    : agent_(agent),
      tool_events_(agent.SupportsToolEvents()),
      reader_(transcript),
      common_(std::move(common)),
      record_(std::move(record)) {}

void CommandTracker::Tick(const Context& ctx) {
  // Held for the whole reading, calls of record_ included, so a slow record_ holds up the next
  // reading.
  auto state = state_.Lock();
  reader_.Next(
      ctx, [&] { *state = {}; }, [&](std::string_view text) { line(*state, text); });
}

void CommandTracker::line(State& state, std::string_view text) {
  // Without tool events no result is awaited, so a command is final as soon as it is read.
  if (!tool_events_) {
    for (const agents::CommandEvent& command : agent_.ParseCommandEvents(text)) emit(command, true);
    return;
  }
  const agents::ToolEvents events = agent_.ParseToolEvents(text);
  for (const agents::ToolUseEvent& use : events.uses) {
    if (!state.pending.contains(use.tool_use_id)) state.order.push_back(use.tool_use_id);
    state.pending[use.tool_use_id] = {use.tool, use.command, use.ts};
    // The queue counts answered ids too, so the erase may find nothing. The 1025th id pushes out
    // the first, whose result, if it still comes, has no tool name.
    while (state.order.size() > kMaxPendingToolUses) {
      state.pending.erase(state.order.front());
      state.order.pop_front();
    }
    // A use without a command, such as a file read, is remembered only to name the tool of its
    // result.
    if (!use.command.empty())
      emit({.tool_use_id = use.tool_use_id, .command = use.command, .tool = use.tool, .ts = use.ts}, false);
  }
  // Comes after the uses, so that a result finds a use from the same line.
  for (const agents::ToolResultEvent& result : events.results) emitResult(state, result);
}

metering::CommonAttrs CommandTracker::attrs(Time ts) const {
  metering::CommonAttrs attrs = common_;
  attrs.ts = ts == Time{} ? Now() : ts;
  return attrs;
}

void CommandTracker::emit(const agents::CommandEvent& command, bool final) {
  metering::CommandEvent event{attrs(command.ts)};
  event.dedup_key = command.tool_use_id.empty() ? hashedCommandKey(common_.session_id, command.command, event.ts)
                                                : commandKey(common_.session_id, command.tool_use_id);
  event.command = command.command;
  event.tool = command.tool;
  event.tool_use_id = command.tool_use_id;
  event.resulted = final;
  record_(std::move(event));
}

void CommandTracker::emitResult(State& state, const agents::ToolResultEvent& result) {
  const Time at = result.ts == Time{} ? Now() : result.ts;
  std::optional<PendingUse> use;
  if (const auto found = state.pending.find(result.tool_use_id); found != state.pending.end()) {
    use = std::move(found->second);
    // Once taken out, a second result for the same id names no tool and completes no command
    // again.
    state.pending.erase(found);
  }
  metering::ToolResultEvent event{attrs(at)};
  event.dedup_key = common_.session_id + "|result:" + result.tool_use_id;
  event.tool_use_id = result.tool_use_id;
  event.tool = use ? use->tool : "";
  event.chars = result.chars;
  // Four characters count as a token, rounded down: 8 give 2, and 7 give 1.
  event.tokens_est = result.chars / 4;
  event.is_error = result.is_error;
  event.text_blocks = result.text_blocks;
  event.image_blocks = result.image_blocks;
  event.subagent_tokens = result.subagent_tokens;
  record_(std::move(event));
  if (!use || use->command.empty()) return;

  metering::CommandEvent done{attrs(use->ts)};
  done.dedup_key = commandKey(common_.session_id, result.tool_use_id);
  done.command = use->command;
  done.tool = use->tool;
  done.tool_use_id = result.tool_use_id;
  done.exit_code = result.is_error ? 1 : 0;
  // Set only if the use has a time and the result is later: 12:00:00 to 12:00:03 gives 3000.
  if (use->ts != Time{} && at > use->ts) done.duration_ms = Milliseconds(at - use->ts);
  done.output_tokens = result.chars / 4;
  done.resulted = true;
  record_(std::move(done));
}

// A pass looks only at agent windows, and forgets the trackers of those that have gone: with neither, there is none.
bool CommandTracking::busy() const {
  if (!trackers_.Lock()->empty()) return true;
  return std::ranges::any_of(table_.ListRunning(),
                             [](const SessPtr& window) { return window->WindowType() == WindowType::kAgent; });
}

void CommandTracking::WindowStarted(const Sess& window) {
  // Wakes Run, which rests while no agent window runs and no tracker is left.
  if (window.WindowType() == WindowType::kAgent) agent_started_.Notify();
}

void CommandTracking::Run(const Context& ctx, Clock& clock) {
  RunEveryWhileBusy(
      ctx, clock, kCommandTickInterval, "commands", agent_started_, [this] { return busy(); }, [&] { Tick(ctx); });
}

std::shared_ptr<CommandTracker> CommandTracking::make(const Sess& window) const {
  const Path transcript = commandTranscript(window);
  if (transcript.empty()) return nullptr;
  // The path is not empty, so commandAgent has found an agent and can be dereferenced.
  return std::make_shared<CommandTracker>(*commandAgent(window), transcript, WindowAttrs(install_id_, window), record_);
}

void CommandTracking::Tick(const Context& ctx) {
  std::vector<std::shared_ptr<CommandTracker>> pass;
  std::set<std::string> kept;
  for (const SessPtr& window : table_.ListRunning()) {
    if (window->WindowType() != WindowType::kAgent) continue;
    const Path transcript = commandTranscript(*window);
    if (transcript.empty()) continue;
    auto trackers = trackers_.Lock();
    auto& tracker = (*trackers)[window->ID()];
    // A tracker follows a single transcript, so a window that has changed its conversation needs a
    // new one.
    if (!tracker || tracker->transcript() != transcript) tracker = make(*window);
    if (!tracker) continue;
    kept.insert(window->ID());
    pass.push_back(tracker);
  }
  std::erase_if(*trackers_.Lock(), [&](const auto& entry) { return !kept.contains(entry.first); });
  // Read without the lock of trackers_, so that a long transcript does not keep Finalize from the
  // map. Each failure is caught by itself, so that the rest are still read.
  for (const auto& tracker : pass) {
    if (const auto error = Try([&] { tracker->Tick(ctx); }))
      log::Debug("commands: транскрипт не дочитан", "err", *error);
  }
}

void CommandTracking::Finalize(const Sess& window) {
  if (window.WindowType() != WindowType::kAgent) return;
  std::shared_ptr<CommandTracker> tracker;
  // Taken out of the map under its lock, but read after it. If a pass is still reading this
  // tracker, the Tick below waits for it.
  if (auto trackers = trackers_.Lock(); trackers->contains(window.ID())) {
    tracker = std::move((*trackers)[window.ID()]);
    trackers->erase(window.ID());
  }
  // A window that ended before any pass saw it has no tracker yet.
  if (!tracker) tracker = make(window);
  if (!tracker) return;
  if (const auto error = Try([&] { tracker->Tick({}); })) {
    log::Debug("commands: финальный тик транскрипта не дочитан", "session", window.ID(), "err", *error);
  }
}

}  // namespace orvane::session
