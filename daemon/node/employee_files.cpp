#include "node/employee_files.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/unicode.h"
#include "remote/node_build.h"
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

void checkSync(const team::Folder& folder, const api::SyncEmployeeMemoryRequest& request) {
  if (!IsIdentifier(request.employee_id())) throw Error("invalid employee_id {}", Quote(request.employee_id()));
  if (request.push_files_size() > kMaxMemoryFilesPerRequest) {
    throw Error("too many push_files ({} > {})", request.push_files_size(), kMaxMemoryFilesPerRequest);
  }
  if (request.delete_paths_size() > kMaxMemoryFilesPerRequest) {
    throw Error("too many delete_paths ({} > {})", request.delete_paths_size(), kMaxMemoryFilesPerRequest);
  }
  checkEmployeeDirChain(folder);
  for (const api::MemoryFile& file : request.push_files()) checkMemoryFile(folder, file);
  for (const std::string& path : request.delete_paths()) checkMemoryPath(folder, path);
}

void deleteMemoryFile(const team::Folder& folder, const std::string& rel_path) {
  const Path path = folder.path() / rel_path;
  const auto info = Lstat(path);
  if (!info) {
    if (errno == ENOENT) return;
    ThrowErrno("lstat {}", path);
  }
  if (!info->is_regular()) {
    throw Error(Code::kInvalidArgument, "refusing to delete non-regular file {}", Quote(BaseName(path)));
  }
  Remove(path);
}

// MEMORY.md and the topic files right in memory/, by path.
Strings memoryPaths(const team::Folder& folder) {
  Strings paths = {std::string(team::kMemoryIndex)};
  if (const auto info = Lstat(folder.MemoryTopicDir()); info && info->is_dir()) {
    for (const DirEntry& entry : ListDir(folder.MemoryTopicDir())) {
      if (team::ValidMemoryRelPath("memory/" + entry.name)) paths.push_back("memory/" + entry.name);
    }
  }
  return paths;
}

void report(const team::Folder& folder, const api::SyncEmployeeMemoryRequest& request,
            api::SyncEmployeeMemoryResponse& response) {
  for (const std::string& rel_path : memoryPaths(folder)) {
    const Path path = folder.path() / rel_path;
    auto file = File::OpenRegular(path, Links::kRefuse);
    if (!file) continue;
    const FileInfo info = file->Info();
    std::string content;
    std::string hash;
    if (info.size <= kMaxMemoryFileBytes) {
      content = file->ReadAt(0, kMaxMemoryFileBytes + 1);
      hash = Sha256Hex(content);
    } else {
      hash = remote::FileSHA256(path);
    }
    (*response.mutable_all_hashes())[rel_path] = hash;
    const auto known = request.known_hashes().find(rel_path);
    if (known != request.known_hashes().end() && known->second == hash) continue;
    // The hash alone tells the hub that the file is there, and that it must leave it be.
    if (content.size() > kMaxMemoryFileBytes || info.size > kMaxMemoryFileBytes || !ValidUtf8(content)) continue;
    api::MemoryFile& sent = *response.add_files();
    sent.set_rel_path(rel_path);
    sent.set_sha256(hash);
    sent.set_mtime_ms(UnixMs(info.modified));
    sent.set_content(std::move(content));
  }
}

}  // namespace

api::SyncEmployeeMemoryResponse EmployeeFiles::SyncEmployeeMemory(const api::SyncEmployeeMemoryRequest& request) {
  const team::Folder folder(data_dir_, request.employee_id());
  const std::lock_guard lock(writing_);
  FailingAs(Code::kInvalidArgument, [&] { checkSync(folder, request); });
  return FailingAs(Code::kInternal, [&] {
    for (const api::MemoryFile& file : request.push_files()) {
      WriteFileAtomic(folder.path() / file.rel_path(), file.content(), {.make_dirs = true});
    }
    for (const std::string& path : request.delete_paths()) deleteMemoryFile(folder, path);
    api::SyncEmployeeMemoryResponse response;
    report(folder, request, response);
    return response;
  });
}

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
