#include <sys/socket.h>

#include "base/net.h"
#include "http/http1.h"
#include "http/testing/http2_client.h"
#include "korvel/v0/team.rpc.h"
#include "rpc/envelope.h"
#include "standins/agent.h"
#include "test_daemon.h"

namespace orvane {
namespace {

// What a process has open, but for the wake-up descriptors that come and go with its threads.
size_t lastingDescriptors(pid_t pid) {
  return std::ranges::count_if(ListDir(fmt::format("/proc/{}/fd", pid)), [](const DirEntry& fd) {
    const std::string target = ReadLink(fd.path).value_or("");
    return !target.empty() && !Contains(target, "eventfd");
  });
}

// Appends the chunks of an attach's answer to `received`, each at its offset, until it holds `size` bytes or the answer
// or the connection ends: a handoff ends every stream, and its client attaches again from where it was.
void takeChunks(Reader& answer, std::string& received, size_t size) {
  while (received.size() < size) {
    std::optional<rpc::Envelope> envelope;
    if (Try([&] { envelope = rpc::Envelope::Read(Patiently(), answer); }) || !envelope || envelope->flags != 0) return;
    api::OutputChunk chunk;
    rpc::FromBinary(envelope->payload, chunk);
    ASSERT_EQ(chunk.offset(), received.size());
    received += chunk.data();
  }
}

std::string attachFrom(const std::string& id, uint64_t offset) {
  api::AttachSessionRequest request;
  request.set_session_id(id);
  request.set_from_offset(offset);
  return rpc::Envelope{0, request.SerializeAsString()}.Encode();
}

// A connection with a small receiving buffer, which a burst fills while its client does not read.
Socket narrowSocket(const std::string& address) {
  Socket socket = DialTcp(Patiently(), address);
  const int buffer_bytes = 4 * KiB;
  EXPECT_EQ(::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes), 0);
  return socket;
}

// The calls that bring data to stable storage, and the exec and exit, that strace sees a process make, with the paths
// of their files, one a line.
class SyncTrace {
 public:
  static std::optional<std::string> Unavailable() {
    if (!LookPath("strace")) return "strace is missing";
    return std::nullopt;
  }

  explicit SyncTrace(pid_t pid)
      : pid_(pid),
        strace_(Process::Start(
            {.argv = {*LookPath("strace"), "-f", "-qq", "-y", "-o", out_, "-e",
                      "trace=write,pwrite64,fdatasync,fsync,syncfs,execve,exit_group", "-p", std::to_string(pid)}})) {
    // strace takes the threads that are there one after another, and those that they start from then on.
    EXPECT_TRUE(Eventually([&] {
      const std::vector<DirEntry> threads = TryListDir(fmt::format("/proc/{}/task", pid_));
      return !threads.empty() && std::ranges::none_of(threads, [](const DirEntry& thread) {
        return Contains(TryReadFile(thread.path / "status").value_or("TracerPid:\t0\n"), "TracerPid:\t0\n");
      });
    }));
  }

  // Once the traced process has done what is looked at.
  Strings Lines() {
    strace_.Signal(SIGINT);
    strace_.Wait();
    const std::string text = ReadFile(out_);
    Strings lines;
    for (const std::string_view line : Split(text, "\n")) lines.emplace_back(line);
    return lines;
  }

 private:
  const TempDir dir_;
  const Path out_ = dir_ / "trace";
  const pid_t pid_;
  Process strace_;
};

// The threads of a process that are named `name`.
size_t threadsNamed(pid_t pid, std::string_view name) {
  return std::ranges::count_if(TryListDir(fmt::format("/proc/{}/task", pid)), [&](const DirEntry& thread) {
    return TryReadFile(thread.path / "comm").value_or("") == fmt::format("{}\n", name);
  });
}

class Upgrade : public ::testing::Test {
 protected:
  void handoff(const Path& binary) {
    api::HandoffRequest request;
    request.set_binary_path(binary);
    daemon_.events().Handoff(Patiently(), request);
  }
  Path candidate(const std::string& name, const std::string& script) {
    return daemon_.home().Script(".orvane/bin/" + name, script);
  }
  void expectWorking(const std::string& cat_window) {
    const std::string word = "word" + std::to_string(++words_);
    EXPECT_TRUE(Eventually([&] { return !Try([&] { daemon_.Type(cat_window, word + "\n"); }); }));
    daemon_.OutputUntil(cat_window, word);
    daemon_.CreateWindow({"true"});
  }

  TestDaemon daemon_;
  int words_ = 0;
};

TEST_F(Upgrade, TwentyInARowLoseAndRepeatNothing) {
  const std::string counter =
      daemon_.CreateWindow({"sh", "-c", "i=0; until [ -e stop ]; do echo $((i+=1)); sleep 0.002; done; exit 5"});
  const std::string echo = daemon_.CreateWindow({"sh", "-c", "stty -echo; echo 1; exec cat"});
  daemon_.OutputUntil(echo, "1");
  const std::string first_version = daemon_.Handshake().daemon_version();
  const size_t descriptors = lastingDescriptors(daemon_.pid());

  uint64_t typed = 1;
  TaskGroup typist;
  typist.Go("typist", [&](const Context& ctx) {
    while (ctx.Sleep(2ms)) {
      const auto error = Try([&] { daemon_.Type(echo, fmt::format("{}\n", typed + 1), "typist", typed + 1); });
      EXPECT_FALSE(error && error->Is(ErrDial)) << "a connection was refused";
      if (!error) ++typed;
    }
  });
  for (int round = 0; round < 20; ++round) {
    daemon_.Upgrade(BuiltProgram(round % 2 ? "test-bin/orvaned-next" : "bin/orvaned"));
  }
  typist.Stop();

  EXPECT_NE(daemon_.Handshake().daemon_version(), first_version);
  EXPECT_TRUE(Eventually([&] { return lastingDescriptors(daemon_.pid()) <= descriptors; }));
  EXPECT_FALSE(Exists(daemon_.data_dir() / "handoff.json"));
  daemon_.Type(echo, fmt::format("{}\n", typed + 1), "typist", typed + 1);
  daemon_.Type(echo, "\x04");
  EXPECT_EQ(CountsUpTo(daemon_.OutputToEnd(echo)), static_cast<int>(typed + 1));
  daemon_.home().Write("stop", "");
  EXPECT_GT(CountsUpTo(daemon_.OutputToEnd(counter)), 20);
  EXPECT_EQ(daemon_.Window(counter).exit_code(), 5);
}

// Bursts of output with short pauses between them, some short enough to go straight to a waiting stream, reach one
// client on HTTP/1.1 that does not read until the program is done and one on HTTP/2 that reads all along, while the
// daemon hands itself over. Each attaches again from its offset when its stream is cut, and has every byte once, in
// order.
TEST_F(Upgrade, KeepsAttachedStreamsExact) {
  constexpr int kBursts = 150;
  const std::string id = daemon_.CreateWindow(
      {"sh", "-c",
       fmt::format("stty raw -echo; echo ready; read go; i=1; while [ $i -le {} ]; do seq $i $((i*(i%5)*3+1)); "
                   "sleep 0.001; i=$((i+1)); done; touch produced; read end",
                   kBursts)});
  std::string expected = "ready\n";
  for (int burst = 1; burst <= kBursts; ++burst) {
    for (int number = burst; number <= burst * (burst % 5) * 3 + 1; ++number) expected += fmt::format("{}\n", number);
  }
  daemon_.OutputUntil(id, "ready");
  const std::string address = daemon_.url().substr(std::string_view("http://").size());
  std::string received[2];
  Latch attached[2];

  InParallel(3, [&](size_t task) {
    if (task == 2) {
      for (const Latch& client : attached) ASSERT_TRUE(client.Wait(Patiently()));
      daemon_.Type(id, "\n");
      for (int round = 0; round < 3; ++round) {
        daemon_.Upgrade(BuiltProgram(round % 2 ? "bin/orvaned" : "test-bin/orvaned-next"));
      }
      return;
    }
    std::string& output = received[task];
    while (output.size() < expected.size() && !::testing::Test::HasFatalFailure()) {
      Socket socket;
      if (Try([&] { socket = narrowSocket(address); })) continue;  // between two images
      const std::string request = attachFrom(id, output.size());
      if (task == 0) {
        http::Connection connection(std::move(socket));
        connection.Write(Patiently(),
                         fmt::format("POST /korvel.v0.SessionService/AttachSession HTTP/1.1\r\nHost: {}\r\n"
                                     "Content-Type: application/connect+proto\r\nContent-Length: {}\r\n\r\n{}",
                                     address, request.size(), request));
        http::MessageReader answer(connection, http::MessageReader::Kind::kResponse);
        if (Try([&] { answer.ReadHead(Patiently()); })) continue;
        if (!attached[task].IsSet()) {
          attached[task].Set();
          ASSERT_TRUE(Eventually([&] { return Exists(daemon_.home() / "produced"); }));
        }
        takeChunks(answer, output, expected.size());
      } else {
        http::Http2TestClient client(std::move(socket));
        const int32_t stream =
            client.Post("/korvel.v0.SessionService/AttachSession", "application/connect+proto", request);
        attached[task].Set();
        const auto done = [&] {
          return client.stream(stream).closed || client.ended() ||
                 client.stream(stream).body.size() >= expected.size() - output.size();
        };
        Try([&] { client.Exchange(Patiently(), done); });
        StringReader answer(client.stream(stream).body);
        takeChunks(answer, output, expected.size());
      }
    }
  });
  for (const std::string& output : received) {
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected) << "the output differs";
  }
}

// Before the image gives way, each stream of an HTTP/2 connection ends with unavailable, in the words of its protocol,
// and a call that has yet to come whole is answered, behind a GOAWAY that names it the last that the image took.
TEST_F(Upgrade, EndsEachStreamWithUnavailableBehindAGoAway) {
  const std::string id = daemon_.CreateWindow({"sh", "-c", "echo ready; exec cat"});
  daemon_.OutputUntil(id, "ready");
  http::Http2TestClient client(DialTcp(Patiently(), daemon_.url().substr(std::string_view("http://").size())));
  const std::string attach = attachFrom(id, 0);
  const std::string path = "/korvel.v0.SessionService/AttachSession";
  const int32_t grpc = client.Post(path, {{"content-type", "application/grpc"}, {"te", "trailers"}}, attach);
  const int32_t web = client.Post(path, "application/grpc-web+proto", attach);
  const int32_t connect = client.Post(path, "application/connect+proto", attach);
  const std::string input = fmt::format(R"({{"sessionId": "{}", "data": "aGk="}})", id);
  const int32_t typing =
      client.Begin("/korvel.v0.SessionService/SendInput", {{"content-type", "application/json"}}, input.substr(0, 10));
  client.Exchange(Patiently(), [&] {
    return std::ranges::all_of(std::initializer_list{grpc, web, connect},
                               [&](int32_t stream) { return Contains(client.stream(stream).body, "ready"); });
  });

  TaskGroup upgrade;
  upgrade.Go("upgrade", [&](const Context&) { daemon_.Upgrade(); });
  client.Exchange(Patiently(), [&] { return client.last_stream() == typing || client.ended(); });
  EXPECT_EQ(client.last_stream(), typing);
  client.End(typing, input.substr(10));
  EXPECT_EQ(client.Finish(Patiently(), typing).status, 503);
  EXPECT_THAT(client.stream(typing).body, HasSubstr("daemon is updating"));
  client.Exchange(Patiently(), [&] { return client.ended(); });
  upgrade.Wait();
  EXPECT_EQ(client.stream(grpc).trailers.Get("grpc-status"), "14");
  EXPECT_EQ(client.stream(grpc).trailers.Get("grpc-message"), "daemon is updating, retry in a few seconds");
  EXPECT_THAT(client.stream(web).body, HasSubstr("grpc-status: 14\r\n"));
  EXPECT_THAT(client.stream(connect).body, HasSubstr(R"({"error":{"code":"unavailable")"));
}

// A window is killed, and its client told, by one image or the other: the old one, whose windows stand still, refuses a
// kill that comes once the upgrade is under way, and the new one carries it out.
TEST_F(Upgrade, KillsAWindowOnlyWhereItCanSayThatItEnded) {
  const std::string id = daemon_.CreateWindow({"sleep", "600"});
  const Path next = daemon_.data_dir() / "bin" / "orvaned-next";
  WriteFileAtomic(next, ReadFile(BuiltProgram("test-bin/orvaned-next")), {.mode = 0700, .make_dirs = true});
  handoff(next);
  api::KillSessionRequest request;
  request.set_session_id(id);
  const Instant sent = MonotonicNow();
  const auto refused = Try([&] { daemon_.sessions().KillSession(Patiently(), request); });
  const Duration took = MonotonicNow() - sent;
  ASSERT_TRUE(Eventually([&] { return daemon_.Images() == 2; }));
  if (refused) {
    EXPECT_EQ(refused->code(), Code::kUnavailable) << refused->what();
    EXPECT_LT(took, 1s);
    EXPECT_EQ(daemon_.Window(id).state(), api::SESSION_STATE_RUNNING);
  } else {
    EXPECT_EQ(daemon_.Window(id).state(), api::SESSION_STATE_EXITED);
  }
}

TEST_F(Upgrade, KeepsTheScreenAndTheInputNumbers) {
  const std::string id = daemon_.CreateWindow({"sh", "-c", R"(printf '\033[?1049hon screen'; read a; echo "<$a>")"});
  daemon_.OutputUntil(id, "on screen");
  daemon_.Type(id, "once", "client", 7);
  daemon_.Upgrade();
  EXPECT_EQ(daemon_.Type(id, "twice", "client", 7), 7u);

  api::AttachSessionRequest request;
  request.set_session_id(id);
  request.set_snapshot(true);
  std::string seen;
  rpc::StreamTo<api::OutputChunk> out([&](const api::OutputChunk& chunk) {
    if (seen.empty()) daemon_.Type(id, "\n");
    seen += chunk.data();
  });
  daemon_.sessions().AttachSession(Patiently(), request, out);
  EXPECT_THAT(seen, AllOf(HasSubstr("[?1049h"), HasSubstr("on screen"), HasSubstr("<once>")));
}

// A quiet window's history was packed in the image before; the next one draws the screen that it was handed anew, so
// that it packs it again once the window has been quiet a while, and without any output to start it.
TEST_F(Upgrade, PacksTheHistoryOfAQuietWindowAgain) {
  const std::string id = daemon_.CreateWindow({"sh", "-c", "seq 1 40000; echo printed; read a"});
  daemon_.OutputUntil(id, "printed");
  ASSERT_TRUE(Eventually([&] { return threadsNamed(daemon_.pid(), "pack") == 1; }));
  ASSERT_TRUE(Eventually([&] { return threadsNamed(daemon_.pid(), "pack") == 0; }));

  // The packer waits a second for the quiet before it packs: it is there, and then gone.
  std::atomic<size_t> most_packers = 0;
  TaskGroup watch;
  watch.Go("watch", [&](const Context& ctx) {
    while (ctx.Sleep(2ms)) most_packers = std::max(most_packers.load(), threadsNamed(daemon_.pid(), "pack"));
  });
  daemon_.Upgrade();
  EXPECT_TRUE(Eventually([&] { return most_packers > 0; })) << "the next image leaves the history unpacked";
  EXPECT_TRUE(Eventually([&] { return threadsNamed(daemon_.pid(), "pack") == 0; }));
  watch.Stop();
  EXPECT_EQ(most_packers, 1u);
  daemon_.Type(id, "\n");
  EXPECT_THAT(daemon_.OutputToEnd(id), EndsWith("40000\r\nprinted\r\n\r\n"));
}

// The image before hands over only the windows that run; one that had ended is no longer listed, and its last screen
// goes with it. Its output stays.
TEST_F(Upgrade, RemovesTheLastScreensOfEndedWindows) {
  const std::string id = daemon_.CreateWindow({"sh", "-c", "echo ended"});
  const Path dir = daemon_.data_dir() / "sessions" / id;
  ASSERT_TRUE(Eventually([&] { return Exists(dir / "screen"); }));
  daemon_.Upgrade();
  EXPECT_THAT([&] { daemon_.Window(id); }, ThrowsText("is not listed"));
  EXPECT_FALSE(Exists(dir / "screen"));
  EXPECT_EQ(ReadFile(dir / "scrollback.log"), "ended\r\n");
}

TEST_F(Upgrade, RefusesABadCandidateAndGoesOn) {
  const std::string id = daemon_.CreateWindow({"cat"});
  const Path open_to_all = candidate("open", "");
  ::chmod(open_to_all.c_str(), 0777);
  WriteFileAtomic(daemon_.data_dir() / "bin/corrupt", "\177ELF", {.mode = 0700});
  const struct {
    Path binary;
    Code code;
    const char* text;
  } cases[] = {
      {"bin/orvaned", Code::kPermissionDenied, "handoff binary is not allowed: path must be absolute"},
      {"/bin/true", Code::kPermissionDenied, "is outside"},
      {daemon_.data_dir() / "bin/none", Code::kNotFound, "no such file or directory"},
      {candidate("deeper/x", ""), Code::kPermissionDenied, "is outside"},
      {open_to_all, Code::kPermissionDenied, "is world-writable"},
      {daemon_.data_dir() / "bin/corrupt", Code::kFailedPrecondition, "exec format error"},
      {candidate("fails", "echo sorry >&2; exit 1"), Code::kFailedPrecondition, "handoff-check: exit status 1: sorry"},
      {candidate("chatty", "echo hi"), Code::kFailedPrecondition, "unexpected output"},
      {candidate("newer", R"(echo '{"protocol":"PROTOCOL_VERSION_V0","handoff":2}')"), Code::kFailedPrecondition,
       "accepts handoff format 2, want 1"},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { handoff(c.binary); }, ThrowsCode(c.code, c.text)) << c.binary;
  expectWorking(id);
}

// Whoever else may change a candidate, or a folder above it, would have their program run as the daemon's user: it is
// refused before it is asked anything. What only root and the user may change is fine, and so is what only the group
// of the user's own may write, as the umask of one who has such a group lets it.
TEST_F(Upgrade, NeverRunsACandidateThatAnotherUserMayChange) {
  if (const auto why = OtherUser::Unavailable()) FAIL() << "no second user to give the candidates to: " << *why;
  const OtherUser nobody;
  const std::string id = daemon_.CreateWindow({"cat"});
  const std::string probe = "touch \"$0.probed\"; exit 1";
  const Path bin = daemon_.data_dir() / "bin", planted = candidate("planted", probe),
             shared = candidate("shared", probe), ours = candidate("ours", probe);
  nobody.Own(planted);
  for (const Path& path : {shared, daemon_.data_dir()}) ASSERT_EQ(::chown(path.c_str(), -1, nobody.gid), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  const struct {
    Path binary, folder;
    mode_t mode;
    bool theirs;
    const char* says;
  } cases[] = {
      {planted, {}, 0, false, "planted is owned by another user"},
      {shared, {}, 0, false, "shared is writable by its group (mode 0775)"},
      {ours, bin, 0777, false, "/bin is writable by others (mode 0777)"},
      {ours, bin, 0700, true, "/bin is owned by another user"},
      {ours, daemon_.data_dir(), 0730, false, "/.orvane is writable by its group (mode 0730)"},
  };
  for (const auto& c : cases) {
    if (!c.folder.empty()) ::chmod(c.folder.c_str(), c.mode);
    if (c.theirs) nobody.Own(c.folder);
    EXPECT_THAT([&] { handoff(c.binary); }, ThrowsCode(Code::kPermissionDenied, c.says)) << c.binary;
    EXPECT_FALSE(Exists(c.binary.native() + ".probed")) << c.binary;
    if (!c.folder.empty()) ::chmod(c.folder.c_str(), 0700);
    if (c.theirs) ::lchown(c.folder.c_str(), 0, 0);
  }
  for (const Path& path : {ours, bin}) {
    ASSERT_EQ(::chown(path.c_str(), -1, ::getegid()), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
  }
  EXPECT_THAT([&] { handoff(ours); }, ThrowsCode(Code::kFailedPrecondition, "handoff-check: exit status 1"));
  EXPECT_TRUE(Exists(ours.native() + ".probed"));
  expectWorking(id);
}

TEST_F(Upgrade, TakesOnlyTheBundleThatItRunsFrom) {
  daemon_.Stop();
  const Path own = daemon_.home() / "Orvane.app/Contents/MacOS/orvaned";
  WriteFileAtomic(own, ReadFile(BuiltProgram("bin/orvaned")), {.mode = 0700, .make_dirs = true});
  daemon_.options().program = own;
  daemon_.Start();

  // Each leaves a mark when it is asked whether it can take over, and cannot.
  const TempDir elsewhere;
  const std::string probe = "touch \"$0.probed\"; exit 1";
  const Path foreign = elsewhere.Script("x.app/Contents/MacOS/orvaned", probe);
  EXPECT_THAT([&] { handoff(foreign); },
              ThrowsCode(Code::kPermissionDenied, "the application bundle that holds the running executable"));
  EXPECT_FALSE(Exists(foreign.native() + ".probed"));

  const Path beside = daemon_.home().Script("Orvane.app/Contents/MacOS/orvaned-new", probe);
  EXPECT_THAT([&] { handoff(beside); }, ThrowsCode(Code::kFailedPrecondition, "handoff-check: exit status 1"));
  EXPECT_TRUE(Exists(beside.native() + ".probed"));
}

TEST_F(Upgrade, OutlastsACandidateThatHangs) {
  const std::string id = daemon_.CreateWindow({"cat"});
  const Path hangs = candidate("hangs", "touch ~/probed; exec sleep 100");
  TaskGroup first;
  first.Go("handoff", [&](const Context&) {
    EXPECT_THAT([&] { handoff(hangs); }, ThrowsCode(Code::kFailedPrecondition, "signal: killed"));
  });
  ASSERT_TRUE(Eventually([&] { return Exists(daemon_.home() / "probed"); }));
  EXPECT_THAT([&] { handoff(hangs); }, ThrowsCode(Code::kAborted, "handoff already in progress"));
  expectWorking(id);
}

TEST_F(Upgrade, ThawsWhenTheExecFails) {
  const std::string id = daemon_.CreateWindow({"cat"});
  handoff(candidate("vanishes", R"(rm "$0"; echo '{"protocol":"PROTOCOL_VERSION_V0","handoff":1}')"));
  // On a busy machine the thaw may come first.
  const auto refusal = Try([&] { daemon_.CreateWindow({"true"}); });
  EXPECT_EQ(refusal ? refusal->code() : Code::kUnavailable, Code::kUnavailable);

  ASSERT_TRUE(Eventually([&] { return !Try([&] { daemon_.CreateWindow({"true"}); }); }));
  EXPECT_THAT(daemon_.log(), HasSubstr("exec не удался"));
  EXPECT_FALSE(Exists(daemon_.data_dir() / "handoff.json"));
  expectWorking(id);
  ASSERT_TRUE(Eventually([&] { return !Try([&] { daemon_.Upgrade(); }); }));
  expectWorking(id);
}

// What the daemon appended to a log just before it ends or hands off, here an employee's memory journal, reaches the
// disk before its exit or exec, which would drop what waits for the syncer. `prepare` runs before the trace, `end` ends
// the image, and `ends` finds the line of the trace that marks its end.
void expectSyncedBeforeItsEnd(const std::function<void(TestDaemon&)>& prepare,
                              const std::function<void(TestDaemon&)>& end,
                              const std::function<bool(TestDaemon&, const std::string& line)>& ends) {
  // The project's set-up installs strace.
  if (const auto why = SyncTrace::Unavailable()) FAIL() << "the syncs cannot be seen: " << *why;
  // strace follows the daemon's children too, and LeakSanitizer cannot run in a traced process.
  TestDaemon daemon({.env = {"ASAN_OPTIONS=detect_leaks=0"}});
  const StandinAgent agent(daemon.home().path(), R"(on *
    result {"structured_output": {"new_memory_md": "- cake", "summary": "Noted cake"}})");
  auto team = daemon.Client<rpc::TeamServiceClient>();
  const auto employee =
      Proto<api::SaveEmployeeRequest>(R"({"employee": {"name": "Ada", "agent": "claude", "jobDescription": "Wait."}})");
  api::RunMemoryTidyRequest tidy;
  tidy.set_employee_id(team.SaveEmployee(Patiently(), employee).employee().id());
  prepare(daemon);

  SyncTrace trace(daemon.pid());
  team.RunMemoryTidy(Patiently(), tidy);
  end(daemon);
  const Strings lines = trace.Lines();
  const auto last = std::ranges::find_if(lines, [&](const std::string& line) { return ends(daemon, line); });
  ASSERT_NE(last, lines.end()) << "the end is not in the trace:\n"
                               << Join(std::vector(lines.end() - std::min<size_t>(lines.size(), 8), lines.end()), "\n");
  const auto journal = [](const std::string& line) { return Contains(line, "journal.jsonl>"); };
  const auto written = std::find_if(std::make_reverse_iterator(last), lines.rend(),
                                    [&](const std::string& line) { return Contains(line, "write(") && journal(line); });
  ASSERT_NE(written, lines.rend()) << "the journal was not written";
  EXPECT_TRUE(std::any_of(written.base(), last, [&](const std::string& line) {
    return Contains(line, "syncfs(") || (Contains(line, "sync(") && journal(line));
  })) << Join(std::vector(written.base() - 1, last + 1), "\n");
}

TEST(TracedUpgrade, SyncsWhatWaitsBeforeItsExec) {
  size_t images = 0;
  Path next;
  expectSyncedBeforeItsEnd(
      [&](TestDaemon& daemon) {
        next = daemon.data_dir() / "bin/orvaned-next";
        WriteFileAtomic(next, ReadFile(BuiltProgram("test-bin/orvaned-next")), {.mode = 0700, .make_dirs = true});
        images = daemon.Images();
      },
      [&](TestDaemon& daemon) {
        api::HandoffRequest request;
        request.set_binary_path(next);
        daemon.events().Handoff(Patiently(), request);
        ASSERT_TRUE(Eventually([&] { return daemon.Images() > images; }));
      },
      [](TestDaemon&, const std::string& line) { return Contains(line, "execve(") && Contains(line, "\"serve\""); });
}

TEST(TracedStop, SyncsWhatWaitsBeforeItExits) {
  const auto journaled = [](const TestDaemon& daemon) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(daemon.data_dir() / "team")) {
      if (entry.path().filename() == "journal.jsonl" && entry.file_size() > 0) return true;
    }
    return false;
  };
  expectSyncedBeforeItsEnd([](TestDaemon&) {},
                           [&](TestDaemon& daemon) {
                             // The tidy ends after its call returns, and a stop would cut it short.
                             ASSERT_TRUE(Eventually([&] { return journaled(daemon); }));
                             EXPECT_EQ(daemon.Stop().code, 0);
                           },
                           [](TestDaemon& daemon, const std::string& line) {
                             // strace pads the process's number out to a column.
                             const std::string pid = std::to_string(daemon.pid());
                             return line.starts_with(pid + " ") &&
                                    Trim(std::string_view(line).substr(pid.size())).starts_with("exit_group(");
                           });
}

}  // namespace
}  // namespace orvane
