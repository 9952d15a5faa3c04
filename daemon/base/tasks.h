// Tasks are threads, and each belongs to a TaskGroup. Thread-safe.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <thread>

#include "base/sync.h"

namespace orvane {

// Cancels and joins its tasks when destroyed, so declare it after the members that they use. A task must never destroy
// its own group, nor hold the last reference to the group's owner.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = {}) : scope_(parent) {}
  ~TaskGroup() { Stop(); }

  // Runs `task(const Context&)` on a new thread. What it throws is logged under `name`.
  template <class Task>
  void Go(std::string name, Task task) {
    start(std::move(name), [task = std::make_shared<Task>(std::move(task))](const Context& ctx) { (*task)(ctx); });
  }

  // Ends the tasks' context, for good.
  void Cancel() { scope_.Cancel(); }

  // Until no task is left. False when `ctx` ended first.
  bool Wait(const Context& ctx = {});

  void Stop() {
    Cancel();
    Wait();
  }

  const Context& context() const { return scope_; }

 private:
  struct State {
    std::list<std::thread> running;
    std::thread finished;  // each task joins the one that ended before it, so only the last is left
  };

  void start(std::string name, std::function<void(const Context&)> task);
  void finish(std::list<std::thread>::iterator self);

  CancelScope scope_;
  Guarded<State> state_;
  Condition idle_;
};

// Calls `work(0)` to `work(count - 1)` at the same time and waits for all. Rethrows the failure with the lowest index.
void InParallel(size_t count, const std::function<void(size_t)>& work);

}  // namespace orvane
