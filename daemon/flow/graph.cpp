/*
 * Lists where a step may lead and finds the step at which a graph starts.
 */
#include "flow/graph.h"

#include <set>

namespace orvane::flow {

// A step without a switch reads as an empty one, adding no cases and an empty default.
std::vector<std::string> Edges(const api::Step& step) {
  std::vector<std::string> edges = {step.next(), step.on_failure()};
  for (const api::SwitchCase& choice : step.switch_().cases()) edges.push_back(choice.next_step());
  edges.push_back(step.switch_().default_step());
  return edges;
}

std::string EntryOf(const api::Graph& graph) {
  if (!graph.entry().empty()) return graph.entry();
  std::set<std::string> roots;
  for (const auto& [id, step] : graph.steps()) roots.insert(id);
  for (const auto& [id, step] : graph.steps()) {
    for (const std::string& target : Edges(step)) roots.erase(target);
  }
  // A cycle such as a to b to a leaves no root, and two separate chains leave two; neither gives
  // an entry.
  return roots.size() == 1 ? *roots.begin() : "";
}

}  // namespace orvane::flow
