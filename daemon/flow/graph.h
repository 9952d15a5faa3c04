// What validation and replay both need to know of a step graph. Internal to flow/.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "flow/spec.h"

namespace orvane::flow {

// A view of a protobuf map, which has no order of its own, in byte order of its keys.
template <class Value>
auto Sorted(const google::protobuf::Map<std::string, Value>& map) {
  std::map<std::string, const Value&> sorted;
  for (const auto& [key, value] : map) sorted.emplace(key, value);
  return sorted;
}

// Where a step may lead: `next`, `on_failure`, a switch's cases and its default. Some may be empty.
std::vector<std::string> Edges(const api::Step& step);

// The declared entry, else the only step that no other leads to, else "".
std::string EntryOf(const api::Graph& graph);

}  // namespace orvane::flow
