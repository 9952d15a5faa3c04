#include "session/spawner.h"

#include "base/crypto.h"
#include "base/log.h"
#include "session/process_env.h"
#include "session/supervise/remote_session.h"
#include "session/tracking/window_usage.h"

namespace orvane::session {
namespace {

constexpr Duration kReattachAnswer = 2s;

// As the window would find it, so that what is missing is said alike for all: a supervisor, which runs the program,
// could tell no more than that it failed to start.
void requireProgram(const Path& data_dir, const WindowSpec& spec) {
  if (spec.argv.empty()) return;  // the login shell
  const WindowType type = NormalizeWindowType(spec.type, spec.argv);
  if (!BuildProc({data_dir, spec.id, spec.argv, type, spec.extra_env, {}}).Executable()) {
    throw ProgramNotFound(spec.argv[0]).Wrap("start pty");
  }
}

}  // namespace

SessPtr Spawner::Spawn(WindowSpec spec, std::string_view route) const {
  spec.id = NewUuid();
  spec.usage_start = UsageStartOf(spec.argv, spec.cwd, spec.resume_id);  // before its agent can add to it
  spec.extra_env = env_.ForWindow(spec.id, spec.workspace_id, spec.argv, spec.type, route);
  requireProgram(data_dir_, spec);
  if (supervise_) return RemoteSession::Spawn(data_dir_, spec);
  return Session::Create(data_dir_, std::move(spec));
}

Windows Spawner::Reattach() const {
  std::vector<std::shared_ptr<RemoteSession>> windows;
  if (!supervise_) return {};
  for (const SessionMeta& meta : FindSupervisors(data_dir_)) {
    if (Try([&] { windows.push_back(std::make_shared<RemoteSession>(data_dir_, meta)); })) continue;
    if (!meta.cache_proxy_url.empty() && meta.cache_proxy_url != env_.CacheProxyURL()) {
      log::Warn("cacheproxy: переподключённое окно ходит на адрес, где наблюдателя нет", "id", meta.id, "url",
                meta.cache_proxy_url);
    }
    log::Info("reattached session", "id", meta.id, "ws", meta.workspace_id);
  }
  // A window that ended while no daemon was there would be listed as running until its supervisor said otherwise. The
  // supervisors answer together; one that does not in time is listed as running, and its status follows.
  const Context answering = Timeout(kReattachAnswer);
  for (const auto& window : windows) {
    if (!window->AwaitStatus(answering)) {
      log::Warn("reattached session: its supervisor has not told its status", "id", window->ID());
    }
  }
  return {windows.begin(), windows.end()};
}

}  // namespace orvane::session
