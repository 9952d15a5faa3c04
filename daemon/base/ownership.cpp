#include "base/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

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

constexpr int kMaxLinks = 40;  // as many as the kernel follows in one path

// Puts the names that `path` steps through in front of `rest`, in order. Its root, and the empty and "." names, which
// step nowhere, are left out; each ".." is kept, as after a link it climbs from where the link led.
void pushElements(const Path& path, std::deque<Path>& rest) {
  std::vector<Path> names;
  for (const Path& name : path.relative_path()) {
    if (!name.empty() && name != ".") names.push_back(name);
  }
  rest.insert(rest.begin(), names.begin(), names.end());
}

// Follows `path` element by element as the kernel would, looking at each folder it enters and at each link it takes:
// whoever may change the folder of a link may point it elsewhere, however deep in a chain of links it lies. The last
// element of what it leads to is looked at only when `last` says so.
std::optional<std::string> whyNotOwnAlong(const Path& path, bool last) {
  if (!path.is_absolute()) return fmt::format("{} is not an absolute path", path);
  std::deque<Path> rest;
  pushElements(path, rest);
  Path at = "/";
  if (auto why = whyNotOwn(at)) return why;
  for (int links = 0; !rest.empty();) {
    const Path name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      at = at.parent_path();  // `at` has no link in it, so its parent is the folder above
      continue;
    }
    const Path next = at / name;
    struct stat info {};
    if (::lstat(next.c_str(), &info) < 0) return fmt::format("{} cannot be looked at: {}", next, ::strerror(errno));
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) return fmt::format("{} leads through more than {} links", path, kMaxLinks);
      // A link's mode means nothing; its owner may replace it where the folder is sticky.
      if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return fmt::format("{} is a link owned by another user (uid {})", next, info.st_uid);
      }
      const auto target = ReadLink(next);
      if (!target) return fmt::format("{} cannot be looked at: {}", next, ::strerror(errno));
      pushElements(*target, rest);
      if (target->is_absolute()) at = "/";
      continue;
    }
    if (!rest.empty() || last) {
      if (auto why = whyNotOwn(next)) return why;
    }
    at = next;
  }
  return std::nullopt;
}

// Made absolute as the kernel would take it: a `..` is not cleaned away here, as it may follow a link.
Path fromHere(const Path& path) { return path.is_absolute() ? path : std::filesystem::current_path() / path; }

}  // namespace

std::optional<std::string> WhoElseMayChange(const Path& path) { return whyNotOwnAlong(fromHere(path), true); }

std::optional<std::string> WhoElseMayChangeAbove(const Path& path) { return whyNotOwnAlong(fromHere(path), false); }

std::optional<std::string> WhoElseMayChangeWithin(const Path& dir) {
  if (auto why = WhoElseMayChange(dir)) return why;
  std::vector<Path> folders{RealPath(dir).value_or(dir)};
  while (!folders.empty()) {
    const Path folder = std::move(folders.back());
    folders.pop_back();
    std::vector<DirEntry> entries;
    if (const auto error = Try([&] { entries = ListDir(folder); })) {
      return fmt::format("{} cannot be looked at: {}", folder, error->message());
    }
    for (const DirEntry& entry : entries) {
      const auto info = Lstat(entry.path);
      if (!info) return fmt::format("{} cannot be looked at: {}", entry.path, ::strerror(errno));
      if (info->is_symlink()) {
        if (info->owner != ::geteuid() && info->owner != 0) {
          return fmt::format("{} is a link owned by another user (uid {})", entry.path, info->owner);
        }
        continue;
      }
      if (auto why = whyNotOwn(entry.path)) return why;
      if (info->is_dir()) folders.push_back(entry.path);
    }
  }
  return std::nullopt;
}

}  // namespace orvane
