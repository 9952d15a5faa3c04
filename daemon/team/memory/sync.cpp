#include "team/memory/sync.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "team/memory/files.h"

namespace orvane::team {
namespace {

using Files = std::map<std::string, api::MemoryFile>;
using Hashes = std::map<std::string, std::string>;

bool travels(const api::MemoryFile& file) {
  return file.content().size() <= kMaxSyncedMemoryBytes && ValidUtf8(file.content());
}

void warnLeftOut(std::string_view employee_id, const std::string& path, std::string_view side) {
  log::Warn("team: memory file left out of VM sync", "employee", employee_id, "path", path, "side", side);
}

// The archive first, so that the lines a conflict adds to it are not overwritten by the VM's copy.
Strings mergeOrder(std::set<std::string> paths) {
  Strings order;
  if (paths.erase(std::string(kMemoryArchive))) order.emplace_back(kMemoryArchive);
  order.insert(order.end(), paths.begin(), paths.end());
  return order;
}

bool isProtected(std::string_view path) { return IsOneOf(path, {kMemoryIndex, kMemoryArchive}); }

// What the node holds: the files that can travel, the hash of every path that it has, and the paths that stay out on
// both sides.
struct NodeSide {
  Files files;
  Hashes hashes;
  std::set<std::string> left_out;
};

// What cannot travel is left out on both sides: a path whose content the node did not send although the hub does not
// know it, one that arrived changed on its way, and one that cannot travel (too large, or not UTF-8).
NodeSide nodeSide(const api::SyncEmployeeMemoryResponse& pulled, const Hashes& base, std::string_view employee_id) {
  NodeSide vm;
  for (const auto& [path, hash] : pulled.all_hashes()) {
    if (ValidMemoryRelPath(path)) vm.hashes[path] = hash;
  }
  for (const api::MemoryFile& file : pulled.files()) {
    if (!ValidMemoryRelPath(file.rel_path())) continue;
    const std::string actual = Sha256Hex(file.content());
    vm.hashes.try_emplace(file.rel_path(), FirstNonEmpty({file.sha256(), actual}));
    if (vm.hashes[file.rel_path()] != actual || !travels(file)) {
      vm.left_out.insert(file.rel_path());
    } else {
      vm.files[file.rel_path()] = file;
    }
  }
  for (const auto& [path, hash] : vm.hashes) {
    if (!vm.files.contains(path) && ValueOr(base, path) != hash) vm.left_out.insert(path);
  }
  for (const std::string& path : vm.left_out) warnLeftOut(employee_id, path, "vm");
  return vm;
}

// The hub's files; one that its copy cannot send joins `left_out`.
Files hubSide(const Folder& folder, std::string_view employee_id, std::set<std::string>& left_out) {
  Files hub_files;
  for (api::MemoryFile& file : ReadEmployeeMemoryFiles(folder)) {
    if (!travels(file)) {
      warnLeftOut(employee_id, file.rel_path(), "hub");
      left_out.insert(file.rel_path());
    }
    hub_files[file.rel_path()] = std::move(file);
  }
  return hub_files;
}

// Every path that either side has or had, but those left out.
Strings mergePaths(const Files& hub_files, const NodeSide& vm, const Hashes& base) {
  std::set<std::string> paths;
  for (const auto& [path, file] : hub_files) paths.insert(path);
  for (const auto& [path, hash] : vm.hashes) paths.insert(path);
  for (const auto& [path, hash] : base) {
    if (ValidMemoryRelPath(path)) paths.insert(path);
  }
  for (const std::string& path : vm.left_out) paths.erase(path);
  return mergeOrder(std::move(paths));
}

// Brings the node's changes into the hub's folder. Returns the paths whose merge failed here: each keeps the VM's
// copy, which is neither pushed nor deleted there.
std::set<std::string> merge(const Folder& folder, std::string_view employee_id, Time now, const Strings& paths,
                            const Files& hub_files, const NodeSide& vm, const Hashes& base) {
  std::set<std::string> failed;
  const auto step = [&](const std::string& path, std::string_view message, const auto& action) {
    if (const auto error = Try(action)) {
      log::Warn(message, "employee", employee_id, "path", path, "err", *error);
      failed.insert(path);
    }
  };
  for (const std::string& path : paths) {
    const api::MemoryFile* hub = Find(hub_files, path);
    const api::MemoryFile* vm_file = Find(vm.files, path);
    const std::string hub_hash = hub ? hub->sha256() : "", vm_hash = ValueOr(vm.hashes, path);
    const std::string base_hash = ValueOr(base, path);
    if (hub_hash == vm_hash || vm_hash == base_hash) continue;
    if (hub_hash == base_hash && !base_hash.empty()) {
      if (vm_file) {
        step(path, "team: failed to write pulled VM memory file",
             [&] { WriteEmployeeMemoryFile(folder, path, vm_file->content()); });
      } else if (!isProtected(path)) {
        step(path, "team: failed to delete removed VM topic file", [&] { DeleteEmployeeMemoryFile(folder, path); });
      }
    } else if (!hub) {
      step(path, "team: failed to write new VM memory file",
           [&] { WriteEmployeeMemoryFile(folder, path, vm_file->content()); });
    } else if (vm_file) {
      const Strings lines = ResolveMemoryConflict(hub->content(), vm_file->content());
      if (lines.empty()) continue;
      step(path, "team: failed to archive VM conflict lines",
           [&] { AppendMemoryConflictArchive(folder, path, lines, now); });
      if (!failed.contains(path)) {
        log::Info("team: archived VM memory conflict lines", "employee", employee_id, "path", path, "lines",
                  lines.size());
      }
    }
  }
  return failed;
}

// What the node is sent after the merge, and the hashes that the two sides then agree on.
struct Push {
  api::SyncEmployeeMemoryRequest request;
  Hashes agreed;
};

Push pushBack(const Folder& folder, const std::string& employee_id, const NodeSide& vm,
              const std::set<std::string>& failed, const Hashes& base) {
  Push push;
  push.request.set_employee_id(employee_id);
  for (api::MemoryFile& file : ReadEmployeeMemoryFiles(folder)) {
    const std::string& path = file.rel_path();
    if (vm.left_out.contains(path) || failed.contains(path) || !travels(file)) continue;
    push.agreed[path] = file.sha256();
    if (ValueOr(vm.hashes, path) != file.sha256()) *push.request.add_push_files() = std::move(file);
  }
  for (const auto& [path, hash] : vm.hashes) {
    if (!push.agreed.contains(path) && !vm.left_out.contains(path) && !failed.contains(path) && !isProtected(path)) {
      push.request.add_delete_paths(path);
    }
  }
  for (const std::string& path : vm.left_out) {
    if (const auto* hash = Find(base, path)) push.agreed[path] = *hash;
  }
  for (const std::string& path : failed) {
    if (const auto* hash = Find(base, path)) {
      push.agreed[path] = *hash;
    } else {
      push.agreed.erase(path);
    }
  }
  return push;
}

}  // namespace

std::vector<api::MemoryFile> TravellingMemoryFiles(const Folder& folder, std::string_view employee_id) {
  std::vector<api::MemoryFile> files = ReadEmployeeMemoryFiles(folder);
  std::erase_if(files, [&](const api::MemoryFile& file) {
    if (travels(file)) return false;
    warnLeftOut(employee_id, file.rel_path(), "hub");
    return true;
  });
  return files;
}

std::optional<std::map<std::string, std::string>> MemorySync::AgreedHashes(const std::string& employee_id,
                                                                           const std::string& node_id) const {
  const auto agreed = agreed_.Lock();
  const Agreement* found = Find(*agreed, key(employee_id, node_id));
  return found && !found->hashes.empty() ? std::optional(found->hashes) : std::nullopt;
}

std::set<std::string> MemorySync::LeftOut(const std::string& employee_id, const std::string& node_id) const {
  const auto agreed = agreed_.Lock();
  const Agreement* found = Find(*agreed, key(employee_id, node_id));
  return found ? found->left_out : std::set<std::string>();
}

void MemorySync::Agreed(const std::string& employee_id, const std::string& node_id,
                        const std::vector<api::MemoryFile>& files) {
  if (employee_id.empty() || !IsRemoteNode(node_id)) return;
  Hashes hashes;
  for (const api::MemoryFile& file : files) hashes[file.rel_path()] = Sha256Hex(file.content());
  Agreement& agreement = (*agreed_.Lock())[key(employee_id, node_id)];
  agreement.hashes = std::move(hashes);
}

void MemorySync::Forget(const std::string& employee_id) {
  std::erase_if(*agreed_.Lock(), [&](const auto& entry) { return entry.first.starts_with(employee_id + '\0'); });
}

void MemorySync::SyncOrWarn(const Context& ctx, const std::string& employee_id, const std::string& node_id,
                            std::string_view message) {
  const auto error = Try([&] { Sync(ctx, employee_id, node_id); });
  if (error && !error->Is(ErrNodeDown)) log::Warn(message, "employee", employee_id, "node", node_id, "err", *error);
}

void MemorySync::Sync(const Context& ctx, const std::string& employee_id, const std::string& node_id) {
  if (employee_id.empty() || !IsRemoteNode(node_id)) return;
  const Folder folder = office_.FolderOf(employee_id);
  const Hashes base = AgreedHashes(employee_id, node_id).value_or(Hashes{});

  api::SyncEmployeeMemoryRequest pull;
  pull.set_employee_id(employee_id);
  pull.mutable_known_hashes()->insert(base.begin(), base.end());
  NodeSide vm = nodeSide(office_.host.SyncEmployeeMemory(ctx, node_id, pull), base, employee_id);
  const Files hub_files = hubSide(folder, employee_id, vm.left_out);

  const std::set<std::string> failed =
      merge(folder, employee_id, office_.clock.Now(), mergePaths(hub_files, vm, base), hub_files, vm, base);

  const auto pruned = Try([&] {
    if (const size_t count = memory_.PruneEmployeeMemory(employee_id)) {
      log::Info("team: readdGuard archived resurrected VM memory lines", "employee", employee_id, "count", count);
    }
  });
  if (pruned) log::Warn("team: readdGuard failed during VM sync", "employee", employee_id, "err", *pruned);

  Push push = pushBack(folder, employee_id, vm, failed, base);
  if (push.request.push_files_size() > 0 || push.request.delete_paths_size() > 0) {
    push.request.mutable_known_hashes()->insert(push.agreed.begin(), push.agreed.end());
    office_.host.SyncEmployeeMemory(ctx, node_id, push.request);
  }
  (*agreed_.Lock())[key(employee_id, node_id)] = {std::move(push.agreed), std::move(vm.left_out)};
}

}  // namespace orvane::team
