#include "session/pty/pty.h"

#include <sys/ioctl.h>

#include "base/files.h"

namespace orvane::session {

PtyProcess StartOnPty(Command command, TerminalSize size) {
  Stream master(File::Open("/dev/ptmx", O_RDWR).Release());
  char name[64];
  if (::unlockpt(master.fd()) != 0 || ::ptsname_r(master.fd(), name, sizeof name) != 0) ThrowErrno("unlock /dev/ptmx");
  SetPtySize(master.fd(), size);
  const File slave = File::Open(name, O_RDWR);
  command.in = command.out = command.err = Stdio::To(slave.fd());
  command.group = Command::Group::kOwnTerminal;
  return {std::move(master), Process::Start(command)};
}

void SetPtySize(int master, TerminalSize size) {
  const winsize window{size.rows, size.cols};
  if (::ioctl(master, TIOCSWINSZ, &window) < 0) ThrowErrno("resize pty");
}

TerminalSize GetPtySize(int master) {
  winsize window{};
  ::ioctl(master, TIOCGWINSZ, &window);
  return {window.ws_col, window.ws_row};
}

}  // namespace orvane::session
