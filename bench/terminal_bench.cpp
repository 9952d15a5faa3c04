// The screen model's speed against a bare pseudo-terminal, and its memory against tmux's.
#include <malloc.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "report.h"
#include "terminal/screen_model.h"

namespace {

using namespace orvane::bench;
using orvane::terminal::ScreenModel;

constexpr int kColumns = 120;
constexpr int kRows = 40;
constexpr int kLogLines = 200'000;
constexpr int kHistoryLines = 50'000;
constexpr size_t kReadBytes = 32 << 10;

// Reads a log from its standard input and prints by how many KiB showing it made a tmux server of its own grow.
constexpr char kTmuxScript[] = R"sh(
  cd "$(mktemp -d)" && cat >log && echo 'set -g history-limit 60000' >conf || exit
  t() { env -i HOME="$PWD" PATH="$PATH" SHELL=/bin/sh tmux -S socket -f conf "$@"; }
  resident() { awk '/^VmRSS/ { print $2 }' "/proc/$(t display -p '#{pid}')/status"; }
  t new-session -d -x 120 -y 40 'read go; cat log; tmux -S socket wait-for -S shown; read end' || exit
  before=$(resident)
  t send-keys Enter \; wait-for shown
  echo $(($(resident) - before))
  t kill-server
  rm -r "$PWD"
)sh";

std::string makeLog(int lines, bool colored) {
  std::string log;
  for (int line = 0; line < lines; ++line) {
    const std::string fields[] = {"2025-01-31T12:00:00Z", "INFO", "worker-" + std::to_string(line % 64),
                                  "compiled src/module/file_" + std::to_string(line) + ".cpp", "in 12ms"};
    int color = line;
    for (const std::string& field : fields) {
      log += colored ? "\x1b[38;5;" + std::to_string(++color % 256) + 'm' + field + "\x1b[0m " : field + ' ';
    }
    log.back() = '\n';
  }
  return log;
}

// Sends the log through a pseudo-terminal with its default settings and gives each read to `take`.
void deliver(std::string_view log, const auto& take) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("no pseudo-terminal");
  std::jthread program([&] {
    for (ssize_t length; !log.empty() && (length = write(slave, log.data(), log.size())) > 0;)
      log.remove_prefix(length);
    close(slave);
  });
  char buffer[kReadBytes];
  for (ssize_t length; (length = read(master, buffer, sizeof buffer)) > 0;) take(std::string_view(buffer, length));
  close(master);
}

// Rounds of the bare terminal and of the model in turn, so that a swing of the machine falls on both alike.
void compareSpeed(const char* name, const std::string& log) {
  constexpr int kRounds = 5;
  std::string output;
  deliver(log, [&](std::string_view bytes) { output += bytes; });
  const double megabytes = output.size() / 1e6;
  Runs ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    theirs.Add(megabytes / BestSeconds([&] { deliver(log, [](std::string_view) {}); }, 1));
    ours.Add(megabytes / BestSeconds(
                             [&] {
                               ScreenModel model(kColumns, kRows);
                               for (size_t at = 0; at < output.size(); at += kReadBytes)
                                 model.Write(std::string_view(output).substr(at, kReadBytes));
                             },
                             1));
  }
  Report(name, ours, "MB/s", "a pseudo-terminal", theirs, AtLeast(3));
}

// As a flood leaves it, and `packed` as its window leaves it once quiet.
double modelMegabytes(const std::string& log, bool packed) {
  const auto allocated = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const size_t before = allocated();
  ScreenModel model(kColumns, kRows);
  deliver(log, [&](std::string_view bytes) { model.Write(bytes); });
  while (packed && model.Pack()) {
  }
  return (allocated() - before) / 1e6;
}

double tmuxMegabytes(const std::string& log) {
  FILE* input = std::tmpfile();
  std::fwrite(log.data(), 1, log.size(), input);
  std::rewind(input);
  FILE* script = popen(("exec </dev/fd/" + std::to_string(fileno(input)) + kTmuxScript).c_str(), "r");
  double kibibytes = 0;
  if (!script || std::fscanf(script, "%lf", &kibibytes) != 1) throw std::runtime_error("tmux did not run");
  pclose(script);
  std::fclose(input);
  return kibibytes * 1024 / 1e6;
}

void compareMemory(const std::string& log) {
  const double ours = modelMegabytes(log, false), packed = modelMegabytes(log, true);
  const double theirs = tmuxMegabytes(log);
  Report("emulator, 50,000 lines of history", ours, "MB", "tmux", theirs, AtMost(0.5));
  Report("emulator, 50,000 lines of history, packed", packed, "MB", "tmux", theirs, AtMost(0.1));
}

}  // namespace

int main() {
  compareSpeed("emulator, plain log", makeLog(kLogLines, false));
  compareSpeed("emulator, 256-colour log", makeLog(kLogLines, true));
  compareMemory(makeLog(kHistoryLines, false));
}
