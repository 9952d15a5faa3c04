// A replay runs on every poll of a workflow, so its cost must grow linearly with the loop that it walks.
#include "flow/replay.h"

#include <malloc.h>

#include "report.h"

using namespace orvane;

namespace {

// Of a loop whose items are all done.
double replayMs(int items, int concurrency) {
  const api::Workflow workflow = flow::Load(R"(
graph:
  steps:
    each:
      loop:
        iteration: {source_variable: list, item_variable: item}
        reducer: {collect_from: review, accumulator_variable: so_far, output_variable: all}
        body: {steps: {look: {agent: {output_variable: review, output_schema: {type: object, required: [verdict]}}}}}
        concurrency: )" + std::to_string(concurrency));
  const flow::Variables vars = {{"list", "[" + Join(Strings(items, Quote(std::string(100, 'f'))), ",") + "]"}};
  std::vector<flow::StepRecord> log;
  for (int i = 0; i < items; ++i) {
    log.push_back({.path = fmt::format("each[{}]/look", i),
                   .kind = api::STEP_KIND_AGENT,
                   .done = true,
                   .ok = true,
                   .output = R"({"verdict": ")" + std::string(500, 'v') + "\"}"});
  }
  return 1e3 * bench::BestSeconds([&] { flow::Replay(workflow, vars, log, {}).done.value(); }, 50);
}

}  // namespace

int main() {
  // Left alone, malloc hands the larger replay's memory back after each round and keeps the smaller one's, so that only
  // one of the two would pay for page faults (about 2 ms).
  ::mallopt(M_TRIM_THRESHOLD, 64 * MiB);
  ::mallopt(M_MMAP_THRESHOLD, 16 * MiB);
  bench::Report("replay, 500 items in turn", replayMs(500, 1), "ms", "50 items", replayMs(50, 1), bench::AtMost(15));
  bench::Report("replay, 500 items at once", replayMs(500, 8), "ms", "50 items", replayMs(50, 8), bench::AtMost(15));
}
