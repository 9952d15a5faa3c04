// Pseudo-terminals.
#pragma once

#include "base/process.h"

namespace orvane::session {

struct TerminalSize {
  uint16_t cols = 0, rows = 0;

  // 80 by 24 unless both are given.
  TerminalSize OrDefault() const { return cols && rows ? *this : TerminalSize{80, 24}; }
};

struct PtyProcess {
  Stream master;
  Process process;
};

// Starts the command as the leader of a new session, on a new terminal.
PtyProcess StartOnPty(Command command, TerminalSize size);

// Waiters on a terminal's master that never wait, which let a program that floods the terminal write for much less. The
// kernel moves what a program writes over to the master's side in passes of a worker thread, each of which goes on
// until it has caught up with the program. A quick pass catches up after a line or two, and then nearly every line that
// the program writes has to wake the worker again, which costs the program more than the write itself. Each waiter
// makes a step of a pass a little longer, since the kernel tells it of each arrival; with enough of them a pass stays
// behind the program for as long as the flood lasts, and the program's writes ride on it. They change no byte, and a
// terminal without them works the same, only slower; but each arrival, a keystroke's echo too, pays for them.
class FlushWaiters {
 public:
  // Nothing when they are registered already, or when the kernel refuses them.
  void Register(int master);
  void Drop() { epoll_.Close(); }
  bool Registered() const { return static_cast<bool>(epoll_); }

 private:
  Fd epoll_;
};

// Tells whether output has come to a terminal's master without asking the terminal. A read or a poll of a master that
// finds nothing first waits, asleep, for the kernel's pass that is moving output over to end: a reader that looks for a
// keystroke's echo would sleep through the very pass that brings it, and then wait to be woken as long as the echo
// took to come. The kernel tells an epoll set of each arrival, and the set answers from its own list until then.
class Arrivals {
 public:
  // Without a set of its own, which only a want of descriptors can cause, the terminal is asked as before.
  explicit Arrivals(int master);
  // Whether output may wait to be read. It never sleeps, and asks the terminal only once it has told of an arrival.
  bool Came() const;
  // What to poll for output.
  int fd() const { return epoll_ ? epoll_.get() : master_; }

 private:
  Fd epoll_;
  int master_;
};

void SetPtySize(int master, TerminalSize size);
TerminalSize GetPtySize(int master);  // 0 by 0 when it does not tell

}  // namespace orvane::session
