/*
 * Carries a live upgrade from the request to the exec. Handoff vets the candidate, freezes the
 * windows, pauses the participants and writes the state file on the caller's thread; a background
 * task then drains, closes and executes. What has to be undone is gathered in a Thaw that moves
 * into that task, so an early throw and a failed exec unwind the same way.
 */
#include "session/upgrade/coordinator.h"

#include "base/collections.h"
#include "base/log.h"
#include "base/resources.h"
#include "session/upgrade/candidate.h"

namespace orvane::session {
namespace {

constexpr Duration kReplyGrace = 200ms;

// A step that throws is logged and dropped, so that the remaining participants still get theirs,
// above all on the way back.
void runStep(const std::function<void()>& step) {
  if (!step) return;
  if (const auto error = Try(step)) log::Error("handoff: шаг не выполнен", "err", *error);
}

// Unlike FailingAs, replaces a code that the error has.
template <class Action>
auto failingWith(Code code, Action action) try {
  return action();
} catch (const Error& error) {
  // The code tells the caller which stage failed, such as kFailedPrecondition for the check or
  // kUnavailable for the freeze, whatever code came from deeper down.
  throw error.WithCode(code);
}

}  // namespace

void Coordinator::Handoff(const Context& ctx, const Path& candidate) {
  Thaw rollback;
  // A second caller is turned away at once instead of queueing. After Stop, which keeps the
  // permit, the same test refuses further upgrades.
  Permit busy = busy_.TryAcquire();
  if (!busy) throw Error(Code::kAborted, "handoff already in progress");
  // First in, so last out: the next upgrade can begin only when the rest of the rollback is done.
  rollback.Add(std::move(busy));

  UpgradeState state{kHandoffFormat, options_.version, {}, options_.lock_fd, options_.listen_fd};
  state.resources = ResourcesDir();
  // A candidate that is not there is not one that is refused.
  state.binary = FailingAs(Code::kPermissionDenied,
                           [&] { return ValidateBinary(candidate, manager_.DataDir(), options_.bin_dirs); });
  const std::string version = failingWith(Code::kFailedPrecondition, [&] { return Check(ctx, state.binary); });
  log::Info("handoff: начинаю", "binary", state.binary, "from", options_.version, "to", version);

  state.manager = failingWith(
      Code::kUnavailable, [&] { return Wrapping("freeze", [&] { return manager_.FreezeForHandoff(ctx, rollback); }); });
  forwards(&UpgradeParticipant::pause);
  // Added after the steps of FreezeForHandoff, so participants resume before the windows thaw.
  rollback.Add(MakePermit([this] { backwards(&UpgradeParticipant::resume); }));
  failingWith(Code::kInternal,
              [&] { Wrapping("write state", [&] { WriteFileAtomic(statePath(), json::Encode(state)); }); });
  // The closure owns `rollback`, which therefore runs after the state file is removed. A
  // successful exec replaces the process and runs none of it.
  tasks_.Go("handoff", [this, state = std::move(state), rollback = std::move(rollback)](const Context& pending) {
    execLater(pending, state);
    TryRemoveAll(statePath());
  });
}

void Coordinator::Stop() {
  tasks_.Cancel();
  // Waits until a Handoff under way has let go of the permit, then keeps it. Without the test, a
  // second Stop would wait for the permit that the first one holds.
  if (!stopped_) stopped_ = busy_.Acquire({});
  tasks_.Wait();
}

void Coordinator::execLater(const Context& ctx, const UpgradeState& state) const {
  // Cancelled this early, nothing has been drained or closed, so there is nothing to reopen;
  // `rollback` does the rest.
  if (!ctx.Sleep(kReplyGrace)) return;
  forwards(&UpgradeParticipant::drain);
  forwards(&UpgradeParticipant::close);
  if (ctx.Done()) return backwards(&UpgradeParticipant::reopen);  // the exec would swallow the request to stop
  log::Info("handoff: exec", "binary", state.binary, "sessions", state.manager.sessions.size());
  const auto error = Try([&] { execImage(state); });
  log::Error("handoff: exec не удался, откат — демон работает дальше", "err", *error);
  backwards(&UpgradeParticipant::reopen);
}

// Returns only by throwing.
void Coordinator::execImage(const UpgradeState& state) const {
  Strings argv = {state.binary};
  Append(argv, options_.arguments);
  Env env = CurrentEnv();
  env.push_back(fmt::format("{}={}", kHandoffVariable, statePath()));

  const std::vector<int> fds = state.FDs();
  // Set up before the flags are cleared, so a failure halfway is covered too. Descriptors left
  // inheritable would leak into programs that the daemon starts later.
  const Cleanup restore = [&] {
    for (const int fd : fds) Try([&] { SetCloseOnExec(fd, true); });
  };
  for (const int fd : fds) SetCloseOnExec(fd, false);
  Exec(state.binary, argv, env);
}

void Coordinator::forwards(Step step) const {
  for (const UpgradeParticipant& participant : participants_) runStep(participant.*step);
}

void Coordinator::backwards(Step step) const {
  std::for_each(participants_.rbegin(), participants_.rend(),
                [&](const auto& participant) { runStep(participant.*step); });
}

}  // namespace orvane::session
