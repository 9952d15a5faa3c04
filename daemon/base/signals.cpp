/*
 * Turns signals into values a thread can wait for: the handler writes the number to a pipe shared
 * by the whole process, and Wait polls its other end.
 */
#include <unistd.h>

#include <atomic>

#include "base/process.h"

namespace orvane {
namespace {

std::atomic<int> signal_pipe_write = -1;

// The pipe is never closed, so that a late handler cannot write to a recycled descriptor.
Stream& signalPipe() {
  static Stream& pipe = *[] {
    Pipe ends = Pipe::Open();
    // On a full pipe the handler's write fails at once instead of blocking the thread it
    // interrupted.
    SetNonBlocking(ends.write.get());
    signal_pipe_write = ends.write.Release();
    return new Stream(std::move(ends.read));
  }();
  return pipe;
}

void queueSignal(int signal) {
  const int saved = errno;
  const char number = static_cast<char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe_write, &number, 1);
  errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher(std::vector<int> signals) : signals_(std::move(signals)) {
  // This also opens the pipe on first use, so it must precede installing the handlers.
  for (char stale; signalPipe().TryRead({&stale, 1});) {
  }
  for (const int signal : signals_) ::signal(signal, queueSignal);
}

SignalWatcher::~SignalWatcher() {
  for (const int signal : signals_) ::signal(signal, SIG_DFL);
}

std::optional<int> SignalWatcher::Wait(const Context& ctx) {
  while (Poll(ctx, signalPipe().fd(), POLLIN)) {
    if (char number; signalPipe().TryRead({&number, 1})) return number;
  }
  return std::nullopt;
}

}  // namespace orvane
