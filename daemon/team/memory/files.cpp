/*
 * Reads, seeds, extends and deletes the memory files below an employee's folder. Relative paths
 * pass one check of their form, and changes by such a path also refuse links and folders. Topic
 * notes and archived lines share one step that reads the file, adds a section and replaces the
 * whole, so two appends to one file at the same time could lose one of them.
 */
#include "team/memory/files.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/regex.h"
#include "chat/redact.h"
#include "team/memory/lines.h"
#include "team/text.h"

namespace orvane::team {
namespace {

constexpr size_t kMaxInitialMemoryBytes = 8 * KiB;

constexpr std::string_view kHeading = "# Memory\n\n";
constexpr std::string_view kSeedComment =
    "<!-- Concise long-term notes: 1 dated fact per line (e.g. \"- [2026-11-28] Prefers table-driven tests\"). "
    "Put longer topic details in memory/<topic>.md. Never store secrets. -->\n";

void makeTopicDir(const Folder& folder) {
  Wrapping("team: create memory dir", [&] { MakeDirs(folder.MemoryTopicDir()); });
}

// The path of a memory file that is about to be overwritten or deleted.
Path changeablePath(const Folder& folder, std::string_view rel_path, std::string_view change) {
  if (!ValidMemoryRelPath(rel_path)) throw Error("team: invalid memory path {}", Quote(rel_path));
  const Path path = folder.path() / rel_path;
  // Lstat sees a link itself and not its target. A missing file passes, which lets a write create
  // it.
  if (const auto info = Lstat(path); info && (info->is_symlink() || info->is_dir())) {
    throw Error("team: refusing to {} non-regular memory path {}", change, Quote(rel_path));
  }
  return path;
}

// `title` opens a file that is missing or blank.
void appendSection(const Path& path, std::string_view title, std::string_view heading, std::string_view body) {
  // Dropping the final newlines leaves exactly one blank line before the new section: "# go\n"
  // with heading "H" and body "- x" becomes "# go\n\n## H\n- x\n".
  std::string text = WithoutFinalNewlines(ReadFileIfExists(path).value_or(""));
  if (IsBlank(text)) text = fmt::format("# {}", title);
  WriteFileAtomic(path, fmt::format("{}\n\n## {}\n{}\n", text, heading, body), {.make_dirs = true});
}

void archive(const Folder& folder, std::string_view label, const Strings& lines, Time now) {
  if (lines.empty()) return;
  appendSection(folder.MemoryArchivePath(), "Memory Archive", fmt::format("Archived {} ({})", UtcDate(now), label),
                Join(lines, "\n"));
}

}  // namespace

std::string ReadMemoryIndex(const Folder& folder) {
  return ReadFileIfExists(folder.MemoryFilePath(), kMaxMemoryIndexBytes).value_or("");
}

void EnsureMemoryFile(const Folder& folder) {
  makeTopicDir(folder);
  Wrapping("team: seed MEMORY.md",
           [&] { WriteFileIfAbsent(folder.MemoryFilePath(), fmt::format("{}{}", kHeading, kSeedComment)); });
}

std::string ValidateAndFormatInitialMemory(std::string_view raw) {
  const std::string text = NormalizeNewlines(Trim(raw));
  if (text.empty()) return "";
  // Measures the trimmed text before a heading is added, so 8192 bytes are still accepted.
  if (text.size() > kMaxInitialMemoryBytes) throw Error("initial_memory exceeds {} bytes", kMaxInitialMemoryBytes);
  // Redaction serves as the detector here: if it would change anything, the text is refused and
  // not quietly altered.
  if (chat::Redact(text) != text) throw Error("initial_memory appears to contain a secret or token");
  // Only a first-level heading counts as the text's own; one that starts with "## " still gets the
  // standard heading above it.
  std::string formatted = fmt::format("{}{}\n", text.starts_with("# ") ? "" : kHeading, text);
  // Counted after the heading is in place, so an added heading uses up part of the allowance.
  if (const size_t lines = CountRawLines(formatted); lines > kMaxMemoryIndexLines) {
    throw Error("initial_memory has {} lines (max {} including header)", lines, kMaxMemoryIndexLines);
  }
  return formatted;
}

void SeedInitialMemory(const Folder& folder, std::string_view formatted) {
  if (formatted.empty()) return EnsureMemoryFile(folder);
  makeTopicDir(folder);
  // Replaces a MEMORY.md that is already there, while the empty case above leaves it alone.
  Wrapping("team: write initial MEMORY.md", [&] { WriteFileAtomic(folder.MemoryFilePath(), formatted); });
}

bool ValidMemoryRelPath(std::string_view rel_path) {
  static const Regex topic_file(R"(^memory/[A-Za-z0-9][A-Za-z0-9._-]{0,63}\.md$)");
  // The pattern admits no second slash and no leading dot, but "memory/a..b.md" would match it,
  // hence the separate test for two dots.
  return rel_path == kMemoryIndex || (topic_file.Matches(rel_path) && !Contains(rel_path, ".."));
}

std::vector<api::MemoryFile> ReadEmployeeMemoryFiles(const Folder& folder) {
  // The index comes first, which is also its sorted place, as capitals sort before small letters.
  Strings rel_paths = {std::string(kMemoryIndex)};
  for (const DirEntry& entry : ListDir(folder.MemoryTopicDir())) rel_paths.push_back("memory/" + entry.name);

  std::vector<api::MemoryFile> files;
  for (const std::string& rel_path : rel_paths) {
    if (!ValidMemoryRelPath(rel_path)) continue;
    const Path path = folder.path() / rel_path;
    const auto info = Lstat(path);
    // errno still belongs to Lstat here, so no other call may come in between. A file that
    // vanished after the listing is skipped; other failures throw.
    if (!info && errno != ENOENT) ThrowErrno("lstat {}", path);
    // Links are refused again on opening, in case the file was replaced by one after Lstat.
    auto content = info && info->is_regular() ? ReadFileIfExists(path, SIZE_MAX, Links::kRefuse) : std::nullopt;
    if (!content) continue;
    api::MemoryFile& file = files.emplace_back();
    file.set_rel_path(rel_path);
    // The hash must be taken before the content is moved away below.
    file.set_sha256(Sha256Hex(*content));
    file.set_content(std::move(*content));
    file.set_mtime_ms(UnixMs(info->modified));
  }
  return files;
}

void WriteEmployeeMemoryFile(const Folder& folder, std::string_view rel_path, std::string_view content) {
  WriteFileAtomic(changeablePath(folder, rel_path, "overwrite"), content, {.make_dirs = true});
}

void DeleteEmployeeMemoryFile(const Folder& folder, std::string_view rel_path) {
  // Both names have a valid form, so the path check alone would not protect them.
  if (IsOneOf(rel_path, {kMemoryIndex, kMemoryArchive})) {
    throw Error("team: refusing to delete protected memory file {}", Quote(rel_path));
  }
  Remove(changeablePath(folder, rel_path, "delete"));
}

bool IsValidMemoryTopic(std::string_view topic) {
  // Narrower than the rule for paths: "Go_Notes" could be a file name there but is no topic, for
  // its capitals and underscore.
  static const Regex slug("^[a-z0-9][a-z0-9-]{0,47}$");
  return slug.Matches(topic) && !IsOneOf(topic, {"archive", "journal"});
}

Strings ListMemoryTopics(const Folder& folder) {
  Strings topics;
  for (const DirEntry& entry : TryListDir(folder.MemoryTopicDir())) {
    const std::string_view topic = TrimSuffix(entry.name, ".md");
    // A name that trimming left unchanged has no ".md" ending and is passed over.
    if (!entry.is_dir && topic != entry.name && IsValidMemoryTopic(topic)) topics.emplace_back(topic);
  }
  std::ranges::sort(topics);
  return topics;
}

void AppendTopicFile(const Folder& folder, std::string_view topic, std::string_view markdown, Time now) {
  // Comes before the test for blank text, so a bad topic throws even when there is nothing to add.
  if (!IsValidMemoryTopic(topic)) throw Error("unsafe topic {}", Quote(topic));
  if (IsBlank(markdown)) return;
  Wrapping(fmt::format("append topic {}", topic), [&] {
    appendSection(folder.MemoryTopicDir() / fmt::format("{}.md", topic), topic, UtcDate(now) + " (tidy-up)",
                  NormalizeNewlines(Trim(markdown)));
  });
}

void AppendMemoryArchive(const Folder& folder, const Strings& pruned_lines, Time now) {
  archive(folder, "re-add guard", pruned_lines, now);
}

void AppendMemoryConflictArchive(const Folder& folder, std::string_view rel_path, const Strings& lines, Time now) {
  // Lines from the archive itself are labelled as a merge. For other files the label says
  // conflict, and names the path unless it is the index.
  if (rel_path == kMemoryArchive) return archive(folder, "VM sync merge", lines, now);
  archive(folder, rel_path == kMemoryIndex ? "VM sync conflict" : fmt::format("VM sync conflict: {}", rel_path), lines,
          now);
}

Strings ResolveMemoryConflict(std::string_view hub_content, std::string_view vm_content) {
  // The hub's copy stands as the old text and the VM's as the new one, so "added" means found only
  // in the VM: a, b against b, c gives c.
  return DiffMemoryLines(SignificantLines(hub_content), SignificantLines(vm_content)).added;
}

}  // namespace orvane::team
