/*
 * Each start runs the registered loops in a new task group. A stop cancels the newest group and
 * drops it once its loops have ended; a late group stays listed.
 */
#include "main/loops.h"

#include "base/log.h"

namespace orvane::main {
namespace {

constexpr Duration kStopLimit = 5s;

}  // namespace

void Loops::Start() {
  TaskGroup& set = sets_.emplace_back();
  for (const auto& [name, loop] : loops_) set.Go(name, loop);
}

void Loops::Stop() {
  if (sets_.empty()) return;
  sets_.back().Cancel();
  if (!sets_.back().Wait(Timeout(kStopLimit))) return log::Warn("фоновые циклы не вышли вовремя");
  sets_.pop_back();
}

}  // namespace orvane::main
