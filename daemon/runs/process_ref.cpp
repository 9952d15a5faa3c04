/*
 * Keeps a process as a line "pid start" and checks it against the system's process table.
 */
#include "runs/process_ref.h"

#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"

namespace orvane::runs {
namespace {

// Counted from 1, as in proc(5).
constexpr size_t kNameField = 2, kStartField = 22;

std::string statField(pid_t pid, size_t field) {
  const std::optional<Strings> stat = ProcessStat(pid);
  return stat && field < stat->size() ? (*stat)[field] : "";
}

std::string lineOf(const ProcessRef& process) {
  return Trimmed(fmt::format("{} {}", process.pid, process.start)) + "\n";
}

}  // namespace

ProcessRef ProcessRef::Of(pid_t pid) { return {pid, statField(pid, kStartField)}; }

ProcessRef ProcessRef::Read(const Path& file) {
  const std::string line = TryReadFile(file, KiB).value_or("");
  std::vector<std::string_view> words = Words(line);
  // Pads a short or missing line, which then reads as pid 0.
  words.resize(2);
  return {ParseInt<pid_t>(words[0]).value_or(0), std::string(words[1])};
}

void ProcessRef::Write(const Path& file) const { WriteFileAtomic(file, lineOf(*this)); }

bool ProcessRef::Claim(const Path& file) const {
  WriteFileIfAbsent(file, lineOf(*this));
  // The first writer wins; reading back tells each caller who that was.
  const ProcessRef named = Read(file);
  return named.pid == pid && named.start == start;
}

bool ProcessRef::Signalable() const {
  // Signal 0 only tests for existence, and EPERM means that the process exists under another user.
  // Pids of 0 and below would address groups.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM) && (start.empty() || start == statField(pid, kStartField));
}

bool ProcessRef::Alive() const {
  if (!Signalable()) return false;
  if (ProcessAlive(pid)) return true;
  // With no start time to go by, only a process with this one's name is reaped.
  if (!start.empty() || statField(pid, kNameField) == statField(::getpid(), kNameField))
    ::waitpid(pid, nullptr, WNOHANG);
  return false;
}

}  // namespace orvane::runs
