/*
 * Keeps the known windows and follows each from its start to its removal. Adding one starts a task
 * that tells the observers, waits for the end, tells them again and queues the window in `exited`;
 * forgetExited drops it after a grace period, or ForgetEnded sooner on request. Table, queue and
 * counters share one lock, and changed_ wakes those who wait on them. Observers and Forget are
 * called without that lock. A gate and a count of spawns let a handoff wait until no window is
 * being started.
 */
#include "session/window_table.h"

#include "base/collections.h"
#include "base/log.h"
#include "session/pty/session.h"

namespace orvane::session {
namespace {

// How long an ended window can still be looked up.
constexpr Duration kExitedGrace = 30min;

void logExit(const Sess& window) {
  log::Info("окно закрыто", "session", window.ID(), "workspace", window.WorkspaceID(), "chat", window.ChatName(), "cmd",
            window.Argv().empty() ? "" : BaseName(window.Argv()[0]), "exit_code", window.ExitCode(), "by",
            FirstNonEmpty({window.KilledBy(), "exited itself"}), "lived",
            std::chrono::round<std::chrono::seconds>(Now() - window.CreatedAt()));
}

void tell(const std::vector<WindowObserver*>& observers, void (WindowObserver::*news)(const SessPtr&),
          const SessPtr& window) {
  // An observer that throws is logged, and the others still hear the news.
  for (WindowObserver* observer : observers) {
    if (const auto error = Try([&] { (observer->*news)(window); })) {
      log::Error("window observer failed", "id", window->ID(), "err", *error);
    }
  }
}

}  // namespace

void WindowTable::Add(SessPtr window) { add(*state_.Lock(), window); }

void WindowTable::Add(const Windows& windows) {
  // One lock for the whole batch, so a reader sees all of these windows or none.
  const auto state = state_.Lock();
  for (const SessPtr& window : windows) add(*state, window);
}

// Search and insertion share one lock, so two callers cannot both add a chat of the same name. The
// caller must look at the result: if it is another window, its own was not added.
SessPtr WindowTable::AddUnlessNamed(SessPtr window) {
  const auto state = state_.Lock();
  if (SessPtr namesake = state->LiveChat(window->WorkspaceID(), window->ChatName())) return namesake;
  add(*state, window);
  return window;
}

SessPtr WindowTable::Get(const std::string& id) const { return ValueOr(state_.Lock()->windows, id); }

Windows WindowTable::List(std::string_view workspace_id) const {
  Windows windows;
  // The lock lasts only for the loop; the sort works on the copied list.
  for (const auto state = state_.Lock(); const auto& [id, window] : state->windows) {
    if (workspace_id.empty() || window->WorkspaceID() == workspace_id) windows.push_back(window);
  }
  std::ranges::stable_sort(windows, {}, &Sess::CreatedAt);
  return windows;
}

Windows WindowTable::ListRunning(std::string_view workspace_id) const {
  Windows windows = List(workspace_id);
  // Asked after the lock is gone, so a window in the result may have ended by the time the caller
  // looks.
  std::erase_if(windows, [](const SessPtr& window) { return !window->Running(); });
  return windows;
}

SessPtr WindowTable::LiveChat(std::string_view workspace_id, std::string_view name) const {
  return state_.Lock()->LiveChat(workspace_id, name);
}

SessPtr WindowTable::State::LiveChat(std::string_view workspace_id, std::string_view name) const {
  for (const auto& [id, window] : windows) {
    // An empty name matches nothing, so AddUnlessNamed adds unnamed windows without question.
    const bool named = !name.empty() && window->ChatName() == name && window->WorkspaceID() == workspace_id;
    if (named && window->Running() && window->EmployeeID().empty()) return window;
  }
  return nullptr;
}

// Gate and count change under one lock: a spawn is either counted before CloseGate looks, or finds
// the gate closed.
Permit WindowTable::EnterSpawn() {
  const auto state = state_.Lock();
  if (state->gate_closed) throw Error(ErrHandoffInProgress);
  ++state->spawning;
  return changeOnRelease([](State& state) { --state.spawning; });
}

Permit WindowTable::CloseGate(const Context& ctx) {
  // Whoever finds the gate already closed throws before holding a permit, and so cannot reopen it
  // for the one who closed it.
  if (std::exchange(state_.Lock()->gate_closed, true)) throw Error(ErrHandoffInProgress);
  Permit closed = changeOnRelease([](State& state) { state.gate_closed = false; });
  // Declared after `closed`, so when the wait fails the lock is released first; the permit then
  // takes the same lock to reopen the gate.
  auto state = state_.Lock();
  if (!changed_.Wait(ctx, state, [&] { return state->spawning == 0; })) throw ctx.Err();
  return closed;
}

void WindowTable::WaitLifecycleWatchers(const Context& ctx) {
  auto state = state_.Lock();
  changed_.Wait(ctx, state, [&] { return state->watched == 0; });
}

void WindowTable::add(State& state, const SessPtr& window) {
  // Runs under the caller's lock. The observers are copied now, so one that joins later hears
  // nothing of this window.
  tasks_.Go("lifecycle", [this, window, observers = state.observers](const Context& ctx) {
    watchLifecycle(ctx, window, observers);
  });
  // The task may already be running, but it needs the lock to lower the count, so the count cannot
  // fall before it has risen.
  ++state.watched;
  state.windows[window->ID()] = window;
}

void WindowTable::watchLifecycle(const Context& ctx, const SessPtr& window,
                                 const std::vector<WindowObserver*>& observers) {
  // Lowers the count on the early return as well, so a cancelled watcher does not leave
  // WaitLifecycleWatchers waiting.
  Permit watching = changeOnRelease([](State& state) { --state.watched; });
  tell(observers, &WindowObserver::WindowStarted, window);
  if (!window->Done().Wait(ctx)) return;
  if (dynamic_cast<const Session*>(window.get())) logExit(*window);
  tell(observers, &WindowObserver::WindowEnded, window);
  // The observers are done. The release takes the state's lock itself, so it has to come before
  // the lock below.
  watching.reset();

  const auto state = state_.Lock();
  // The time is read under the lock and the grace is the same for all, so the queue stays in order
  // of due time and forgetExited need only look at its front.
  state->exited.emplace_back(clock_.Monotonic() + kExitedGrace, window);
  changed_.NotifyAll();
}

void WindowTable::forgetExited(const Context& ctx) {
  auto state = state_.Lock();
  while (changed_.Wait(ctx, state, [&] { return !state->exited.empty(); }) && !ctx.Done()) {
    // A copy, because the entry may be erased while the lock is released for the sleep.
    const auto [due, window] = state->exited.front();
    state.unlock();
    if (!clock_.Sleep(ctx, due - clock_.Monotonic())) return;
    state.lock();
    // One that ForgetEnded took meanwhile is no longer first.
    if (state->exited.empty() || state->exited.front().second != window) continue;
    state->exited.pop_front();
    // Another window may have been added under the same id; comparing pointers leaves that one in
    // the table.
    if (ValueOr(state->windows, window->ID()) != window) continue;
    state->windows.erase(window->ID());
    state.unlock();
    window->Forget();
    state.lock();
  }
}

bool WindowTable::ForgetEnded(const Context& ctx, const SessPtr& window) {
  if (window->Running()) return false;
  auto state = state_.Lock();
  const auto told = [&] {
    return std::ranges::any_of(state->exited, [&](const auto& due) { return due.second == window; });
  };
  // Waits until the watcher has queued the window, which means its observers have heard of the
  // end, or until the table no longer holds it.
  if (!changed_.Wait(ctx, state, [&] { return told() || ValueOr(state->windows, window->ID()) != window; })) {
    throw ctx.Err();
  }
  // Someone else removed it meanwhile and sees to Forget, so it is not called twice.
  if (ValueOr(state->windows, window->ID()) != window) return false;
  state->windows.erase(window->ID());
  std::erase_if(state->exited, [&](const auto& due) { return due.second == window; });
  state.unlock();
  window->Forget();
  return true;
}

// The permit must not be released by a thread that holds the state's lock, since the release takes
// it. The notification wakes those waiting for a count to reach zero.
Permit WindowTable::changeOnRelease(std::function<void(State&)> change) {
  return MakePermit([this, change = std::move(change)] {
    const auto state = state_.Lock();
    change(*state);
    changed_.NotifyAll();
  });
}

}  // namespace orvane::session
