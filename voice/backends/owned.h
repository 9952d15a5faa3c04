// Ownership of a C library's object: Owned<soxr, soxr_delete>.
#pragma once

#include <memory>

namespace orvane::voice {

template <auto Release>
struct Releaser {
  void operator()(auto* object) const { Release(object); }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

}  // namespace orvane::voice
