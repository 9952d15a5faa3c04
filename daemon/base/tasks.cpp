/*
 * Each task runs on its own thread, whose handle stays in a list until the task ends. A thread
 * cannot join itself, so one that ends leaves its handle in `finished` and joins the one it found
 * there. Wait sees the list empty, then joins the last.
 */
#include "base/tasks.h"

#include <pthread.h>

#include <vector>

#include "base/log.h"

namespace orvane {
namespace {

constexpr size_t kThreadNameBytes = 15;

}  // namespace

void TaskGroup::start(std::string name, std::function<void(const Context&)> task) {
  // Held until the handle is in its entry, so that a task that ends at once waits in finish.
  auto state = state_.Lock();
  const auto self = state->running.emplace(state->running.end());
  try {
    *self = std::thread([this, self, name = std::move(name), task = std::move(task)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, kThreadNameBytes).c_str());
      const auto error = Try([&] { task(context()); });
      if (error && !(context().Done() && error->Is(ErrCanceled)))
        log::Error("task failed", "task", name, "err", *error);
      // Frees what the task captured before Wait can see it as ended.
      task = nullptr;
      finish(self);
    });
  } catch (const std::system_error& error) {
    state->running.erase(self);
    throw Error::System(error.code().value(), "start thread").WithCode(Code::kResourceExhausted);
  }
}

void TaskGroup::finish(std::list<std::thread>::iterator self) {
  auto state = state_.Lock();
  std::thread previous = std::exchange(state->finished, std::move(*self));
  state->running.erase(self);
  if (state->running.empty()) idle_.NotifyAll();
  state.unlock();
  // Joined without the lock, so others can start or end meanwhile.
  if (previous.joinable()) previous.join();
}

bool TaskGroup::Wait(const Context& ctx) {
  auto state = state_.Lock();
  if (!idle_.Wait(ctx, state, [&] { return state->running.empty(); })) return false;
  if (state->finished.joinable()) state->finished.join();
  return true;
}

void InParallel(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::optional<Error>> errors(count);
  // Each index writes only its own slot, so the slots need no lock.
  const auto run = [&](size_t i) { errors[i] = Try([&] { work(i); }); };
  TaskGroup tasks;
  for (size_t i = 1; i < count; ++i) tasks.Go("parallel", [&, i](const Context&) { run(i); });
  if (count > 0) run(0);
  tasks.Wait();
  for (const auto& error : errors) {
    if (error) throw *error;
  }
}

}  // namespace orvane
