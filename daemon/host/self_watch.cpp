/*
 * Tells by path alone whether a file lies in an application bundle, and polls one file until it
 * has changed and then held still, when it hands over through a callback.
 */
#include "host/self_watch.h"

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"

namespace orvane::host {
namespace {

std::optional<FileInfo> statID(const Path& path) {
  auto info = Stat(path);
  if (!info || !info->is_regular()) return std::nullopt;
  info->mode = 0;  // a chmod makes no new file
  return info;
}

}  // namespace

bool InAppBundle(const Path& file) { return DirName(file).native().ends_with(".app/Contents/MacOS"); }

Path BundleExecutable() { return InAppBundle(ExecutablePath()) ? ExecutablePath() : Path(); }

bool InOwnBundle(const Path& file) {
  const Path self = BundleExecutable();
  return !self.empty() && DirName(file) == DirName(self);
}

void WatchBinary(const Context& ctx, Clock& clock, const Path& path, const std::function<void()>& upgrade) {
  const auto running = statID(path);
  std::optional<FileInfo> previous, tried;
  while (running && clock.Sleep(ctx, kWatchInterval)) {
    const auto current = statID(path);
    // Compares with the last look and stores this one in a single step; a file seen for the first
    // time differs from what was stored, so it waits another interval.
    const bool settled = std::exchange(previous, current) == current;
    if (!current || current == running || current == tried || !settled) continue;

    log::Info("appupdate: бинарь приложения заменён — handoff на новый", "binary", path);
    // Set before the call, so that a throw leaves this file marked and later looks pass over it.
    tried = current;  // after an upgrade that works, this image is gone
    if (const auto error = Try(upgrade)) {
      log::Warn("appupdate: handoff на новый бинарь не прошёл", "binary", path, "err", *error);
    }
  }
}

}  // namespace orvane::host
