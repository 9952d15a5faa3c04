#include "session/tracking/agent_sessions.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "session/chat_view/chat_remote.h"

namespace orvane::session {
namespace {

constexpr size_t kTranscriptTailBytes = 256 * KiB;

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
    const uint64_t from = size > kTranscriptTailBytes ? size - kTranscriptTailBytes : 0;
    tail = file->ReadAt(from, static_cast<size_t>(size - from));
  });
  if (!tail) return "";
  const auto lines = Split(*tail, "\n");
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
  if (!window || !window->Running() || window->AgentSessionID() == session_id) return;
  if (ChatRemote::From(*window)) return;  // a chat window learns its conversation from its supervisor
  const agents::Agent* agent = AgentOf(window->Argv());
  if (!agent || !agent->SupportsUsage()) return;
  Path transcript;
  if (Try([&] { transcript = agent->TranscriptPath(window->Cwd(), session_id); }) || transcript.empty()) return;
  if (!Stat(transcript)) return;
  if (const std::string entrypoint = entrypoints_.Get(transcript); !entrypoint.empty() && entrypoint != "cli") {
    return log::Debug("agent session: неинтерактивный диалог в окне пропущен", "session", window_id, "sid", session_id,
                      "entrypoint", entrypoint);
  }
  if (conversations_.ClaimedByAnother(transcript, window_id)) return;
  log::Info("agent session: окно сменило диалог", "session", window_id, "from", window->AgentSessionID(), "to",
            session_id);
  window->SetAgentSessionID(session_id);
}

}  // namespace orvane::session
