/*
 * Moves the event channel to a private descriptor and points standard output at standard error.
 * Emit writes one encoded event at a time under the lock, while Log takes no lock, so Emit can
 * call it while holding its own.
 */
#include "app/output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::voice {
namespace {

bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    if (const ssize_t written = write(descriptor, bytes.data(), bytes.size()); written >= 0) {
      bytes.remove_prefix(written);
    } else if (errno == EAGAIN) {
      pollfd writable{descriptor, POLLOUT};
      // Waits for room on a non-blocking descriptor instead of spinning.
      poll(&writable, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The lowest free descriptor above standard error, closed in programs that this process executes.
StandardOutput::StandardOutput() : proto_(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

void StandardOutput::Emit(const Event& event) {
  const std::lock_guard held(lock_);
  if (writeAll(proto_, Encoded(event))) return;
  Log(fmt::format("cannot write to the client: {}", std::strerror(errno)));
  std::_Exit(EXIT_FAILURE);
}

void StandardOutput::Log(std::string_view message) {
  writeAll(STDERR_FILENO, fmt::format("orvane-voice: {}\n", message));
}

}  // namespace orvane::voice
