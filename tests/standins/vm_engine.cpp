/*
 * Runs the VM tests against a real engine. The program under test calls a wrapper that notes its
 * arguments, while the checks here ask the engine directly and so leave no trace in calls().
 */
#include "standins/vm_engine.h"

#include "base/collections.h"
#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace orvane {

EngineVmRuntime::EngineVmRuntime(const TempDir& home, Path engine)
    : TestVmRuntime(
          home.Script("bin/podman", fmt::format("echo \"$*\" >>\"${{0%/*}}/../vm-runtime/calls\"\nexec {} \"$@\"",
                                                ShellQuote(engine.native()))),
          home / "vm-runtime"),
      engine_(std::move(engine)) {
  // The wrapper's >> creates the file but not its folder.
  MakeDirs(dir());
}

std::string EngineVmRuntime::image() const {
  return "orvane-node:" + Trimmed(ReadFile(BuiltProgram("Resources/node-image/VERSION")));
}

RunResult EngineVmRuntime::ask(const Strings& args) const {
  Command command{.argv = {engine_.native()}};
  Append(command.argv, args);
  return RunCommand(Patiently(), command);
}

bool EngineVmRuntime::Running(const std::string& container) const {
  const RunResult result = ask({"inspect", "--format", "{{.State.Status}}", container});
  return result.ok() && Trimmed(result.out) == "running";
}

Strings EngineVmRuntime::Containers() const {
  Strings names;
  for (const std::string& call : calls()) {
    const auto words = Split(call, " ");
    const auto flag = std::ranges::find(words, "--name");
    // "run -d --name a img" yields "a". calls() drops empty lines, so front() has a word to look
    // at.
    if (words.front() != "run" || flag == words.end() || flag + 1 == words.end()) continue;
    const std::string name(*(flag + 1));
    // A name may have been run twice or removed since, so it is listed once and only while the
    // engine still has it.
    if (!Has(names, name) && ask({"container", "exists", name}).ok()) names.push_back(name);
  }
  return names;
}

std::string EngineVmRuntime::ReadData(const std::string& container, const Path& name) const {
  const RunResult result = ask({"exec", container, "cat", (Path("/var/lib/orvane") / name).native()});
  if (!result.ok()) throw Error("{} in {}: {}", name, container, result.err);
  return result.out;
}

namespace {

// Read once, when the tests are listed: a test's scratch home replaces the environment.
const Path& enginePath() {
  // The first call fixes the value, so it must come before the environment changes;
  // VmRuntimeNames() makes that call.
  static const Path path(Trimmed(GetEnv("ORVANE_TEST_VM_ENGINE")));
  return path;
}

}  // namespace

Strings VmRuntimeNames() {
  Strings names = {"docker", "container"};
  if (!enginePath().empty()) names.emplace_back("engine");
  return names;
}

std::unique_ptr<TestVmRuntime> MakeVmRuntime(const TempDir& home, std::string_view name) {
  if (name == "engine") return std::make_unique<EngineVmRuntime>(home, enginePath());
  return std::make_unique<StandinVmRuntime>(home, name);
}

}  // namespace orvane
