// A window's output: the scrollback file, the screen that it draws, and those who follow it. One thread appends and
// never waits for a reader; any thread may attach or take a snapshot. Owned by one Session; streams may outlive it.
#pragma once

#include "base/files.h"
#include "base/queue.h"
#include "session/pty/pty.h"
#include "session/sess.h"
#include "terminal/screen_model.h"

namespace orvane::session {

// How many chunks a reader may fall behind before it is dropped.
inline constexpr size_t kSubscriberBufferChunks = 8192;

class Output {
 public:
  // Goes on at the end of `scrollback`, with `screen` as what the terminal shows there.
  Output(File scrollback, TerminalSize size, std::string_view screen = "");
  ~Output() { endStreams(); }

  // Throws when the file cannot be written.
  void Append(std::string_view bytes);

  // After the last Append. Streams end once they have delivered what they hold.
  void Close();

  std::unique_ptr<ChunkStream> Attach(uint64_t from);
  ScreenSnapshot Snapshot() const;
  void Resize(TerminalSize size);
  uint64_t Size() const { return state_.Lock()->size; }

 private:
  struct Subscriber {
    Queue<Chunk> queue{kSubscriberBufferChunks};
    std::atomic<bool> dropped = false;
  };
  class Follower;

  // One lock over all three, so that a snapshot or a new subscriber stands at exactly one offset.
  struct State {
    uint64_t size = 0;
    std::unique_ptr<terminal::ScreenModel> screen;
    std::vector<std::weak_ptr<Subscriber>> subscribers;
    bool closed = false;
  };

  void endStreams();

  File scrollback_;
  Guarded<State> state_;
};

}  // namespace orvane::session
