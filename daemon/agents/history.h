// Reading an agent's past conversations piece by piece, for the history index. Readers keep no state; thread-safe.
#pragma once

#include <functional>

#include "agents/transcript/files.h"

namespace orvane::agents {

inline constexpr size_t kHistoryTextBytes = 8192;

struct HistoryMessage {
  enum class Role {
    kAnnouncement,  // only says that the session exists, and where
    kUser,
    kAssistant,
    kTitle,
  };

  std::string session_id;
  std::string cwd;  // empty when this record does not tell
  Role role = Role::kAnnouncement;
  std::string text;
  Time ts;
};

using HistorySink = std::function<void(const HistoryMessage&)>;

class HistoryReader {
 public:
  // The conversation files that are not empty.
  virtual std::vector<HistoryFile> HistoryFiles() const = 0;

  // Emits what the complete lines from `offset` on hold, and returns where the next call must begin. Throws when the
  // file cannot be opened.
  virtual uint64_t ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const = 0;

 protected:
  ~HistoryReader() = default;
};

// Trimmed, and cut to kHistoryTextBytes.
std::string CapText(std::string_view text);

// Emits `message` with its text capped, unless no text is left.
void EmitText(const HistorySink& emit, HistoryMessage message);

// For the words "user" and "assistant".
std::optional<HistoryMessage::Role> SpeakerRole(std::string_view word);

// Whether the agent's program, not the user, put that text into the user's turn.
inline bool Injected(std::string_view text) { return TrimLeft(text).starts_with('<'); }

}  // namespace orvane::agents
