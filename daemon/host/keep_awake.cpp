/*
 * Runs `caffeinate` while the user's switch is on and some activity falls within the window. Run
 * polls the activity and hands the verdict to set, which starts or drops the process; SetEnabled
 * flips the switch and wakes Run. Both change the state under one lock.
 */
#include "host/keep_awake.h"

#include <unistd.h>

#include "base/log.h"

namespace orvane::host {
namespace {

constexpr Duration kCheckInterval = 30s;
constexpr int kMaxWindowMinutes = 100'000'000;  // about what a Duration holds

}  // namespace

KeepAwakeConfig KeepAwakeConfig::FromEnv() {
  constexpr std::string_view kMinutes = "ORVANE_KEEP_AWAKE_MINUTES";
  KeepAwakeConfig config{.enabled = !IsOffWord(GetEnv("ORVANE_KEEP_AWAKE"))};
  const std::string text = Trimmed(GetEnv(kMinutes));
  // Zero, negative and unreadable values all end in the warning and keep the default window; blank
  // text keeps it silently. 200000000 is cut to 100000000.
  if (const int minutes = ParseInt<int>(text).value_or(0); minutes > 0) {
    config.window = std::chrono::minutes(std::min(minutes, kMaxWindowMinutes));
  } else if (!text.empty()) {
    log::Warn("keepawake: непонятное значение, окно по умолчанию", "env", kMinutes, "value", text);
  }
  return config;
}

Keeper::Keeper(const Path& data_dir, KeepAwakeConfig config) : settings_(data_dir), config_(config) {
  state_.Lock()->on = settings_.Bool("keep_awake").value_or(true);
}

bool Keeper::Held() const { return state_.Lock()->alive(); }

void Keeper::SetEnabled(bool on) {
  {
    const auto state = state_.Lock();
    state->on = on;
    // Switching off acts at once; switching on is left to the loop, which knows of the activity.
    if (!on && state->alive()) {
      state->process.reset();
      log::Info("keepawake: режим выключен — сон разрешён");
    }
  }
  // The loop is woken even when saving fails, since the switch has changed all the same.
  const Cleanup wake = [this] { poke_.Notify(); };
  settings_.SetBool("keep_awake", on);
}

void Keeper::Run(const Context& ctx, Clock& clock, const Activity& activity) {
  if (ForcedOff() || !LookPath("caffeinate")) return;
  const auto recent = [&](Time at) { return clock.Now() - at < config_.window; };
  do {
    set(std::ranges::any_of(activity(), recent));
  } while (poke_.Wait(ctx, clock, kCheckInterval));
  set(false);
}

void Keeper::set(bool want) {
  const auto state = state_.Lock();
  want = want && state->on;
  // alive() asks the process itself, so a `caffeinate` that died or failed to start is tried again
  // at the next check.
  if (want == state->alive()) return;
  state->process.reset();
  if (!want) return log::Info("keepawake: агенты затихли — сон разрешён");
  try {
    // `-w` ties it to this process, so it does not outlive a daemon that crashes.
    state->process.emplace(Process::Start({.argv = {"caffeinate", "-i", "-w", std::to_string(::getpid())}}));
    log::Info("keepawake: агенты работают — Mac не уснёт");
  } catch (const Error& error) {
    log::Warn("keepawake: не удалось запустить caffeinate", "err", error);
  }
}

}  // namespace orvane::host
