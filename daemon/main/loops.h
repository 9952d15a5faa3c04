// The hub's background loops. They stop together, for a live upgrade or for good, and start afresh after an upgrade
// that failed. For one thread at a time.
#pragma once

#include <list>

#include "base/tasks.h"

namespace orvane::main {

class Loops {
 public:
  using Loop = std::function<void(const Context&)>;

  // Before the first Start. `loop` runs until its context ends, and can be run again.
  void Add(std::string name, Loop loop) { loops_.emplace_back(std::move(name), std::move(loop)); }

  void Start();

  // Waits a few seconds at most; a late loop is waited for when this object goes.
  void Stop();

 private:
  std::vector<std::pair<std::string, Loop>> loops_;
  std::list<TaskGroup> sets_;  // the last is the current one
};

}  // namespace orvane::main
