// Arithmetic on counts that an agent wrote.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace orvane::agents {

// Stops at the ends of the range, whatever a file claims.
inline int64_t Sum(std::initializer_list<int64_t> counts) {
  int64_t sum = 0;
  for (const int64_t count : counts) {
    if (__builtin_add_overflow(sum, count, &sum)) sum = count < 0 ? INT64_MIN : INT64_MAX;
  }
  return sum;
}

}  // namespace orvane::agents
