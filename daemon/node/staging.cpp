/*
 * Writes pasted files to a shared folder and answers with a path for each stored one and a reason
 * for each skipped one. A call makes the folder, clears out old files, then takes the new ones in
 * order against a common budget. An Error about one file skips just that file, while failing to
 * make the folder fails the call.
 */
#include "node/staging.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"

namespace orvane::node {
namespace {

constexpr Duration kStagedLife = 24h;
constexpr size_t kMaxNameBytes = 100, kMaxExtensionBytes = 16;

std::string megabytes(size_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / MiB); }

void cleanStaged(const Path& directory, Time now) {
  for (const DirEntry& entry : TryListDir(directory)) {
    const auto info = Lstat(entry.path);
    // Lstat does not follow links, so a link counts as not regular and stays. A file exactly 24
    // hours old is already removed.
    if (!info || !info->is_regular() || now - info->modified < kStagedLife) continue;
    log::TryOrWarn([&] { Remove(entry.path); }, "stage: старый файл не удалён", "file", entry.name);
  }
}

Path stage(const Path& directory, const api::StagedFile& staged, size_t budget) {
  const std::string name = StageName(staged.name());
  const size_t size = staged.data().size();
  if (size > kStageMaxFileBytes) {
    throw Error("too large: {} ({}, limit {})", name, megabytes(size), megabytes(kStageMaxFileBytes));
  }
  if (size > budget) throw Error("too large: {} (over {} per paste)", name, megabytes(kStageMaxRequestBytes));
  // The UUID keeps files of equal name apart, and O_EXCL makes Open fail rather than write over
  // something that exists.
  const Path path = directory / (NewUuid() + "-" + name);
  Wrapping("write: " + name, [&] {
    File file = File::Open(path, O_WRONLY | O_CREAT | O_EXCL);
    // Set up only after Open succeeded, so it can delete nothing but the file made here; a failed
    // write then leaves no partial file.
    Cleanup remove = [&] { TryRemoveAll(path); };
    file.Write(staged.data());
    remove.Dismiss();
  });
  return path;
}

}  // namespace

api::StageFilesResponse StageFiles(const Path& directory, const api::StageFilesRequest& request, Time now) {
  Wrapping("stage dir", [&] { MakeDirs(directory); });
  ::chmod(directory.c_str(), kPrivateDir);
  cleanStaged(directory, now);

  api::StageFilesResponse response;
  size_t budget = kStageMaxRequestBytes;
  for (const api::StagedFile& file : request.files()) {
    try {
      response.add_paths(stage(directory, file, budget));
      // Only stored files use up the budget. After two of 30 MiB, 4 MiB remain: one of 5 MiB is
      // skipped, and a later one of 4 MiB still fits. As stage refuses a size above the budget,
      // this cannot wrap below zero.
      budget -= file.data().size();
    } catch (const Error& reason) {
      response.add_skipped(reason.message());
    }
  }
  for (const std::string& path : request.local_paths()) response.add_skipped("not on this node: " + path);
  return response;
}

std::string StageName(std::string_view name) {
  // Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole name is kept.
  std::u32string runes = ToRunes(name.substr(name.find_last_of("/\\") + 1));
  std::ranges::replace_if(
      runes, [](char32_t rune) { return IsControl(rune) || rune == kReplacementRune; }, U'_');
  const std::string safe = Trimmed(FromRunes(runes));
  // An empty name arises from "a/", for example, whose last element is empty.
  if (IsOneOf(safe, {"", ".", ".."})) return "file";
  if (safe.size() <= kMaxNameBytes) return safe;
  // A name without a dot gets an empty extension, as min turns npos into the size. A name of 120
  // bytes ending in ".txt" becomes its first 96 bytes plus ".txt"; an ending of over 16 bytes is
  // not kept apart but cut with the rest.
  std::string extension = safe.substr(std::min(safe.rfind('.'), safe.size()));
  if (extension.size() > kMaxExtensionBytes) extension.clear();
  return std::string(FirstBytes(safe, kMaxNameBytes - extension.size())) + extension;
}

}  // namespace orvane::node
