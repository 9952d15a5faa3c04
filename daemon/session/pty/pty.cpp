#include "session/pty/pty.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <array>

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

// Measured with a window that floods a plain log and a coloured one: 8 waiters brought the output to x1.2 of a bare
// reader's rate, 16 to x1.3-1.5 and 32 to x1.5-1.7, with the daemon's CPU for the log the same or less.
constexpr size_t kFlushWaiters = 32;

void FlushWaiters::Register(int master) {
  if (epoll_) return;
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return;
  // A set holds one waiter for each descriptor of a file, and keeps it while the file stays open, so the copies need
  // not outlive their waiters.
  std::array<Fd, kFlushWaiters> copies;
  for (Fd& copy : copies) {
    copy = Fd(::fcntl(master, F_DUPFD_CLOEXEC, 0));
    epoll_event event{.events = EPOLLIN};
    if (!copy || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, copy.get(), &event) < 0) break;
  }
  epoll_ = std::move(epoll);
}

Arrivals::Arrivals(int master) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), master_(master) {
  epoll_event event{.events = EPOLLIN};
  if (epoll_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, master, &event) < 0) epoll_.Close();
}

bool Arrivals::Came() const {
  if (!epoll_) return true;
  epoll_event event;
  return ::epoll_wait(epoll_.get(), &event, 1, 0) > 0;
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
