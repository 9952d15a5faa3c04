/*
 * Runs a child to its end, feeding its input and gathering its output in turns so that neither
 * side stays stuck on a full pipe. Each round checks for exit and cancellation, moves what bytes
 * it can, then sleeps until a descriptor is ready.
 */
#include "base/process.h"

namespace orvane {
namespace {

constexpr size_t kReadBytes = 64 * KiB;

// Reads once from a pipe, closing it at its end. False when it had nothing.
bool collect(Stream& pipe, std::string& output, size_t max_bytes, bool& truncated) {
  if (!pipe) return false;
  char buffer[kReadBytes];
  const auto count = pipe.TryRead(buffer);
  if (count == 0u) pipe.Close();
  if (count.value_or(0) == 0) return false;
  // With a limit of 100 and 90 held, a read of 30 keeps 10; the rest is dropped, but still read so
  // the child can go on.
  const size_t kept = std::min(*count, max_bytes - output.size());
  output.append(buffer, kept);
  truncated |= kept < *count;
  return true;
}

void feed(Stream& pipe, std::string_view& input) {
  if (!pipe) return;
  // A write that throws ends the feeding, not the run: a child may exit without reading all its
  // input.
  const bool refused = Try([&] { input.remove_prefix(pipe.TryWrite(input)); }).has_value();
  if (refused || input.empty()) pipe.Close();
}

}  // namespace

RunResult RunCommand(const Context& ctx, Command command, const RunOptions& options) {
  constexpr Duration kExitPollInterval = 20ms;
  constexpr int kFinalReads = 16;  // more than a pipe holds, and a bound on a grandchild that keeps writing

  if (options.input) command.in = Stdio::Piped();
  if (command.out.fd < 0) command.out = Stdio::Piped();
  if (command.err.fd < 0) command.err = Stdio::Piped();
  command.group = std::max(command.group, Command::Group::kOwnGroup);
  if (ctx.Done()) return {.interrupted = true};
  Process child = Process::Start(command);

  RunResult result;
  std::string_view input = options.input ? std::string_view(*options.input) : "";
  const auto collect_both = [&] {
    const bool out = collect(child.out, result.out, options.max_output_bytes, result.truncated);
    return collect(child.err, result.err, options.max_output_bytes, result.truncated) || out;
  };
  while (!child.TryWait()) {
    if (ctx.Done()) {
      result.interrupted = true;
      child.SignalGroup(SIGKILL);
      child.Wait();
      break;
    }
    feed(child.in, input);
    collect_both();
    pollfd fds[] = {
        {child.in.fd(), POLLOUT}, {child.out.fd(), POLLIN}, {child.err.fd(), POLLIN}, {child.exit_fd(), POLLIN}};
    // Without an exit descriptor nothing wakes the poll at exit, hence the timeout.
    Poll(child.exit_fd() >= 0 ? ctx : ctx.WithTimeout(kExitPollInterval), fds);
  }
  // Output written just before the exit may still be in the pipes.
  for (int i = 0; i < kFinalReads && collect_both(); ++i) {
  }
  result.status = child.Wait();
  return result;
}

}  // namespace orvane
