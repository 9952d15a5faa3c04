/*
 * Moves nodes in VMs to another version without stopping their containers, and saves container
 * output to log files. Run makes repeated passes over the registry; Upgrade compares a node's
 * version with the hub's, and handOff places the binary in the profile folder and asks the node to
 * switch to it. The state under state_ records which nodes are being upgraded, the versions
 * reached and the warnings given. WaitIdle blocks until the upgrade of a node has ended.
 */
#include "hub/vms/vm_upgrades.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "remote/node_build.h"

namespace orvane::hub {
namespace {

constexpr Duration kHandshakeWait = 3s, kHandoffWait = 30s;
// Relative to the profile folder when the binary is placed, and to the node's home in the VM when
// the handoff names it, so both sides must keep the same layout.
constexpr std::string_view kNodeBinary = ".orvane/bin/orvaned";

// Brings the entries of an open folder to stable storage, as SyncDir does for a path.
void syncDir(int dir, const std::string& name) {
  // EINVAL and EROFS pass, since some file systems cannot sync a folder.
  if (::fsync(dir) < 0 && errno != EINVAL && errno != EROFS) ThrowErrno("sync {}", name);
}

// A folder that it makes reaches stable storage along with its name.
Fd openDir(int parent, const std::string& name, bool make) {
  const bool made = make && mkdirat(parent, name.c_str(), 0755) == 0;
  if (make && !made && errno != EEXIST) ThrowErrno("mkdir {}", name);
  // A symbolic link under this name makes the open fail instead of leading to another folder.
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowErrno("open {}", name);
  if (made) syncDir(parent, name);
  return Fd(fd);
}

std::optional<std::string> existingSha256(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the check below then turns away whatever is
  // not a regular file.
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  File file(Fd(fd), name);
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return Sha256HexOf({}, file);
}

}  // namespace

void PlaceBinary(const Path& source, const Path& root, const Path& relative) {
  const std::string wanted = remote::FileSHA256(source);
  MakeDirs(root, 0755);
  Fd dir = openDir(AT_FDCWD, root.native(), false);
  const std::vector<Path> parts(relative.begin(), relative.end());
  // Each step opens relative to the folder before it. For ".orvane/bin/orvaned" it opens
  // ".orvane", then "bin", and leaves "orvaned" as the file name.
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir = openDir(dir.get(), parts[i].native(), true);
  const std::string name = parts.back().native();
  if (existingSha256(dir.get(), name) == wanted) return;

  // Made in the target's own folder, so that the rename replaces the old binary in one step and a
  // reader sees either the old file or the new one.
  const std::string temporary = fmt::format(".{}.new-{}", name, Hex(RandomBytes(8)));
  const int fd = openat(dir.get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) ThrowErrno("create {}", temporary);
  File copy(Fd(fd), temporary);
  Cleanup remove = [&] { unlinkat(dir.get(), temporary.c_str(), 0); };
  File from = File::Open(source, O_RDONLY);
  Copy({}, from, copy);
  // The data must be on storage before the rename, or a crash could leave the final name on an
  // incomplete file.
  copy.Sync();
  std::string copied;
  const auto unread = Try([&] {
    copy.Seek(0);
    copied = Sha256HexOf({}, copy);
  });
  if (unread || copied != wanted) {
    throw Error("copied node binary does not match {}", source);
  }
  // The mode given at creation is cut by the umask; this sets it in full.
  if (fchmod(copy.fd(), 0755) != 0) ThrowErrno("chmod {}", temporary);
  // Linux refuses to execute a file that is open for writing, so the descriptor is closed before
  // the binary gets its final name.
  copy.Close();
  if (renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) ThrowErrno("rename {}", temporary);
  remove.Dismiss();
  syncDir(dir.get(), name);
}

void AppendVmLog(const Path& dir, const std::string& node_id, std::string_view output, Time now) {
  MakeDirs(dir);
  const Path path = dir / fmt::format("vm-{}.log", node_id);
  // The header line is not counted, and an output larger than the limit is still written whole to
  // a fresh file.
  if (const auto info = Stat(path); info && info->size + output.size() > kVmLogMaxBytes) {
    Rename(path, path.native() + ".1");
  }
  File log = File::OpenForAppend(path);
  log.Write(fmt::format("=== {}: вывод узла до остановки VM ===\n{}", FormatRfc3339(now, TimeZone::Local()), output));
}

void VmUpgrades::Run(const Context& ctx, Duration interval) {
  // A zero or negative interval turns upgrades off, the first pass included.
  if (interval <= Duration::zero()) return;
  UpgradeAll(ctx);
  RunEvery(ctx, Clock::Real(), interval, "vm upgrades", [&] { UpgradeAll(ctx); });
}

void VmUpgrades::UpgradeAll(const Context& ctx) {
  for (const VmEntry& entry : support_.registry().All()) {
    if (ctx.Done()) return;
    Upgrade(ctx, entry);
  }
}

void VmUpgrades::Upgrade(const Context& ctx, const VmEntry& entry) {
  if (IsOneOf(core_.version, {"", "dev"})) return;
  const auto client = core_.nodes.Remote(entry.node_id);
  if (!client || client->Down()) return;
  // Claims the node; a second caller returns at once. The cleanup is set up after the claim, so
  // that the loser cannot release the winner's.
  if (!state_.Lock()->running.insert(entry.node_id).second) return;
  const Cleanup end = [&] {
    state_.Lock()->running.erase(entry.node_id);
    ended_.NotifyAll();
  };

  api::HandshakeResponse answer;
  if (Try([&] { answer = client->Handshake(ctx.WithTimeout(kHandshakeWait)); })) return;
  const std::string& version = answer.daemon_version();
  // The placed binary may differ from the hub's version. If the hub is 1.3 and a handoff took the
  // node from 1.1 to 1.2, the recorded 1.2 stops the next pass from repeating it.
  if (version == core_.version || version == ValueOr(state_.Lock()->reached, entry.node_id)) return;
  if (!remote::CanHandOff(answer)) {
    return warnOnce(entry.node_id, "no handoff", [&] {
      log::Warn("hub: узел VM без daemon.handoff — обновится только пересозданием Space", "vm", entry.container,
                "version", version);
    });
  }
  if (const auto error = Try([&] { handOff(ctx, *client, version, entry); })) {
    warnOnce(entry.node_id, "not upgraded",
             [&] { log::Warn("hub: узел VM не обновлён", "vm", entry.container, "from", version, "err", *error); });
  }
}

void VmUpgrades::handOff(const Context& ctx, node::Client& client, const std::string& from, const VmEntry& entry) {
  const Path binary = remote::BinaryFor(support_.data_dir(), "amd64");
  PlaceBinary(binary, support_.ProfileDir(entry.profile), kNodeBinary);
  log::Info("hub: обновляю узел VM handoff'ом", "vm", entry.container, "from", from, "to", core_.version);
  const Context limit = ctx.WithTimeout(kHandoffWait);
  // An error here does not end the upgrade: the version seen by the wait below decides. Both calls
  // share one deadline.
  if (const auto error = Try([&] { client.Handoff(limit, fmt::format("{}/{}", vm::kNodeHome, kNodeBinary)); })) {
    log::Debug("hub: handoff узла VM вернул ошибку", "vm", entry.container, "err", *error);
  }
  const api::HandshakeResponse answer = Wrapping("no new version after handoff", [&] {
    return remote::WaitHandshake(limit, client, kHandoffWait,
                                 [&](const std::string& version) { return version != from; });
  });
  state_.Lock()->reached[entry.node_id] = answer.daemon_version();
  log::Info("hub: узел VM обновлён без потери окон", "vm", entry.container, "version", answer.daemon_version());
}

void VmUpgrades::warnOnce(const std::string& node_id, std::string_view message, const std::function<void()>& log) {
  // The lock is released before log() runs. The key joins node and message, so a node can still
  // give one warning of each kind.
  if (state_.Lock()->warned.insert(fmt::format("{}\n{}", node_id, message)).second) log();
}

void VmUpgrades::WaitIdle(const Context& ctx, const std::string& node_id) {
  auto state = state_.Lock();
  // Returns at once when no upgrade runs, and does not keep a new one from starting afterwards.
  if (!ended_.Wait(ctx, state, [&] { return !state->running.contains(node_id); })) throw ctx.Err();
}

void VmUpgrades::SaveLog(const Context& ctx, const VmEntry& entry) {
  const auto* source = dynamic_cast<const vm::LogSource*>(&support_.runtime());
  if (!source) return;
  const vm::LogSource::Output output = source->Logs(ctx, entry.container);
  // Output that was read is saved even if the read also failed; the error is logged when there are
  // no bytes.
  if (!output.bytes.empty()) {
    log::TryOrWarn([&] { AppendVmLog(support_.data_dir() / "logs", entry.node_id, output.bytes, Clock::Real().Now()); },
                   "hub: лог VM не сохранён", "vm", entry.container);
  } else if (output.error) {
    log::Debug("hub: лог VM не прочитан", "vm", entry.container, "err", *output.error);
  }
}

}  // namespace orvane::hub
