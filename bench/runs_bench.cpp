// The hub polls every running step, so a poll must not cost more as the step's log grows.
#include <unistd.h>

#include "base/testing/testing.h"
#include "report.h"
#include "runs/process_ref.h"
#include "runs/runner.h"

using namespace orvane;

namespace {

// Of a running step whose output has been followed up to `log_bytes`.
double pollMs(api::StepKind kind, size_t log_bytes) {
  const TempDir data;
  const runs::RunDir dir(data / "runs/wf.1");
  MakeDirs(dir.path());
  dir.WriteMeta({.run_id = "wf.1", .agent = "claude", .kind = kind, .owner = "wf"});
  runs::ProcessRef::Of(::getpid()).Write(dir.supervisor_pid());

  runs::Runner runner(data.path(), {});
  const auto poll = [&] { runner.Status("wf.1", runs::kLogTailCapBytes); };
  const std::string megabyte =
      Join(Strings(KiB, R"({"type":"user","text":")" + std::string(KiB - 26, 'x') + "\"}\n"), "");
  for (File log = File::OpenForAppend(dir.out_log()); log.Size() < log_bytes; poll()) log.Write(megabyte);
  return 1e3 * bench::BestSeconds(poll, 200);
}

}  // namespace

int main() {
  for (const auto& [name, kind] :
       {std::pair("agent", api::STEP_KIND_AGENT), std::pair("shell", api::STEP_KIND_SHELL)}) {
    bench::Report(fmt::format("status of a running {} step, 1 GB log", name), pollMs(kind, GiB), "ms", "1 MB log",
                  pollMs(kind, MiB), bench::AtMost(1.5));
  }
}
