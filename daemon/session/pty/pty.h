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

void SetPtySize(int master, TerminalSize size);
TerminalSize GetPtySize(int master);  // 0 by 0 when it does not tell

}  // namespace orvane::session
