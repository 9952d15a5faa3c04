#include "remote/node_build.h"

#include "base/clock.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/ownership.h"

namespace orvane::remote {
namespace {

constexpr Duration kHandshakeLimit = 2s, kHandshakePause = 200ms;
constexpr Duration kBootHandshakeLimit = 1s, kBootPause = 150ms;

}  // namespace

Path BinaryFor(const Path& data_dir, std::string_view arch) {
  const Path folders[] = {Trimmed(GetEnv("ORVANE_NODE_BIN_DIR")), data_dir / "tools/node-bin",
                          DirName(ExecutablePath()) / "../Resources/node-bin"};
  for (const Path& folder : folders) {
    if (folder.empty()) continue;
    const Path candidate = AbsolutePath(folder / fmt::format("linux-{}/orvaned", arch));
    const auto info = Stat(candidate);
    if (!info || info->is_dir()) continue;
    // It runs as the user on the server or in the VM: whoever else may change it would run there.
    if (const auto why = WhoElseMayChange(candidate)) throw Error("daemon build {} is not used: {}", candidate, *why);
    return candidate;
  }
  throw Error("no linux-{} daemon build for the server (task build)", arch);
}

std::string FileSHA256(const Path& path) {
  File file = File::Open(path, O_RDONLY);
  return Sha256HexOf({}, file);
}

api::HandshakeResponse WaitHandshake(const Context& ctx, LiveNode& node, Duration wait,
                                     const std::function<bool(const std::string&)>& accept) {
  const Context waiting = ctx.WithTimeout(wait);
  std::optional<Error> last;
  do {
    try {
      api::HandshakeResponse answer = node.Handshake(waiting.WithTimeout(kHandshakeLimit));
      if (!accept || accept(answer.daemon_version())) return answer;
      last = Error("node answers version {}", answer.daemon_version());
    } catch (const Error& error) {
      if (!last || !waiting.Done()) last = error;  // being cut off says less than the attempt before
    }
  } while (waiting.Sleep(kHandshakePause));
  throw *last;
}

api::HandshakeResponse WaitNode(const Context& ctx, LiveNode& node, Duration limit) {
  api::HandshakeResponse answer;
  std::optional<Error> last;
  const auto answers = [&] {
    last = Try([&] { answer = node.Handshake(ctx.WithTimeout(kBootHandshakeLimit)); });
    return !last;
  };
  if (PollUntil(ctx.WithTimeout(limit), kBootPause, answers)) return answer;
  ctx.Check();
  throw Error("no answer within {}: {}", FormatDuration(limit), *last);
}

bool CanHandOff(const api::HandshakeResponse& answer) { return Has(answer.capabilities(), "daemon.handoff"); }

}  // namespace orvane::remote
