// A program that a test starts and talks to, line by line. Killed when destroyed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::voice {

class Child {
 public:
  // `home` is its working directory and all that its environment points at, the sound server's socket included.
  Child(const std::filesystem::path& home, std::vector<std::string> arguments);
  Child(const Child&) = delete;
  ~Child();

  void WriteLine(const std::string& line);

  // None at the end of its output. Throws when it stays silent for too long.
  std::optional<std::string> ReadLine();

  // Closes its input and returns its wait status.
  int Wait();

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int socket_ = -1;  // The other end is its standard input and output.
};

}  // namespace orvane::voice
