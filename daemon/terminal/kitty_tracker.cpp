/*
 * Turns keyboard-protocol sequences into pushes, pops and edits of a bounded stack of flags, whose
 * last entry is the one in force.
 */
#include "terminal/kitty_tracker.h"

#include <algorithm>

namespace orvane::terminal {
namespace {

constexpr size_t kMaxStackEntries = 16;
constexpr int kAddFlags = 2;
constexpr int kRemoveFlags = 3;

// The number that ends the sequence at `index`; 0 when more follows, for then it is no number.
int lastNumber(const ControlSequence& sequence, int index) {
  return sequence.size == index + 1 ? sequence.Get(index) : 0;
}

}  // namespace

void KittyTracker::Apply(const ControlSequence& sequence) {
  switch (sequence.marker) {
    case '>':
      return push(lastNumber(sequence, 0));
    case '<':
      return pop(std::max(lastNumber(sequence, 0), 1));
    case '=':
      return set(sequence.IsSubparameter(1) ? 0 : sequence.Get(0), lastNumber(sequence, 1));
  }
}

void KittyTracker::push(int flags) {
  // A full stack drops its oldest entry, so a program that only pushes keeps its newest 16.
  if (stack_.size() == kMaxStackEntries) stack_.erase(stack_.begin());
  stack_.push_back(flags);
}

void KittyTracker::pop(size_t count) { stack_.resize(stack_.size() - std::min(count, stack_.size())); }

void KittyTracker::set(int flags, int mode) {
  // An edit needs an entry to act on. With 5 on top, flags 1 leave 5 in mode 2, 4 in mode 3 and 1
  // otherwise.
  if (stack_.empty()) push(0);
  int& top = stack_.back();
  top = mode == kAddFlags ? top | flags : mode == kRemoveFlags ? top & ~flags : flags;
}

}  // namespace orvane::terminal
