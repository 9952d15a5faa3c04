// The keyboard-protocol flags that a program has asked for on one screen, as a stack. A plain value.
#pragma once

#include <vector>

#include "terminal/parser.h"

namespace orvane::terminal {

class KittyTracker {
 public:
  // Takes ESC [ > flags u (push), ESC [ < count u (pop) and ESC [ = flags ; mode u (set); ignores anything else.
  void Apply(const ControlSequence& sequence);

  int flags() const { return stack_.empty() ? 0 : stack_.back(); }

 private:
  void push(int flags);
  void pop(size_t count);
  void set(int flags, int mode);

  std::vector<int> stack_;
};

}  // namespace orvane::terminal
