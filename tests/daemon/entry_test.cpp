/*
 * Drives the daemon from outside, by command lines, HTTP requests and the files in its data
 * directory, and checks exit statuses, answers and log lines. A TestDaemon made with start = false
 * lets a test run single command lines or prepare the home before Start; otherwise the daemon is
 * up once constructed. Tables of cases set what is accepted beside what is refused, so that a
 * check too strict fails as one too lax does. Requests that need exact bytes are written to a
 * socket by hand.
 */
#include "base/json.h"
#include "base/net.h"
#include "base/regex.h"
#include "http/gzip.h"
#include "http/testing/http2_client.h"
#include "korvel/v0/model.rpc.h"
#include "korvel/v0/stats.rpc.h"
#include "test_daemon.h"

namespace orvane {
namespace {

// Status 2 goes with a command line that is wrong, 1 with a daemon that could not run, and 0 with
// help or a restart that found nothing to stop. The text is looked for in both outputs joined, so
// the table does not say which of them carries it.
TEST(Entry, AnswersEachCommandLine) {
  const TestDaemon daemon({.start = false});
  const struct {
    Strings args;
    int status;
    const char* says;
  } cases[] = {
      {{}, 2, "usage: orvaned serve"},
      {{"version"}, 2, "       orvaned handoff-check\n"},
      {{"serve", "-h"}, 0, "адрес Connect-сервера"},
      {{"serve", "--nope"}, 2, "Usage of serve:"},
      {{"serve", "--role", "hub"}, 2, R"(serve: --role "hub": want all|node)"},
      {{"serve", "--foreground", "--node", "vm1"}, 1, "daemon exited"},
      {{"supervise", "--", "sh"}, 2, "supervise: --id is required"},
      {{"restart"}, 0, R"({"was_running":false,"pid":0,"method":"none","killed":false})"},
  };
  for (const auto& c : cases) {
    const RunResult result = daemon.Run(c.args);
    EXPECT_EQ(result.status.code, c.status) << Join(c.args, " ");
    EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
  }
  // The pattern is anchored at both ends and applied to standard output alone, so a second line or
  // a stray message there fails the test.
  EXPECT_TRUE(Regex(R"(^\{"protocol":"PROTOCOL_VERSION_V0","version":"v\d+\.\d+\.\d+\+\d{14}","handoff":1\}\n$)")
                  .Matches(daemon.Run({"handoff-check"}).out));
}

TEST(Entry, DetachesAndIsStoppedByRestart) {
  const TestDaemon daemon({.start = false});
  // Without --foreground the command returns while the daemon goes on. Its log may not exist yet
  // at that point, hence the empty fallback and the polling. Port 0 lets the system pick a free
  // port.
  ASSERT_TRUE(daemon.Run({"serve", "--listen", "127.0.0.1:0"}).ok());
  const auto log = [&] { return TryReadFile(daemon.data_dir() / "daemon.log").value_or(""); };
  ASSERT_TRUE(Eventually([&] { return Contains(log(), "orvaned serving"); }));
  const std::string pid = Trimmed(ReadFile(daemon.data_dir() / "daemon.lock"));
  EXPECT_EQ(daemon.Run({"restart"}).out, R"({"was_running":true,"pid":)" + pid +
                                             R"(,"method":"signal","killed":false})"
                                             "\n");
  // The log is read afresh and without polling: once restart has answered, the old daemon must
  // already have logged its shutdown.
  EXPECT_THAT(log(), HasSubstr("shutting down signal=terminated"));
}

TEST(Entry, RestartAsksLaunchdWhenThatRunsTheDaemon) {
  TestDaemon daemon;
  daemon.home().Script("bin/launchctl", fmt::format(R"(case "$*" in
    "print gui/"*/app.orvane.daemon) printf 'job = {{\n\tpid = {0}\n}}\n' ;;
    "kickstart -k gui/"*) kill {0}; {1} serve --listen 127.0.0.1:0 ;;
    esac)",
                                                    daemon.pid(), BuiltProgram("bin/orvaned")));
  EXPECT_THAT(daemon.Run({"restart"}).out, HasSubstr(R"("method":"launchd")"));
  // The kill in the script sends SIGTERM, so the first daemon must have ended by an orderly
  // shutdown for this to hold.
  EXPECT_TRUE(daemon.Wait().ok());
}

TEST(Entry, SaysWhenItsPortIsTaken) {
  const TestDaemon daemon({.start = false});
  // The listener lives until the end of the test, so its port is surely taken while serve tries to
  // bind it.
  const Listener taken = Listener::Tcp("127.0.0.1:0");
  const RunResult result = daemon.Run({"serve", "--foreground", "--listen", taken.Address()});
  EXPECT_EQ(result.status.code, 1);
  EXPECT_THAT(result.err, HasSubstr("(port in use by another process?)"));
}

// A write that a power cut or a kill cut off leaves its temporary file beside the file that it would have replaced. The
// daemon looks for those only in the folders where it writes so: the rest holds the user's files, named as they like.
TEST(Entry, RemovesTheTemporaryFilesOfCutOffWritesAsItStarts) {
  TestDaemon daemon({.start = false});
  const TempDir& home = daemon.home();
  // The time is set after the file is written, as writing would make it new again. An age of 10min
  // gives a file last changed ten minutes ago.
  const auto write = [&](const std::string& name, std::chrono::minutes age) {
    const Path path = home.Write(".orvane/" + name, std::string(100, '\0'));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
    return path;
  };
  // These have the prefix and 16 hex digits, lie directly in a folder that the daemon writes to,
  // and are at least two minutes old.
  const Path old[] = {write(".tmp-0123456789abcdef", 10min), write("sessions/w/.tmp-00000000000000ff", 60min),
                      write("team/e/memory/.tmp-abcdefabcdefabcd", 2min),
                      write("runs/r/vars/.tmp-1111111111111111", 5min)};
  // Each of these misses one condition: the first is too new, the second has no hex digits after
  // its prefix, and the rest lie in the wrong folder. For instance, a file directly in
  // team/e/memory goes, but one in team/e1/memory/notes stays.
  const Path kept[] = {
      write(".tmp-fedcba9876543210", 0min),
      write("sessions/w/.tmp-notours", 60min),
      write("runs/r/wt/.tmp-0123456789abcdef", 60min),
      write("profiles/vm1/code/.tmp-0123456789abcdef", 60min),
      write("profiles/default/project/.tmp-0123456789abcdef", 60min),
      write("team/e2/workspace/.tmp-0123456789abcdef", 60min),
      write("team/e2/workspace/src/.tmp-0123456789abcdef", 60min),
      write("team/e1/memory/notes/.tmp-0123456789abcdef", 60min),
      write("anything-else/.tmp-0123456789abcdef", 60min),
      write("elsewhere/.tmp-0123456789abcdef", 60min),
  };
  // A link named as one of the daemon's folders is not entered.
  Symlink(home / ".orvane/elsewhere", home / ".orvane/sessions/linked");
  // Start comes after all the files and the link are in place, since the removal happens as the
  // daemon starts. The checks follow at once, with no polling.
  daemon.Start();
  for (const Path& path : old) EXPECT_FALSE(Exists(path)) << path;
  for (const Path& path : kept) EXPECT_TRUE(Exists(path)) << path;
  EXPECT_THAT(daemon.log(), HasSubstr("removed the temporary files of writes that were cut off count=4"));
}

// Whoever else may write the data directory may replace what the daemon reads there and what it runs from there.
TEST(Entry, MakesItsDataDirectoryPrivate) {
  if (const auto why = OtherUser::Unavailable()) FAIL() << "no second user to try it: " << *why;
  const OtherUser nobody;
  TestDaemon daemon({.start = false});
  ASSERT_EQ(::chmod(daemon.home().path().c_str(), 0755), 0);  // others may reach the data directory
  MakeDirs(daemon.data_dir());
  // An explicit chmod, because the umask would take bits from the mode of a newly made folder.
  ASSERT_EQ(::chmod(daemon.data_dir().c_str(), 0777), 0);
  daemon.Start();
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0700.
  EXPECT_EQ(Stat(daemon.data_dir())->mode & 07777, 0700u);
  EXPECT_THAT(daemon.log(), HasSubstr("data directory was writable by others: made private"));
  // This test gave the home mode 0755, so the other user can still reach the data directory; it is
  // the directory's own 0700 that must stop the mkdir.
  const RunResult planted = nobody.Run(fmt::format("mkdir {}", Quote((daemon.data_dir() / "bin").native())));
  EXPECT_FALSE(planted.ok());
  EXPECT_FALSE(Exists(daemon.data_dir() / "bin"));
}

// What another user put into it while it was open, a file or a link however deep, is not read: the daemon does not
// start until it is gone, and a second start still says why.
TEST(Entry, RefusesADataDirectoryThatWasOpenAndHoldsAnotherUsersEntries) {
  if (const auto why = OtherUser::Unavailable()) FAIL() << "no second user to plant the entries: " << *why;
  const OtherUser nobody;
  // The first entry is a file two folders down, made here and then given away. The second is a
  // link that the other user makes, so it is the owner of the link itself that counts, not that of
  // /tmp.
  const struct {
    const char* planted;
    std::function<void(const Path&)> plant;
  } cases[] = {
      {"sessions/w/meta.json",
       [&](const Path& p) {
         MakeDirs(p.parent_path());
         WriteFile(p, "{}");
         nobody.Own(p);
       }},
      {"bin", [&](const Path& p) { ASSERT_TRUE(nobody.Run(fmt::format("ln -s /tmp {}", Quote(p.native()))).ok()); }},
  };
  for (const auto& c : cases) {
    TestDaemon daemon({.start = false});
    ASSERT_EQ(::chmod(daemon.home().path().c_str(), 0755), 0);  // others may reach the data directory
    MakeDirs(daemon.data_dir());
    ASSERT_EQ(::chmod(daemon.data_dir().c_str(), 0777), 0);
    c.plant(daemon.data_dir() / c.planted);
    // If the first start only set the mode to 0700, the second would find a private directory and
    // no sign that it had been open. Both must therefore give the same reason.
    for (int start = 0; start < 2; ++start) {
      const RunResult result = daemon.Run({"serve", "--listen", "127.0.0.1:0"});
      EXPECT_EQ(result.status.code, 1) << c.planted;
      EXPECT_THAT(result.err, AllOf(HasSubstr("it was writable by others"),
                                    HasSubstr(c.planted + std::string(" is owned by another user"))))
          << c.planted;
    }
    // Only the planted entry goes; the folders above it stay, as they belong to the test's own
    // user. The start after it shows that the refusal does not outlast its cause.
    RemoveAll(daemon.data_dir() / c.planted);
    daemon.Start();
    EXPECT_EQ(Stat(daemon.data_dir())->mode & 07777, 0700u) << c.planted;
  }
}

// One that another user owns, or that sits in a folder that another may change, could be swapped for theirs: the daemon
// does not start on it, and says why.
TEST(Entry, RefusesADataDirectoryThatAnotherUserMayChange) {
  if (const auto why = OtherUser::Unavailable()) FAIL() << "no second user to give the folders to: " << *why;
  const OtherUser nobody;
  // Each case changes one thing in a layout that is otherwise accepted. The last passes -1 as the
  // owner, which leaves it as it is, and hands over the group alone, so that only the group's
  // write bit in 0770 can be the cause.
  const struct {
    const char* change;
    std::function<void(const TestDaemon&)> make;
    const char* says;
  } cases[] = {
      {"its owner", [&](const TestDaemon& d) { nobody.Own(d.data_dir()); }, "it is owned by another user"},
      {"its folder's owner", [&](const TestDaemon& d) { nobody.Own(d.home().path()); }, "is owned by another user"},
      {"its folder's mode", [&](const TestDaemon& d) { ::chmod(d.home().path().c_str(), 0777); },
       "is writable by others (mode 0777)"},
      {"its folder's group",
       [&](const TestDaemon& d) {
         ::chown(d.home().path().c_str(), -1, nobody.gid);
         ::chmod(d.home().path().c_str(), 0770);
       },
       "is writable by its group (mode 0770)"},
  };
  for (const auto& c : cases) {
    const TestDaemon daemon({.start = false});
    MakeDirs(daemon.data_dir());
    c.make(daemon);
    const RunResult result = daemon.Run({"serve", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(result.status.code, 1) << c.change;
    EXPECT_THAT(result.err, AllOf(HasSubstr("is not safe to use"), HasSubstr(c.says))) << c.change;
    // With no log file there, the refusal must have come before the daemon began to write into the
    // directory.
    EXPECT_FALSE(Exists(daemon.data_dir() / "daemon.log")) << c.change;
  }
}

// Where each user has a group of their own, what they make their group may write: a home, or any folder above the data
// directory, of mode 0775 is still theirs alone.
TEST(Entry, TakesADataDirectoryThatOnlyItsUsersOwnGroupMayChange) {
  TestDaemon daemon({.start = false});
  // The home's group may write here as in the 0770 case above, but the group is the test's own.
  // Whose group it is decides, not the bit alone.
  ASSERT_EQ(::chown(daemon.home().path().c_str(), -1, ::getegid()), 0);
  ASSERT_EQ(::chmod(daemon.home().path().c_str(), 0775), 0);
  daemon.Start();
  EXPECT_THAT(daemon.log(), Not(HasSubstr("not safe to use")));
  // An answered call shows that the daemon really serves, beyond not having complained.
  EXPECT_EQ(daemon.sessions().ListSessions(Patiently(), {}).sessions_size(), 0);
}

TEST(Entry, ShutsDownOnRequestWithWindowsAndStreamsOpen) {
  TestDaemon daemon;
  // The shell prints its pid and then becomes sleep through exec, which keeps the pid, so
  // `program` is the process that must be gone later.
  const std::string id = daemon.CreateWindow({"sh", "-c", "echo $$; exec sleep 100"});
  const pid_t program = ParseInt<pid_t>(Trim(daemon.OutputUntil(id, "\n"))).value();
  // Shutdown is asked for from inside the callback for the first event, which proves that the
  // stream is open at that moment. That event has no kind set.
  rpc::StreamTo<api::Event> first([&](const api::Event& event) {
    EXPECT_EQ(event.kind_case(), api::Event::KIND_NOT_SET);
    daemon.events().Shutdown(Patiently(), {});
  });
  // How the stream ends is left open; what counts is that the daemon exits in order although a
  // subscriber is connected.
  Try([&] { daemon.events().Subscribe(Patiently(), {}, first); });
  EXPECT_TRUE(daemon.Wait().ok());
  // Checked after Wait, so the window's program must have ended by the time the daemon has exited.
  EXPECT_FALSE(ProcessAlive(program));
  EXPECT_THAT(daemon.log(), HasSubstr(R"(by="daemon shutdown")"));
}

TEST(Entry, AnnouncesItselfAndKeepsItsSwitches) {
  TestDaemon daemon;
  // Joining the names into one string lets the matchers check order as well: "account" must come
  // right between its two neighbours.
  EXPECT_THAT(Join(daemon.Handshake().capabilities(), " "),
              AllOf(StartsWith("isolation.host "), HasSubstr("session.chat.config account hub.nodes"),
                    HasSubstr("session.mac_twin daemon.handoff")));
  // An empty request leaves the version at protobuf's zero value, which is the name that the error
  // repeats.
  EXPECT_THAT([&] { daemon.events().Handshake(Patiently(), {}); },
              ThrowsCode(Code::kFailedPrecondition, "unsupported protocol version PROTOCOL_VERSION_UNSPECIFIED"));
  EXPECT_THAT([&] { daemon.Client<rpc::ModelServiceClient>().ListModels(Patiently(), {}); },
              ThrowsCode(Code::kUnimplemented, "voice models are off on this hub"));
  EXPECT_THAT([&] { daemon.sessions().ReadChatLog(Patiently(), {}); }, ThrowsCode(Code::kPermissionDenied));
  // The empty request asks for false, protobuf's default, and the file shows that this value too
  // is written out rather than left away.
  EXPECT_FALSE(daemon.Client<rpc::StatsServiceClient>().SetKeepAwake(Patiently(), {}).enabled());
  EXPECT_THAT(ReadFile(daemon.data_dir() / "settings.json"), HasSubstr(R"("keep_awake": false)"));
}

TEST(Entry, LetsOnlyTheDesktopClientsPagesIn) {
  const TestDaemon hub, node({.args = {"--role", "node"}});
  // `cors` tells whether the answer must name the caller's origin. That is apart from the status:
  // the heap profile is refused to the client's own origin with 403 and still carries the header.
  // The same origin that the hub lets in is refused by a node.
  constexpr const char *kList = "/korvel.v0.SessionService/ListSessions", *kOurs = "orvane://localhost";
  const struct {
    const TestDaemon& daemon;
    const char *method, *path, *origin;
    int status;
    bool cors;
  } cases[] = {
      {hub, "POST", kList, "", 200, false},
      {hub, "POST", kList, kOurs, 200, true},
      {hub, "POST", kList, "http://evil.example", 403, false},
      {hub, "OPTIONS", kList, kOurs, 204, true},
      {hub, "OPTIONS", "/", "http://evil.example", 403, false},
      {hub, "OPTIONS", kList, "http://localhost:1421", 403, false},
      {hub, "OPTIONS", kList, "", 204, false},
      {hub, "GET", "/debug/pprof/heap", kOurs, 403, true},
      {hub, "GET", "/debug/pprof/profile", "", 404, false},
      {hub, "POST", "/korvel.v0.RunService/StartRun", "", 404, false},
      {node, "POST", kList, "", 200, false},
      {node, "POST", kList, kOurs, 403, false},
  };
  for (const auto& c : cases) {
    http::Headers headers = {{"Content-Type", "application/json"}};
    // An empty origin in the table means that no Origin header is sent at all, as from a program
    // that is not a browser.
    if (*c.origin) headers.Add("Origin", c.origin);
    const auto response = http::Client().Do(Patiently(), {c.method, c.daemon.url() + c.path, headers, "{}"});
    EXPECT_EQ(response.status, c.status) << c.method << ' ' << c.path << ' ' << c.origin;
    // Where `cors` is false the header must be missing or empty, also when the request itself was
    // answered with 200.
    EXPECT_EQ(response.headers.Get("Access-Control-Allow-Origin"), c.cors ? c.origin : "");
  }
}

// The status line of the answer to `head`, sent as it stands on a connection of its own.
std::string statusLineFor(const TestDaemon& daemon, const std::string& head) {
  // ReadAll goes on until the daemon closes the connection, so a head that may be accepted has to
  // ask for that, with "Connection: close" or by being HTTP/1.0.
  Socket socket = DialTcp(Patiently(), daemon.address());
  socket.Write(Patiently(), head);
  const std::string answer = ReadAll(Patiently(), socket);
  return std::string(Cut(answer, "\r\n").before);
}

struct Http2Answer {
  int status = 0;  // 0 for one that this reader cannot decode
  std::string body;
};

// A GET on a cleartext HTTP/2 connection of its own, with `authority` for its :authority.
Http2Answer http2Get(const TestDaemon& daemon, const std::string& authority, const std::string& path) {
  using namespace std::string_literals;
  // :method GET and :scheme http from the static table, then :path and :authority as literals.
  const std::string block = "\x82\x86\x04"s + static_cast<char>(path.size()) + path + '\x01' +
                            static_cast<char>(authority.size()) + authority;
  Socket socket = DialTcp(Patiently(), daemon.address());
  // The client preface, an empty SETTINGS frame (type 4), then HEADERS (type 1) with flags 5,
  // END_STREAM and END_HEADERS, on stream 1. The s suffix keeps the zero bytes, at which a plain
  // literal would end. Lengths take one byte each: under 127 for path and authority, under 256 for
  // the block. With "localhost" and the 38 bytes of ListSessions' path the block has 53.
  socket.Write(Patiently(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0"s + "\0\0"s +
                                static_cast<char>(block.size()) + "\1\5\0\0\0\1"s + block);
  Http2Answer answer;
  std::string input;
  // Returns exactly `size` bytes and leaves any surplus in `input` for the next call, since one
  // read may bring half a frame or several. A connection that ends too early throws.
  const auto take = [&](size_t size) {
    char buffer[16 * KiB];
    while (input.size() < size) {
      const size_t count = socket.Read(Patiently(), buffer);
      if (count == 0) throw Error("connection ended");
      input.append(buffer, count);
    }
    std::string taken = input.substr(0, size);
    input.erase(0, size);
    return taken;
  };
  for (bool ended = false; !ended;) {
    const std::string head = take(9);
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
    // The length is 24 bits, highest byte first: 0, 1, 4 gives 260. The cast to uint8_t in `byte`
    // keeps values from 0x80 up from turning negative.
    const std::string payload = take(byte(0) << 16 | byte(1) << 8 | byte(2));
    // The mask clears the reserved top bit of the stream number. The payload has been taken by
    // now, so skipping a frame, such as SETTINGS on stream 0, leaves the input at the next header.
    if ((byte(5) & 0x7f) != 0 || byte(6) != 0 || byte(7) != 0 || byte(8) != 1) continue;  // another stream's
    if (byte(3) == 0) answer.body += payload;
    // The status is the first field: indexed (200 is 0x88) or a literal of the table's name, not Huffman-coded.
    if (const auto first = static_cast<uint8_t>(payload[0]); byte(3) == 1 && first >= 0x88 && first <= 0x8e) {
      // 0x88 to 0x8e are entries 8 to 14 of HPACK's static table; 0x8d, five past the first, gives
      // 404.
      answer.status = std::array{200, 204, 206, 304, 400, 404, 500}[first - 0x88];
    } else if (byte(3) == 1 && (first & 0x0f) == 8 && payload.size() > 2 && payload[1] == 3) {
      // A low nibble of 8 refers to the name of entry 8, :status, and the 3 is the length of the
      // value. So 0x08, 0x03, "403" gives 403. A Huffman-coded value has the top bit of its length
      // byte set, fails the test and leaves the status at 0.
      answer.status = ParseInt<int>(payload.substr(2, 3)).value_or(0);
    }
    // Bit 1 means END_STREAM in DATA (type 0) and HEADERS (type 1); in other types it may mean
    // something else, so the type is checked first.
    ended = (byte(3) == 0 || byte(3) == 1) && (byte(4) & 1);
  }
  return answer;
}

// A page whose name was rebound to 127.0.0.1 is "same-origin" and sends no Origin, but it names its own host.
TEST(Entry, ServesOnlyLoopbackNames) {
  const TestDaemon hub, node({.args = {"--role", "node"}});
  const struct {
    const TestDaemon& daemon;
    const char *method, *path;
  } servers[] = {{hub, "GET", "/debug/pprof/heap"}, {node, "POST", "/korvel.v0.SessionService/ListSessions"}};
  for (const auto& server : servers) {
    const std::string port = SplitHostPort(server.daemon.address()).port;
    const struct {
      std::string host;
      int status;
    } cases[] = {
        {"attacker.example:" + port, 403}, {"127.0.0.1.evil.test:" + port, 403},
        {"localhost.evil.test", 403},      {"127.0.0.1@evil.test", 403},
        {"127.0.0.1:" + port, 200},        {"127.8.9.10", 200},
        {"localhost:" + port, 200},        {"[::1]:" + port, 200},
    };
    for (const auto& c : cases) {
      // The connection goes to the daemon's real address; only the name in the Host header
      // changes.
      const http::Headers headers = {{"Host", c.host}, {"Content-Type", "application/json"}};
      auto answer = http::Client().Do(Patiently(), {server.method, server.daemon.url() + server.path, headers, "{}"});
      EXPECT_EQ(answer.status, c.status) << server.path << " Host: " << c.host;
    }
    const std::string target = fmt::format("{} {} ", server.method, server.path);
    // Two heads without a Host and one with two that differ. HTTP/1.0 does not require the header,
    // yet the request is refused all the same.
    for (const std::string& head :
         {target + "HTTP/1.1\r\nConnection: close\r\n\r\n", target + "HTTP/1.0\r\n\r\n",
          target + "HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n"}) {
      EXPECT_EQ(statusLineFor(server.daemon, head), "HTTP/1.1 400 Bad Request") << head;
    }
    // A Host given twice is refused even when it names the same, in whatever case its name is written, and with a
    // whole URL as the target too.
    const std::string once = target + "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string twice = target + "HTTP/1.1\r\nHost: 127.0.0.1\r\nhOST: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string whole_url = fmt::format(
        "{} http://127.0.0.1{} HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\n\r\n",
        server.method, server.path);
    // The control for the two below: the same request with a single Host must get past this check.
    // Its further status is left open, as it has neither a body nor a content type.
    EXPECT_NE(statusLineFor(server.daemon, once), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(statusLineFor(server.daemon, twice), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(statusLineFor(server.daemon, whole_url), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(statusLineFor(server.daemon,
                            target + "HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: evil.test\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
  }
}

TEST(Entry, ServesOnlyLoopbackNamesOnHttp2) {
  const TestDaemon hub, node({.args = {"--role", "node"}});
  const std::string kHeap = "/debug/pprof/heap", kList = "/korvel.v0.SessionService/ListSessions";
  const Http2Answer refused = http2Get(hub, "attacker.example", kHeap);
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("Host is not a loopback name"));
  // A GET on a procedure would be answered 405, as below, so the 403 shows that the name is
  // checked before the method.
  EXPECT_EQ(http2Get(node, "attacker.example", kList).status, 403);
  EXPECT_EQ(http2Get(hub, hub.address(), kHeap).status, 200);
  EXPECT_EQ(http2Get(node, "localhost", kList).status, 405);  // a procedure answers no GET
  // A Host field beside the :authority is one with it when it names the same, and refused when it names another.
  for (const auto& [host, status] : {std::pair{"127.0.0.1", 200}, {"evil.test", 400}}) {
    // The 400 sets a Host that contradicts the :authority apart from a foreign :authority, which
    // gets 403.
    const auto answer = http::Http2Post(Patiently(), node.address(), kList,
                                        {{"content-type", "application/json"}, {"host", host}}, "{}");
    EXPECT_EQ(answer.status, status) << host;
  }
}

TEST(Entry, ProfilesItself) {
  const TestDaemon daemon;
  for (const auto& [name, holds] :
       {std::pair{"heap", "inuse_space"}, {"allocs", "alloc_space"}, {"threads", "health probe"}}) {
    auto response = http::Client().Get(Patiently(), daemon.url() + "/debug/pprof/" + name);
    // The profile arrives gzipped, and MiB is passed as the limit for unpacking it. Parsing it as
    // an UnknownFieldSet checks that it is well-formed protobuf without needing the profile's
    // schema, and as protobuf stores strings as plain bytes, a substring search finds the names.
    const std::string profile = http::Gunzip(ReadAll(Patiently(), response), MiB);
    EXPECT_TRUE(google::protobuf::UnknownFieldSet().ParseFromString(profile)) << name;
    EXPECT_THAT(profile, HasSubstr(holds));
  }
}

}  // namespace
}  // namespace orvane
