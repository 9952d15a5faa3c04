#include "session/lock.h"

#include <unistd.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "session/data_dir.h"

namespace orvane::session {
namespace {

constexpr Duration kLockRetry = 200ms;
constexpr size_t kMaxPidBytes = 64;

}  // namespace

Lock::Lock(File file) : file_(std::move(file)) {
  try {
    file_.Truncate(0);
    file_.Seek(0);
    file_.Write(fmt::format("{}\n", ::getpid()));
  } catch (const Error& error) {
    log::Warn("pid в daemon.lock не записан", "err", error);
  }
}

Lock Lock::Acquire(const Path& data_dir, Duration wait) {
  SecureDataDir(data_dir);
  File file = Wrapping("open lock file", [&] { return File::Open(FilePath(data_dir), O_RDWR | O_CREAT); });
  if (file.TryLock()) return Lock(std::move(file));
  if (wait > 0s) log::Info("жду, пока предыдущий демон отпустит лок", "wait", wait);
  if (PollUntil(Timeout(wait), kLockRetry, [&] { return file.TryLock(); })) return Lock(std::move(file));
  throw Error("daemon already running (lock held on {})", file.path());
}

Lock Lock::FromFD(Fd fd, const Path& data_dir) {
  SetCloseOnExec(fd.get(), true);
  return Lock(File(std::move(fd), FilePath(data_dir)));
}

std::optional<pid_t> Lock::Owner(const Path& data_dir) {
  auto file = File::OpenRegular(FilePath(data_dir));
  if (!file || file->TryLock()) return std::nullopt;
  return ParseInt<pid_t>(Trim(file->ReadAt(0, kMaxPidBytes))).value_or(0);
}

}  // namespace orvane::session
