// The window manager's share of usage metering: the cache proxy that Claude Code windows go through, the analytics
// sink that every event goes to, the statistics reader, the retention cleaner and the OTLP sender, and the watcher that
// records each window's life. Thread-safe; owned by the manager.
#pragma once

#include "metering/analytics/cleaner.h"
#include "metering/analytics/reader.h"
#include "metering/analytics/sender.h"
#include "metering/analytics/sink.h"
#include "metering/cacheproxy/proxy.h"
#include "session/tracking/commands.h"
#include "session/tracking/window_usage.h"
#include "session/upgrade/windows.h"
#include "session/window_env.h"

namespace orvane::session {

class Metering {
 public:
  struct Hooks {
    std::function<void(const metering::HeaderLookup&)> on_limits;
    std::function<void(const std::string& window_id, const std::string& session_id)> on_session;
    std::function<void(const std::string& window_id, const std::string& answer_id)> on_answer;
    // The journal line of a window's call whose answer has ended well, as it ends.
    std::function<void(const metering::JournalLine& line)> on_served;
  };

  Metering(const Path& data_dir, std::string version);
  ~Metering();

  const std::string& InstallID() const { return install_id_; }

  // Never waits. Without a sink it does nothing.
  void Record(metering::Event event);
  WindowUsage::Recorder UsageRecorder();

  // Null while analytics is off.
  std::shared_ptr<metering::StatsReader> stats() const { return stats_.Copy(); }
  metering::Store* store() const;

  // Unless ORVANE_CACHE_PROXY is off: serves `inherited` when it is a listening socket, else listens anew. Sets the
  // window environment's proxy URL. What fails is logged, and windows then go directly.
  void StartProxy(WindowEnv& env, int inherited_fd, Hooks hooks);
  // Hands the listening socket over for the next image; -1 when no proxy runs. `thaw` serves it again.
  int DetachProxy(const Context& ctx, WindowEnv& env, Thaw& thaw);
  void StopProxy(const Context& ctx);

  // The stores: the sink (draining), the reader, the cleaner and the sender.
  void OpenStores();
  void CloseStores(const Context& ctx);

 private:
  void serveProxy(WindowEnv& env, Listener listener);

  const Path data_dir_;
  const std::string version_;
  const std::string install_id_;
  Hooks hooks_;
  Guarded<std::shared_ptr<metering::CacheProxy>> proxy_;
  Guarded<std::shared_ptr<metering::Sink>> sink_;  // held only to copy the pointer
  Guarded<std::shared_ptr<metering::StatsReader>> stats_;
  std::unique_ptr<metering::Cleaner> cleaner_;
  std::unique_ptr<metering::Sender> sender_;
  std::mutex stores_;
};

// Records the start and the end of every window's life, with its last usage and commands. Each call comes from the
// window's own task.
class LifecycleRecorder : public WindowObserver {
 public:
  LifecycleRecorder(Metering& metering, WindowUsage& usage, CommandTracking& commands)
      : metering_(metering), usage_(usage), commands_(commands) {}

  void WindowStarted(const SessPtr& window) override;
  void WindowEnded(const SessPtr& window) override;

 private:
  void emit(const Sess& window, bool finalized, int64_t turns);

  Metering& metering_;
  WindowUsage& usage_;
  CommandTracking& commands_;
};

}  // namespace orvane::session
