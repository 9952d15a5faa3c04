/*
 * Writes each matching variable of the run's spec to its own file under the run directory and puts
 * that file's path in the step's environment. A second pass then decides which values are also
 * passed inline, within a size budget, and explains each one left out in a note.
 */
#include "runs/step_variables.h"

#include "base/files.h"
#include "base/regex.h"
#include "flow/shell.h"

namespace orvane::runs {
namespace {

constexpr size_t kInlineValueBytes = 64 * KiB, kInlineTotalBytes = 256 * KiB;

struct Variable {
  std::string_view name() const { return TrimPrefix(key, flow::kVariableEnvPrefix); }
  std::string file_key() const { return fmt::format("{}{}", flow::kVariableFileEnvPrefix, name()); }

  // Views into the spec's own strings, so the spec must outlive the variables.
  std::string_view key, value;
  bool used;  // the command names it
};

std::vector<Variable> variablesOf(const api::RunSpec& spec) {
  static const Regex variable_key("^ORVANE_VAR_[A-Z0-9_]+$");
  std::vector<Variable> variables;
  for (const auto& [key, value] : spec.env()) {
    if (variable_key.Matches(key)) variables.push_back({key, value, Contains(spec.command(), key)});
  }
  std::ranges::sort(variables, {}, &Variable::key);
  return variables;
}

}  // namespace

StepVariables WriteStepVariables(const RunDir& dir, const api::RunSpec& spec) {
  const Path folder = dir.path() / "vars";
  std::vector<Variable> variables = variablesOf(spec);
  if (!variables.empty()) MakeDirsBelow(dir.path(), folder);
  StepVariables result;
  std::set<std::string, std::less<>> file_keys;
  for (const Variable& variable : variables) {
    WriteFileAtomic(folder / variable.name(), variable.value);
    file_keys.insert(variable.file_key());
    result.env.push_back(fmt::format("{}={}", variable.file_key(), folder / variable.name()));
  }

  // Variables that the command names come first, then smaller values before larger, so the budget
  // goes to them first; ties keep their key order.
  std::ranges::stable_sort(variables, {},
                           [](const Variable& variable) { return std::pair(!variable.used, variable.value.size()); });
  // Counts value bytes only. Of six unused 50 KiB values, five fit (250 KiB) and the sixth would
  // make 300, so it stays in its file.
  size_t inlined_bytes = 0;
  for (const Variable& variable : variables) {
    const size_t size = variable.value.size();
    const std::string hint = fmt::format("read the file \"${}\"", variable.file_key());
    // Needs the complete set from the first pass, since the name may clash with the path entry of
    // any variable.
    if (file_keys.contains(variable.key)) {
      result.notes.push_back(fmt::format(
          "{} is not in the environment: that name holds the file path of variable {}; read the file {}", variable.key,
          TrimPrefix(variable.key, flow::kVariableFileEnvPrefix), Quote((folder / variable.name()).native())));
    } else if (size > kInlineValueBytes || inlined_bytes + size > kInlineTotalBytes) {
      // Rounds up: 65537 bytes are reported as 65 KB.
      result.notes.push_back(fmt::format("{} ({} KB) is not in the environment (inline limit); {}", variable.key,
                                         (size + KiB - 1) / KiB, hint));
    } else if (variable.value.find('\0') != std::string::npos) {
      // An environment entry ends at its first NUL, so the value would arrive truncated.
      result.notes.push_back(fmt::format("{} is not in the environment: it holds a NUL byte; {}", variable.key, hint));
      if (variable.used) throw Error(result.notes.back());
    } else {
      result.env.push_back(fmt::format("{}={}", variable.key, variable.value));
      inlined_bytes += size;
    }
  }
  return result;
}

}  // namespace orvane::runs
