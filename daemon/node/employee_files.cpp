#include "node/employee_files.h"

#include "base/files.h"
#include "team/memory/files.h"

namespace orvane::node {
namespace {

constexpr size_t kMaxEmployeePromptBytes = 64 * KiB, kMaxMemoryFileBytes = 1 * MiB;
constexpr int kMaxMemoryFilesPerRequest = 256;

// What is missing is fine: it will be created.
void checkKind(const Path& path, bool (FileInfo::*is_kind)() const, std::string_view kind) {
  const auto info = Lstat(path);
  if (!info && errno != ENOENT) ThrowErrno("lstat {}", path);
  if (info && !(*info.*is_kind)()) throw Error("unsafe {} path {}", kind, Quote(BaseName(path)));
}

void checkNoSymlinkFile(const Path& path) { checkKind(path, &FileInfo::is_regular, "file"); }

void checkEmployeeDirChain(const team::Folder& folder) {
  for (const Path& dir : {DirName(folder.path()), folder.path(), folder.MemoryTopicDir()}) {
    checkKind(dir, &FileInfo::is_dir, "directory");
  }
}

void checkMemoryPath(const team::Folder& folder, const std::string& rel_path) {
  if (!team::ValidMemoryRelPath(rel_path)) {
    const bool shaped = rel_path.starts_with("memory/") && rel_path.ends_with(".md") && !Contains(rel_path, "..");
    throw Error("invalid memory path {}: {}", Quote(rel_path),
                shaped ? "unsafe slug" : "must be MEMORY.md or memory/<slug>.md");
  }
  checkNoSymlinkFile(folder.path() / rel_path);
}

void checkMemoryFile(const team::Folder& folder, const api::MemoryFile& file) {
  if (file.content().size() > kMaxMemoryFileBytes) {
    throw Error("memory file {} exceeds {} bytes", Quote(file.rel_path()), kMaxMemoryFileBytes);
  }
  checkMemoryPath(folder, file.rel_path());
}

void checkSpawn(const team::Folder& folder, const api::EmployeeSpawn& spawn) {
  if (!IsIdentifier(spawn.employee_id())) throw Error("invalid employee_id {}", Quote(spawn.employee_id()));
  if (spawn.system_prompt().size() > kMaxEmployeePromptBytes) {
    throw Error("system_prompt exceeds {} bytes", kMaxEmployeePromptBytes);
  }
  if (spawn.preamble().size() > kMaxEmployeePromptBytes) {
    throw Error("preamble exceeds {} bytes", kMaxEmployeePromptBytes);
  }
  if (spawn.memory_files_size() > kMaxMemoryFilesPerRequest) {
    throw Error("too many memory_files ({} > {})", spawn.memory_files_size(), kMaxMemoryFilesPerRequest);
  }
  checkEmployeeDirChain(folder);
  for (const api::MemoryFile& file : spawn.memory_files()) checkMemoryFile(folder, file);
  checkNoSymlinkFile(folder.PromptFilePath(spawn.segment_index()));
  checkNoSymlinkFile(folder.PreambleFilePath(spawn.segment_index()));
}

void writePromptOnce(const team::Folder& folder, const Path& path, const std::string& text) {
  if (!text.empty()) WriteFileIfAbsent(path, ReplaceAll(text, team::kMemoryDirPlaceholder, folder.path().native()));
}

}  // namespace

session::EmployeeSpawn EmployeeSettings(const api::EmployeeSpawn& spawn) {
  return {.id = spawn.employee_id(),
          .personal = spawn.personal(),
          .allow_tools = {spawn.allow_tools().begin(), spawn.allow_tools().end()},
          .chat_settings = {spawn.chat_settings().begin(), spawn.chat_settings().end()}};
}

session::EmployeeSpawn EmployeeFiles::PrepareEmployeeSpawn(const api::EmployeeSpawn& spawn) {
  const team::Folder folder(data_dir_, spawn.employee_id());
  const std::lock_guard lock(writing_);
  FailingAs(Code::kInvalidArgument, [&] { checkSpawn(folder, spawn); });

  const Path prompt = folder.PromptFilePath(spawn.segment_index());
  const Path preamble = folder.PreambleFilePath(spawn.segment_index());
  MakeDirs(folder.MemoryTopicDir());
  writePromptOnce(folder, prompt, spawn.system_prompt());
  writePromptOnce(folder, preamble, spawn.preamble());
  for (const api::MemoryFile& file : spawn.memory_files()) {
    WriteFileAtomic(folder.path() / file.rel_path(), file.content());
  }

  session::EmployeeSpawn settings = EmployeeSettings(spawn);
  if (Exists(prompt)) settings.prompt_file = prompt;
  if (!spawn.preamble().empty()) settings.preamble_file = preamble;
  return settings;
}

}  // namespace orvane::node
