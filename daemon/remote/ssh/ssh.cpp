#include "remote/ssh/ssh.h"

#include "base/collections.h"
#include "base/log.h"
#include "base/regex.h"
#include "remote/tool_output.h"

namespace orvane::remote {
namespace {

constexpr Duration kScriptLimit = 30s, kUploadLimit = 300s;
// The longest pause is also what a server may stay out of reach after the network heals, beside one attempt's
// ConnectTimeout. A tunnel that held for kTunnelHeld starts over from the shortest.
constexpr Duration kTunnelPauseMin = 1s, kTunnelPauseMax = 5s, kTunnelHeld = 30s;
constexpr std::string_view kProcessPattern = R"("$HOME/.orvane/bin/[^ /]+ serve")";

Path find(const ProgramFinder& look, std::string_view name) {
  if (const auto path = look(name)) return *path;
  throw Error("{} not found", name);
}

Error sshError(const std::string& program, const Error& failure, std::string_view complaints) {
  const std::string line = LastLine(complaints);
  if (Contains(complaints, "Host key verification failed") || Contains(complaints, "host key is known")) {
    return Error(ErrHostKey, fmt::format("{}: connect to the server once from a terminal (ssh ...) to accept its key",
                                         ErrHostKey.text));
  }
  if (Contains(complaints, "Permission denied")) {
    return Error("{}: key-based access denied (passwords are not supported): {}", program, line);
  }
  return line.empty() ? failure.Wrap("{}", program) : Error("{}: {}", program, line);
}

// Each ends with the hub: a tunnel left behind would hold its port against the next hub's.
std::string run(const Context& ctx, const Path& program, const Strings& arguments) {
  Command command{.argv = {program, "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15",
                           "-o", "ServerAliveCountMax=3"},
                  .dies_with_caller = true};
  Append(command.argv, arguments);
  const std::string name = BaseName(program);
  RunResult result = Wrapping(name, [&] { return RunCommand(ctx, command, {.max_output_bytes = MiB}); });
  if (!result.ok()) throw sshError(name, FailureOf(ctx, result), result.err);
  return std::move(result.out);
}

// "./" keeps a relative folder from being read as a flag, or looked up along CDPATH.
std::string quoteFolder(const std::string& directory) {
  if (directory == "~") return R"("$HOME")";
  if (directory.starts_with("~/")) return R"("$HOME"/)" + ShellQuote(directory.substr(2));
  return ShellQuote(directory.starts_with('/') ? directory : "./" + directory);
}

}  // namespace

ServerFacts ParseProbe(std::string_view output) {
  // The user's start-up files may have printed before; the last line, the machine's, may be empty.
  std::string_view text = output;
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto lines = Split(text, "\n");
  if (lines.size() < 3) throw Error("unexpected server response: {}", Quote(output));
  const std::string os = Trimmed(lines[lines.size() - 3]), home = Trimmed(lines[lines.size() - 2]);
  const std::string machine = Trimmed(lines.back());
  const auto words = Words(os);
  if (words.size() != 2 || words[0] != "Linux") throw Error("only Linux is supported, server: {}", Quote(os));
  const bool amd64 = IsOneOf(words[1], {"x86_64", "amd64"});
  if (!amd64 && !IsOneOf(words[1], {"aarch64", "arm64"})) {
    throw Error("architecture {} is not supported (x86_64 or aarch64 required)", words[1]);
  }
  if (!home.starts_with('/')) throw Error("unexpected $HOME on the server: {}", Quote(home));
  if (machine.empty()) throw Error("unexpected server response: no machine id: {}", Quote(output));
  return {os, amd64 ? "amd64" : "arm64", home, machine};
}

SSH::SSH(std::string_view target, const ProgramFinder& look) : target_(Trim(target)) {
  static const Regex kTarget(R"(^[A-Za-z0-9_.@%+:\[\]-]+$)");
  if (target_.starts_with('-') || !kTarget.Matches(target_)) {
    throw Error("server address {}: expected user@host, host, or an alias from ~/.ssh/config", Quote(target_));
  }
  ssh_ = find(look, "ssh");
  scp_ = find(look, "scp");
}

std::string SSH::Run(const Context& ctx, const std::string& script) const {
  return run(ctx.WithTimeout(kScriptLimit), ssh_, {target_, "--", script});
}

void SSH::Upload(const Context& ctx, const Path& local_path, const std::string& remote_path) const {
  run(ctx.WithTimeout(kUploadLimit), scp_, {"-q", AbsolutePath(local_path), target_ + ":" + remote_path});
}

// A machine id is hex digits alone: an image that never booted holds none, or "uninitialized", alike on every machine
// made from it, so those are known by their host name.
std::string SSH::ProbeOutput(const Context& ctx) const {
  return Run(ctx, R"sh(uname -sm; printf '%s\n' "$HOME"; machine=$(cat /etc/machine-id 2>/dev/null)
case $machine in '' | *[!0-9a-f]*) uname -n ;; *) printf '%s\n' "$machine" ;; esac)sh");
}

void SSH::Start(const Context& ctx) const {
  Run(ctx, fmt::format(R"(mkdir -p "$HOME/.orvane/node" && "$HOME/.orvane/bin/orvaned" serve --role node )"
                       R"(--listen 127.0.0.1:{} --data-dir "$HOME/.orvane/node")",
                       kNodePort));
}

void SSH::Stop(const Context& ctx) const { Run(ctx, StopScript()); }

std::string SSH::MkdirAbs(const Context& ctx, const std::string& directory) const {
  std::string path = LastLine(Run(ctx, fmt::format("mkdir -p {0} && cd {0} && pwd -P", quoteFolder(directory))));
  if (!path.starts_with('/')) throw Error("could not resolve path {} on the server", Quote(directory));
  return path;
}

void SSH::KeepTunnel(const Context& ctx, uint16_t local_port, Clock& clock) const {
  const std::string forward = fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, kNodePort);
  for (Duration pause = kTunnelPauseMin;; pause = std::min(2 * pause, kTunnelPauseMax)) {
    const Instant started = clock.Monotonic();
    const auto error = Try([&] { run(ctx, ssh_, {"-N", "-o", "ExitOnForwardFailure=yes", "-L", forward, target_}); });
    if (ctx.Done()) return;
    if (clock.Monotonic() - started > kTunnelHeld) pause = kTunnelPauseMin;
    log::Warn("remote: туннель упал, переподнимаю", "server", target_, "in", pause, "err",
              error.value_or(Error("ssh: connection closed")));
    if (!clock.Sleep(ctx, pause)) return;
  }
}

std::string StopScript() {
  return fmt::format(
      "pkill -TERM -f {} 2>/dev/null; i=0; while {} && [ $i -lt 25 ]; do sleep 0.2; i=$((i+1)); done; true",
      kProcessPattern, NodeRunsTest());
}

std::string NodeRunsTest() { return fmt::format("pgrep -f {} >/dev/null 2>&1", kProcessPattern); }

}  // namespace orvane::remote
