/*
 * Moves an agent window to the conversation that its requests name, once the transcript shows that
 * it may be taken. Follow answers at once where it can and parks an id whose transcript does not
 * exist yet in unwritten_; Run tries the parked ids again until they are taken or refused, or
 * their window is gone. Both go through follow, which asks EntrypointCache for the entrypoint and
 * Conversations whether another window has the transcript. Locks are held for the maps alone, not
 * while transcripts are read.
 */
#include "session/tracking/agent_sessions.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "session/chat_view/chat_remote.h"
#include "session/resume.h"

namespace orvane::session {
namespace {

constexpr size_t kTranscriptTailBytes = 256 * KiB;
constexpr Duration kUnwrittenRecheck = 1s;

}  // namespace

std::string TranscriptEntrypoint(const Path& transcript) {
  struct Line {
    std::string entrypoint;
    void Fields(json::Fields& field) { field("entrypoint", entrypoint); }
  };
  std::optional<std::string> tail;
  Try([&] {
    auto file = File::OpenRegular(transcript);
    if (!file) return;
    const uint64_t size = file->Size();
    // At most the last 256 KiB: a 300 KiB transcript is read from 44 KiB on, a shorter one whole.
    // The first line may then be only the end of one.
    const uint64_t from = size > kTranscriptTailBytes ? size - kTranscriptTailBytes : 0;
    tail = file->ReadAt(from, static_cast<size_t>(size - from));
  });
  if (!tail) return "";
  const auto lines = Split(*tail, "\n");
  // From the end, so that the latest entrypoint wins; a line that does not decode, or names an
  // empty one, is passed over.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!Contains(*line, "\"entrypoint\"")) continue;
    if (const auto decoded = json::TryDecode<Line>(*line); decoded && !decoded->entrypoint.empty()) {
      return decoded->entrypoint;
    }
  }
  return "";
}

std::string EntrypointCache::Get(const Path& transcript) {
  const Instant now = clock_.Monotonic();
  // The lock ends with this if, so two callers may read the same path at once; the later to finish
  // leaves its verdict. An empty entrypoint is kept for a minute too.
  if (auto verdicts = verdicts_.Lock(); verdicts->contains(transcript)) {
    const Verdict& verdict = verdicts->at(transcript);
    if (now - verdict.at < kRecheck) return verdict.entrypoint;
  }
  std::string entrypoint = read_(transcript);  // without the lock
  auto verdicts = verdicts_.Lock();
  if (!verdicts->contains(transcript) && verdicts->size() >= kSize) {
    verdicts->erase(std::ranges::min_element(*verdicts, {}, [](const auto& entry) { return entry.second.at; }));
  }
  (*verdicts)[transcript] = {entrypoint, now};
  return entrypoint;
}

void AgentSessions::Follow(const std::string& window_id, const std::string& session_id) {
  const SessPtr window = table_.Get(window_id);
  if (!window || !window->Running()) return;
  if (ChatRemote::From(*window)) return;  // a chat window learns its conversation from its supervisor
  conversations_.Heard(window_id);
  const Verdict verdict = window->AgentSessionID() == session_id ? Verdict::kTaken : follow(*window, session_id);
  auto unwritten = unwritten_.Lock();
  if (verdict == Verdict::kNotYetWritten) {
    (*unwritten)[window_id] = session_id;
    unwritten_added_.Notify();
  } else {
    // Taken or refused, the newer id also ends the wait for an earlier one, or Run could move the
    // window back to it.
    unwritten->erase(window_id);
  }
}

void AgentSessions::Run(const Context& ctx, Clock& clock) {
  const auto waiting = [&] { return !unwritten_.Lock()->empty(); };
  RunEveryWhileBusy(ctx, clock, kUnwrittenRecheck, "agent sessions", unwritten_added_, waiting, [&] {
    for (const auto& [window_id, session_id] : unwritten_.Copy()) {
      const SessPtr window = table_.Get(window_id);
      const bool gone = !window || !window->Running();
      if (gone || follow(*window, session_id) != Verdict::kNotYetWritten) {
        auto unwritten = unwritten_.Lock();
        // Follow may have parked a newer id while this one was looked at, and that one must stay.
        if (ValueOr(*unwritten, window_id) == session_id) unwritten->erase(window_id);
      }
    }
  });
}

AgentSessions::Verdict AgentSessions::follow(Sess& window, const std::string& session_id) {
  const agents::Agent* agent = AgentOf(window.Argv());
  if (!agent || !agent->SupportsUsage()) return Verdict::kRefused;
  Path transcript;
  if (Try([&] { transcript = agent->TranscriptPath(window.Cwd(), session_id); }) || transcript.empty()) {
    return Verdict::kRefused;
  }
  // Comes before the cache: a missing file's empty entrypoint would be kept for a minute, and an
  // empty one is let through below.
  if (!Stat(transcript)) return Verdict::kNotYetWritten;
  if (const std::string entrypoint = entrypoints_.Get(transcript); !entrypoint.empty() && entrypoint != "cli") {
    log::Debug("agent session: неинтерактивный диалог в окне пропущен", "session", window.ID(), "sid", session_id,
               "entrypoint", entrypoint);
    return Verdict::kRefused;
  }
  // A window opened on another's conversation shares it; the answers tell whose is whose.
  const bool opened_on_it = !ForksConversation(window.Argv()) && ResumedConversationID(window.Argv()) == session_id;
  if (!opened_on_it && conversations_.ClaimedByAnother(transcript, window.ID())) return Verdict::kRefused;
  if (window.AgentSessionID() == session_id) return Verdict::kTaken;
  log::Info("agent session: окно сменило диалог", "session", window.ID(), "from", window.AgentSessionID(), "to",
            session_id);
  window.SetAgentSessionID(session_id);
  return Verdict::kTaken;
}

}  // namespace orvane::session
