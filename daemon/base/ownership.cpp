#include "base/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"

namespace orvane {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// One element of a path that has no links left in it.
std::optional<std::string> whyNotOwn(const Path& element) {
  struct stat info {};
  if (::lstat(element.c_str(), &info) < 0) return fmt::format("{} cannot be looked at: {}", element, ::strerror(errno));
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return fmt::format("{} is owned by another user (uid {})", element, info.st_uid);
  }
  const bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
  if ((info.st_mode & kWritableByOthers) && !sticky_folder) {
    return fmt::format("{} is writable by {} (mode {:04o})", element, info.st_mode & S_IWOTH ? "others" : "its group",
                       info.st_mode & 07777);
  }
  return std::nullopt;
}

std::optional<std::string> whyNotOwnFrom(Path element) {
  for (;;) {
    if (auto why = whyNotOwn(element)) return why;
    if (!element.has_relative_path()) return std::nullopt;
    element = element.parent_path();
  }
}

}  // namespace

std::optional<std::string> WhoElseMayChange(const Path& path) {
  const auto real = RealPath(path);
  if (!real) return fmt::format("{} cannot be looked at: {}", path, ::strerror(errno));
  return whyNotOwnFrom(*real);
}

std::optional<std::string> WhoElseMayChangeAbove(const Path& path) {
  const auto real = RealPath(path);
  if (!real) return fmt::format("{} cannot be looked at: {}", path, ::strerror(errno));
  if (!real->has_relative_path()) return std::nullopt;
  return whyNotOwnFrom(real->parent_path());
}

}  // namespace orvane
