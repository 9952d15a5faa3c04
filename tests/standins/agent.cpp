#include "standins/agent.h"

namespace orvane {
namespace {

template <class Record>
std::vector<Record> readRecords(const Path& path) {
  const std::string text = TryReadFile(path).value_or("");
  std::vector<std::string_view> lines = Split(text, "\n");
  lines.pop_back();  // empty, or still being written
  std::vector<Record> records;
  for (const std::string_view line : lines) records.push_back(json::Decode<Record>(line));
  return records;
}

}  // namespace

std::string StandinAgent::Call::Flag(std::string_view flag) const {
  const auto found = std::ranges::find(args, flag);
  // Nothing follows a flag that is absent (distance 0) or last (distance 1). In {"--resume",
  // "abc"} the distance is 2, so "abc" is returned.
  return args.end() - found < 2 ? "" : found[1];
}

void StandinAgent::Call::Fields(json::Fields& field) {
  field("args", args);
  field("cwd", cwd);
  field("env", env);
  field("pid", pid);
}

StandinAgent::StandinAgent(const Path& home, std::string_view script, const std::string& name, const Path& seen_as)
    : dir_(home / ".standins" / name) {
  SetScript(script);
  Path program = BuiltProgram("test-bin/agent_standin"), dir = dir_;
  if (!seen_as.empty()) {
    // Files are written through `home`, but the launcher must name them as the other machine sees
    // them.
    WriteFileAtomic(home / ".standins/agent_standin", ReadFile(program), {.mode = 0700});
    program = seen_as / ".standins/agent_standin";
    dir = seen_as / ".standins" / name;
  }
  const std::string launcher =
      fmt::format("#!/bin/sh\nexec {} {} \"$@\"\n", ShellQuote(program.native()), ShellQuote(dir.native()));
  WriteFileAtomic(home / "bin" / name, launcher, {.mode = 0700, .make_dirs = true});
}

void StandinAgent::SetScript(std::string_view script) const {
  WriteFileAtomic(dir_ / "script", script, {.make_dirs = true});
}

std::vector<StandinAgent::Call> StandinAgent::Calls() const { return readRecords<Call>(dir_ / "calls.jsonl"); }

Strings StandinAgent::Prompts() const { return readRecords<std::string>(dir_ / "prompts.jsonl"); }

}  // namespace orvane
