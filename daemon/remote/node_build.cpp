#include "remote/node_build.h"

#include "base/clock.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/ownership.h"
#include "base/resources.h"

namespace orvane::remote {
namespace {

constexpr Duration kHandshakeLimit = 2s, kHandshakePause = 200ms;
constexpr Duration kBootHandshakeLimit = 1s, kBootPause = 150ms;

// Another machine runs the build as this user: it must be this user's or the system's, and nobody else may change it.
Path checkTrusted(const Path& build) {
  if (const auto why = WhoElseMayChange(build)) throw Error("node build {} is not used: {}", build, *why);
  const Path real = RealPath(build).value_or(build);
  const auto info = Stat(real);
  if (!info || !info->is_regular()) throw Error("node build {} is not a regular file", build);
  return real;
}

}  // namespace

Path BinaryFor(const Path& data_dir, std::string_view arch) {
  const Path inherited = InheritedResourcesDir();
  const Path folders[] = {Trimmed(GetEnv("ORVANE_NODE_BIN_DIR")), data_dir / "tools/node-bin",
                          ResourcesBeside(ExecutablePath()) / "node-bin",
                          inherited.empty() ? "" : inherited / "node-bin"};
  for (const Path& folder : folders) {
    if (folder.empty()) continue;
    const Path candidate = AbsolutePath(folder / fmt::format("linux-{}/orvaned", arch));
    if (const auto info = Stat(candidate); info && !info->is_dir()) return checkTrusted(candidate);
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
