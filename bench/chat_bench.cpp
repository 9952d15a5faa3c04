// What an idle chat costs, and whether a long one is replayed in constant memory.
#include "chat/event.h"
#include "report.h"
#include "standins/agent.h"
#include "test_chat.h"

namespace orvane::bench {
namespace {

// Measures a chat's supervisor process from outside, first idle and then during the replay of a
// log that was lengthened by hand. Both parts use the same daemon. The replay has no end of its
// own to wait for, so the reader cancels it once the events' offsets have passed the bytes that
// were added.
constexpr size_t kLogBytes = 100'000'000;
constexpr Duration kIdleTime = 5s;

// Resident, less the pages of the executable, which all of its processes share.
double ownMegabytes(pid_t pid) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  // The kernel gives this field in units of 1,024 bytes, while the report is in decimal megabytes:
  // 3,000 kB becomes 3.072 MB.
  return ParseInt(Words(Cut(status, "RssAnon:").after).at(0)).value() * KiB / 1e6;
}

void measureIdle(const TestDaemon& daemon) {
  TestChat chat = TestChat::Create(daemon);
  chat.Talk("!fail so that redaction is set up too");
  const pid_t supervisor = chat.SupervisorPid();
  // Taken after the conversation's turn, so that only the idle seconds count. The limit of 0.5%
  // allows 25 ms of CPU time in 5 s.
  const double cpu_before = CpuSeconds(supervisor);
  Context().Sleep(kIdleTime);
  ReportBelow("chat supervisor, idle: resident", ResidentMegabytes(supervisor), "MB", 8);
  ReportBelow("chat supervisor, idle: without shared code", ownMegabytes(supervisor), "MB", 8);
  ReportBelow("chat supervisor, idle: CPU", 100 * (CpuSeconds(supervisor) - cpu_before) / Seconds(kIdleTime), "%", 0.5);
}

// Lengthens the log of a conversation that has ended, and resumes it.
TestChat longChat(const TestDaemon& daemon) {
  TestChat first = TestChat::Create(daemon);
  first.Talk("hello");
  // The chat is ended before its log is touched, and resumed only after the last append, so the
  // new supervisor starts with the long log.
  daemon.Kill(first.id());
  api::CreateSessionRequest resume;
  resume.set_agent_session_id(daemon.Window(first.id()).agent_session_id());

  File log = File::OpenForAppend(daemon.data_dir() / "chats/claude" / (resume.agent_session_id() + ".jsonl"));
  const std::string line = chat::Encode({chat::AgentText{"message", std::string(400, 'x')}, "turn", 1});
  // These bytes come on top of what the first talk logged, so the file ends beyond kLogBytes and
  // the replay can reach the offset that stops it.
  for (size_t size = 0; size < kLogBytes; size += line.size()) log.Write(line);
  return TestChat::Create(daemon, resume);
}

void measureReplay(const TestDaemon& daemon) {
  const TestChat chat = longChat(daemon);
  // The replay passes through the daemon and the supervisor, so growth in either counts. The
  // supervisor's pid is looked up once, when the lambda is made.
  const auto resident = [&, supervisor = chat.SupervisorPid()] {
    return ResidentMegabytes(daemon.pid()) + ResidentMegabytes(supervisor);
  };
  const double before = resident();
  double peak = before;
  size_t events = 0;
  CancelScope reading;
  rpc::StreamTo<api::ChatEvent> out([&](const api::ChatEvent& event) {
    // Sampled at every 1,000th event, because the samples are taken inside the timed replay.
    if (++events % 1000 == 0) peak = std::max(peak, resident());
    if (event.offset() >= static_cast<int64_t>(kLogBytes)) reading.Cancel();
  });
  api::AttachChatRequest request;
  request.set_session_id(chat.id());
  const Instant start = MonotonicNow();
  const auto error = Try([&] { daemon.sessions().AttachChat(reading, request, out); });
  // Cancelling may itself surface as an error, so an error counts only if the target offset was
  // never reached. A stream that ended early without one is reported too.
  if (!reading.context().Done()) throw error.value_or(Error("the replay ended early"));

  ReportBelow("chat, replay of 100 MB: memory added", peak - before, "MB", 8);
  ReportBelow("chat, replay of 100 MB: time", Seconds(MonotonicNow() - start), "s", 5);
}

}  // namespace
}  // namespace orvane::bench

int main() {
  const orvane::TestDaemon daemon;
  const orvane::StandinAgent agent(daemon.home().path());
  orvane::bench::measureIdle(daemon);
  orvane::bench::measureReplay(daemon);
}
