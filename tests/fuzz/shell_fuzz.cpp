// No command may crash the renderer, one without known variables must stay as it is unless it uses the step's own
// variables where they would run, and CheckShell must foretell whether rendering succeeds.
#include <cstdlib>

#include "base/text.h"
#include "flow/shell.h"

using namespace orvane;
using namespace orvane::flow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  const auto unknown = Try([&] {
    if (RenderShell(command, Scope(Variables())) != command) std::abort();
  });
  if (unknown && !unknown->Is(ErrUnsafeShell)) std::abort();
  const auto refusal = Try([&] { RenderShell(command, Scope(Variables{{"x", "'\"$(`\\\n"}})); });
  if (refusal && !refusal->Is(ErrUnsafeShell)) std::abort();

  // An unknown placeholder is scanned as the text that it is, so the two may differ when there are others.
  const bool only_x = !Contains(ReplaceAll(command, "{{x}}", "x"), "{{");
  if (only_x && refusal.has_value() != Try([&] { CheckShell(command); }).has_value()) std::abort();
  return 0;
}
