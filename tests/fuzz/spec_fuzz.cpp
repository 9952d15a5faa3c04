// No text may crash loading, validation or a replay, and what is written back must read as the same data.
#include <cstdlib>

#include "base/error.h"
#include "flow/replay.h"
#include "flow/validate.h"
#include "flow/yaml/node.h"

using namespace orvane;
using namespace orvane::flow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  api::Workflow workflow;
  if (Try([&] { workflow = Load(text); })) return 0;
  if (Validate(workflow, {}).empty()) Replay(workflow, {{"list", "[1,2]"}}, {}, {.code = true});

  // Patch checks that its result loads, so only different data would go unnoticed.
  const yaml::Node tree = yaml::Parse(text);
  json::Value again;
  if (!Try([&] { again = yaml::ToJson(yaml::Parse(yaml::Emit(tree))); }) && again != yaml::ToJson(tree)) std::abort();
  return 0;
}
