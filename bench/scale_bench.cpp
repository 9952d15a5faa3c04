// Windows at a heavy user's scale, beside tmux: what a window holds after its output and after its end, and what idle
// supervised windows cost.
#include <map>
#include <ranges>
#include <span>

#include "base/collections.h"
#include "http/testing/http2_client.h"
#include "report.h"
#include "rpc/envelope.h"
#include "session/pty/pty.h"
#include "test_daemon.h"

namespace orvane::bench {
namespace {

constexpr int kWindows = 50;
constexpr int kRounds = 2;
constexpr int kSupervised = 600;
// Until the daemon has handed back what it freed: it trims its heap once a minute.
constexpr Duration kSettle = 65s;

// About 3 MB of a build's log.
std::string makeOutput() {
  std::string log;
  for (int line = 0; log.size() < 3'000'000; ++line) {
    fmt::format_to(std::back_inserter(log),
                   "2026-01-31T12:00:00Z \x1b[32mINFO\x1b[0m worker-{} compiled src/file_{}.cpp\n", line % 64, line);
  }
  return log;
}

bool allExited(const TestDaemon& daemon, const Strings& ids) {
  const auto listed = daemon.sessions().ListSessions(Patiently(), {});
  size_t exited = 0;
  for (const api::Session& window : listed.sessions()) {
    exited += std::ranges::count(ids, window.id()) && window.state() == api::SESSION_STATE_EXITED;
  }
  return exited == ids.size();
}

// A tmux server of its own, with tmux's default history, whose panes stay once their program has ended.
class Tmux {
 public:
  explicit Tmux(const TestDaemon& daemon) : daemon_(daemon), socket_(daemon.home() / "tmux") {
    daemon.home().Write("tmux.conf", "set -g remain-on-exit on\nset -g status off\n");
    run({"-f", daemon.home() / "tmux.conf", "new-session", "-d", "-x", "80", "-y", "24", "cat"});
    pid_ = ParseInt(Trim(run({"display-message", "-p", "#{pid}"}))).value();
  }
  ~Tmux() {
    Try([&] { run({"kill-server"}); });
  }

  pid_t pid() const { return pid_; }
  void NewWindow(const std::string& command) { run({"new-window", "-d", command}); }
  size_t DeadPanes() {
    const std::string panes = run({"list-panes", "-a", "-F", "#{pane_dead}"});
    return std::ranges::count(Split(panes, "\n"), "1");
  }
  std::string run(Strings args) {
    args.insert(args.begin(), {"-S", socket_});
    return daemon_.Run(args, "tmux").out;
  }

 private:
  const TestDaemon& daemon_;
  const Path socket_;
  pid_t pid_ = 0;
};

// The same output, 40 KB every 0.2 s, and then a line every 0.2 s: a window that never pauses for a second.
constexpr size_t kTricklePieceBytes = 40'000;
constexpr char kTrickle[] =
    "for piece in piece.*; do cat $piece; sleep 0.2; done; while :; do echo tick; sleep 0.2; done";

void writeTricklePieces(const TempDir& home, const std::string& output) {
  for (size_t at = 0, piece = 0; at < output.size(); at += kTricklePieceBytes, ++piece) {
    home.Write(fmt::format("piece.{:03}", piece), output.substr(at, kTricklePieceBytes));
  }
}

// Until each of the windows has written `bytes` to its scrollback.
void awaitOutput(const TestDaemon& daemon, const Strings& ids, uint64_t bytes) {
  const bool written = PollUntil(Timeout(2min), 100ms, [&] {
    return std::ranges::all_of(ids, [&](const std::string& id) {
      const auto stat = Stat(daemon.data_dir() / "sessions" / id / "scrollback.log");
      return stat && stat->size >= bytes;
    });
  });
  if (!written) throw Error("the windows did not write their output");
}

// The daemon's and tmux's resident memory for each window, from rounds of 50 windows that print 3 MB: while they wait
// after it, while they trickle on (as they go on doing until the end, at a cost that no longer grows), and once they
// have ended. Both are given the time in which the daemon hands back what it has freed.
void compareWindowMemory() {
  const TestDaemon daemon;
  const std::string output = makeOutput();
  daemon.home().Write("out", output);
  writeTricklePieces(daemon.home(), output);
  Tmux tmux(daemon);
  Runs ours_live, ours_ended, ours_trickling, tmux_live, tmux_ended, tmux_trickling, screen_files;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string_view kind : {"quiet", "trickling", "ended"}) {
      const bool ending = kind == "ended", trickling = kind == "trickling";
      const std::string command = ending ? "cat out" : trickling ? kTrickle : "cat out; read x";
      const double ours_before = ResidentMegabytes(daemon.pid()), tmux_before = ResidentMegabytes(tmux.pid());
      Strings ids;
      for (int window = 0; window < kWindows; ++window) {
        ids.push_back(daemon.CreateWindow({"sh", "-c", command}));
        tmux.NewWindow(command);
      }
      if (trickling) awaitOutput(daemon, ids, output.size());
      if (ending) {
        const size_t dead = static_cast<size_t>(kWindows) * (round + 1);
        if (!PollUntil(Timeout(2min), 50ms, [&] { return allExited(daemon, ids) && tmux.DeadPanes() >= dead; })) {
          throw Error("the windows did not end");
        }
      }
      Context().Sleep(kSettle);
      if (ending) {
        uint64_t bytes = 0;
        for (const std::string& id : ids) {
          if (const auto stat = Stat(daemon.data_dir() / "sessions" / id / "screen")) bytes += stat->size;
        }
        screen_files.Add(bytes / 1e3 / kWindows);
      }
      (ending      ? ours_ended
       : trickling ? ours_trickling
                   : ours_live)
          .Add((ResidentMegabytes(daemon.pid()) - ours_before) * 1e3 / kWindows);
      (ending      ? tmux_ended
       : trickling ? tmux_trickling
                   : tmux_live)
          .Add((ResidentMegabytes(tmux.pid()) - tmux_before) * 1e3 / kWindows);
    }
  }
  Report("window after 3 MB of output: memory", ours_live, "KB", "the tmux server", tmux_live, AtMost(1));
  Report("window trickling on after 3 MB: memory", ours_trickling, "KB", "the tmux server", tmux_trickling, AtMost(1));
  Report("window ended after 3 MB of output: memory", ours_ended, "KB", "the tmux server", tmux_ended, AtMost(1));
  ReportBelow("window ended after 3 MB of output: its last screen", screen_files, "KB", 8);
}

// The daemon's `supervise` processes.
std::vector<pid_t> supervisors(const TestDaemon& daemon) {
  std::vector<pid_t> found;
  for (const DirEntry& process : TryListDir("/proc")) {
    const std::string argv = TryReadFile(process.path / "cmdline").value_or("");
    if (Contains(argv, std::string_view("\0supervise\0", 11)) && Contains(argv, daemon.data_dir().native())) {
      found.push_back(ParseInt(process.path.filename().native()).value());
    }
  }
  return found;
}

// The time that the process's threads have run, to the nanosecond: a process that wakes for a few microseconds at a
// time is seldom running when the clock ticks, and its ticks in /proc/<pid>/stat miss most of it.
double RunSeconds(pid_t pid) {
  double seconds = 0;
  for (const DirEntry& thread : TryListDir(fmt::format("/proc/{}/task", pid))) {
    const std::string stat = TryReadFile(thread.path / "schedstat").value_or("");
    seconds += ParseInt(Split(stat, " ").front()).value_or(0) / 1e9;
  }
  return seconds;
}

// How often each thread of the process has been woken, by its name ("http: stillness" 12): the times that it has been
// given a processor.
std::map<std::string, uint64_t> WakesByThread(pid_t pid) {
  std::map<std::string, uint64_t> wakes;
  for (const DirEntry& thread : TryListDir(fmt::format("/proc/{}/task", pid))) {
    const std::string name = Trimmed(TryReadFile(thread.path / "comm").value_or("?"));
    const std::string schedstat = TryReadFile(thread.path / "schedstat").value_or("");
    const auto stat = Split(schedstat, " ");
    if (stat.size() == 3) wakes[name] += ParseInt(Trim(stat[2])).value_or(0);
  }
  return wakes;
}

// How often a process is woken over `watch`, a second, in all and in the threads that woke most.
struct Wakes {
  double all = 0;
  std::string most;
};

Wakes wakesOver(pid_t pid, Duration watch) {
  const auto before = WakesByThread(pid);
  Context().Sleep(watch);
  std::vector<std::pair<double, std::string>> woken;
  Wakes wakes;
  for (const auto& [name, count] : WakesByThread(pid)) {
    const double a_second = (count - ValueOr(before, name)) / Seconds(watch);
    wakes.all += a_second;
    if (a_second > 0) woken.emplace_back(a_second, name);
  }
  std::ranges::sort(woken, std::greater());
  Strings most;
  for (size_t i = 0; i < std::min<size_t>(woken.size(), 5); ++i) {
    most.push_back(fmt::format("{} {:.3g}", woken[i].second, woken[i].first));
  }
  wakes.most = Join(most, ", ");
  return wakes;
}

// What still wakes in a daemon whose 300 windows wait for input: its wakes a second, with the threads that woke most.
void measureIdleWakes() {
  constexpr int kIdleWindows = 300;
  constexpr Duration kWatch = 10s;
  const TestDaemon daemon;
  for (int window = 0; window < kIdleWindows; ++window) daemon.CreateWindow({"sh", "-c", "echo ready; read x"});
  Context().Sleep(15s);  // until each has drawn its prompt and looked at its folder for the last time
  const double cpu_before = RunSeconds(daemon.pid());
  const Wakes wakes = wakesOver(daemon.pid(), kWatch);
  const double cpu = RunSeconds(daemon.pid()) - cpu_before;
  Report("300 idle windows: daemon wakes", wakes.all, "/s", "the limit", 1, AtMost(1),
         fmt::format("{:.3g} % CPU, {:.3g} MB resident; most: {}", cpu / Seconds(kWatch) * 100,
                     ResidentMegabytes(daemon.pid()), wakes.most));
}

// What 600 supervised windows that wait for input cost the daemon and their supervisors together, in rounds of a few
// seconds one after another.
void measureIdleSupervised() {
  constexpr Duration kRound = 5s;
  constexpr int kIdleRounds = 4;
  const TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  for (int window = 0; window < kSupervised; ++window) daemon.CreateWindow({"sh", "-c", "echo ready; read x"});
  Context().Sleep(15s);  // until each has started, drawn its prompt and looked at its folder for the last time
  std::vector<pid_t> processes = supervisors(daemon);
  if (processes.size() != kSupervised) throw Error("{} supervisors of {}", processes.size(), kSupervised);
  const auto percent = [&](double seconds) { return seconds / Seconds(kRound) * 100; };
  Runs all, in_daemon, in_supervisors;
  for (int round = 0; round < kIdleRounds; ++round) {
    const auto supervised = [&] {
      double seconds = 0;
      for (const pid_t pid : processes) seconds += RunSeconds(pid);
      return seconds;
    };
    const double daemon_before = RunSeconds(daemon.pid()), before = supervised();
    Context().Sleep(kRound);
    const double daemon_cpu = RunSeconds(daemon.pid()) - daemon_before, supervisors_cpu = supervised() - before;
    all.Add(percent(daemon_cpu + supervisors_cpu));
    in_daemon.Add(percent(daemon_cpu));
    in_supervisors.Add(percent(supervisors_cpu));
  }
  const Wakes wakes = wakesOver(daemon.pid(), kRound);
  Report("600 idle supervised windows: CPU in all", all.Median(), "% CPU", "the limit", 1, AtMost(1),
         fmt::format("median of {} rounds of {} s; runs {}; the daemon {:.3g} % ({}), the supervisors {:.3g} % ({}); "
                     "the daemon woken {:.3g} times a second, most: {}",
                     all.size(), Seconds(kRound), all.Spread(), in_daemon.Median(), in_daemon.Spread(),
                     in_supervisors.Median(), in_supervisors.Spread(), wakes.all, wakes.most));
}

// Of /proc/<pid>/smaps_rollup, in kB: "Pss", "Private_Dirty".
double SmapsKilobytes(pid_t pid, std::string_view field) {
  double kilobytes = 0;
  const std::string rollup = TryReadFile(fmt::format("/proc/{}/smaps_rollup", pid)).value_or("");
  for (const std::string_view line : Split(rollup, "\n")) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      kilobytes += ParseInt(Trim(TrimSuffix(line.substr(field.size() + 1), "kB"))).value_or(0);
    }
  }
  return kilobytes;
}

// 50 windows that trickle 1 MB at 200 KB/s, each with 20 clients attached from before their first piece: over Connect
// on HTTP/1.1 (a connection for each client, through the daemon's own client), over HTTP/2 (each client a connection
// with a stream for each window, as a browser holds them), or as `tmux attach` in a terminal of its own, each read by
// a thread of the benchmark. The server's CPU for each MB that a window wrote and a client had, how long after the
// window's program had written its last line the slowest of its clients had it, and how long after the fastest.
enum class Attached { kHttp1, kHttp2, kTmux };

constexpr int kFanWindows = 50;
constexpr int kFanClients = 20;
constexpr int kFanRounds = 3;
constexpr size_t kFanOutputBytes = 1'000'000;
// What a window prints once its clients may attach, and after its last piece: each client watches its bytes for them.
constexpr std::string_view kFanReady = "fan-out-ready", kFanEnded = "fan-out-ended";

struct FanOut {
  double cpu_per_megabyte = 0, slowest_after_end = 0, slowest_behind = 0;  // ms
};

// One client's view of its window: whether it has seen the first line, and when it saw the last one.
class FanClient {
 public:
  void Take(std::string_view bytes) {
    if (!ready_ && saw(bytes, kFanReady)) ready_ = true;
    if (!ended_at_ && saw(bytes, kFanEnded)) ended_at_ = UnixNs(Now());
    const std::string joined = tail_ + std::string(bytes.substr(bytes.size() - std::min(bytes.size(), kTailBytes)));
    tail_ = joined.substr(joined.size() - std::min(joined.size(), kTailBytes));
  }
  bool ready() const { return ready_; }
  int64_t ended_at() const { return ended_at_; }  // ns of the wall clock; 0 until then

 private:
  static constexpr size_t kTailBytes = 32;  // longer than either marker
  // A marker may be cut between two reads.
  bool saw(std::string_view bytes, std::string_view marker) const {
    return Contains(bytes, marker) || Contains(tail_ + std::string(bytes.substr(0, marker.size())), marker);
  }

  std::string tail_;
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> ended_at_{0};
};
using FanClients = std::vector<std::unique_ptr<FanClient>>;  // window by window, kFanClients each

void attachOverHttp1(const TestDaemon& daemon, const Strings& ids, FanClients& clients, TaskGroup& reading) {
  for (size_t at = 0; at < clients.size(); ++at) {
    reading.Go("reader", [&, id = ids[at / kFanClients], &client = *clients[at]](const Context& ctx) {
      api::AttachSessionRequest request;
      request.set_session_id(id);
      rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) { client.Take(chunk.data()); });
      Try([&] { daemon.sessions().AttachSession(ctx, request, out); });
    });
  }
}

// Each client's stream of each window, its Connect messages cut out of what the connection brings.
void attachOverHttp2(const TestDaemon& daemon, const Strings& ids, FanClients& clients, TaskGroup& reading) {
  for (int each = 0; each < kFanClients; ++each) {
    reading.Go("reader", [&, each](const Context& ctx) {
      http::Http2TestClient connection(DialTcp(ctx, daemon.url().substr(std::string_view("http://").size())));
      connection.WidenWindows();
      std::map<int32_t, std::pair<FanClient*, std::string>> streams;  // the client, and a message's part
      for (size_t window = 0; window < ids.size(); ++window) {
        api::AttachSessionRequest request;
        request.set_session_id(ids[window]);
        const int32_t id = connection.Post("/korvel.v0.SessionService/AttachSession", "application/connect+proto",
                                           rpc::Envelope{0, request.SerializeAsString()}.Encode());
        streams[id] = {clients[window * kFanClients + each].get(), ""};
      }
      api::OutputChunk chunk;
      Try([&] {
        connection.Exchange(ctx, [&] {
          for (auto& [id, stream] : streams) {
            auto& [client, pending] = stream;
            pending += connection.TakeBody(id);
            size_t at = 0;
            constexpr size_t kPrefix = rpc::Envelope::kPrefixBytes;
            for (size_t size = 0; pending.size() - at >= kPrefix; at += kPrefix + size) {
              size = 0;
              for (size_t i = 1; i < kPrefix; ++i) size = size << 8 | static_cast<uint8_t>(pending[at + i]);
              if (pending.size() - at - kPrefix < size) break;
              if (pending[at] & rpc::Envelope::kEndOfStream) continue;
              if (!chunk.ParseFromArray(pending.data() + at + kPrefix, static_cast<int>(size)))
                throw Error("bad chunk");
              client->Take(chunk.data());
            }
            pending.erase(0, at);
          }
          return false;
        });
      });
    });
  }
}

void attachInTmux(const TestDaemon& daemon, const Path& socket, FanClients& clients, TaskGroup& reading) {
  Env env = daemon.env();
  env.push_back("TERM=xterm-256color");
  for (size_t at = 0; at < clients.size(); ++at) {
    auto terminal = std::make_shared<session::PtyProcess>(session::StartOnPty(
        {.argv = {"tmux", "-S", socket, "attach", "-t", fmt::format("w{}", at / kFanClients)}, .env = env}, {80, 24}));
    reading.Go("reader", [terminal, &client = *clients[at]](const Context& ctx) {
      std::string buffer(32 * KiB, '\0');
      Try([&] {
        while (const size_t count = terminal->master.Read(ctx, buffer)) client.Take({buffer.data(), count});
      });
    });
  }
}

FanOut fanOut(Attached via, const std::string& output) {
  const TestDaemon daemon;
  writeTricklePieces(daemon.home(), output);
  // Each window waits for the word to go, and says in ns of the wall clock when it wrote its last piece.
  const auto command = [](int window) {
    return fmt::format(
        "echo {}; while [ ! -e go ]; do sleep 0.05; done; for piece in piece.*; do cat $piece; sleep 0.2; done; "
        "date +%s%N > ended.{}; echo {}; read x",
        kFanReady, window, kFanEnded);
  };
  std::optional<Tmux> tmux;
  Strings ids;
  for (int window = 0; window < kFanWindows; ++window) {
    if (via != Attached::kTmux) {
      ids.push_back(daemon.CreateWindow({"sh", "-c", command(window)}));
    } else {
      if (!tmux) tmux.emplace(daemon);
      tmux->run({"new-session", "-d", "-s", fmt::format("w{}", window), "-x", "80", "-y", "24", command(window)});
    }
  }
  FanClients clients;
  for (int at = 0; at < kFanWindows * kFanClients; ++at) clients.push_back(std::make_unique<FanClient>());
  TaskGroup reading;
  via == Attached::kHttp1   ? attachOverHttp1(daemon, ids, clients, reading)
  : via == Attached::kHttp2 ? attachOverHttp2(daemon, ids, clients, reading)
                            : attachInTmux(daemon, daemon.home() / "tmux", clients, reading);
  if (!PollUntil(Timeout(2min), 10ms, [&] { return std::ranges::all_of(clients, &FanClient::ready); })) {
    throw Error("the clients did not attach");
  }
  const pid_t server = tmux ? tmux->pid() : daemon.pid();
  const double cpu_before = RunSeconds(server);
  daemon.home().Write("go", "");
  const bool all = PollUntil(Timeout(2min), 10ms, [&] {
    return std::ranges::all_of(clients, [](const auto& client) { return client->ended_at() > 0; });
  });
  if (!all) {
    const auto ended = std::ranges::count_if(clients, [](const auto& client) { return client->ended_at() > 0; });
    throw Error("{} of the {} clients did not get all of their windows' output", clients.size() - ended,
                clients.size());
  }
  FanOut fan_out;
  fan_out.cpu_per_megabyte =
      (RunSeconds(server) - cpu_before) * 1e3 / (output.size() / 1e6 * kFanWindows * kFanClients);
  for (int window = 0; window < kFanWindows; ++window) {
    const auto of_window = std::span(clients).subspan(window * kFanClients, kFanClients);
    const auto [first, last] =
        std::ranges::minmax(of_window | std::views::transform([](const auto& client) { return client->ended_at(); }));
    fan_out.slowest_behind = std::max(fan_out.slowest_behind, (last - first) / 1e6);
    const Path ended = daemon.home() / fmt::format("ended.{}", window);
    std::optional<int64_t> written;
    if (!PollUntil(Timeout(10s), 10ms,
                   [&] { return (written = ParseInt<int64_t>(Trim(TryReadFile(ended).value_or("")))).has_value(); })) {
      throw Error("window {} did not say when it ended", window);
    }
    fan_out.slowest_after_end = std::max(fan_out.slowest_after_end, (last - *written) / 1e6);
  }
  reading.Cancel();
  tmux.reset();  // its clients end with it, and their readers with them
  return fan_out;
}

std::string loadAverage() { return std::string(Split(TryReadFile("/proc/loadavg").value_or("?"), " ").front()); }

// In interleaved rounds, so that a swing of the machine falls on all three alike.
void compareFanOut() {
  const std::string output = makeOutput().substr(0, kFanOutputBytes);
  std::map<Attached, Runs> cpu, after_end, behind;
  Strings loads;
  for (int round = 0; round < kFanRounds; ++round) {
    for (const Attached via : {Attached::kHttp1, Attached::kHttp2, Attached::kTmux}) {
      const FanOut fan_out = fanOut(via, output);
      cpu[via].Add(fan_out.cpu_per_megabyte);
      after_end[via].Add(fan_out.slowest_after_end);
      behind[via].Add(fan_out.slowest_behind);
    }
    loads.push_back(loadAverage());
  }
  const Runs& tmux = cpu[Attached::kTmux];
  for (const auto& [via, name] : {std::pair{Attached::kHttp1, "HTTP/1.1"}, std::pair{Attached::kHttp2, "HTTP/2"}}) {
    Report(fmt::format("fan-out, 20 clients a window, {}: CPU", name), cpu[via].Median(), "ms/MB",
           "tmux, 20 clients a window", tmux.Median(), AtMost(1),
           fmt::format("for each MB that a window wrote and a client had; 50 windows trickling 200 KB/s; median of {} "
                       "rounds; runs {} against {}; load averages {}",
                       cpu[via].size(), cpu[via].Spread(), tmux.Spread(), Join(loads, ", ")));
    Report(fmt::format("fan-out, {}: slowest after its window's end", name), after_end[via].Median(), "ms", "the limit",
           100, AtMost(1),
           fmt::format("runs {}; behind the fastest of its window {:.3g} ms ({}); tmux {:.3g} ms ({})",
                       after_end[via].Spread(), behind[via].Median(), behind[via].Spread(),
                       after_end[Attached::kTmux].Median(), after_end[Attached::kTmux].Spread()));
  }
}

// What a supervised window costs to create and to keep, beside a tmux window: the median time of a create, in turns
// with tmux's; a supervisor's memory of its own (private, and its share of what it shares), against the tmux server's
// share for each window that it holds.
void compareSupervisedWindows() {
  constexpr int kCreated = 100;
  const TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  Tmux tmux(daemon);
  daemon.CreateWindow({"sh", "-c", "read x"});  // the first start reads the executable from the disk
  Runs ours_create, tmux_create;
  for (int window = 0; window < kCreated; ++window) {
    Instant before = MonotonicNow();
    daemon.CreateWindow({"sh", "-c", "read x"});
    ours_create.Add(Seconds(MonotonicNow() - before) * 1e3);
    before = MonotonicNow();
    tmux.NewWindow("sh -c 'read x'");
    tmux_create.Add(Seconds(MonotonicNow() - before) * 1e3);
  }
  Report("creating a supervised window", ours_create, "ms", "tmux new-window", tmux_create, AtMost(2));

  Context().Sleep(15s);  // until each has drawn its prompt and looked at its folder for the last time
  const std::vector<pid_t> processes = supervisors(daemon);
  Runs privately, proportionally;
  for (const pid_t pid : processes) {
    privately.Add(SmapsKilobytes(pid, "Private_Dirty") + SmapsKilobytes(pid, "Private_Clean"));
    proportionally.Add(SmapsKilobytes(pid, "Pss"));
  }
  const double tmux_window = SmapsKilobytes(tmux.pid(), "Pss") / (kCreated + 1);
  Report("idle supervised window: private memory", privately.Median(), "KB", "tmux server's PSS a window", tmux_window,
         AtMost(1), fmt::format("median of {}; runs {}", privately.size(), privately.Spread()));
  Report("idle supervised window: PSS", proportionally.Median(), "KB", "tmux server's PSS a window", tmux_window,
         AtMost(1), fmt::format("median of {}; runs {}", proportionally.size(), proportionally.Spread()));
}

}  // namespace
}  // namespace orvane::bench

// One subject alone: `windows`, `idle`, `fan-out`, `supervised` or `memory`.
int main(int argc, char** argv) {
  using namespace orvane::bench;
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "windows") compareSupervisedWindows();
  if (only.empty() || only == "idle") measureIdleWakes();
  if (only.empty() || only == "fan-out") compareFanOut();
  if (only.empty() || only == "supervised") measureIdleSupervised();
  if (only.empty() || only == "memory") compareWindowMemory();
}
