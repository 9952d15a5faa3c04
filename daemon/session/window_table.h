// Every window that the daemon knows, running or lately exited, each running one with a task that sees it through its
// life, and one task that forgets the exited; and the gate that keeps window creation and a live upgrade apart.
// Thread-safe; owned by the manager.
#pragma once

#include <deque>
#include <functional>
#include <map>

#include "base/tasks.h"
#include "session/sess.h"

namespace orvane::session {

// Follows windows through their lives. Both calls come from the window's own task, and may take their time.
class WindowObserver {
 public:
  virtual void WindowStarted(const SessPtr& window) = 0;
  virtual void WindowEnded(const SessPtr& window) = 0;

 protected:
  ~WindowObserver() = default;
};

class WindowTable {
 public:
  explicit WindowTable(Clock& clock) : clock_(clock) {
    tasks_.Go("forget exited", [this](const Context& ctx) { forgetExited(ctx); });
  }

  // Observers are told in the order in which they came, and stay until Stop.
  void Observe(WindowObserver& observer) { state_.Lock()->observers.push_back(&observer); }

  // The window stays until half an hour after its exit.
  void Add(SessPtr window);
  // All at once: what an observer learns of one, it sees the others beside it.
  void Add(const Windows& windows);

  // Adds it unless a namesake (see LiveChat) runs. Returns the one that is in the table.
  SessPtr AddUnlessNamed(SessPtr window);

  SessPtr Get(const std::string& id) const;

  // Forgets now a window that has ended, once its observers have been told, rather than half an hour after its end.
  // False for one that still runs, or that the table no longer holds; waits for the observers until `ctx` ends.
  bool ForgetEnded(const Context& ctx, const SessPtr& window);

  // Of one Space, or of all for an empty id. The oldest first.
  Windows List(std::string_view workspace_id = "") const;
  Windows ListRunning(std::string_view workspace_id = "") const;

  // The Space's running window of that name that is no employee's, or null.
  SessPtr LiveChat(std::string_view workspace_id, std::string_view name) const;

  // Held for the whole of a window's creation. Throws ErrHandoffInProgress while the gate is closed.
  [[nodiscard]] Permit EnterSpawn();

  // Closes the gate until the permit goes, and waits for the creations under way. Throws when it is closed already.
  [[nodiscard]] Permit CloseGate(const Context& ctx);

  // Runs `task` beside the windows' own tasks; it is cancelled by Stop.
  void Go(std::string name, std::function<void(const Context&)> task) { tasks_.Go(std::move(name), std::move(task)); }

  // Until the observers have been told of every window's end, or `ctx` ends.
  void WaitLifecycleWatchers(const Context& ctx);

  // Ends all tasks. No observer is called afterwards.
  void Stop() { tasks_.Stop(); }

 private:
  struct State {
    std::map<std::string, SessPtr> windows;
    // The exited, in the order of their ends, with when to forget them. A task for each would hold a thread, and
    // the window its descriptors, for all that while.
    std::deque<std::pair<Instant, SessPtr>> exited;
    std::vector<WindowObserver*> observers;
    int watched = 0, spawning = 0;
    bool gate_closed = false;

    SessPtr LiveChat(std::string_view workspace_id, std::string_view name) const;
  };

  void add(State& state, const SessPtr& window);
  void watchLifecycle(const Context& ctx, const SessPtr& window, const std::vector<WindowObserver*>& observers);
  void forgetExited(const Context& ctx);
  Permit changeOnRelease(std::function<void(State&)> change);

  Clock& clock_;
  Guarded<State> state_;
  Condition changed_;
  TaskGroup tasks_;
};

}  // namespace orvane::session
