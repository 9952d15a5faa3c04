// The append-only record of one conversation: one event a line. An offset into it is valid when it is 0, the size, or
// just after a line feed. One supervisor writes a log; anyone may read it.
#pragma once

#include "base/backlog.h"
#include "base/files.h"
#include "base/tasks.h"
#include "chat/control.h"
#include "chat/event.h"

namespace orvane::chat {

inline constexpr Sentinel ErrLogLocked{"chat: log is open in another supervisor"};
inline constexpr Sentinel ErrLogClosed{"chat: log closed"};
inline constexpr Sentinel ErrInvalidOffset{"chat: offset is not a line boundary of the log"};

inline constexpr size_t kToolOutputCapBytes = 32 * KiB;
// The most of an agent's text that one event holds, as much as a user's message may. A longer text is logged in pieces,
// each a message that a reader can be sent.
inline constexpr size_t kMaxTextEventBytes = kMaxMessageBytes;
inline constexpr Duration kCoalesceWindow = 100ms;

// The start of a tool's text that a log keeps. Sets `truncated` when that is not all of it.
std::string CapOutput(std::string_view text, bool* truncated = nullptr);

// Whole lines of a log.
struct Chunk {
  uint64_t offset = 0;  // of the first byte
  std::string data;
  bool is_replay = false;  // they were there before the reader came
};

// Whether `offset` is valid in the first `size` bytes of a log.
bool IsLineBoundary(const File& log, uint64_t offset, uint64_t size);

// The whole lines among the next 64 KiB of [from, to), or one longer line. Empty when no line ends there. A longer line
// is counted in `backlog` before it is read.
std::string ReadLines(const File& log, uint64_t from, uint64_t to, Backlog* backlog = nullptr);
// The same, telling `holding` what the read holds before it takes more room: a read's worth while it looks for the
// end of a line, then the lines. `holding` may throw to stop the read.
std::string ReadLines(const File& log, uint64_t from, uint64_t to, const std::function<void(size_t)>& holding);

// The writing side. Thread-safe; owned by the chat supervisor.
class Log {
  struct Shared;

 public:
  // Reads the log at its own pace, from the file, so it never holds the writer up. For one thread; it may outlive the
  // log.
  class Follower {
   public:
    // The size of the log when following began.
    uint64_t snapshot() const { return snapshot_; }

    // Waits for more lines. Nothing when `ctx` ended, or the log is closed and all of it was read. The lines are
    // counted in `backlog`, when there is one, as they are read: its owner gives them back.
    std::optional<Chunk> Next(const Context& ctx, Backlog* backlog = nullptr);

   private:
    friend class Log;
    std::shared_ptr<Shared> log_;
    File file_;
    uint64_t position_ = 0, snapshot_ = 0;
  };

  // Creates what is missing, takes the file's lock and cuts off a torn last line. Throws ErrLogLocked.
  explicit Log(const Path& path, Clock& clock = Clock::Real());
  ~Log();

  // Stamps the event and caps its tool output. Agent text is held back for kCoalesceWindow, to be joined with the
  // fragments that follow, but never past another event nor beyond kMaxTextEventBytes; a longer text is written in
  // pieces of that size. Throws ErrLogClosed, ErrBadEvent or the write's failure.
  void Append(Event event);

  // Without what is held back.
  uint64_t Size() const;

  // Writing goes on under the new name.
  void Rename(const Path& path);

  // Writes what is held back, ends the followers and releases the lock.
  void Close();

  // Throws ErrInvalidOffset.
  Follower FollowSnapshot(uint64_t from);

 private:
  void flushWhenDue(const Context& ctx);

  Clock& clock_;
  const std::shared_ptr<Shared> shared_;
  TaskGroup flusher_;
};

// Cuts off what follows the last line feed of the log at `path`, unless a supervisor holds it: a power cut can leave
// the end of a log that it was writing torn, or as zeros that stand for bytes that never reached the disk. Returns the
// number of bytes cut.
uint64_t CutTornTail(const Path& path);

// CutTornTail for every log under chats/ that no supervisor holds, as the daemon starts; a log of an ended window is
// never opened for writing again. Logs what it cuts.
void CutTornTails(const Path& data_dir);

struct Entry {
  uint64_t offset = 0;  // just past the event's line
  Event event;
};

// Hands `visit` each event from `from` on, in constant memory and without the lock. A last line without its line feed
// is left out. Throws "offset <n>: ..." (ErrBadEvent) at the first line that is no event.
void ReadEvents(const Path& path, uint64_t from, const std::function<void(Entry)>& visit);
std::vector<Entry> ReadEvents(const Path& path, uint64_t from = 0);

}  // namespace orvane::chat
