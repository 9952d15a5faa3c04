// Windows through the API, beside a bare pseudo-terminal and tmux: output, search, idle cost, start and upgrade. The
// keystroke's echo has a program of its own (echo_bench.cpp).
#include "report.h"
#include "session/pty/pty.h"
#include "test_daemon.h"

namespace orvane::bench {
namespace {

constexpr int kLogLines = 500'000;
constexpr session::TerminalSize kSize{80, 24};

// A build log: plain, with its level coloured, or with every word coloured as an agent's interface redraws it (two
// escape sequences a word). The last is as large as the plain one with half its lines.
enum class Colours { kNone, kLevel, kEveryWord };

std::string makeLog(Colours colours) {
  std::string log;
  int next_colour = 0;  // each coloured word takes the next of the 256
  const int lines = colours == Colours::kEveryWord ? kLogLines / 2 : kLogLines;
  for (int line = 0; line < lines; ++line) {
    const std::string words[] = {"2026-01-31T12:00:00Z", "INFO", fmt::format("worker-{}", line % 64), "compiled",
                                 fmt::format("src/module/file_{}.cpp", line)};
    for (size_t i = 0; i < std::size(words); ++i) {
      const bool coloured = colours == Colours::kEveryWord || (colours == Colours::kLevel && i == 1);
      if (coloured) {
        fmt::format_to(std::back_inserter(log), "\x1b[38;5;{}m{}\x1b[0m", next_colour++ % 256, words[i]);
      } else {
        log += words[i];
      }
      log += i + 1 < std::size(words) ? ' ' : '\n';
    }
  }
  return log;
}

// Reads a terminal until it shows `text`, or to its end.
void readUntil(Stream& terminal, std::string_view text = "") {
  Try([&] {
    char buffer[32 * KiB];
    while (const size_t count = terminal.Read(Patiently(), buffer)) {
      if (!text.empty() && Contains({buffer, count}, text)) break;
    }
  });
}

// A tmux server of its own, whose one client is the terminal returned. The command runs in its first pane.
session::PtyProcess inTmux(const TestDaemon& daemon, const std::string& command) {
  static int servers = 0;
  Env env = daemon.env();
  env.push_back("TERM=xterm-256color");
  const Path conf = daemon.home().Write("tmux.conf", "set -g history-limit 50000\nset -g status off\n");
  const Path socket = daemon.home() / fmt::format("tmux-{}", ++servers);
  return session::StartOnPty({.argv = {"tmux", "-S", socket, "-f", conf, "new-session", command}, .env = env}, kSize);
}

// The CPU seconds of a process that ends on its own, as last seen before its end.
class CpuUntilExit {
 public:
  explicit CpuUntilExit(pid_t pid) {
    watcher_.Go("cpu", [this, pid](const Context& ctx) {
      do {
        const auto stat = ProcessStat(pid);
        if (!stat || stat->at(3) == "Z") break;
        seconds_ = (ParseInt(stat->at(14)).value() + ParseInt(stat->at(15)).value()) / 100.0;
      } while (ctx.Sleep(2ms));
    });
  }

  // Once it has ended.
  double Seconds() {
    watcher_.Wait();
    return seconds_;
  }

 private:
  std::atomic<double> seconds_ = 0;
  TaskGroup watcher_;
};

// The pid of the tmux server whose pane wrote its $TMUX ("socket,pid,session") into `file`.
pid_t tmuxServer(const Path& file) {
  std::optional<pid_t> pid;
  const bool known = Eventually([&] {
    const std::string text = TryReadFile(file).value_or("");
    const auto fields = Split(text, ",");
    return fields.size() == 3 && (pid = ParseInt(fields[1]));
  });
  if (!known) throw Error("tmux wrote no $TMUX into {}", file);
  return *pid;
}

void attach(const Context& ctx, const TestDaemon& daemon, const std::string& id, std::function<void()> on_chunk) {
  api::AttachSessionRequest request;
  request.set_session_id(id);
  rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk&) { on_chunk(); });
  daemon.sessions().AttachSession(ctx, request, out);
}

void compareSearch(const TestDaemon& daemon, const std::string& id, const std::string& kind) {
  auto request = Proto<api::SearchScrollbackRequest>(R"({"query": "File_4242"})");
  request.set_session_id(id);
  const Path file = daemon.data_dir() / "sessions" / id / "scrollback.log";
  const double ours = BestSeconds([&] { daemon.sessions().SearchScrollback(Patiently(), request); });
  const double grep = BestSeconds([&] { daemon.Run({"-ci", request.query(), file}, "grep"); });
  Report("scrollback search, " + kind, ours * 1e3, "ms", "grep -ci", grep * 1e3, AtMost(5));
}

// Rounds of our window, a bare terminal and tmux in turn, so that a swing of the machine falls on all three alike.
void compareOutput(Colours colours, const std::string& kind) {
  constexpr int kRounds = 5;
  const TestDaemon daemon;
  const Path log = daemon.home().Write("log", makeLog(colours));
  const double megabytes = Stat(log)->size / 1e6;
  Runs ours, bare, tmux, our_cpu, tmux_cpu;
  std::string id;
  for (int round = 0; round < kRounds; ++round) {
    const double cpu_before = CpuSeconds(daemon.pid());
    ours.Add(megabytes / BestSeconds(
                             [&] {
                               attach(Patiently(), daemon, id = daemon.CreateWindow({"sh", "-c", "cat log"}), [] {});
                             },
                             1));
    our_cpu.Add((CpuSeconds(daemon.pid()) - cpu_before) * 1e3 / megabytes);

    bare.Add(megabytes / BestSeconds(
                             [&] {
                               auto cat = session::StartOnPty({.argv = {"cat", log}}, kSize);
                               readUntil(cat.master);
                             },
                             1));

    const Path server_file = daemon.home() / fmt::format("tmux-server-{}", round);
    tmux.Add(megabytes / BestSeconds(
                             [&] {
                               auto client = inTmux(daemon, fmt::format("echo \"$TMUX\" >{}; cat {}",
                                                                        server_file.native(), log.native()));
                               CpuUntilExit server(tmuxServer(server_file));
                               readUntil(client.master);
                               tmux_cpu.Add(server.Seconds() * 1e3 / megabytes);
                             },
                             1));
  }
  Report("window output, " + kind, ours, "MB/s", "a pseudo-terminal", bare, AtLeast(0.95));
  Report("window output, " + kind, ours, "MB/s", "tmux", tmux, AtLeast(1));
  Report("window output, " + kind + ": daemon CPU", our_cpu, "ms/MB", "the tmux server", tmux_cpu, AtMost(0.5));
  compareSearch(daemon, id, kind);
}

void measureIdle() {
  constexpr Duration kWatch = 5s;
  const TestDaemon daemon;
  ReportBelow("idle daemon", ResidentMegabytes(daemon.pid()), "MB", 25);
  for (int i = 0; i < 500; ++i) daemon.CreateWindow({"sh", "-c", "echo ready; read x"});
  const double before = CpuSeconds(daemon.pid());
  Context().Sleep(kWatch);
  ReportBelow("500 idle windows", ResidentMegabytes(daemon.pid()), "MB", 150);
  ReportBelow("500 idle windows", (CpuSeconds(daemon.pid()) - before) / Seconds(kWatch) * 100, "% CPU", 2);

  const auto start_ms = [&](const Path& program) {
    return BestSeconds([&] { daemon.Run({"handoff-check"}, program); }, 100) * 1e3;
  };
  Report("orvaned handoff-check", start_ms(BuiltProgram("bin/orvaned")), "ms", "/bin/true", start_ms("/bin/true"),
         AtMost(6));
}

void measureUpgrade() {
  TestDaemon daemon;
  std::string id;
  for (int i = 0; i < 100; ++i) id = daemon.CreateWindow({"sh", "-c", "seq 1000; exec cat"});
  // One upgrade is one sample of the machine's moods: the row is the median of a few.
  Runs pauses;
  for (int upgrade = 0; upgrade < 3; ++upgrade) {
    Duration longest_gap{};
    Instant accepted = MonotonicNow();
    TaskGroup typist;
    typist.Go("typist", [&](const Context& ctx) {
      do {
        if (Try([&] { daemon.Type(id, "\n"); })) continue;
        longest_gap = std::max(longest_gap, MonotonicNow() - accepted);
        accepted = MonotonicNow();
      } while (ctx.Sleep(1ms));
    });
    daemon.Upgrade();
    Context().Sleep(200ms);
    typist.Stop();
    pauses.Add(Seconds(longest_gap - 200ms) * 1e3);
  }
  ReportBelow("upgrade, 100 windows: pause beyond 200 ms", pauses, "ms", 300);
}

}  // namespace
}  // namespace orvane::bench

int main() {
  using namespace orvane::bench;
  compareOutput(Colours::kNone, "plain log");
  compareOutput(Colours::kLevel, "coloured log");
  compareOutput(Colours::kEveryWord, "every word coloured");
  measureIdle();
  measureUpgrade();
}
