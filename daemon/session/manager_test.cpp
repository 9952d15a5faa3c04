#include "session/manager.h"

#include <fcntl.h>

#include "base/sqlite.h"
#include "base/testing/fake_clock.h"
#include "base/testing/testing.h"
#include "session/data_dir.h"
#include "session/lock.h"

namespace orvane::session {
namespace {

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() { home_.SetEnv("ORVANE_CACHE_PROXY", "off"); }
  TempHome home_;
};

// And its last screen with it; its output stays.
TEST_F(ManagerTest, ForgetsAWindowHalfAnHourAfterItsExit) {
  FakeClock clock;
  WindowTable table(clock);
  table.Add(Session::Create(home_.path(), {.id = "w", .argv = {"sh", "-c", "echo last"}}));
  ASSERT_TRUE(clock.WaitForSleepers());
  EXPECT_TRUE(Eventually([&] { return Exists(LastScreenPath(home_.path(), "w")); }));
  clock.Advance(29min);
  EXPECT_TRUE(table.Get("w"));
  clock.Advance(1min);
  EXPECT_TRUE(Eventually([&] { return !table.Get("w"); }));
  EXPECT_TRUE(Eventually([&] { return !Exists(LastScreenPath(home_.path(), "w")); }));
  EXPECT_EQ(ReadFile(ScrollbackPath(home_.path(), "w")), "last\r\n");
}

// One that is forgotten before its time leaves the others to go at theirs.
TEST_F(ManagerTest, ForgetsAWindowAtItsTimeWhenAnEarlierOneWentBeforeIts) {
  FakeClock clock;
  WindowTable table(clock);
  const auto first = Session::Create(home_.path(), {.id = "a", .argv = {"true"}});
  table.Add(first);
  ASSERT_TRUE(clock.WaitForSleepers());
  ASSERT_TRUE(table.ForgetEnded(Patiently(), first));
  EXPECT_FALSE(table.Get("a"));
  table.Add(Session::Create(home_.path(), {.id = "b", .argv = {"true"}}));
  ASSERT_TRUE(Eventually([&] { return !table.Get("b")->Running(); }));
  table.WaitLifecycleWatchers(Patiently());
  clock.Advance(30min);
  EXPECT_TRUE(Eventually([&] {
    if (!table.Get("b")) return true;
    clock.Advance(1min);
    return false;
  }));
}

// A start lists no window that ended before it, so their last screens go.
TEST_F(ManagerTest, AStartRemovesTheLastScreensOfWindowsNoLongerListed) {
  MakeDirs(SessionDir(home_.path(), "ended"));
  WriteFile(ScrollbackPath(home_.path(), "ended"), "output");
  WriteFile(LastScreenPath(home_.path(), "ended"), "screen");
  Manager manager(home_.path());
  EXPECT_FALSE(Exists(LastScreenPath(home_.path(), "ended")));
  EXPECT_EQ(ReadFile(ScrollbackPath(home_.path(), "ended")), "output");
  manager.Shutdown(Patiently());
}

TEST_F(ManagerTest, AWindowWhoseOutputCannotBeKeptEndsWithThatCause) {
  MakeDirs(SessionDir(home_.path(), "w"));
  Symlink("/dev/full", ScrollbackPath(home_.path(), "w"));
  const auto window = Session::Create(home_.path(), {.id = "w", .argv = {"sh", "-c", "echo x; exec sleep 100"}});
  ASSERT_TRUE(window->Done().Wait(Patiently()));
  EXPECT_THAT(window->ExitCause().value().message(), HasSubstr("no space left on device"));
}

TEST_F(ManagerTest, AWindowThatLostItsTerminalIsNotHandedOver) {
  MakeDirs(SessionDir(home_.path(), "w"));
  Symlink("/dev/full", ScrollbackPath(home_.path(), "w"));
  const auto window =
      Session::Create(home_.path(), {.id = "w", .argv = {"sh", "-c", "trap '' HUP; echo x; exec sleep 100"}});
  ASSERT_TRUE(Eventually([&] { return window->ExitCause().has_value(); }));
  EXPECT_EQ(window->Freeze(Patiently()), std::nullopt);
  window->Thaw();
  EXPECT_TRUE(window->Running());
}

TEST_F(ManagerTest, ACallerThatLeavesDoesNotCutTheGraceShort) {
  const char* script = "trap '' TERM; echo ready; read go; exit 4";
  const auto window = Session::Create(home_.path(), {.id = "w", .argv = {"sh", "-c", script}});
  ASSERT_TRUE(Eventually([&] { return window->Size() > 0; }));
  EXPECT_THAT([&] { Terminate(Timeout(0s), {window}, "test"); }, ThrowsCode(Code::kDeadlineExceeded));
  window->Write(Patiently(), "\n");
  ASSERT_TRUE(window->Done().Wait(Patiently()));
  EXPECT_EQ(window->ExitCode(), 4);
}

TEST_F(ManagerTest, AFailedAdoptionEndsTheProgramAndClosesNoOtherFile) {
  const File unrelated = File::OpenForAppend(home_ / "unrelated");
  Process program = Process::Start({.argv = {"sleep", "100"}});
  const HandoffState state{.sessions = {{.id = "w", .pty_fd = unrelated.fd(), .pid = program.pid()}}};
  const LogCapture log;
  Manager manager(home_.path(), {.inherited = state});
  EXPECT_THAT(log.text(), HasSubstr("is not a character device"));
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(program.pid()); }));
  EXPECT_TRUE(unrelated.Info().SameFile(*Stat(home_ / "unrelated")));
}

TEST_F(ManagerTest, ATerminalWhoseProgramIsGoneIsClosedOnce) {
  const Process gone = Process::Start({.argv = {"true"}});
  gone.Wait();
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const HandoffState state{.sessions = {{.id = "w", .pty_fd = terminal, .pid = gone.pid()}}};
  const LogCapture log;
  std::optional<File> later;
  {
    Manager manager(home_.path(), {.inherited = state});
    EXPECT_THAT(log.text(), HasSubstr(fmt::format("process {} is gone", gone.pid())));
    EXPECT_LT(::fcntl(terminal, F_GETFD), 0) << "the terminal was left open";
    later = File::OpenForAppend(home_ / "later");  // most likely under the terminal's old number
  }
  EXPECT_GE(::fcntl(later->fd(), F_GETFD), 0) << "a second close took another file";
}

TEST_F(ManagerTest, NotesAreCutWholeAndStayInTheirWindow) {
  WriteCheckpoint(home_.path(), "w", " " + std::string(499, 'x') + "я");
  EXPECT_THAT(ReadCheckpoint(home_.path(), "w").text, SizeIs(499));
  WriteCheckpoint(home_.path(), "w", " \n");
  EXPECT_THAT(ListDir(SessionDir(home_.path(), "w")), IsEmpty());
  EXPECT_THAT([&] { WriteNote(home_.path(), "..", "x"); }, ThrowsText("invalid session id"));
}

TEST_F(ManagerTest, OneDaemonOwnsADataDirectory) {
  const Path data_dir = home_ / "new";
  EXPECT_EQ(Lock::Owner(data_dir), std::nullopt);
  const Lock lock = Lock::Acquire(data_dir);
  EXPECT_EQ(Lock::Owner(data_dir), ::getpid());
  EXPECT_THAT([&] { Lock::Acquire(data_dir, 10ms); }, ThrowsText("daemon already running (lock held on"));
}

}  // namespace
}  // namespace orvane::session

namespace orvane::session {
namespace {

// Each window's life is recorded when it starts and again when it ends.
TEST_F(ManagerTest, RecordsTheLifeOfEachWindow) {
  Manager manager(home_.path());
  const SessPtr window = manager.Create({.argv = {"sh", "-c", "read go; exit 3"}});
  sqlite::Database db(home_ / "db.sqlite", {.read_only = true});
  const auto row = [&] {
    return db.QueryOne(
        [](const sqlite::Row& r) { return std::tuple(r.Int(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4)); },
        "SELECT exited_at, exit_code, window_type, created_at, active_to FROM analytics_session_lifecycle "
        "WHERE session_id = ?",
        window->ID());
  };
  ASSERT_TRUE(Eventually([&] { return row().has_value(); }));
  EXPECT_EQ(std::get<0>(*row()), 0);
  EXPECT_EQ(std::get<1>(*row()), -1);
  EXPECT_EQ(std::get<2>(*row()), 1);  // a terminal
  window->Write(Patiently(), "\n");
  ASSERT_TRUE(Eventually([&] { return std::get<0>(*row()) > 0; }));
  EXPECT_EQ(std::get<1>(*row()), 3);
  EXPECT_GE(std::get<4>(*row()), std::get<3>(*row()));
  manager.Shutdown(Patiently());
}

}  // namespace
}  // namespace orvane::session
