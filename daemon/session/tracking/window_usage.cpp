#include "session/tracking/window_usage.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/log.h"
#include "session/resume.h"

namespace orvane::session {
namespace {

constexpr Duration kTickInterval = 1s;
// Between the end of an answer, as the cache proxy saw it, and the agent's line after it, on the same clock: the time
// the agent takes to read the answer's last bytes and write its line.
constexpr Duration kServedSlack = 1s;

const agents::Agent* usageAgent(const Sess& window) {
  const agents::Agent* agent = AgentOf(window.Argv());
  return agent && agent->SupportsUsage() ? agent : nullptr;
}

// Empty unless the window's agent records its usage and its conversation is known.
Path usageTranscript(const Sess& window) try {
  const agents::Agent* agent = usageAgent(window);
  const std::string id = window.AgentSessionID();
  return agent && !id.empty() ? agent->TranscriptPath(window.Cwd(), id) : Path();
} catch (const Error& error) {
  log::Debug("usage: путь транскрипта не построен", "session", window.ID(), "err", error);
  return {};
}

// The tracker of the window's conversation, which goes on to `share`'s ends. It begins where the window's record says,
// which holds only for the conversation that the window was opened in. One that it began is its own from the first
// line; but one of others that it came to as it ran (a resume inside the agent) holds their answers from before it:
// of those it counts what was answered from its creation on, as does a window whose record knows no start, as the
// version that opened it did. A transcript made after the window is one that it began, where the file system can tell,
// unless the window was opened in a conversation of others: its agent may have forked that into a new transcript, which
// begins with a copy of it.
std::shared_ptr<UsageTracker> trackerOf(const Sess& window, const Path& transcript, UsageTracker::Share share = {}) {
  const std::optional<agents::UsageStart>& start = window.UsageFrom();
  const bool opened_in_another = start && !start->agent_session_id.empty();
  if (opened_in_another && start->agent_session_id == window.AgentSessionID()) {
    share.from = start->offset;
  } else if (const std::optional<Time> made = BirthTime(transcript);
             !start || opened_in_another || !made || *made < window.CreatedAt()) {
    share.since = window.CreatedAt();
  }
  return std::make_shared<UsageTracker>(*usageAgent(window), transcript, share);
}

}  // namespace

agents::UsageStart UsageStartOf(const Strings& argv, const std::string& cwd, const std::string& agent_session_id) {
  const agents::Agent* agent = AgentOf(argv);
  if (!agent || !agent->SupportsUsage()) return {};
  const std::string id = agent_session_id.empty() ? ResumedConversationID(argv) : agent_session_id;
  if (id.empty()) return {};
  Path transcript;
  const auto error = Try([&] { transcript = agent->TranscriptPath(cwd.empty() ? HomeDir().native() : cwd, id); });
  const std::optional<FileInfo> file = error || transcript.empty() ? std::nullopt : Stat(transcript);
  if (!file || file->size == 0) return {};
  return {.agent_session_id = id, .offset = file->size};
}

// A pass looks only at windows whose agent records its usage, and forgets the ended: with neither, there is none.
bool WindowUsage::busy() const {
  if (!ended_.Lock()->empty()) return true;
  return std::ranges::any_of(table_.ListRunning(), [](const SessPtr& window) { return usageAgent(*window); });
}

void WindowUsage::WindowStarted(const SessPtr& window) {
  if (usageAgent(*window)) started_.Notify();
}

void WindowUsage::Run(const Context& ctx, Clock& clock) {
  RunEveryWhileBusy(
      ctx, clock, kTickInterval, "usage", started_, [this] { return busy(); },
      [&] {
        for (const SessPtr& window : table_.ListRunning()) {
          if (const auto tracker = follow(*window)) tick(ctx, *tracker, *window, "usage: транскрипт не дочитан");
        }
        forgetEnded();
      });
}

// Those that the table has forgotten, looked up without holding the lock of the ended.
void WindowUsage::forgetEnded() {
  Strings ended;
  for (const auto& entry : *ended_.Lock()) ended.push_back(entry.first);
  for (const std::string& id : ended) {
    if (!table_.Get(id)) ended_.Lock()->erase(id);
  }
}

agents::Usage WindowUsage::Of(const std::string& window_id) const {
  if (const auto tracker = ValueOr(*trackers_.Lock(), window_id)) return tracker->Snapshot();
  return ValueOr(*ended_.Lock(), window_id);
}

int64_t WindowUsage::Finalize(Sess& window) {
  auto tracker = ValueOr(*trackers_.Lock(), window.ID());
  if (!tracker && recorder_) tracker = followLate(window);
  if (!tracker) return 0;
  tick({}, *tracker, window, "usage: финальный тик транскрипта не дочитан");
  const agents::Usage last = tracker->Snapshot();
  // Before the tracker goes, so that a look at the window finds one or the other.
  (*ended_.Lock())[window.ID()] = last;
  trackers_.Lock()->erase(window.ID());

  int64_t turns = 0;
  for (const agents::ModelUsage& model : last.models) turns += model.messages;
  return turns;
}

// The window's tracker; a new one when it has changed to another conversation.
std::shared_ptr<UsageTracker> WindowUsage::follow(const Sess& window) {
  const Path transcript = usageTranscript(window);
  const auto trackers = trackers_.Lock();
  if (transcript.empty() || !window.Running()) return nullptr;  // one made after Finalize would never go
  auto& tracker = (*trackers)[window.ID()];
  if (!tracker || tracker->transcript() != transcript) {
    tracker = trackerOf(window, transcript);
    conversations_.Claim(transcript, window.ID());
  }
  return tracker;
}

// For a window that ended before the first pass saw it: one that ended under the daemon before, too, which is taken up
// again while its supervisor lingers. Its conversation may have gone on since in a window that opened it again, whose
// answers are that window's.
std::shared_ptr<UsageTracker> WindowUsage::followLate(Sess& window) {
  if (window.WindowType() != WindowType::kAgent || !usageAgent(window)) return nullptr;
  if (window.AgentSessionID().empty()) conversations_.Resolve(window);
  const Path transcript = usageTranscript(window);
  if (transcript.empty()) return nullptr;
  UsageTracker::Share share;
  for (const SessPtr& later : table_.List()) {
    if (later->CreatedAt() <= window.CreatedAt()) continue;
    const std::optional<agents::UsageStart>& start = later->UsageFrom();
    if (start && start->agent_session_id == window.AgentSessionID()) share.until = std::min(share.until, start->offset);
    // One whose record knows no start claims what was answered from its creation on.
    if (!start && later->AgentSessionID() == window.AgentSessionID()) {
      share.before = std::min(share.before, later->CreatedAt());
    }
  }
  return trackerOf(window, transcript, share);
}

void WindowUsage::tick(const Context& ctx, UsageTracker& tracker, const Sess& window, std::string_view failure) const {
  const auto record = [&](const agents::UsageDelta& delta) {
    if (recorder_) recorder_(window, tracker.transcript(), delta);
  };
  // What the cache proxy saw another window's agent ask for is that window's, in a transcript that both write.
  const auto whose = [&](const agents::UsageDelta& delta) -> std::optional<bool> {
    if (delta.answer_id.empty()) return std::nullopt;
    const std::optional<std::string> owner = owners_.Of(delta.answer_id);
    if (!owner) return std::nullopt;
    return *owner == window.ID();
  };
  // A compaction's calls are those that the window's agent was served while it compacted.
  const auto unrecorded = [&](const agents::UsageDelta& mark) {
    const Time end = mark.ts == Time{} ? Now() : mark.ts;
    return owners_.ServedTo(window.ID(), end - *mark.compaction - kServedSlack, end + kServedSlack);
  };
  if (const auto error = Try([&] { tracker.Tick(ctx, record, whose, unrecorded); }))
    log::Debug(failure, "session", window.ID(), "err", *error);
}

}  // namespace orvane::session
