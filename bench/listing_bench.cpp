// Listing agent windows with large transcripts, beside listing plain terminals.
#include <unistd.h>

#include "base/crypto.h"
#include "report.h"
#include "test_daemon.h"

namespace orvane::bench {
namespace {

constexpr int kWindows = 100;
constexpr size_t kTranscriptBytes = 50 * MiB;

double listingMs(const TestDaemon& daemon) {
  return BestSeconds([&] { daemon.sessions().ListSessions(Patiently(), {}); }, 30) * 1e3;
}

// One user line, then turns of a short assistant line and a tool result of 50,000 bytes, which
// come to a little over a thousand turns. The size is checked before each turn, so the text passes
// kTranscriptBytes by less than one turn. The turn's number keeps the request and message ids
// distinct.
std::string makeTranscript(const std::string& id) {
  std::string text = fmt::format(R"({{"type":"user","sessionId":"{}","message":{{"role":"user","content":"hello"}}}})"
                                 "\n",
                                 id);
  for (int turn = 0; text.size() < kTranscriptBytes; ++turn) {
    text +=
        fmt::format(R"({{"type":"assistant","requestId":"r{0}","message":{{"id":"m{0}","role":"assistant","model":"m",)"
                    R"("content":[{{"type":"text","text":"done"}}],"usage":{{"output_tokens":1}}}}}})"
                    "\n",
                    turn);
    text += R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" + std::string(50'000, 'x') +
            "\"}]}}\n";
  }
  return text;
}

// Each in a folder of its own, with the one file linked in as its transcript.
void startAgents(const TestDaemon& daemon) {
  daemon.home().Script("bin/claude", "exec cat");
  const std::string id = NewUuid();
  const Path transcript = daemon.home().Write("transcript", makeTranscript(id));
  for (int i = 0; i < kWindows; ++i) {
    auto request = Proto<api::CreateSessionRequest>(R"({"chat": {"argv": ["claude"]}})");
    request.set_cwd(DirName(daemon.home().Write(fmt::format("project{}/file", i), "")));
    daemon.sessions().CreateSession(Patiently(), request);
    std::string folder = request.cwd();
    // The transcript's folder is named after the window's, with a dash for each character that is
    // not an ASCII letter or digit: /tmp/a.b/project3 becomes -tmp-a-b-project3.
    std::ranges::replace_if(folder, std::not_fn(IsAsciiAlnum), '-');
    const Path link = daemon.home() / ".claude/projects" / folder / (id + ".jsonl");
    MakeDirs(DirName(link));
    // Hard links let 100 windows have 50 MiB each while the disk holds it once. They need one file
    // system, so both names lie under the daemon's home.
    if (::link(transcript.c_str(), link.c_str()) < 0) ThrowErrno("link {}", link);
  }
  // The links share one inode, so this single append makes the transcript of every window grow.
  daemon.home().Append("transcript", "\n");

  // Listings are timed only once each window shows both usage and a digest, so that the first
  // reading of the transcripts is not under way meanwhile.
  const auto described = [](const api::Session& window) {
    return window.usage_size() > 0 && window.digest_bytes() > 0;
  };
  const auto all_described = [&] {
    return std::ranges::all_of(daemon.sessions().ListSessions({}, {}).sessions(), described);
  };
  if (!PollUntil(Timeout(5min), 200ms, all_described)) throw Error("the windows did not learn their conversations");
}

}  // namespace
}  // namespace orvane::bench

int main() {
  using namespace orvane::bench;
  // A daemon for each kind, so that neither listing includes the other's windows.
  const orvane::TestDaemon terminals, agents;
  for (int i = 0; i < kWindows; ++i) terminals.CreateWindow({"sh"});
  startAgents(agents);
  Report("listing 100 agent windows, 50 MB each", listingMs(agents), "ms", "100 terminal windows", listingMs(terminals),
         AtMost(3));
}
