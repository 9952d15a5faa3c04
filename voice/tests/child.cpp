/*
 * Starts a program with one end of a socket pair as both its standard input and output, and
 * exchanges lines with it over the other. Waiting closes just the sending direction, so the
 * program sees the end of its input while what it wrote can still be read.
 */
#include "tests/child.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <system_error>
#include <utility>

namespace orvane::voice {
namespace {

constexpr timeval kSilenceLimit{.tv_sec = 120};

// The pointers lead into `texts`, which must outlive them unchanged.
std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void fail(const std::string& action, int error = errno) {
  throw std::system_error(error, std::generic_category(), action);
}

}  // namespace

Child::Child(const std::filesystem::path& home, std::vector<std::string> arguments) {
  int ends[2];
  // The flag keeps the test's end out of started programs; the copies made by dup2 below stay open
  // in the child.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) fail("socketpair");
  socket_ = ends[0];
  // A read that waits this long fails, and ReadLine then throws.
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &kSilenceLimit, sizeof kSilenceLimit);

  std::vector<std::string> environment = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                          "PULSE_SERVER=unix:" + (home / "sound").string()};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  const int error = posix_spawnp(&pid_, arguments[0].c_str(), &actions, nullptr, nullTerminated(arguments).data(),
                                 nullTerminated(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  // While this copy stayed open, reading would never reach the end of the output.
  close(ends[1]);
  if (error) fail("start " + arguments[0], error);
}

Child::~Child() {
  if (pid_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  close(socket_);
}

void Child::WriteLine(const std::string& line) {
  if (send(socket_, (line + '\n').data(), line.size() + 1, MSG_NOSIGNAL) < 0) fail("write a line");
}

std::optional<std::string> Child::ReadLine() {
  std::string line;
  for (char byte;; line += byte) {
    // Reading single bytes takes nothing beyond the newline, so no leftover has to be kept between
    // calls.
    const ssize_t size = TEMP_FAILURE_RETRY(read(socket_, &byte, 1));
    if (size < 0) fail("read a line");
    if (size == 0) return std::nullopt;
    if (byte == '\n') return line;
  }
}

int Child::Wait() {
  shutdown(socket_, SHUT_WR);
  int status = -1;
  // With the id zeroed, the destructor won't signal a process that has already been reaped.
  waitpid(std::exchange(pid_, 0), &status, 0);
  return status;
}

}  // namespace orvane::voice
