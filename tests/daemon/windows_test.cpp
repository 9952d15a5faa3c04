#include <sys/socket.h>
#include <sys/stat.h>

#include <limits>
#include <set>

#include "base/crypto.h"
#include "http/client.h"
#include "http/gzip.h"
#include "http/http1.h"
#include "http/testing/http2_client.h"
#include "rpc/envelope.h"
#include "terminal/screen_model.h"
#include "test_daemon.h"

namespace orvane {
namespace {

// Whether a `supervise` process of this daemon is still there.
bool supervisorRuns(const TestDaemon& daemon) {
  return std::ranges::any_of(TryListDir("/proc"), [&](const DirEntry& process) {
    const std::string argv = TryReadFile(process.path / "cmdline").value_or("");
    return Contains(argv, std::string_view("\0supervise\0", 11)) && Contains(argv, daemon.data_dir().native());
  });
}

// The threads named `name` of this daemon and of its `supervise` processes.
size_t threadsNamed(const TestDaemon& daemon, std::string_view name) {
  size_t count = 0;
  for (const DirEntry& process : TryListDir("/proc")) {
    const std::string argv = TryReadFile(process.path / "cmdline").value_or("");
    const bool ours =
        process.path.filename() == std::to_string(daemon.pid()) ||
        (Contains(argv, std::string_view("\0supervise\0", 11)) && Contains(argv, daemon.data_dir().native()));
    if (!ours) continue;
    for (const DirEntry& thread : TryListDir(process.path / "task")) {
      count += TryReadFile(thread.path / "comm").value_or("") == fmt::format("{}\n", name);
    }
  }
  return count;
}

// A snapshot of a window, and the offset that it stands at, which the first live chunk after it tells: a newline is
// typed once the snapshot came, for a window that would write nothing more.
struct Snapped {
  std::string bytes;
  uint64_t offset = 0;
};
Snapped snapshotOf(const TestDaemon& daemon, const std::string& id) {
  auto request = Proto<api::AttachSessionRequest>(R"({"snapshot": true})");
  request.set_session_id(id);
  Snapped snapped;
  int chunks = 0;
  CancelScope reading(Patiently());
  rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) {
    if (++chunks == 1) {
      snapped.bytes = chunk.data();
      daemon.Type(id, "\n");
    } else {
      snapped.offset = chunk.offset();
      reading.Cancel();
    }
  });
  Try([&] { daemon.sessions().AttachSession(reading, request, out); });
  EXPECT_EQ(chunks, 2) << "no live chunk came after the snapshot";
  return snapped;
}

// Whether `snapped` draws exactly what the window's scrollback holds before its offset, on a screen of 80 by 24.
::testing::AssertionResult drawsItsScrollback(const TestDaemon& daemon, const std::string& id, const Snapped& snapped) {
  const std::string file = ReadFile(daemon.data_dir() / "sessions" / id / "scrollback.log");
  if (snapped.offset > file.size()) return ::testing::AssertionFailure() << "offset beyond the file";
  terminal::ScreenModel screen(80, 24);
  screen.Write(std::string_view(file).substr(0, snapped.offset));
  if (screen.Snapshot() == snapped.bytes) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the snapshot at " << snapped.offset << " of " << file.size()
                                       << " draws another screen than the scrollback";
}

// Coloured lines, a pause after each `lines` of them, `bursts` times; each line is one of a kind.
std::string colouredBursts(int bursts, int lines) {
  return fmt::format(
      "b=0; while [ $b -lt {} ]; do i=0; while [ $i -lt {} ]; do printf '\\033[38;5;%dmword\\033[0m %d.%d "
      "\\033[1mline\\033[0m\\r\\n' $((i % 256)) $b $i; i=$((i+1)); done >burst; cat burst; sleep 0.05; "
      "b=$((b+1)); done",
      bursts, lines);
}

// Every rule holds alike for windows inside the daemon and for supervised ones.
class Windows : public ::testing::TestWithParam<const char*> {
 protected:
  std::string shell(const std::string& script) { return daemon_.CreateWindow({"sh", "-c", script}); }

  std::vector<api::OutputChunk> attach(const std::string& id, const std::string& how) {
    auto request = Proto<api::AttachSessionRequest>(how);
    request.set_session_id(id);
    std::vector<api::OutputChunk> chunks;
    rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) {
      chunks.push_back(chunk);
      if (chunks.size() == 1) daemon_.Type(id, "\n");
    });
    daemon_.sessions().AttachSession(Patiently(), request, out);
    return chunks;
  }

  TestDaemon daemon_{{.env = {GetParam(), "TMUX=outer", "ORVANE_AUTOMATION_MCP=1"}}};
};

INSTANTIATE_TEST_SUITE_P(, Windows, ::testing::Values("ORVANE_SUPERVISE=", "ORVANE_SUPERVISE=1"),
                         [](const auto& info) { return info.index ? "Supervised" : "InProcess"; });

TEST_P(Windows, TakeInputAndReportTheirExit) {
  const std::string id = shell("read line; stty size; echo \"got $line\"; exit 3");
  auto resize = Proto<api::ResizeSessionRequest>(R"({"cols": 100, "rows": 30})");
  resize.set_session_id(id);
  daemon_.sessions().ResizeSession(Patiently(), resize);
  daemon_.Type(id, "hello\n");
  EXPECT_EQ(daemon_.OutputToEnd(id), "hello\r\n30 100\r\ngot hello\r\n");

  const api::Session window = daemon_.Window(id);
  EXPECT_EQ(window.state(), api::SESSION_STATE_EXITED);
  EXPECT_EQ(window.exit_code(), 3);
  EXPECT_EQ(window.chat_name(), "terminal");
  EXPECT_EQ(window.type(), api::WINDOW_TYPE_TERMINAL);
  EXPECT_THAT(daemon_.OutputToEnd(id), EndsWith("got hello\r\n")) << "an exited window is still replayed";
}

// A window that has ended stays readable however long ago it ended, also once its supervisor has gone: an attach
// replays its output, from any offset, and ends; a snapshot draws its last screen; a kill fails as for any process
// that has ended.
TEST_P(Windows, StayReadableLongAfterTheyEnd) {
  const std::string id = shell("i=0; while [ $i -lt 3000 ]; do echo line $i; i=$((i+1)); done; printf 'last words'");
  ASSERT_THAT(daemon_.OutputToEnd(id), EndsWith("last words"));
  ASSERT_TRUE(Eventually([&] { return daemon_.Window(id).state() == api::SESSION_STATE_EXITED; }));
  const Path dir = daemon_.data_dir() / "sessions" / id;
  if (supervisorRuns(daemon_)) {
    // What a supervisor does when its time after the end has passed.
    ASSERT_TRUE(Eventually([&] { return Exists(dir / "screen"); }));
    for (const DirEntry& process : TryListDir("/proc")) {
      const std::string argv = TryReadFile(process.path / "cmdline").value_or("");
      if (Contains(argv, std::string_view("\0supervise\0", 11)) && Contains(argv, daemon_.data_dir().native())) {
        ::kill(ParseInt<pid_t>(process.path.filename().native()).value(), SIGTERM);
      }
    }
    ASSERT_TRUE(Eventually([&] { return !supervisorRuns(daemon_); }));
  }
  const std::string file = ReadFile(dir / "scrollback.log");
  const auto read = [&](const std::string& how) {
    auto request = Proto<api::AttachSessionRequest>(how);
    request.set_session_id(id);
    std::vector<api::OutputChunk> chunks;
    rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) { chunks.push_back(chunk); });
    daemon_.sessions().AttachSession(Patiently(), request, out);
    return chunks;
  };
  const auto joined = [](const std::vector<api::OutputChunk>& chunks) {
    std::string bytes;
    for (const api::OutputChunk& chunk : chunks) bytes += chunk.data();
    return bytes;
  };
  EXPECT_TRUE(joined(read("{}")) == file) << "the replay differs from the scrollback";
  const std::vector<api::OutputChunk> rest = read(fmt::format(R"({{"fromOffset": {}}})", file.size() / 2));
  ASSERT_THAT(rest, Not(IsEmpty()));
  EXPECT_EQ(rest[0].offset(), file.size() / 2);
  EXPECT_TRUE(joined(rest) == file.substr(file.size() / 2)) << "the replay from the middle differs";

  const std::vector<api::OutputChunk> snapped = read(R"({"snapshot": true})");
  ASSERT_THAT(snapped, SizeIs(1));
  EXPECT_TRUE(drawsItsScrollback(daemon_, id, {snapped[0].data(), file.size()}));
  EXPECT_THAT(snapped[0].data(), HasSubstr("last words"));
  if (Exists(dir / "screen")) {
    // A supervisor killed as its window ended has saved no screen: it is drawn from the output.
    Remove(dir / "screen");
    const std::vector<api::OutputChunk> drawn = read(R"({"snapshot": true})");
    ASSERT_THAT(drawn, SizeIs(1));
    EXPECT_EQ(drawn[0].data(), snapped[0].data());
  }
}

// A window killed as it runs stays listed as ended; killing one that has ended is how a client closes it: it goes then,
// and the answer is the code that it ended with. What is gone is not found.
TEST_P(Windows, GoWhenTheyAreKilledOnceEnded) {
  const std::string killed = shell("sleep 300"), ended = shell("exit 3");
  EXPECT_NE(daemon_.Kill(killed), 0);
  EXPECT_EQ(daemon_.Window(killed).state(), api::SESSION_STATE_EXITED);
  ASSERT_TRUE(Eventually([&] { return daemon_.Window(ended).state() == api::SESSION_STATE_EXITED; }));
  for (const auto& [id, code] : {std::pair(killed, daemon_.Window(killed).exit_code()), std::pair(ended, 3)}) {
    EXPECT_EQ(daemon_.Kill(id), code) << id;
    EXPECT_THAT([&] { daemon_.Window(id); }, ThrowsText("is not listed")) << id;
    EXPECT_THAT([&] { daemon_.Kill(id); }, ThrowsCode(Code::kNotFound, "not found")) << id;
  }
}

TEST_P(Windows, ReplayFromAnOffsetOrASnapshotAndGoOnLive) {
  for (const bool snapshot : {false, true}) {
    const std::string id = shell("stty -echo; printf early; read go; printf late");
    daemon_.OutputUntil(id, "early");
    const auto chunks = attach(id, snapshot ? R"({"snapshot": true})" : R"({"fromOffset": 2})");
    ASSERT_THAT(chunks, SizeIs(2));
    EXPECT_THAT(chunks[0].data(), snapshot ? HasSubstr("early") : HasSubstr("rly"));
    EXPECT_EQ(chunks[0].offset(), snapshot ? 0u : 2u);
    EXPECT_TRUE(chunks[0].is_replay());
    EXPECT_EQ(chunks[1].data(), "late");
    EXPECT_EQ(chunks[1].offset(), 5u);
  }
}

// A snapshot taken as a flood of coloured lines ends shows the flood's last line and what followed it, and the live
// output goes on from where the snapshot stands; once the window is idle, no thread is left drawing its screen.
TEST_P(Windows, SnapshotTheEndOfAFlood) {
  const std::string id = shell(
      "stty -echo; i=0; while [ $i -lt 4000 ]; do printf '\\033[38;5;%dmword\\033[0m %d \\033[1mline\\033[0m\\r\\n' "
      "$((i % 256)) $i; i=$((i+1)); done >log; cat log; printf LAST; read go; printf late");
  const std::string flood = daemon_.OutputUntil(id, "LAST");
  const auto chunks = attach(id, R"({"snapshot": true})");
  ASSERT_THAT(chunks, SizeIs(2));
  EXPECT_THAT(chunks[0].data(), HasSubstr("3999"));
  EXPECT_THAT(chunks[0].data(), HasSubstr("LAST"));
  EXPECT_EQ(chunks[1].data(), "late");
  EXPECT_EQ(chunks[1].offset(), flood.size());
  EXPECT_TRUE(Eventually([&] { return threadsNamed(daemon_, "screen") == 0; })) << "an idle window keeps a thread";
}

// Snapshots taken all through a flood in bursts, at its end and while the window is idle again each draw exactly what
// the scrollback holds before their offset, and an echo typed after the flood is drawn at once.
TEST_P(Windows, DrawTheirScrollbackInEachSnapshot) {
  const std::string id =
      shell("stty -echo; echo ready; read go; " + colouredBursts(20, 300) + "; printf LAST; stty echo; exec cat");
  daemon_.OutputUntil(id, "ready");
  daemon_.Type(id, "\n");
  const Path scrollback = daemon_.data_dir() / "sessions" / id / "scrollback.log";
  int taken = 0;
  for (bool over = false; !over; ++taken) {
    over = Contains(ReadFile(scrollback), "LAST");
    ASSERT_TRUE(drawsItsScrollback(daemon_, id, snapshotOf(daemon_, id)));
  }
  EXPECT_GT(taken, 2);
  daemon_.Type(id, "typed-now");
  Snapped echoed;
  EXPECT_TRUE(Eventually([&] { return Contains((echoed = snapshotOf(daemon_, id)).bytes, "typed-now"); }));
  EXPECT_TRUE(drawsItsScrollback(daemon_, id, echoed));
}

// A live upgrade in the middle of a flood carries the screen at the very offset where the file stands: the new image
// goes on drawing from there, and its snapshots draw what the scrollback holds, history and all. The flood goes on
// until the new image serves.
TEST_P(Windows, CarryTheirScreenThroughAnUpgradeInAFlood) {
  const std::string id = shell("stty -echo; echo ready; read go; " + colouredBursts(10, 200) +
                               "; until [ -e upgraded ]; do cat burst; sleep 0.2; done; " + colouredBursts(10, 200) +
                               "; printf LAST; exec cat");
  daemon_.OutputUntil(id, "ready");
  daemon_.Type(id, "\n");
  const Path scrollback = daemon_.data_dir() / "sessions" / id / "scrollback.log";
  ASSERT_TRUE(Eventually([&] { return Contains(ReadFile(scrollback), " 3.0 "); }));
  daemon_.Upgrade();
  daemon_.home().Write("upgraded", "");
  for (bool over = false; !over;) {
    over = Contains(ReadFile(scrollback), "LAST");
    ASSERT_TRUE(drawsItsScrollback(daemon_, id, snapshotOf(daemon_, id)));
  }
  EXPECT_THAT(daemon_.log(), Not(HasSubstr("handoff: размер scrollback")));
}

// A window killed while its screen follows a flood leaves no thread behind, and the daemon serves on.
TEST_P(Windows, LeaveNoScreenThreadWhenKilledInAFlood) {
  const std::string id = shell(colouredBursts(1, 3000) + "; while :; do cat burst; done");
  ASSERT_TRUE(Eventually([&] { return threadsNamed(daemon_, "screen") > 0; }));
  EXPECT_EQ(daemon_.Kill(id, SIGKILL), -1);
  EXPECT_TRUE(Eventually([&] { return threadsNamed(daemon_, "screen") == 0; }));
  const std::string next = shell("echo still");
  daemon_.OutputUntil(next, "still");
}

// An ended window stays listed for a long while with its last screen kept beside its scrollback, and its model gone: a
// snapshot still draws what the scrollback holds, however it was resized since, and an attach replays all of it.
TEST_P(Windows, KeepOnlyTheirLastScreenOnceEnded) {
  const std::string id = shell(colouredBursts(3, 300) + "; printf '\\033[?2004hLAST'");
  const std::string output = daemon_.OutputToEnd(id);
  ASSERT_THAT(output, EndsWith("LAST"));
  EXPECT_TRUE(Eventually([&] { return Exists(daemon_.data_dir() / "sessions" / id / "screen"); }))
      << "the ended window keeps its screen in memory";
  auto resize = Proto<api::ResizeSessionRequest>(R"({"cols": 100, "rows": 30})");
  resize.set_session_id(id);
  Try([&] { daemon_.sessions().ResizeSession(Patiently(), resize); });

  auto request = Proto<api::AttachSessionRequest>(R"({"snapshot": true})");
  request.set_session_id(id);
  std::vector<api::OutputChunk> chunks;
  rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) { chunks.push_back(chunk); });
  daemon_.sessions().AttachSession(Patiently(), request, out);
  ASSERT_THAT(chunks, SizeIs(1)) << "nothing follows an ended window's snapshot";
  EXPECT_THAT(chunks[0].data(), HasSubstr("\x1b[?2004h"));
  EXPECT_TRUE(drawsItsScrollback(daemon_, id, {chunks[0].data(), output.size()}));
  EXPECT_EQ(daemon_.OutputToEnd(id), output);
}

// Snapshots, resizes and attaches from several clients at once while the screen follows a flood, and a kill in the
// middle of them: the window ends, and every client gets an answer.
TEST_P(Windows, BearSnapshotsAndResizesFromManyClientsInAFlood) {
  const std::string id = shell(colouredBursts(1, 3000) + "; while :; do cat burst; done");
  ASSERT_TRUE(Eventually([&] { return threadsNamed(daemon_, "screen") > 0; }));
  std::atomic<bool> killed = false;
  std::atomic<int> snapshots = 0;
  InParallel(5, [&](size_t client) {
    if (client == 4) {
      EXPECT_TRUE(Eventually([&] { return snapshots >= 20; }));
      EXPECT_EQ(daemon_.Kill(id, SIGKILL), -1);
      killed = true;
      return;
    }
    for (int round = 0; !killed; ++round) {
      auto resize = Proto<api::ResizeSessionRequest>(round % 2 ? R"({"cols": 100, "rows": 30})" : R"({"cols": 60})");
      resize.set_session_id(id);
      if (client == 0) Try([&] { daemon_.sessions().ResizeSession(Patiently(), resize); });
      auto attach = Proto<api::AttachSessionRequest>(R"({"snapshot": true})");
      attach.set_session_id(id);
      CancelScope reading(Patiently());
      rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) {
        if (chunk.offset() > 0) reading.Cancel();
      });
      Try([&] { daemon_.sessions().AttachSession(reading, attach, out); });
      ++snapshots;
    }
  });
  EXPECT_TRUE(Eventually([&] { return threadsNamed(daemon_, "screen") == 0; }));
}

// The command that a shell announces is learnt though the announcement comes in pieces, and among brackets and
// escapes of ordinary output.
TEST_P(Windows, LearnAnAnnouncedCommandInPieces) {
  const std::string id = shell(
      "printf 'a] b]\\033[1m]x\\033[0m] \\033'; sleep 0.2; printf ']7133;C;in pie'; sleep 0.2; printf 'ces\\033'; "
      "sleep 0.2; printf '\\\\'; echo done; read go; printf '%s' \"$(seq 1 2000 | sed 's/^/]\\x1b[1m/')\"; "
      "printf '\\033]7133;C;after brackets\\a]'; echo second; exec sleep 100");
  daemon_.OutputUntil(id, "done");
  EXPECT_TRUE(Eventually([&] { return daemon_.Window(id).last_command() == "in pieces"; }))
      << daemon_.Window(id).last_command();
  daemon_.Type(id, "\n");
  daemon_.OutputUntil(id, "second");
  EXPECT_TRUE(Eventually([&] { return daemon_.Window(id).last_command() == "after brackets"; }))
      << daemon_.Window(id).last_command();
}

TEST_P(Windows, ApplyNumberedInputOnce) {
  const std::string id = shell("stty -echo; echo ready; cat");
  daemon_.OutputUntil(id, "ready");
  EXPECT_EQ(daemon_.Type(id, "a", "first", 5), 5u);
  EXPECT_EQ(daemon_.Type(id, "X", "first", 4), 5u);
  EXPECT_EQ(daemon_.Type(id, "b", "first", 0), 5u);
  EXPECT_EQ(daemon_.Type(id, "c", "", 9), 0u);
  for (int other = 0; other < 8; ++other) daemon_.Type(id, "", std::to_string(other), 1);
  EXPECT_EQ(daemon_.Type(id, "d\n", "first", 1), 1u) << "the ninth client pushed the first out";
  daemon_.OutputUntil(id, "abcd");
}

TEST_P(Windows, EndWhenKilledThoughAChildHoldsTheTerminal) {
  const std::string id = shell("trap '' HUP; sleep 100 & echo ready; wait");
  daemon_.OutputUntil(id, "ready");
  EXPECT_EQ(daemon_.Kill(id), -1);
  EXPECT_THAT(daemon_.log(), AllOf(HasSubstr("hub: KillSession"), Not(HasSubstr("SIGKILL"))));
}

TEST_P(Windows, CanBeKilledWhileInputIsStuck) {
  const std::string id = shell("stty raw -echo; echo ready; exec sleep 100");
  daemon_.OutputUntil(id, "ready");
  api::SendInputRequest flood;
  flood.set_session_id(id);
  flood.set_data(std::string(4 * MiB, 'x'));
  for (int i = 0; i < 2; ++i) Try([&] { daemon_.sessions().SendInput(Timeout(300ms), flood); });
  EXPECT_EQ(daemon_.Kill(id), -1);
}

TEST_P(Windows, GetInputOnceThoughItsSenderGaveUpHalfway) {
  const std::string id = shell("stty raw -echo; echo ready; until [ -e go ]; do sleep 0.01; done; head -n 1 | wc -c");
  daemon_.OutputUntil(id, "ready");
  auto paste = Proto<api::SendInputRequest>(R"({"clientId": "client", "seq": 1})");
  paste.set_session_id(id);
  paste.set_data(std::string(MiB, 'x'));
  Try([&] { daemon_.sessions().SendInput(Timeout(500ms), paste); });
  daemon_.home().Write("go", "");
  daemon_.sessions().SendInput(Patiently(), paste);
  daemon_.Type(id, "\n");
  EXPECT_EQ(daemon_.OutputToEnd(id), fmt::format("ready\n{}\n", MiB + 1));
}

TEST_P(Windows, ReportAReplayThatFailed) {
  const std::string id = shell("stty -echo; echo ready; exec sleep 100");
  daemon_.OutputUntil(id, "ready");
  // The window keeps a chunk after it has sent it: damage the file only once it holds what was seen, or the chunk
  // would land after the damage and make the file whole again.
  const Path scrollback = daemon_.data_dir() / "sessions" / id / "scrollback.log";
  ASSERT_TRUE(
      Eventually([&] { return std::filesystem::file_size(scrollback) >= std::string_view("ready\r\n").size(); }));
  WriteFile(scrollback, "re");
  EXPECT_THAT([&] { attach(id, "{}"); }, ThrowsCode(Code::kDataLoss, "session failed: "));
}

TEST_P(Windows, AreListedFromAFolderWhoseNameIsNoText) {
  const std::string id = shell(R"sh(d=$(printf 'a\377'); mkdir "$d"; cd "$d"; exec cat)sh");
  EXPECT_TRUE(Eventually([&] { return daemon_.Window(id).current_dir().ends_with("/a�"); }));
}

TEST_P(Windows, GetACleanEnvironmentAndTheTools) {
  daemon_.home().Script("bin/claude", "env; echo \"$@\"");
  const std::string terminal = shell("env"), agent = daemon_.CreateWindow({"claude"});
  EXPECT_THAT(daemon_.OutputToEnd(terminal),
              AllOf(HasSubstr("ORVANE_SESSION_ID=" + terminal), HasSubstr("TERM=xterm-256color"),
                    HasSubstr("PATH=" + (daemon_.data_dir() / "tool-shims:").native()), Not(HasSubstr("TMUX")),
                    Not(HasSubstr("ORVANE_AUTOMATION_MCP")), Not(HasSubstr("GIT_TERMINAL_PROMPT"))));
  EXPECT_THAT(daemon_.OutputToEnd(agent),
              AllOf(HasSubstr("ORVANE_AUTOMATION_MCP=1"), HasSubstr("GIT_TERMINAL_PROMPT=0"), HasSubstr("--mcp-config"),
                    HasSubstr(R"("--workspace","default","--agent","claude")")));
}

TEST_P(Windows, LearnTheLastCommandOfZsh) {
  daemon_.home().Write(".zshrc", "PROMPT='mine> '");
  const std::string id = daemon_.CreateWindow({"zsh", "-d"});
  daemon_.OutputUntil(id, "mine> ");
  daemon_.Type(id, "cd bin; echo \"<$ZDOTDIR>\"\n");
  daemon_.OutputUntil(id, "<>");
  EXPECT_TRUE(Eventually([&] {
    const api::Session window = daemon_.Window(id);
    return window.last_command() == "cd bin; echo \"<$ZDOTDIR>\"" && window.current_dir() == daemon_.home() / "bin";
  }));
}

TEST_P(Windows, AreSearchedAndAnnotated) {
  const std::string id = shell(R"(printf 'one\n\033[31m\377ERROR\033[0m\n')");
  daemon_.OutputToEnd(id);
  auto search = Proto<api::SearchScrollbackRequest>(R"({"query": "error", "contextLines": 1})");
  search.set_session_id(id);
  EXPECT_EQ(rpc::ToJson(daemon_.sessions().SearchScrollback(Patiently(), search).matches().at(0)),
            R"({"offset":"5","line":"2","text":"�ERROR","matchStart":3,"matchEnd":8,"before":["one"]})");

  auto note = Proto<api::SetSessionNoteRequest>(R"({"note": " mind the gap "})");
  note.set_session_id(id);
  daemon_.sessions().SetSessionNote(Patiently(), note);
  EXPECT_EQ(daemon_.Window(id).note(), "mind the gap");
}

// A link in place of a window's output, or of its folder, would have the search read a file of another's choosing.
TEST_P(Windows, AreSearchedThroughNoLink) {
  const Path elsewhere = daemon_.home().Write("elsewhere/scrollback.log", "secret\n");
  for (const bool folder : {false, true}) {
    const std::string id = shell("echo ours");
    daemon_.OutputToEnd(id);
    const Path dir = daemon_.data_dir() / "sessions" / id;
    // The window's last screen is saved beside its output once the output has ended.
    ASSERT_TRUE(Eventually([&] { return Lstat(dir / "screen").has_value(); }));
    RemoveAll(folder ? dir : dir / "scrollback.log");
    Symlink(folder ? DirName(elsewhere) : elsewhere, folder ? dir : dir / "scrollback.log");
    auto search = Proto<api::SearchScrollbackRequest>(R"({"query": "secret"})");
    search.set_session_id(id);
    EXPECT_THAT([&] { daemon_.sessions().SearchScrollback(Patiently(), search); },
                ThrowsCode(Code::kFailedPrecondition, "symbolic link"))
        << folder;
  }
}

// Pieces of noise and of text, of sizes that a stream's messages take: some too short to compress, some longer than
// the terminal's reads.
std::string variedOutput() {
  constexpr size_t kSizes[] = {1, 700, 1100, 5000, 31000, 70000, 3000, 16400};
  std::string output;
  for (int piece = 0; piece < 48; ++piece) {
    const size_t size = kSizes[piece % std::size(kSizes)];
    std::string text = piece % 2 ? RandomBytes(size) : "";
    while (text.size() < size) text += fmt::format("line {} of piece {}\n", text.size(), piece);
    output += text.substr(0, size);
  }
  return output;
}

// A raw stream, so that each message's flag is seen: the messages of one window in order, each inflated on its own.
struct RawOutput {
  std::string bytes;
  size_t compressed = 0;
};

RawOutput attachRaw(const TestDaemon& daemon, const std::string& id, const std::function<void()>& on_first) {
  api::AttachSessionRequest request;
  request.set_session_id(id);
  const http::Headers headers{{"Content-Type", "application/connect+proto"}, {"Connect-Accept-Encoding", "gzip"}};
  auto stream = http::Client().Do(Patiently(), {"POST", daemon.url() + "/korvel.v0.SessionService/AttachSession",
                                                headers, rpc::Envelope{0, rpc::ToBinary(request)}.Encode()});
  EXPECT_EQ(stream.headers.Get("Connect-Content-Encoding"), "gzip");
  RawOutput output;
  while (auto envelope = rpc::Envelope::Read(Patiently(), stream)) {
    if (envelope->flags == rpc::Envelope::kEndOfStream) break;
    if (envelope->flags == rpc::Envelope::kCompressed) {
      envelope->payload = http::Gunzip(envelope->payload, MiB);
      ++output.compressed;
    }
    api::OutputChunk chunk;
    rpc::FromBinary(envelope->payload, chunk);
    EXPECT_EQ(chunk.offset(), output.bytes.size());
    if (output.bytes.empty()) on_first();
    output.bytes += chunk.data();
  }
  return output;
}

TEST_P(Windows, StreamOutputInWholeGzipMessagesThatKeepApart) {
  std::string expected[2], ids[2];
  for (int i = 0; i < 2; ++i) {
    const std::string output = variedOutput();
    daemon_.home().Write(fmt::format("output-{}", i), output);
    expected[i] = "ready\n" + output;
    ids[i] = shell(fmt::format("stty raw -echo; echo ready; read go; cat output-{}", i));
  }
  RawOutput received[2];
  InParallel(2, [&](size_t i) { received[i] = attachRaw(daemon_, ids[i], [&] { daemon_.Type(ids[i], "\n"); }); });
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(received[i].bytes.size(), expected[i].size());
    EXPECT_TRUE(received[i].bytes == expected[i]) << "the output of window " << i << " differs";
    EXPECT_GT(received[i].compressed, 10u);
  }
}

TEST_P(Windows, RefuseWhatCannotBe) {
  EXPECT_THAT([&] { daemon_.CreateWindow({"sh"}, "nowhere"); }, ThrowsCode(Code::kNotFound, "workspace not found"));
  // A program that is not there, on the PATH or at a path, is the caller's to mend, supervised or not.
  for (const char* program : {"no-such-program", "/nowhere/no-such-program"}) {
    EXPECT_THAT(
        [&] {
          daemon_.CreateWindow({program, "-x"});
        },
        ThrowsCode(Code::kFailedPrecondition,
                   fmt::format("start pty: exec: \"{}\": executable file not found in $PATH", program)));
  }
  EXPECT_THAT([&] { daemon_.Type("../x", "a"); }, ThrowsCode(Code::kNotFound, "session ../x not found"));
  EXPECT_THAT(TryListDir(daemon_.data_dir() / "sessions"), IsEmpty());

  const std::string id = shell("echo ready; exec sleep 100");
  daemon_.OutputUntil(id, "ready");
  EXPECT_THAT([&] { attach(id, R"({"fromOffset": 100})"); },
              ThrowsCode(Code::kInvalidArgument, "attach offset beyond scrollback size"));
  EXPECT_THAT([&] { daemon_.Kill(id, 999); }, ThrowsCode(Code::kInvalidArgument, "signal 999: invalid argument"));
  EXPECT_EQ(daemon_.Window(id).state(), api::SESSION_STATE_RUNNING);
}

// A flood in large pieces and then in lines, and then lines with pauses between them, twice: first while the client
// does not read, then while it reads as fast as it can. Whichever thread sends each chunk, and however much of it the
// socket takes at once, the client gets every byte once, in order, at its offset.
class Flooding : public ::testing::Test {
 protected:
  static constexpr int kNumbers = 1'200'000, kLines = 1000, kPaced = 20;

  Flooding() {
    const std::string flood = fmt::format(
        "seq 1 {} | cat; i=0; while [ $i -lt {} ]; do echo \"line $i\"; i=$((i+1)); done; "
        "i=0; while [ $i -lt {} ]; do sleep 0.005; echo \"paced $i\"; i=$((i+1)); done",
        kNumbers, kLines, kPaced);
    id_ = daemon_.CreateWindow(
        {"sh", "-c", fmt::format("stty raw -echo; echo ready; read start; {0}; touch flooded; read go; {0}", flood)});
    std::string once;
    for (int number = 1; number <= kNumbers; ++number) once += fmt::format("{}\n", number);
    for (int line = 0; line < kLines; ++line) once += fmt::format("line {}\n", line);
    for (int line = 0; line < kPaced; ++line) once += fmt::format("paced {}\n", line);
    expected_ = "ready\n" + once + once;
  }

  // Starts the first flood, and lets the second come once the client has not read through the whole of it.
  void floodWhileNotReading() {
    daemon_.Type(id_, "\n");
    ASSERT_TRUE(Eventually([&] { return Exists(daemon_.home() / "flooded"); }));
    daemon_.Type(id_, "\n");
  }

  std::string address() const { return daemon_.url().substr(std::string_view("http://").size()); }

  std::string attachRequest() const {
    api::AttachSessionRequest request;
    request.set_session_id(id_);
    return rpc::Envelope{0, request.SerializeAsString()}.Encode();
  }

  // False at the end of the stream, which must say that it ended well.
  bool takeMessage(Reader& body) {
    std::optional<rpc::Envelope> envelope = rpc::Envelope::Read(Patiently(), body);
    EXPECT_TRUE(envelope) << "the stream was cut off";
    if (!envelope || envelope->flags != 0) {
      EXPECT_EQ(envelope ? envelope->flags : 0, rpc::Envelope::kEndOfStream);
      EXPECT_EQ(envelope ? envelope->payload : "", "{}");
      return false;
    }
    api::OutputChunk chunk;
    rpc::FromBinary(envelope->payload, chunk);
    EXPECT_EQ(chunk.offset(), received_.size());
    received_ += chunk.data();
    return true;
  }

  TestDaemon daemon_;
  std::string id_, expected_, received_;
};

// Over a connection of its own, whose small receiving buffer the first flood overruns.
TEST_F(Flooding, ReachesAClientOnHttp1Exactly) {
  Socket socket = DialTcp(Patiently(), address());
  const int buffer_bytes = 256 * KiB;
  ASSERT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes), 0);
  http::Connection connection(std::move(socket));
  const std::string body = attachRequest();
  connection.Write(Patiently(), fmt::format("POST /korvel.v0.SessionService/AttachSession HTTP/1.1\r\nHost: {}\r\n"
                                            "Content-Type: application/connect+proto\r\nContent-Length: {}\r\n\r\n{}",
                                            address(), body.size(), body));
  http::MessageReader answer(connection, http::MessageReader::Kind::kResponse);
  ASSERT_EQ(answer.ReadHead(Patiently()).status, 200);
  ASSERT_TRUE(takeMessage(answer));
  floodWhileNotReading();
  while (takeMessage(answer)) continue;
  EXPECT_TRUE(received_ == expected_) << received_.size() << " bytes of " << expected_.size();
}

TEST_F(Flooding, ReachesAClientOnHttp2Exactly) {
  http::Http2TestClient client(DialTcp(Patiently(), address()));
  const int32_t stream =
      client.Post("/korvel.v0.SessionService/AttachSession", "application/connect+proto", attachRequest());
  client.Exchange(Patiently(), [&] { return !client.stream(stream).body.empty() || client.stream(stream).closed; });
  floodWhileNotReading();
  client.Finish(Patiently(), stream);
  StringReader body(client.stream(stream).body);
  while (takeMessage(body)) continue;
  EXPECT_TRUE(received_ == expected_) << received_.size() << " bytes of " << expected_.size();
}

// What a client of an attach gets, taken as exactly as it comes: each envelope's prefix gives its payload's length and
// says whether it is compressed, which it is just when the client accepts gzip and the message has 1 KiB or more, and
// the payload is the message's own encoding, byte for byte.
class WireOutput {
 public:
  explicit WireOutput(bool gzip) : gzip_(gzip) {}

  // Takes the whole envelopes at the front of `bytes`, and leaves the rest there.
  void Take(std::string& bytes) {
    constexpr size_t kPrefixBytes = rpc::Envelope::kPrefixBytes;
    while (bytes.size() >= kPrefixBytes) {
      size_t size = 0;
      for (size_t i = 1; i < kPrefixBytes; ++i) size = size << 8 | static_cast<uint8_t>(bytes[i]);
      if (bytes.size() < kPrefixBytes + size) return;
      take(static_cast<uint8_t>(bytes[0]), bytes.substr(kPrefixBytes, size));
      bytes.erase(0, kPrefixBytes + size);
    }
  }

  std::string data;
  size_t small_live = 0, large = 0;  // messages
  bool ended = false;

 private:
  void take(uint8_t flags, std::string payload) {
    ASSERT_FALSE(ended) << "a message after the end";
    if (flags == rpc::Envelope::kEndOfStream) {
      EXPECT_EQ(payload, "{}");
      ended = true;
      return;
    }
    if (flags == rpc::Envelope::kCompressed) {
      EXPECT_TRUE(gzip_) << "compressed for a client that takes no gzip";
      payload = http::Gunzip(payload, MiB);
      EXPECT_GE(payload.size(), KiB) << "compressed though short";
    } else {
      EXPECT_EQ(flags, 0);
      EXPECT_TRUE(!gzip_ || payload.size() < KiB) << "not compressed: " << payload.size() << " bytes";
    }
    api::OutputChunk chunk;
    rpc::FromBinary(payload, chunk);
    EXPECT_TRUE(chunk.SerializeAsString() == payload) << "not the message's own encoding";
    EXPECT_EQ(chunk.offset(), data.size());
    if (payload.size() >= KiB) ++large;
    if (payload.size() < KiB && !chunk.is_replay()) ++small_live;
    data += chunk.data();
  }

  const bool gzip_;
};

// A window that answers a keystroke with its echo, which goes to a waiting stream at once, floods after a second, which
// goes through the stream's queue, and ends after a third. Nothing follows the first echo until the client has it, so
// that however late the window reads it, it comes alone.
// Reads an answer from `socket` into `raw` and hands what came to `take`, until `done`.
void readUntil(Socket& socket, std::string& raw, const std::function<void()>& take, const std::function<bool()>& done) {
  char buffer[64 * KiB];
  for (take(); !done() && !::testing::Test::HasFatalFailure();) {
    const size_t count = socket.Read(Patiently(), buffer);
    ASSERT_GT(count, 0u) << "the connection ended";
    raw.append(buffer, count);
    take();
  }
}

class WireFraming : public ::testing::Test {
 protected:
  WireFraming() { daemon_.home().Write("flood", flood_); }

  void open() {
    id_ = daemon_.CreateWindow(
        {"sh", "-c",
         "stty raw; echo ready; head -c 1 >/dev/null; head -c 1 >/dev/null; cat flood; head -c 1 >/dev/null; "
         "echo bye"});
  }

  std::string attachRequest() const {
    api::AttachSessionRequest request;
    request.set_session_id(id_);
    return rpc::Envelope{0, request.SerializeAsString()}.Encode();
  }

  // Types as the output comes, which `more` takes until the condition holds.
  void drive(WireOutput& output, const std::function<void(const std::function<bool()>&)>& more) {
    more([&] { return output.data == "ready\n"; });
    daemon_.Type(id_, "k");
    more([&] { return output.data == "ready\nk"; });
    daemon_.Type(id_, "f");
    more([&] { return output.data.size() == std::string_view("ready\nkf").size() + flood_.size(); });
    daemon_.Type(id_, "q");
    more([&] { return output.ended; });
    EXPECT_TRUE(output.data == "ready\nkf" + flood_ + "qbye\n") << output.data.size() << " bytes";
    EXPECT_GE(output.small_live, 2u) << "the echoes";
    EXPECT_GT(output.large, 0u);
  }

  // HTTP/2 wants the names in lower case.
  static http::Headers headers(bool gzip, bool http2) {
    http::Headers headers{{http2 ? "content-type" : "Content-Type", "application/connect+proto"}};
    if (gzip) headers.Add(http2 ? "connect-accept-encoding" : "Connect-Accept-Encoding", "gzip");
    return headers;
  }

  std::string address() const { return daemon_.url().substr(std::string_view("http://").size()); }

  TestDaemon daemon_;
  const std::string flood_ = variedOutput();
  std::string id_;
};

// Every chunk holds one whole envelope behind its size in lower-case hex, and nothing follows the last chunk.
TEST_F(WireFraming, OnHttp1) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    open();
    Socket socket = DialTcp(Patiently(), address());
    const std::string body = attachRequest();
    std::string request =
        fmt::format("POST /korvel.v0.SessionService/AttachSession HTTP/1.1\r\nHost: {}\r\n", address());
    for (const auto& [name, value] : headers(gzip, false)) request += fmt::format("{}: {}\r\n", name, value);
    socket.Write(Patiently(), request + fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body));

    WireOutput output(gzip);
    std::string raw;
    bool in_body = false, last = false;
    const auto take = [&] {
      if (!in_body) {
        const size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return;
        EXPECT_THAT(raw.substr(0, end),
                    AllOf(StartsWith("HTTP/1.1 200 OK\r\n"), HasSubstr("Transfer-Encoding: chunked")));
        raw.erase(0, end + 4);
        in_body = true;
      }
      for (size_t line; !last && (line = raw.find("\r\n")) != std::string::npos;) {
        const auto size = ParseInt<uint64_t>(std::string_view(raw).substr(0, line), 16);
        ASSERT_TRUE(size) << Quote(raw.substr(0, line));
        ASSERT_EQ(raw.substr(0, line), fmt::format("{:x}", *size));
        if (raw.size() < line + 2 + *size + 2) return;
        ASSERT_EQ(raw.substr(line + 2 + *size, 2), "\r\n");
        std::string chunk = raw.substr(line + 2, *size);
        raw.erase(0, line + 2 + *size + 2);
        last = *size == 0;
        output.Take(chunk);
        EXPECT_EQ(chunk.size(), 0u) << "a chunk ends within an envelope";
      }
    };
    const auto more = [&](const std::function<bool()>& done) { readUntil(socket, raw, take, done); };
    drive(output, more);
    more([&] { return last; });
    EXPECT_EQ(raw, "") << "after the last chunk";
  }
}

TEST_F(WireFraming, OnHttp2) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    open();
    http::Http2TestClient client(DialTcp(Patiently(), address()));
    const int32_t stream = client.Post("/korvel.v0.SessionService/AttachSession", headers(gzip, true), attachRequest());
    WireOutput output(gzip);
    size_t taken = 0;
    std::string pending;
    drive(output, [&](const std::function<bool()>& done) {
      client.Exchange(Patiently(), [&] {
        const std::string& body = client.stream(stream).body;
        pending.append(body, taken);
        taken = body.size();
        output.Take(pending);
        return done() || client.stream(stream).closed;
      });
    });
    client.Finish(Patiently(), stream);
    EXPECT_EQ(client.stream(stream).status, 200);
    EXPECT_EQ(client.stream(stream).body.size(), taken) << "after the end of the stream";
    EXPECT_EQ(pending, "");
  }
}

// A JSON stream takes the same road for an echo: each envelope one message in the JSON mapping, in order.
TEST_F(WireFraming, JsonStreamOnHttp1) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    open();
    Socket socket = DialTcp(Patiently(), address());
    const std::string body = rpc::Envelope{0, fmt::format(R"({{"sessionId":"{}"}})", id_)}.Encode();
    socket.Write(Patiently(),
                 fmt::format("POST /korvel.v0.SessionService/AttachSession HTTP/1.1\r\nHost: {}\r\n"
                             "Content-Type: application/connect+json\r\n{}Content-Length: {}\r\n\r\n{}",
                             address(), gzip ? "Connect-Accept-Encoding: gzip\r\n" : "", body.size(), body));
    std::string raw, envelopes, data;
    bool in_body = false, ended = false;
    const auto take = [&] {
      if (!in_body) {
        const size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return;
        raw.erase(0, end + 4);
        in_body = true;
      }
      for (size_t line; (line = raw.find("\r\n")) != std::string::npos;) {
        const auto size = ParseInt<uint64_t>(std::string_view(raw).substr(0, line), 16);
        ASSERT_TRUE(size);
        if (raw.size() < line + 2 + *size + 2) return;
        envelopes += raw.substr(line + 2, *size);
        raw.erase(0, line + 2 + *size + 2);
      }
      while (envelopes.size() >= 5) {
        size_t size = 0;
        for (size_t i = 1; i < 5; ++i) size = size << 8 | static_cast<uint8_t>(envelopes[i]);
        if (envelopes.size() < 5 + size) return;
        const uint8_t flags = envelopes[0];
        std::string payload = envelopes.substr(5, size);
        envelopes.erase(0, 5 + size);
        if (flags == rpc::Envelope::kEndOfStream) {
          ended = true;
          continue;
        }
        if (flags == rpc::Envelope::kCompressed) payload = http::Gunzip(payload, MiB);
        api::OutputChunk chunk;
        rpc::FromJson(payload, chunk);
        EXPECT_EQ(chunk.offset(), data.size()) << payload.substr(0, 80);
        data += chunk.data();
      }
    };
    const auto more = [&](const std::function<bool()>& done) { readUntil(socket, raw, take, done); };
    more([&] { return data == "ready\n"; });
    daemon_.Type(id_, "k");
    more([&] { return data == "ready\nk"; });
    daemon_.Type(id_, "f");
    more([&] { return data.size() == std::string_view("ready\nkf").size() + flood_.size(); });
    daemon_.Type(id_, "q");
    more([&] { return ended; });
    EXPECT_TRUE(data == "ready\nkf" + flood_ + "qbye\n") << data.size() << " bytes";
  }
}

// The kernel's epoll sets that a process holds which watch a terminal's master: the one in which a window looks for its
// output, and that of the waiters of one that floods. Other parts of the daemon open and close sets of their own at any
// time. A set names what it watches by the inode of its file ("ino:" in its fdinfo), and by the descriptor through
// which it was added ("tfd:"), which may have been closed since: the waiters' copies are.
size_t setsOnTerminals(pid_t pid) {
  const std::vector<DirEntry> fds = TryListDir(fmt::format("/proc/{}/fd", pid));
  std::set<std::string> masters;  // the inodes of the masters' file, as fdinfo writes them
  for (const DirEntry& fd : fds) {
    struct stat file {};
    if (IsOneOf(ReadLink(fd.path).value_or("").native(), {"/dev/ptmx", "/dev/pts/ptmx"}) &&
        ::stat(fd.path.c_str(), &file) == 0) {
      masters.insert(fmt::format("ino:{:x}", file.st_ino));
    }
  }
  return std::ranges::count_if(fds, [&](const DirEntry& fd) {
    if (ReadLink(fd.path).value_or("") != "anon_inode:[eventpoll]") return false;
    const std::string info = TryReadFile(fmt::format("/proc/{}/fdinfo/{}", pid, fd.name)).value_or("");
    return std::ranges::any_of(Split(info, "\n"), [&](std::string_view line) {
      if (!line.starts_with("tfd:")) return false;
      return std::ranges::any_of(Split(line, " "),
                                 [&](std::string_view field) { return masters.contains(std::string(field)); });
    });
  });
}

// A window holds the waiters that speed a flood up only while it floods: a window that is idle, or writes a line now
// and then, costs no descriptor for them, only the set in which it looks for its terminal's output.
TEST(FloodingWindows, HoldTheirWaitersOnlyWhileTheyFlood) {
  TestDaemon daemon;
  const std::string id = daemon.CreateWindow(
      {"sh", "-c", "while [ ! -e stop ]; do seq 1 20000; done; while :; do echo tick; sleep 0.05; done"});
  EXPECT_TRUE(Eventually([&] { return setsOnTerminals(daemon.pid()) == 2; }));
  daemon.home().Write("stop", "");
  EXPECT_TRUE(Eventually([&] { return setsOnTerminals(daemon.pid()) == 1; }));
  EXPECT_EQ(daemon.Window(id).state(), api::SESSION_STATE_RUNNING);
}

TEST(SupervisedWindows, OutliveTheDaemon) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const std::string id = daemon.CreateWindow({"sh", "-c", "echo one; read a; read b; exit 7"}, "", "kept");
  daemon.OutputUntil(id, "one");
  for (const int signal : {SIGKILL, SIGTERM}) {
    daemon.Stop(signal);
    daemon.Start();
    EXPECT_EQ(daemon.Window(id).chat_name(), "kept");
    daemon.Type(id, "more\n");
  }
  EXPECT_EQ(daemon.OutputToEnd(id), "one\r\nmore\r\nmore\r\n");
  EXPECT_EQ(daemon.Window(id).exit_code(), 7);
}

// The statistics count a window that lived on in its supervisor through a crash of the daemon as running, not as ended
// by the crash, until its own end.
TEST(SupervisedWindows, AreNotCountedEndedByACrashThatTheyOutlive) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const std::string id = daemon.CreateWindow({"sh", "-c", "echo one; read a; exit 7"});
  daemon.OutputUntil(id, "one");
  const auto ended = [&](bool is) {
    return [&id, is](const api::GetUsageStatsResponse& usage) {
      return std::ranges::any_of(usage.windows(), [&](const api::WindowStats& window) {
        return window.session_id() == id && window.live() != is && (window.exited_at_ms() > 0) == is;
      });
    };
  };
  ASSERT_TRUE(daemon.UsageOnce(ended(false)));
  daemon.Stop(SIGKILL);
  daemon.Start();
  ASSERT_EQ(daemon.Window(id).state(), api::SESSION_STATE_RUNNING);
  EXPECT_TRUE(daemon.UsageOnce(ended(false))) << "shown ended by the crash";
  daemon.Type(id, "go\n");
  EXPECT_TRUE(daemon.UsageOnce(ended(true)));
}

// A window's meta.json left empty by a power cut, or that cannot be read at all, comes back as its previous version;
// with none, the log says so.
TEST(SupervisedWindows, ComeBackFromThePreviousVersionOfADamagedRecord) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const std::string kept = daemon.CreateWindow({"sh", "-c", "echo one; read a; exit 7"});
  const std::string unread = daemon.CreateWindow({"sh", "-c", "echo one; read a; exit 7"});
  const std::string lost = daemon.CreateWindow({"sh", "-c", "echo one; read a; exit 7"});
  daemon.OutputUntil(kept, "one");
  daemon.OutputUntil(unread, "one");
  daemon.Stop(SIGKILL);
  const auto meta = [&](const std::string& id) { return daemon.data_dir() / "sessions" / id / "meta.json"; };
  for (const std::string& id : {kept, unread}) WriteFile(PreviousPath(meta(id)), ReadFile(meta(id)));
  for (const std::string& id : {kept, lost}) WriteFile(meta(id), "");
  Remove(meta(unread));
  MakeDirs(meta(unread) / "in-the-way");
  daemon.Start();
  for (const std::string& id : {kept, unread}) {
    daemon.Type(id, "more\n");
    EXPECT_EQ(daemon.OutputToEnd(id), "one\r\nmore\r\n");
  }
  EXPECT_THAT(daemon.log(), AllOf(HasSubstr("state file recovered from its previous version"),
                                  HasSubstr("state file lost"), HasSubstr(meta(lost).native())));
}

// A supervisor tells its daemon of each change of its window's status; one whose record does not say that it can, as
// one that an earlier image started, is asked twice a second instead. Either way the daemon learns the folder that a
// command left the shell in, and the end.
TEST(SupervisedWindows, KeepTheirStatusFreshWhetherToldOrAsked) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const auto shell = [&] { return daemon.CreateWindow({"sh", "-c", "read a; mkdir -p sub; cd sub; read b; exit 5"}); };
  const std::string told = shell(), asked = shell();
  daemon.Stop(SIGKILL);
  const Path meta = daemon.data_dir() / "sessions" / asked / "meta.json";
  const std::string record = ReadFile(meta);
  ASSERT_THAT(record, HasSubstr(",\n  \"pushes_status\": true"));
  WriteFile(meta, ReplaceAll(record, ",\n  \"pushes_status\": true", ""));
  daemon.Start();
  for (const std::string& id : {told, asked}) {
    daemon.Type(id, "\n");
    EXPECT_TRUE(Eventually([&] { return daemon.Window(id).current_dir() == daemon.home() / "sub"; })) << id;
    daemon.Type(id, "\n");
    EXPECT_TRUE(Eventually([&] {
      const api::Session window = daemon.Window(id);
      return window.state() == api::SESSION_STATE_EXITED && window.exit_code() == 5;
    })) << id;
  }
}

// A supervised window's end is listed at once, also when it comes just after output, whose changes of the status a
// supervisor tells at most twice a second. So it is both while the supervisor looks at the working folder after the
// last change, and once the window has been idle for long, when the supervisor waits for nothing but a change.
TEST(SupervisedWindows, AreListedEndedAtOnce) {
  // The pace at which a supervisor tells a status that goes on changing. The line that ends a window is echoed, and a
  // supervisor that waits for a change, as one always does once its window has been idle for long, tells the echo at
  // once: an end held back behind that would be listed a pace at least after the line was typed, however quick the
  // machine.
  constexpr Duration kPace = 500ms;
  constexpr Duration kLongIdle = 12s;  // beyond the time for which a supervisor looks at the folder after a change
  // A busy machine may keep the test, the daemon or a supervisor off its cores for longer than a pace at a time, but
  // hardly through every one of a few ends in a row: the quickest of them is the daemon's.
  constexpr int kEnds = 4;
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const auto shells = [&] {
    Strings ids;
    for (int i = 0; i < kEnds; ++i) {
      ids.push_back(daemon.CreateWindow({"sh", "-c", "echo ready; read x; echo bye; exit 4"}));
    }
    for (const std::string& id : ids) daemon.OutputUntil(id, "ready");
    return ids;
  };
  const Strings just_told = shells();
  const Strings long_idle = shells();
  const Instant ready = MonotonicNow();
  // How soon after the line that ended it the quickest of `ids` was listed as ended.
  const auto quickest_end = [&](const Strings& ids) {
    int64_t quickest = std::numeric_limits<int64_t>::max();
    for (const std::string& id : ids) {
      const Instant typed = MonotonicNow();
      daemon.Type(id, "\n");
      EXPECT_TRUE(Eventually([&] {
        const api::Session window = daemon.Window(id);
        return window.state() == api::SESSION_STATE_EXITED && window.exit_code() == 4;
      })) << id;
      quickest = std::min(quickest, Milliseconds(MonotonicNow() - typed));
    }
    return quickest;
  };
  Context().Sleep(2 * kPace);  // past the pace after "ready"
  EXPECT_LT(quickest_end(just_told), Milliseconds(kPace));
  Context().Sleep(ready + kLongIdle - MonotonicNow());
  EXPECT_LT(quickest_end(long_idle), Milliseconds(kPace));
}

// An ended window's last screen is drawn again from its output where its file no longer matches that, as one that a
// supervisor of an earlier image saved may not: on a screen of the size that the file names, the window's own, which
// draws what the file did.
TEST(SupervisedWindows, DrawAnUnusableLastScreenAgainAtTheirOwnSize) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const std::string id =
      daemon.CreateWindow({"sh", "-c", R"(read go; seq 1 300; printf '\033[H\033[2Jtop\033[40;100Hbottom')"});
  auto resize = Proto<api::ResizeSessionRequest>(R"({"cols": 120, "rows": 40})");
  resize.set_session_id(id);
  daemon.sessions().ResizeSession(Patiently(), resize);
  daemon.Type(id, "\n");
  const Path screen = daemon.data_dir() / "sessions" / id / "screen";
  ASSERT_TRUE(Eventually([&] { return daemon.Window(id).state() == api::SESSION_STATE_EXITED; }));
  ASSERT_TRUE(Eventually([&] { return Exists(screen); }));
  // What a supervisor does when its time after the end has passed.
  for (const DirEntry& process : TryListDir("/proc")) {
    const std::string argv = TryReadFile(process.path / "cmdline").value_or("");
    if (Contains(argv, std::string_view("\0supervise\0", 11)) && Contains(argv, daemon.data_dir().native())) {
      ::kill(ParseInt<pid_t>(process.path.filename().native()).value(), SIGTERM);
    }
  }
  ASSERT_TRUE(Eventually([&] { return !supervisorRuns(daemon); }));
  const auto snapshot = [&] {
    auto request = Proto<api::AttachSessionRequest>(R"({"snapshot": true})");
    request.set_session_id(id);
    std::string bytes;
    rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) { bytes += chunk.data(); });
    daemon.sessions().AttachSession(Patiently(), request, out);
    return bytes;
  };
  const std::string saved = snapshot();
  terminal::ScreenModel own_size(120, 40);
  own_size.Write(ReadFile(daemon.data_dir() / "sessions" / id / "scrollback.log"));
  ASSERT_EQ(saved, own_size.Snapshot());

  const std::string file = ReadFile(screen);
  ASSERT_TRUE(file.starts_with(std::string_view("\0screen drawn ", 14))) << "the file holds the screen itself";
  ASSERT_THAT(file, EndsWith("\n"));
  const size_t crc = file.rfind(' ') + 1;
  WriteFileAtomic(screen, file.substr(0, crc) + (file[crc] == '1' ? "2\n" : "1\n"));
  EXPECT_EQ(snapshot(), saved);
  EXPECT_THAT(daemon.log(), HasSubstr("no longer matches its output"));
}

TEST(SupervisedWindows, EndWithTheirSupervisorAndAreSweptAtTheNextStart) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}});
  const std::string id = daemon.CreateWindow({"sh", "-c", "kill -9 $(read go; echo $PPID)"});
  daemon.Type(id, "\n");
  ASSERT_TRUE(Eventually([&] { return daemon.Window(id).state() == api::SESSION_STATE_EXITED; }));
  EXPECT_EQ(daemon.Window(id).exit_code(), -1);
  daemon.Stop();
  daemon.Start();
  EXPECT_FALSE(Exists(daemon.data_dir() / "sessions" / id));
}

TEST(SupervisedWindows, AreEndedWhenTheyMissTheirStart) {
  TestDaemon daemon({.env = {"ORVANE_SUPERVISE=1"}, .start = false});
  // Looking for the program through this login shell keeps the supervisor from starting in time.
  const Path stuck = daemon.home().Script(
      "bin/stuck-sh", fmt::format(R"(if tr '\0' ' ' </proc/$PPID/cmdline | grep -q ' supervise '; then
  while kill -0 $PPID 2>/dev/null; do sleep 0.05; done
  exit 1
fi
exec {} "$@")",
                                  daemon.home() / "bin/sh"));
  daemon.options().env.push_back("SHELL=" + stuck.native());
  daemon.Start();
  EXPECT_THAT([&] { daemon.CreateWindow({"true"}); }, ThrowsCode(Code::kInternal, "failed to start: timeout"));
  EXPECT_FALSE(supervisorRuns(daemon));
}

}  // namespace
}  // namespace orvane
