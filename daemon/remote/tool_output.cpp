/*
 * Runs an outside program for its standard output, and turns a failed start, an interruption or a
 * bad exit into one line of error.
 */
#include "remote/tool_output.h"

namespace orvane::remote {

std::string LastLine(std::string_view text) { return RepairUtf8(Trim(Split(Trim(text), "\n").back())); }

Error FailureOf(const Context& ctx, const RunResult& result) {
  return result.interrupted ? ctx.Err() : Error(result.status.ToString());
}

std::string RunTool(const Context& ctx, Command command, std::string_view what) {
  RunResult result;
  auto failure = Try([&] { result = RunCommand(ctx, std::move(command)); });
  if (!failure && result.ok()) return std::move(result.out);
  if (!failure) failure = FailureOf(ctx, result);
  // Some programs complain on standard output, so that is quoted when standard error is blank.
  throw Error("{}: {}: {}", what, *failure, LastLine(IsBlank(result.err) ? result.out : result.err));
}

}  // namespace orvane::remote
