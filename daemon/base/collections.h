// Small conveniences for the standard containers.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace orvane {

template <class Range, class Item>
bool Has(const Range& range, const Item& item) {
  return std::find(std::begin(range), std::end(range), item) != std::end(range);
}

// The value under `key`, or null.
template <class Map, class Key>
auto* Find(Map& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// A copy of the value under `key`, or `fallback`.
template <class Map, class Key>
typename Map::mapped_type ValueOr(const Map& map, const Key& key, typename Map::mapped_type fallback = {}) {
  const auto* found = Find(map, key);
  return found ? *found : fallback;
}

// The first item that passes `test`, or null.
template <class Range, class Test>
auto* FindIf(Range& range, Test test) {
  const auto found = std::find_if(std::begin(range), std::end(range), test);
  return found == std::end(range) ? nullptr : &*found;
}

template <class T, class Range = std::initializer_list<T>>
void Append(std::vector<T>& items, const Range& more) {
  for (const auto& item : more) items.emplace_back(item);
}

}  // namespace orvane
