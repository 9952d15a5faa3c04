// A window's output: the scrollback file, the screen that it draws, and those who follow it. One thread appends and
// never waits for a reader; any thread may attach or take a snapshot. Owned by one Session; streams may outlive it.
// The screen follows behind in a flood, on a thread of its own while the flood lasts, so that the appending thread goes
// back to its terminal sooner: parsing a redraw's escapes costs about as much as reading them. A snapshot or a resize
// first writes to the screen what it has not seen yet, so that it stands at the offset where the file and the
// subscribers are. An ended window stays listed for a long while, so its screen goes once it has ended: what a snapshot
// of it draws is kept in a file beside the scrollback, which an attach replays as ever. Once the window has been quiet
// for a second, a thread packs the screen's history, and ends; while output goes on, it packs each block of history
// that has been full for a second. A stream that waits with nothing queued may take a short
// live chunk that follows a pause, such as an echo, straight from the appending thread, through a sink that sends it
// without waiting (NextOrSend); it is queued as ever when the sink cannot, and always in a flood, whose writes would
// slow the appending thread down.
#pragma once

#include <deque>

#include "base/backlog.h"
#include "base/files.h"
#include "base/lazy_sync.h"
#include "base/tasks.h"
#include "session/pty/pty.h"
#include "session/sess.h"
#include "terminal/screen_model.h"

namespace orvane::session {

// How far a reader may fall behind before it is dropped: so many chunks, or so many bytes, since a flood's pieces are
// gathered up to 32 KiB and its chunks alone would let one reader that stopped reading hold 256 MiB of a window's
// output. All the readers of the process together hold no more than their BacklogBudget, which drops those furthest
// behind to make room.
inline constexpr size_t kSubscriberBufferChunks = 8192;
inline constexpr size_t kSubscriberBufferBytes = 32 * MiB;

class Output {
 public:
  // Goes on at the end of `scrollback`, with `screen` as what the terminal shows there. `clock` tells a chunk after a
  // pause from one of a flood.
  Output(File scrollback, TerminalSize size, std::string_view screen = "", const Clock& clock = Clock::Real());
  ~Output() { endStreams(); }

  // Throws when the file cannot be written, after the streams have had the bytes.
  void Append(std::string_view bytes);

  // After the last Append. Streams end once they have delivered what they hold, and the screen is let go.
  void Close();
  // After Close, once the window is no longer listed: its last screen's file goes.
  void Forget();

  // `queue_bytes` bounds what the stream's queue may hold before it is dropped.
  std::unique_ptr<ChunkStream> Attach(uint64_t from, size_t queue_bytes = kSubscriberBufferBytes);
  // Replays [from, to) of a scrollback file to which nothing appends any more, and ends.
  static std::unique_ptr<ChunkStream> Replay(Path scrollback, uint64_t from, uint64_t to);
  // An ended window's screen drawn again, at `size`, from the end of its output: where its saved screen is gone.
  static std::string DrawFromEnd(const Path& scrollback, TerminalSize size);
  ScreenSnapshot Snapshot();
  void Resize(TerminalSize size);
  uint64_t Size() const { return state_.Lock()->size; }
  // What the screen's history holds in memory; 0 once the window has ended.
  size_t HistoryBytes();

 private:
  // A live chunk on its way to the streams. Its bytes are copied once, and only when a stream must keep them: one whose
  // sink sends them at once needs no copy.
  class Offered {
   public:
    Offered(uint64_t offset, std::string_view bytes) : offset_(offset), bytes_(bytes) {}
    uint64_t offset() const { return offset_; }
    std::string_view bytes() const { return bytes_; }
    const Chunk& Kept();

   private:
    const uint64_t offset_;
    const std::string_view bytes_;
    Chunk kept_;
  };

  // What one stream has yet to take. Its chunks wait in a queue of its own, or, while its reader waits with none
  // queued, a small one may go straight to the reader's sink. A subscriber that is dropped lets its queue go at once:
  // its reader comes back for those bytes from the file.
  class Subscriber {
   public:
    explicit Subscriber(size_t queue_bytes = kSubscriberBufferBytes) : queue_bytes_(queue_bytes) {}

    // Never waits for the reader. False once the subscriber is closed, or now dropped as too far behind. Only a chunk
    // that may go `directly` is offered to the sink. Takes no lock that the budget's drops take, but the subscriber's.
    bool Offer(Offered& chunk, bool directly);
    void Close();
    // Nothing once closed and empty; throws ErrSubscriberDropped when it was dropped.
    std::optional<Chunk> Take(const Context& ctx, ChunkSink* sink);

   private:
    struct State {
      std::deque<Chunk> chunks;
      size_t bytes = 0;           // in `chunks`
      ChunkSink* sink = nullptr;  // set only while its reader waits with nothing queued
      bool owed = false;          // the sink took a chunk in part, and its reader must send the rest first
      bool closed = false, dropped = false;
    };

    // Under the lock. Hands the queue to `doomed`, to be freed once the lock is let go.
    void drop(State& state, std::deque<Chunk>& doomed);

    const size_t queue_bytes_;
    Guarded<State> state_;
    Condition changed_;
    // Last, so that it leaves the budget, whose drops reach the state, first.
    Backlog backlog_{BacklogBudget::Process(), [this] {
                       {
                         std::deque<Chunk> doomed;
                         drop(*state_.Lock(), doomed);
                       }
                       backlog_.LetGo();
                     }};
  };
  class Follower;

  // One lock over the file's size, what the screen has yet to see and the subscribers, so that a snapshot or a new
  // subscriber stands at exactly one offset.
  struct State {
    uint64_t size = 0;
    Instant appended;        // when the last chunk came
    std::string unseen;      // the bytes before `size` that the screen has yet to draw
    bool following = false;  // a thread writes `unseen` to the screen a batch at a time
    std::vector<std::weak_ptr<Subscriber>> subscribers;
    bool closed = false;
  };

  // Under the screen's lock: the model while the window lives, then what its last snapshot draws. That is kept in the
  // file beside the scrollback, or here when the file cannot be written.
  struct Drawn {
    std::unique_ptr<terminal::ScreenModel> model;
    std::optional<size_t> saved_bytes;  // of the file, once written
    std::string last;
    TerminalSize size;     // the screen's, as it ended
    bool packing = false;  // a thread packs the model's history once the window is quiet
    bool forgotten = false;
  };

  void endStreams();
  void keepLastScreen();
  std::string savedScreen(size_t bytes, TerminalSize size) const;
  // Writes to the screen what it has not seen yet, through `batch`, and returns the offset that it then stands at.
  uint64_t catchUp(Drawn& drawn, std::string& batch);
  // Where the screen's history waits to be packed and no thread packs it yet, starts one.
  void startPacking(Drawn& drawn);
  void follow(const Context& ctx);
  void pack(const Context& ctx);

  File scrollback_;
  SyncSlot scrollback_sync_;
  const Path last_screen_path_;
  const Clock& clock_;
  // Taken before `state_` wherever both are held.
  Guarded<Drawn> screen_;
  Guarded<State> state_;
  Condition batch_came_;
  // Last, so that the follower and the packer have stopped before what they use goes.
  TaskGroup follower_;
};

}  // namespace orvane::session
