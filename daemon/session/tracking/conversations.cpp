#include "session/tracking/conversations.h"

#include "agents/agent.h"
#include "base/collections.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "session/chat_view/chat_remote.h"
#include "session/pty/session.h"
#include "session/resume.h"

namespace orvane::session {
namespace {

constexpr Duration kRetryInterval = 1s, kSlowRetryInterval = 10s;
constexpr int kFastAttempts = 60;

// File times come from a coarser clock, so a file written just after a moment can look older than that.
constexpr Duration kFileClockTick = 10ms;

// What a window in the conversation claims: its transcript, or, of an agent that keeps none, its name.
Path claimOf(const Sess& window, const agents::Agent& agent, const std::string& id) {
  if (!agent.SupportsUsage()) return fmt::format("{}:{}", agent.Bin(), id);
  Path transcript;
  Try([&] { transcript = agent.TranscriptPath(window.Cwd(), id); });
  return transcript;
}

bool heldByAnother(const Conversations::Claims& claims, const Path& transcript, const std::string& window_id) {
  return ValueOr(claims, transcript, window_id) != window_id;
}

// How long a look at the window's screen may take, and how much of a prompt must be on it: the head of its first line,
// which a window of 80 columns shows whole though the program frames it and breaks its lines where it likes.
constexpr Duration kScreenWait = 2s;
constexpr size_t kShownPromptChars = 40;

// Between the words of a terminal's output: where it had blanks, or moved its cursor.
constexpr char kWordBreak = '\n';

// The printed characters of a terminal's output, without its control sequences, its words apart: as a program that
// draws a screen at will puts text in its place, a word may come apart from the next, but its letters stay in order.
std::string printedCharacters(std::string_view output) {
  std::string printed;
  const auto breakWord = [&] {
    if (!printed.empty() && printed.back() != kWordBreak) printed += kWordBreak;
  };
  for (size_t i = 0; i < output.size(); ++i) {
    const auto c = static_cast<unsigned char>(output[i]);
    if (c != '\x1b') {
      if (c > ' ' && c != 0x7f) {
        printed += static_cast<char>(c);
      } else {
        breakWord();
      }
      continue;
    }
    if (++i >= output.size()) break;
    if (output[i] == '[') {  // up to a final byte; only a change of colours leaves the cursor where it was
      while (++i < output.size() && (output[i] < '@' || output[i] > '~')) {
      }
      if (i < output.size() && output[i] != 'm') breakWord();
    } else if (Contains("]P_^", output.substr(i, 1))) {  // a string, up to BEL or ST
      while (++i < output.size() && output[i] != '\a' && !(output[i] == '\x1b' && i + 1 < output.size())) {
      }
      if (i < output.size() && output[i] == '\x1b') ++i;
    } else if (Contains("()*+#%", output.substr(i, 1))) {  // with one more byte
      ++i;
    } else {
      breakWord();
    }
  }
  return printed;
}

// Whether the screen has `head` from the start of a word, however its words are broken, and to the end of one when
// `whole`: a short prompt is in many a longer word.
bool showsFrom(std::string_view screen, std::string_view head, bool whole) {
  for (size_t start = 0;; ++start) {
    size_t at = start, matched = 0;
    for (; matched < head.size(); ++at, ++matched) {
      while (at < screen.size() && screen[at] == kWordBreak) ++at;
      if (at == screen.size() || screen[at] != head[matched]) break;
    }
    if (matched == head.size() && (!whole || at == screen.size() || screen[at] == kWordBreak)) return true;
    if ((start = screen.find(kWordBreak, start)) == screen.npos) return false;
  }
}

bool shows(const std::string& screen, std::string_view prompt) {
  const std::string_view line = prompt.substr(0, prompt.find('\n'));
  const std::string_view shown = FirstRunes(line, kShownPromptChars);
  std::string head = printedCharacters(shown);
  std::erase(head, kWordBreak);
  return !head.empty() && showsFrom(screen, head, shown.size() == line.size());
}

}  // namespace

bool Conversations::Resolve(Sess& window) {
  const agents::Agent* agent = AgentOf(window.Argv());
  if (!agent) return false;
  std::string id = ForksConversation(window.Argv()) ? "" : ResumedConversationID(window.Argv());
  if (id.empty() || !agent->SupportsResumeID() || !IsIdentifier(id) || id.starts_with('-')) {  // not an option
    if (heard_.Lock()->contains(window.ID())) return false;
    id = guess(window, *agent);
    if (id.empty() || !accept(window, *agent, id)) return false;
  } else if (const Path claimed = claimOf(window, *agent, id); !claimed.empty()) {
    Claim(claimed, window.ID());
  }
  window.SetAgentSessionID(id);
  return true;
}

// Whatever conversation of the window's folder was written last: another window's too, which the claims tell. Of an
// agent that records its users' prompts and no process, only one whose prompts the window shows.
std::string Conversations::guess(Sess& window, const agents::Agent& agent) const {
  std::vector<agents::Agent::Written> recent;
  if (const auto error = Try([&] { recent = agent.RecentPrompts(window.Cwd()); })) {
    log::Debug("agent prompts not read", "argv0", agent.Bin(), "cwd", window.Cwd(), "err", *error);
  }
  if (std::ranges::any_of(recent, [](const auto& written) { return !written.prompts.empty(); })) {
    return shownOn(window, agent, recent);
  }
  // The root of a supervised window is its supervisor, not the agent.
  const pid_t pid = dynamic_cast<const Session*>(&window) ? window.RootPid() : 0;
  std::string id;
  if (const auto error = Try([&] { id = agent.ResolveSessionID(window.Cwd(), pid); })) {
    log::Debug("agent session resolver error", "argv0", agent.Bin(), "cwd", window.Cwd(), "err", *error);
  }
  return id;
}

// Of conversations that name no process, the newest that no other window holds and whose user's words the window
// shows: windows opened at once in one folder each take their own, whichever of them changed last.
std::string Conversations::shownOn(Sess& window, const agents::Agent& agent,
                                   const std::vector<agents::Agent::Written>& recent) const {
  std::string printed;
  if (const auto error = Try([&] { printed = printedCharacters(window.Snapshot(Timeout(kScreenWait)).bytes); })) {
    log::Debug("agent window's screen not read", "id", window.ID(), "err", *error);
    return "";
  }
  for (const auto& [id, prompts] : recent) {
    if (ClaimedByAnother(claimOf(window, agent, id), window.ID())) continue;
    if (std::ranges::any_of(prompts, [&](const std::string& prompt) { return shows(printed, prompt); })) return id;
  }
  return "";
}

bool Conversations::ClaimedByAnother(const Path& transcript, const std::string& window_id) const {
  return heldByAnother(*claims_.Lock(), transcript, window_id);
}

// A chat learns its conversation from its supervisor.
void Conversations::WindowStarted(const SessPtr& window) {
  const bool native_agent = window->WindowType() == WindowType::kAgent && !ChatRemote::From(*window);
  if (!native_agent || !AgentOf(window->Argv()) || !window->AgentSessionID().empty()) return;
  table_.Go("conversation",
            [this, window](const Context& ctx) { keepLooking(CancelScope(ctx, window->Done().context()), *window); });
}

void Conversations::keepLooking(const Context& ctx, Sess& window) {
  for (int attempt = 1; clock_.Sleep(ctx, attempt <= kFastAttempts ? kRetryInterval : kSlowRetryInterval); ++attempt) {
    // What the cache proxy has seen the agent use is no guess, and must not be replaced by one.
    if (!window.AgentSessionID().empty() || Resolve(window)) return;
  }
}

bool Conversations::accept(const Sess& window, const agents::Agent& agent, const std::string& id) {
  const Path transcript = claimOf(window, agent, id);
  std::optional<Time> changed, born;
  if (!agent.SupportsUsage()) {
    changed = agent.ConversationChanged(window.Cwd(), id);
  } else if (const auto file = Stat(transcript)) {
    changed = file->modified, born = BirthTime(transcript);
  }
  if (!changed) return true;
  if (*changed + kFileClockTick < window.CreatedAt()) return false;
  // A fork's conversation is one that began after it; the one that it forked goes on elsewhere.
  const bool forking = ForksConversation(window.Argv());
  if (forking && born && *born + kFileClockTick < window.CreatedAt()) return false;

  const bool resuming = (ResumesConversation(window.Argv()) && !forking) || id == window.AgentSessionID();
  const auto claims = claims_.Lock();
  if (heldByAnother(*claims, transcript, window.ID()) && !resuming) return false;
  (*claims)[transcript] = window.ID();
  return true;
}

}  // namespace orvane::session
