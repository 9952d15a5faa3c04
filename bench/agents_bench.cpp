// Reading agents' transcripts: parsing against jq, the cost of a window listing, what tailing reads, and the memory of
// a first index pass.
#include <sys/resource.h>

#include <fstream>

#include "agents/digest/conversation.h"
#include "agents/digests.h"
#include "agents/history_index.h"
#include "agents/opencode/opencode.h"
#include "agents/transcript/lines.h"
#include "base/crypto.h"
#include "base/sqlite.h"
#include "base/testing/testing.h"
#include "report.h"

namespace orvane::agents {
namespace {

// Builds its own data in a temporary home, ten made-up transcripts and later an opencode database,
// and times the readers over it. The last transcript's id is handed on to the parsing, listing and
// tailing measures, which all work on that one file. Their order matters: peak memory is taken
// first because it never falls again, and tailing comes last because it lengthens the file and
// asks for its title.
constexpr size_t kTranscriptBytes = 50'000'000, kTranscripts = 10;

// The state outlives the call, so successive calls give different text, yet a run of the program
// always gives the same sequence. Unsigned arithmetic wraps by definition, which the generator
// relies on.
std::string prose(size_t words) {
  static uint32_t state = 1;
  std::string text;
  for (size_t i = 1; i <= words; ++i) {
    state = state * 1'664'525 + 1'013'904'223;
    // The shift takes state % 13, so the modulus runs from 16 to 65,536 and a word has one to four
    // hex digits, short ones being more frequent than a single modulus would give. Every tenth
    // word is followed by a backslash and an n, not a real newline: the text goes into a JSON
    // string, and a raw newline would split the transcript's line in two.
    text += fmt::format("w{:x}{}", (state >> 8) % (16u << state % 13), i % 10 ? " " : "\\n");
  }
  return text;
}

// A prompt, then replies that call a tool, and the tool's results, as Claude Code writes them.
std::string exchange() {
  // One uuid fills all three id fields and is shared by the whole exchange, which comes to 11
  // lines: the prompt, then five pairs of a tool call and its result.
  const std::string common =
      fmt::format(R"("parentUuid":"{0}","isSidechain":false,"cwd":"/w","sessionId":"{0}","gitBranch":"main",)"
                  R"("uuid":"{0}","timestamp":"2026-01-05T12:00:00.000Z")",
                  NewUuid());
  std::string lines = fmt::format(R"({{{},"type":"user","message":{{"content":"{}"}}}})"
                                  "\n",
                                  common, prose(40));
  for (int call = 0; call < 5; ++call) {
    lines += fmt::format(
        R"({{{},"type":"assistant","message":{{"id":"m","model":"opus","content":[{{"type":"text","text":"{}"}},)"
        R"({{"type":"tool_use","id":"t","name":"Bash","input":{{"command":"make test"}}}}],)"
        R"("usage":{{"input_tokens":3,"output_tokens":90,"cache_read_input_tokens":40000}}}}}})"
        "\n",
        common, prose(60));
    // The numbered placeholders put the same 400 words in twice, as the message's content and as
    // the tool's stdout, so results make up most of the file's bytes.
    lines += fmt::format(
        R"({{{0},"type":"user","message":{{"content":[{{"tool_use_id":"t","type":"tool_result","content":"{1}"}}]}},)"
        R"("toolUseResult":{{"stdout":"{1}"}}}})"
        "\n",
        common, prose(400));
  }
  return lines;
}

// Whole exchanges are appended until the size is reached, so a file ends on a complete line and
// exceeds 50 MB by less than one exchange.
void writeTranscript(const Agent& claude, const std::string& id) {
  const Path path = claude.TranscriptPath("/w", id);
  MakeDirs(path.parent_path());
  File file = File::OpenForAppend(path);
  while (file.Size() < kTranscriptBytes) file.Write(exchange());
}

void measureIndex(const Path& data_dir) {
  HistoryIndex index(data_dir);
  index.Refresh({});
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the highest resident size of the whole process so far, in kilobytes on Linux,
  // hence the division by 1e3 for MB. Anything large that ran earlier would be counted here as
  // well.
  bench::ReportBelow("history index, peak memory for 500 MB", usage.ru_maxrss / 1e3, "MB", 100);
}

void measureParsing(const Agent& claude, const Path& path) {
  // Megabytes over the best round's seconds: a round of 0.1 s gives 50 / 0.1 = 500 MB/s. jq is run
  // for one round, the readers for three.
  const auto speed = [](const auto& work, int rounds = 3) {
    return kTranscriptBytes / 1e6 / bench::BestSeconds(work, rounds);
  };
  const double jq = speed([&] { Process::Start({.argv = {"jq", "-c", ".", path}}).Wait(); }, 1);
  const auto report = [&](std::string_view what, const auto& work) {
    bench::Report(what, speed(work), "MB/s", "jq -c .", jq, bench::AtLeast(5));
  };
  report("transcript, usage, commands and tool events", [&] {
    // All three parsers see each line within one scan, so the figure is the speed of the three
    // together.
    ScanLines(path, 0, [&](std::string_view line) {
      claude.ParseUsageLine(line);
      claude.ParseCommandEvents(line);
      claude.ParseToolEvents(line);
    });
  });
  report("transcript, history",
         [&] { claude.As<HistoryReader>()->ReadHistory(path, 0, [](const HistoryMessage&) {}); });
  report("transcript, digest", [&] {
    // A new conversation for each round, so that every round digests the file from offset 0 into
    // an empty one.
    Conversation conversation;
    claude.As<DigestReader>()->ReadDigest(path, 0, conversation);
  });
}

// What this process has read from files so far, in bytes. The kernel gives the file no size, so it is read as a stream.
uint64_t bytesRead() {
  // rchar counts the bytes that read calls returned, including those served from the page cache,
  // so a file that is already cached still counts in full. It covers all of the process's threads.
  std::ifstream io("/proc/self/io");
  for (std::string name, value; io >> name >> value;) {
    if (name == "rchar:") return ParseInt<uint64_t>(value).value();
  }
  throw Error("no rchar in /proc/self/io");
}

// Once a transcript has been read, what its agent appends is all that the next reading takes in.
void measureTailing(const Agent& claude, const std::string& id) {
  const Path path = claude.TranscriptPath("/w", id);
  Conversation conversation;
  // The digest's reader returns the offset to go on from, which is passed back to it below. This
  // first reading and the first title stay outside the count, as bytesRead is first called after
  // the append.
  uint64_t digested = claude.As<DigestReader>()->ReadDigest(path, 0, conversation);
  claude.SessionTitle("/w", id);
  const uint64_t before = Stat(path)->size;
  const std::string appended = exchange();
  File::OpenForAppend(path).Write(appended);

  const uint64_t start = bytesRead();
  // The usage scan and the history start at the old end of the file, the digest at its own offset;
  // the title is given no offset. If each takes in a 30,000-byte append once, the count is 120 KB,
  // which is the baseline reported.
  ScanLines(path, before, [&](std::string_view line) { claude.ParseUsageLine(line); });
  claude.As<HistoryReader>()->ReadHistory(path, before, [](const HistoryMessage&) {});
  digested = claude.As<DigestReader>()->ReadDigest(path, digested, conversation);
  claude.SessionTitle("/w", id);
  constexpr int kReaders = 4;
  bench::Report("tailing 50 MB, bytes read by 4 readers", (bytesRead() - start) / 1e3, "KB", "4 x the appended bytes",
                kReaders * appended.size() / 1e3, bench::AtMost(1.05));
}

void measureListing(const Agent& claude, const Path& directory, const std::string& id) {
  Digests digests(directory);
  const auto describe = [&] {
    claude.SessionTitle("/w", id);
    digests.DigestFor(claude, "/w", id, claude.TranscriptPath("/w", id));
  };
  // One round only, since a second would find what the first left in `digests` and in the agent.
  // This has to precede measureTailing, which asks for the same session's title.
  bench::ReportBelow("title and digest of 50 MB, first call", bench::BestSeconds(describe, 1) * 1e3, "ms", 20);
  bench::ReportBelow("title and digest of 50 MB, later calls", bench::BestSeconds(describe) * 1e3, "ms", 1);
}

// opencode's tables that a window's lookup of its conversation reads, as opencode makes them.
const char* const kOpencodeSchema = R"(
  CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, time_updated INTEGER NOT NULL,
                       time_archived INTEGER);
  CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,
                       time_updated INTEGER NOT NULL, data TEXT NOT NULL);
  CREATE INDEX message_session_time_created_id_idx ON message(session_id, time_created, id);
  CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,
                    time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL);
  CREATE INDEX part_message_id_id_idx ON part(message_id, id);
  CREATE INDEX part_session_idx ON part(session_id);)";

// A conversation of `turns` prompts, each answered with a tool call whose output is `output_bytes` long.
void writeOpencodeConversation(sqlite::Database& db, const std::string& folder, int turns, size_t output_bytes) {
  const std::string session = "ses_" + Hex(RandomBytes(8));
  // The session's update time is one past its last message: 2,000 turns use times 0 to 3,999, and
  // the session gets 4,000.
  db.Exec("INSERT INTO session VALUES(?, NULL, ?, ?, NULL)", session, folder, turns * 2);
  // Encoded once, quotes included, so it is pasted into the tool part below without quotes around
  // its placeholder.
  const std::string output = json::Encode(std::string(output_bytes, 'o'));
  const auto message = [&](int at, std::string_view role, const Strings& parts) {
    // Zero-padded to six digits, so that ids sort as text in the same order as their times.
    const std::string id = fmt::format("msg_{}_{:06}", session, at);
    db.Exec("INSERT INTO message VALUES(?, ?, ?, ?, ?)", id, session, at, at, fmt::format(R"({{"role":"{}"}})", role));
    for (size_t i = 0; i < parts.size(); ++i) {
      db.Exec("INSERT INTO part VALUES(?, ?, ?, ?, ?, ?)", fmt::format("prt_{}_{}", id, i), id, session, at, at,
              parts[i]);
    }
  };
  // One transaction for all the rows, as a commit for each insert would make 2,000 turns, with
  // 4,000 messages and 6,000 parts, far slower to write.
  db.Exec("BEGIN");
  for (int turn = 0; turn < turns; ++turn) {
    message(2 * turn, "user", {fmt::format(R"({{"type":"text","text":"prompt {}"}})", turn)});
    message(2 * turn + 1, "assistant",
            {R"({"type":"text","text":"Running it."})",
             fmt::format(R"({{"type":"tool","tool":"bash","state":{{"status":"completed","output":{}}}}})", output)});
  }
  db.Exec("COMMIT");
}

// A window that looks for its conversation in opencode's database pays for the prompts that it reads, not for the
// tools' output around them.
void measureOpencodeLookup() {
  constexpr int kTurns = 2000, kRounds = 9;
  constexpr size_t kOutputBytes = 64 * KiB;
  const Path path = OpenCodeDBPath();
  MakeDirs(path.parent_path());
  {
    // The block closes the writing connection before the measuring starts. Both conversations
    // share one database and differ in folder and output size: 2,000 outputs of 64 KiB are 125
    // MiB, against 16 bytes each.
    sqlite::Database db(path);
    db.Script(kOpencodeSchema);
    writeOpencodeConversation(db, "/tools", kTurns, kOutputBytes);
    writeOpencodeConversation(db, "/plain", kTurns, 16);
  }
  const OpenCodeAgent opencode;
  bench::Runs with_output, without, read_with, read_without;
  for (int round = 0; round < kRounds; ++round) {
    // The two folders take turns within each round, so a change in the machine's load falls on
    // both. One call per sample keeps the time and the bytes read paired.
    for (const auto& [folder, runs, read] :
         {std::tuple("/tools", &with_output, &read_with), std::tuple("/plain", &without, &read_without)}) {
      const uint64_t start = bytesRead();
      runs->Add(bench::BestSeconds([&] { opencode.RecentPrompts(folder); }, 1) * 1e3);
      read->Add((bytesRead() - start) / 1e3);
    }
  }
  const std::string what = fmt::format("opencode prompts beside {} MB of tool output", kTurns * kOutputBytes / MiB);
  bench::Report(what + ", ms", with_output, "ms", "the same without the output", without, bench::AtMost(2));
  bench::Report(what + ", read", read_with, "KB", "the same without the output", read_without, bench::AtMost(2));
}

}  // namespace
}  // namespace orvane::agents

int main() {
  using namespace orvane;
  using namespace orvane::agents;
  const TempHome home;
  const Agent& claude = *ByBin("claude");
  std::string id;
  // The assignment inside the call leaves `id` at the last transcript written, which the measures
  // below read.
  for (size_t i = 0; i < kTranscripts; ++i) writeTranscript(claude, id = NewUuid());
  measureIndex(home / "data");
  measureParsing(claude, claude.TranscriptPath("/w", id));
  measureListing(claude, home / "digests", id);
  measureTailing(claude, id);
  measureOpencodeLookup();
}
