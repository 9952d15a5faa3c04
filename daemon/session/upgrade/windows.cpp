/*
 * Takes this process's windows across the exec. The old image turns them into records with
 * FreezeWindows; the new one rebuilds them with AdoptWindows from each record and its inherited
 * terminal. An exec keeps the process id, so the programs are still children of this process, and
 * ReapOtherChildren sees to those that no record names.
 */
#include "session/upgrade/windows.h"

#include <unistd.h>

#include "base/log.h"
#include "session/pty/session.h"

namespace orvane::session {
namespace {

constexpr Duration kFreezeTimeout = 5s;
constexpr Duration kOrphanGrace = 3s;

// A number that names anything else may belong to someone by now, and must not be closed.
Fd takeTerminal(int fd) {
  struct stat status;
  if (::fstat(fd, &status) < 0) ThrowErrno("pty fd {}", fd);
  if (!S_ISCHR(status.st_mode)) throw Error("pty fd {} is not a character device", fd);
  // Ownership starts here, after both tests; a number that failed them is left open.
  return Fd(fd);
}

void killOrphan(const Context& ctx, pid_t pid) {
  const Process orphan = Process::Adopt(pid);  // sends SIGKILL when it goes
  // A program that has already ended is only reaped. One that ignores SIGTERM for kOrphanGrace is
  // killed when `orphan` is destroyed.
  if (!orphan.TryWait()) orphan.Signal(SIGTERM);
  orphan.Wait(ctx.WithTimeout(kOrphanGrace));
}

}  // namespace

std::vector<HandoffSession> FreezeWindows(const WindowTable& table, Thaw& thaw) {
  std::vector<HandoffSession> records;
  for (const SessPtr& any : table.ListRunning()) {
    const auto window = std::dynamic_pointer_cast<Session>(any);
    if (!window) continue;
    // Registered before the freeze, so a window whose Freeze throws or times out halfway is thawed
    // as well.
    thaw.Add(MakePermit([window] { window->Thaw(); }));
    auto record = Wrapping("session " + window->ID(), [&] { return window->Freeze(Timeout(kFreezeTimeout)); });
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

void AdoptWindows(const Path& data_dir, const std::vector<HandoffSession>& records, WindowTable& table) {
  for (const HandoffSession& record : records) {
    try {
      const auto window = Session::Adopt(data_dir, record, takeTerminal(record.pty_fd));
      table.Add(window);
      log::Info("handoff: окно принято", "id", record.id, "pid", record.pid, "size", window->Size());
    } catch (const Error& error) {
      log::Warn("handoff: окно не принято, гашу", "id", record.id, "pid", record.pid, "err", error);
      // A pid of 0, the default, would make a signal reach the daemon's whole process group. The
      // wait runs as a task so that it does not hold up the other windows.
      if (record.pid > 0) table.Go("orphan", [pid = record.pid](const Context& ctx) { killOrphan(ctx, pid); });
    }
  }
}

void ReapOtherChildren(const std::vector<HandoffSession>& records) {
  constexpr size_t kParentField = 4;
  const std::string self = std::to_string(::getpid());
  for (const DirEntry& entry : TryListDir("/proc")) {
    const pid_t pid = ParseInt<pid_t>(entry.name).value_or(0);
    // Names that are not numbers give 0 and are skipped. Recorded programs are left to their
    // window or to killOrphan, since an exit status can be collected only once.
    if (pid == 0 || std::ranges::count(records, pid, &HandoffSession::pid) > 0) continue;
    if (const auto stat = ProcessStat(pid); stat && stat->at(kParentField) == self) ReapWhenDone(pid);
  }
}

}  // namespace orvane::session
