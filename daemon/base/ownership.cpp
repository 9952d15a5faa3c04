#include "base/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"

namespace orvane {
namespace {

// The entries of one of the system's files of users or groups, each cut into its fields.
std::vector<std::vector<std::string_view>> entriesOf(const std::string& text) {
  std::vector<std::vector<std::string_view>> entries;
  for (const std::string_view line : Split(text, "\n")) {
    if (!line.empty() && !line.starts_with('#')) entries.push_back(Split(line, ":"));
  }
  return entries;
}

// Whether this user is the one member of the group: where each user has a group of their own, their umask lets it
// write what they make, and that is no one else. This program is linked statically and cannot ask the system's name
// services, so it reads /etc/passwd and /etc/group: a group that only a directory service knows is not taken as one.
bool isOwnGroup(gid_t gid) {
  const std::string users = TryReadFile("/etc/passwd", 16 * MiB).value_or("");
  const std::string groups = TryReadFile("/etc/group", 16 * MiB).value_or("");
  std::string_view name;
  bool in_it = false;
  for (const auto& user : entriesOf(users)) {
    if (user.size() < 4) continue;
    const auto uid = ParseInt<uid_t>(user[2]);
    const bool self = uid == ::geteuid();
    if (self) name = user[0];
    if (ParseInt<gid_t>(user[3]) != gid) continue;
    if (!self) return false;
    in_it = true;
  }
  if (name.empty()) return false;
  for (const auto& group : entriesOf(groups)) {
    if (group.size() < 4 || ParseInt<gid_t>(group[2]) != gid) continue;
    for (const std::string_view member : Split(group[3], ",")) {
      if (member.empty()) continue;
      if (member != name) return false;
      in_it = true;
    }
    return in_it;
  }
  return false;
}

// One element of a path that has no links left in it.
std::optional<std::string> whyNotOwn(const Path& element) {
  struct stat info {};
  if (::lstat(element.c_str(), &info) < 0) return fmt::format("{} cannot be looked at: {}", element, ::strerror(errno));
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return fmt::format("{} is owned by another user (uid {})", element, info.st_uid);
  }
  const bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
  const bool writable = (info.st_mode & S_IWOTH) || ((info.st_mode & S_IWGRP) && !isOwnGroup(info.st_gid));
  if (writable && !sticky_folder) {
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
