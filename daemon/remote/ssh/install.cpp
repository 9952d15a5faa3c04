#include "remote/ssh/install.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "remote/tool_output.h"

namespace orvane::remote {
namespace {

constexpr Duration kLiveWait = 15s, kHandoffWait = 30s, kSameVersionPause = 1s;
constexpr std::string_view kInstalled = R"("$HOME/.orvane/bin/orvaned")";
constexpr std::string_view kUploaded = R"("$HOME/.orvane/bin/orvaned.new")";

// What the uploaded executable says of itself, and whether a node runs.
struct Staged {
  std::string version;
  bool running = false;
};

struct CheckRecord {
  std::string protocol, version;

  void Fields(json::Fields& field) {
    field("protocol", protocol);
    field("version", version);
  }
};

Staged parseStage(std::string_view output) {
  Staged staged;
  for (const std::string_view line : Split(output, "\n")) {
    staged.running |= Trim(line) == "running";
    const auto record = json::TryDecode<CheckRecord>(line);
    if (record && record->protocol == "PROTOCOL_VERSION_V0") staged.version = record->version;
  }
  return staged;
}

// One attempt at a live upgrade. Its steps answer false where the node must be restarted instead.
class Handoff {
 public:
  Handoff(const SSH& ssh, LiveNode& node) : ssh_(ssh), node_(node) {}

  bool Run(const Context& ctx) {
    if (!askUploaded(ctx) || !askRunning(ctx)) return false;
    const std::string path =
        LastLine(ssh_.Run(ctx, fmt::format(R"(mv -f {0} {1} && printf '%s\n' {1})", kUploaded, kInstalled)));
    if (!path.starts_with('/')) {
      return giveUp("remote: путь бинаря на сервере не прочитан — перезапуск узла", "out", path);
    }
    log::Info("remote: обновляю узел handoff'ом", "server", ssh_.Target(), "from", from_, "to", to_);
    if (!switchOver(ctx.WithTimeout(kHandoffWait), path)) return false;
    log::Info("remote: узел обновлён без потери окон", "server", ssh_.Target(), "version", to_);
    return true;
  }

 private:
  bool askUploaded(const Context& ctx) {
    const std::string output = ssh_.Run(
        ctx,
        fmt::format("chmod 0755 {0} && {0} handoff-check; if {1}; then echo running; fi", kUploaded, NodeRunsTest()));
    const Staged staged = parseStage(output);
    if (!staged.running) return false;
    to_ = staged.version;
    return !to_.empty() ||
           giveUp("remote: новый бинарь узла не ответил на handoff-check — перезапуск узла, окна закроются", "out",
                  Trim(output));
  }

  bool askRunning(const Context& ctx) {
    api::HandshakeResponse answer;
    if (const auto error = Try([&] { answer = WaitHandshake(ctx, node_, kLiveWait); })) {
      return giveUp("remote: узел жив, но не отвечает через туннель — перезапуск узла, окна закроются", "err", *error);
    }
    from_ = answer.daemon_version();
    return CanHandOff(answer) ||
           giveUp("remote: узел без daemon.handoff (первая выкатка) — перезапуск узла, окна закроются", "version",
                  from_);
  }

  bool switchOver(const Context& ctx, const std::string& path) {
    if (const auto error = Try([&] { node_.Handoff(ctx, path); })) {
      // The answer may have been lost in the very upgrade that it announced.
      std::string version;
      Try([&] { version = node_.Handshake(ctx).daemon_version(); });
      return (from_ != to_ && version == to_) ||
             giveUp("remote: handoff узла не удался — перезапуск узла, окна закроются", "err", *error);
    }
    if (from_ == to_) ctx.Sleep(kSameVersionPause);
    const auto error =
        Try([&] { WaitHandshake(ctx, node_, kHandoffWait, [&](const auto& version) { return version == to_; }); });
    return !error || giveUp("remote: узел не ответил новой версией после handoff — перезапуск узла, окна закроются",
                            "want", to_, "err", *error);
  }

  bool giveUp(std::string_view why, const auto&... attributes) const {
    log::Warn(why, "server", ssh_.Target(), attributes...);
    return false;
  }

  const SSH& ssh_;
  LiveNode& node_;
  std::string from_, to_;
};

}  // namespace

InstallResult Install(const Context& ctx, const SSH& ssh, const Path& binary, LiveNode& node,
                      const std::function<void(uint64_t)>& on_upload) {
  const std::string digest = FileSHA256(binary);
  if (LastLine(ssh.Run(ctx, fmt::format("sha256sum {} 2>/dev/null | cut -d' ' -f1", kInstalled))) == digest) {
    return InstallResult::kUpToDate;
  }
  log::Info("remote: выкладываю узел", "server", ssh.Target(), "bin", binary);
  if (const auto info = Stat(binary); info && on_upload) on_upload(info->size);
  ssh.Run(ctx, R"(mkdir -p "$HOME/.orvane/bin")");
  ssh.Upload(ctx, binary, ".orvane/bin/orvaned.new");

  if (Handoff(ssh, node).Run(ctx)) return InstallResult::kHandedOff;
  ctx.Check();  // a caller that left is no reason to close the node's windows
  ssh.Run(ctx, fmt::format("{0}; if [ -e {1} ]; then chmod 0755 {1} && mv -f {1} {2}; fi", StopScript(), kUploaded,
                           kInstalled));
  return InstallResult::kReplaced;
}

}  // namespace orvane::remote
