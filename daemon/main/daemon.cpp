#include "main/daemon.h"

#include <unistd.h>

#include "base/collections.h"
#include "base/files.h"
#include "base/log.h"
#include "http/loopback.h"
#include "main/allocator.h"
#include "main/version.h"

namespace orvane::main {
namespace {

constexpr Duration kLockWait = 15s;
constexpr Duration kCloseStoresLimit = 1s;
// How long the calls under way may take to end before an exec: the windows stand still meanwhile, their output waiting
// in their terminals. A call that runs longer is cut off, and its client learns only that it was taken.
constexpr Duration kDrainLimit = 5s;
constexpr Duration kShutdownReplyGrace = 100ms;
constexpr Duration kTemporaryLifetime = 1min;

// The folders where the daemon replaces its files through a temporary one beside them, each by its name. The rest of
// the data folder is not the daemon's to tidy: a VM's home under profiles/, an employee's working folder, a run's
// worktree hold the user's files, and their programs may name theirs the same way.
constexpr std::string_view kTemporaryFolders[] = {
    "",                        // the registries, the settings, the account and a live upgrade's state
    "sessions/*",              // a window's record, note, checkpoint and request to open a page, a chat's record
    "sessions/*/*",            // the request files of a window's tools
    "workspaces/*",            // a Space's profile and the picture of its automations
    "workspaces/*/snapshots",  // its earlier profiles
    "chats/*",                 // a chat log's link and sync state
    "team/*",                  // an employee's memory index and prompts
    "team/*/memory",           // its memory's topics
    "runs/*",                  // a run's record, status, logs and process ids
    "runs/*/vars",             // its steps' variables
    "shellintegration",        // zsh's start files
    "tool-shims",              // the links to this program that windows find on their path
    "browser-shims",           // and those that open a page
    "plugins/*",               // the agents' plug-in
    "transcripts",             // digests and exported conversations
    "models/.partial/*",       // a voice model being fetched
};

// When the machine started; the epoch when that cannot be read.
Time bootTime() {
  const std::string stat = TryReadFile("/proc/stat").value_or("");
  for (const std::string_view line : Split(stat, "\n")) {
    if (const auto seconds = ParseInt<int64_t>(TrimPrefix(line, "btime ")); seconds && line.starts_with("btime ")) {
      return FromUnixSeconds(*seconds);
    }
  }
  return {};
}

// A temporary file is written and renamed within moments; one from before the machine started, or from a while ago, was
// left by a write that a power cut or a kill cut off. Those of supervisors that live on are recent.
void removeStaleTemporaries(const Path& data_dir) {
  const Time before = std::max(bootTime(), Now() - kTemporaryLifetime);
  if (const size_t removed = RemoveStaleTemporaries(data_dir, kTemporaryFolders, before)) {
    log::Info("removed the temporary files of writes that were cut off", "count", removed);
  }
}

session::Lock takeLock(const ServeOptions& options) {
  if (options.inherited) return session::Lock::FromFD(Fd(options.inherited->lock_fd), options.data_dir);
  session::Lock lock = session::Lock::Acquire(options.data_dir, kLockWait);
  removeStaleTemporaries(options.data_dir);
  return lock;
}

// The windows handed over go with the manager's options once it has adopted them: their screens' snapshots, with all of
// their history, would stay for the life of the image.
session::ManagerOptions managerOptions(ServeOptions& options) {
  session::ManagerOptions manager{.version = kVersion};
  if (options.role == node::Role::kNode) manager.team_bridge = "file";
  manager.browser_bridge = options.role == node::Role::kNode;
  if (options.inherited) manager.inherited = std::exchange(options.inherited->manager, {});
  return manager;
}

Listener listenRPC(const ServeOptions& options) {
  if (options.inherited) {
    log::Info("handoff: новый образ принял демона", "from", options.inherited->from_version, "to", kVersion);
    try {
      Listener listener(Fd::Duplicate(options.inherited->listen_fd));
      ::close(options.inherited->listen_fd);  // only now is it known to be ours
      return listener;
    } catch (const Error& error) {
      log::Warn("handoff: унаследованный слушатель не принят, слушаю заново", "err", error);
    }
  }
  try {
    return Listener::Tcp(options.listen);
  } catch (const Error& error) {
    throw Error("listen {}: {} (port in use by another process?)", options.listen, error);
  }
}

// The positive duration in the variable `name`, or else `fallback`, with a warning when the variable holds another
// value.
Duration durationSetting(std::string_view name, Duration fallback) {
  const std::string text = Trimmed(GetEnv(name));
  if (text.empty()) return fallback;
  std::string error;
  Duration value{};
  try {
    value = ParseDuration(text);
    if (value <= Duration::zero()) error = "not positive";
  } catch (const Error& e) {
    error = e.message();
  }
  if (error.empty()) return value;
  log::Warn(fmt::format("http: некорректный {} — работает умолчание", name), "value", text, "err", error, "default",
            fallback);
  return fallback;
}

// A client that holds idle connections keeps them at most this long, and at the cap loses the oldest to newcomers. One
// that sends a body too slowly loses its request.
http::ServerOptions apiServerOptions() {
  http::ServerOptions server;
  server.idle_timeout = durationSetting("ORVANE_API_IDLE_TIMEOUT", server.idle_timeout);
  server.body_grace = durationSetting("ORVANE_API_BODY_GRACE", server.body_grace);
  return server;
}

session::Coordinator::Options upgradeOptions(const ServeOptions& options, int lock_fd, int listen_fd) {
  session::Coordinator::Options upgrade{kVersion, lock_fd, listen_fd, {}, {"serve"}};
  Append(upgrade.arguments, options.args);
  // Where a hub installs a node's executable. Without a home, no relative folder may stand in for it.
  if (const std::string home = GetEnv("HOME"); options.role == node::Role::kNode && !home.empty()) {
    upgrade.bin_dirs = {JoinPath(home, ".orvane/bin")};
  }
  return upgrade;
}

}  // namespace

Daemon::Daemon(ServeOptions& options)
    : options_(options),
      lock_(takeLock(options)),
      manager_(options.data_dir, managerOptions(options)),
      listener_(listenRPC(options)),
      port_(listener_.Port()),
      upgrades_(manager_, upgradeOptions(options, lock_.FD(), listener_.fd())) {
  tasks_.Go("release free memory", [](const Context& ctx) { ReleaseFreeMemory(ctx, Clock::Real(), kReleaseInterval); });
}

node::DaemonControl Daemon::Control() {
  const auto shutdown = [this] {
    tasks_.Go("shutdown", [](const Context& ctx) {
      if (!ctx.Sleep(kShutdownReplyGrace)) return;
      log::Info("shutdown requested via RPC");
      ::kill(::getpid(), SIGTERM);
    });
  };
  return {kVersion, shutdown, [this](const Context& ctx, const Path& binary) { upgrades_.Handoff(ctx, binary); }};
}

void Daemon::Serve(http::Handler handler) {
  upgrades_.Join({.close = [this] { manager_.CloseStores(Timeout(kCloseStoresLimit)); },
                  .reopen = [this] { manager_.ReopenStores(); }});
  // Before an exec, new connections are left in the listener's queue for the next image, and the open ones end in
  // words that their clients understand: a stream with unavailable, which says to attach again, and the calls that were
  // taken with their answers. Cut, they would look as if their client had cancelled them, and nothing would tell it
  // which had been carried out.
  std::optional<http::Server> server;
  upgrades_.Join({.resume = [&] { server->Resume(); },
                  .drain = [&] { server->Drain(Timeout(kDrainLimit), session::ErrHandoffInProgress.text); }});
  log::Info("orvaned serving", "listen", listener_.Address(), "data_dir", options_.data_dir, "version", kVersion,
            "role", options_.role == node::Role::kNode ? "node" : "all");
  // Nodes too: a hub reaches a node at a loopback address of its own, through a tunnel or a published port.
  server.emplace(std::move(listener_), http::LoopbackOnly(std::move(handler)), apiServerOptions());

  const int signal = *signals_.Wait({});
  log::Info("shutting down", "signal", ToLower(::strsignal(signal)));
  upgrades_.Stop();
  server->Shutdown(Timeout(kShutdownLimit));
}

}  // namespace orvane::main
