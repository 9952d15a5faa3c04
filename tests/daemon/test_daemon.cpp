/*
 * Runs a real daemon process in a temporary home and wraps the calls that tests make to it. The
 * log in daemon.out is the sign of readiness: Start and Upgrade count its serving lines first,
 * then wait for one more. Start must have succeeded before anything uses the process or the
 * channel. The reserved ports are held as long as the fixture, so a restart listens on the same
 * address. The other functions act as a second user, read /proc, or prepare and check test data.
 */
#include "test_daemon.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "base/collections.h"
#include "base/net.h"
#include "base/regex.h"

namespace orvane {
namespace {

// One for each image that has begun to serve.
Strings servedAddresses(const std::string& log) {
  static const Regex kServing(R"(orvaned serving listen=(\S+))");
  Strings addresses;
  for (const auto& match : kServing.FindAll(log)) addresses.emplace_back(match[1]);
  return addresses;
}

}  // namespace

ReservedPort::ReservedPort() {
  const std::string range = TryReadFile("/proc/sys/net/ipv4/ip_local_port_range").value_or("32768");
  // With "32768 60999" in the file the first number counts, and ports are drawn from 10000 to
  // 32767. A file that is missing, empty or not a number gives 32768 as well.
  const int handed_out_from = ParseInt<int>(Words(range).empty() ? "" : Words(range)[0]).value_or(32768);
  constexpr int kLowest = 10'000;
  if (handed_out_from <= kLowest) throw Error("the system hands out ports from {}", handed_out_from);
  const Path locks = fmt::format("/tmp/orvane-test-ports-{}", ::getuid());
  MakeDirs(locks);
  static std::mutex picking;
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Guards the generator, which all threads of this process share, and is taken anew for each
    // attempt.
    const std::lock_guard lock(picking);
    const int port = std::uniform_int_distribution<int>(kLowest, handed_out_from - 1)(random);
    File held = File::Open(locks / std::to_string(port), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock comes first, so two test processes never probe the same port at once. The listener
    // is a temporary that closes again within the Try, which leaves the port free for the daemon.
    // On `continue`, `held` goes and gives up its lock.
    if (!held.TryLock() || Try([&] { Listener::Tcp(fmt::format("127.0.0.1:{}", port)); })) continue;
    port_ = static_cast<uint16_t>(port);
    // The lock lives as long as the open file, so it must move into the member to outlast the
    // constructor.
    held_ = std::move(held);
    return;
  }
  throw Error("no loopback port below {} is free", handed_out_from);
}

TestDaemon::TestDaemon(DaemonOptions options)
    : home_(options.home_parent), options_(std::move(options)), env_(BareEnv(home_.path())) {
  // A shell that reads no profile: a real login shell would put this machine's own programs on the windows' PATH.
  env_.push_back("SHELL=" +
                 home_
                     .Script("bin/sh", R"(case $1 in -lic | -lc) shift; set -- -c "${2:-$1}" ;; -l) shift ;; esac
exec /bin/sh "$@")")
                     .native());
  env_.push_back(fmt::format("ORVANE_CACHE_PROXY_PORT={}", cache_proxy_port_.port()));
  env_.push_back("ORVANE_CACHE_PROXY_UPSTREAM=http://127.0.0.1:1");
  address_ = fmt::format("127.0.0.1:{}", port_.port());
  if (options_.start) Start();
}

TestDaemon::~TestDaemon() {
  // The processes must be dead before the log is read, so that it is complete, and before home_ is
  // removed, so that nothing writes there any more.
  KillProcessesAtHome(home_.path());
  const std::string text = log();
  // Checked before HasFailure below, so a sanitizer's report both fails the test and gets the log
  // printed.
  EXPECT_THAT(text, Not(::testing::ContainsRegex("Sanitizer|runtime error:|terminate called")));
  if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) {
    fmt::print("--- the daemon's log\n{}", LastBytes(text, 8 * KiB));
  }
}

void TestDaemon::Start() {
  // Those of the image before are of no use, and one whose end that image's death has not closed yet would look alive
  // and lose the first call: every call is a POST, which is never sent again.
  if (channel_) channel_->CloseIdleConnections();
  // The log is appended to across restarts, so a serving line alone proves nothing: after one run
  // it holds one, and the restart waits for a second.
  const size_t earlier = servedAddresses(log()).size();
  Command command{
      .argv = {options_.program, "serve", "--foreground", "--listen", address_}, .dir = home_.path(), .env = env_};
  Append(command.argv, options_.args);
  Append(*command.env, options_.env);
  const File out = File::OpenForAppend(home_ / "daemon.out");
  command.out = command.err = Stdio::To(out.fd());
  process_.emplace(Process::Start(command));

  const auto serving = [&] { return servedAddresses(log()).size() > earlier; };
  // An exit ends the wait too, so a daemon that fails at once is reported at once. The second
  // serving() then tells the two outcomes apart.
  if (!Eventually([&] { return serving() || process_->TryWait(); }) || !serving()) {
    throw Error("the daemon did not start: {}", log());
  }
  // Clients on other threads may be calling through the channel, which stays good while the address does.
  if (const std::string served = servedAddresses(log()).back(); !channel_ || served != address_) {
    // The address that the daemon logged replaces the one asked for. It must be set before
    // reconnect(), which builds the channel from it.
    address_ = served;
    reconnect();
  }
}

ExitStatus TestDaemon::Stop(int signal) {
  process_->Signal(signal);
  return Wait();
}

ExitStatus TestDaemon::Wait() {
  if (const auto status = process_->Wait(Patiently())) return *status;
  throw Error("the daemon did not stop");
}

void TestDaemon::Upgrade(const Path& program) {
  const Path copy = data_dir() / "bin" / BaseName(program);
  // A copy that is already there is kept, so a second upgrade to a program of the same base name
  // runs the first copy, whatever the program holds by then.
  if (!Exists(copy)) WriteFileAtomic(copy, ReadFile(program), {.mode = 0700, .make_dirs = true});
  // Counted before the handoff, since the new image may log its line before the call returns.
  const size_t earlier = servedAddresses(log()).size();
  api::HandoffRequest request;
  request.set_binary_path(copy);
  events().Handoff(Patiently(), request);
  if (!Eventually([&] { return servedAddresses(log()).size() > earlier; })) throw Error("the new image does not serve");
}

size_t TestDaemon::Images() const { return servedAddresses(log()).size(); }

api::HandshakeResponse TestDaemon::Handshake() const {
  return events().Handshake(Patiently(), Proto<api::HandshakeRequest>(R"({"clientProtocol": 1})"));
}

Cleanup<std::function<void()>> TestDaemon::StandStill() const {
  // The pid is captured by value, so the cleanup continues the very process that was stopped. kill
  // returns before the stop has taken effect, and waitpid with WUNTRACED waits for it, which works
  // because the daemon is this process's child.
  const pid_t stopped = pid();
  if (::kill(stopped, SIGSTOP) < 0) ThrowErrno("stop the daemon");
  ::waitpid(stopped, nullptr, WUNTRACED);  // its threads stop one by one
  return Cleanup<std::function<void()>>([stopped] { ::kill(stopped, SIGCONT); });
}

Cleanup<std::function<void()>> TestDaemon::HoldAsADebugger() const {
  const pid_t held = pid();
  auto taken = std::make_shared<std::set<pid_t>>();
  // A thread that starts while the others are taken is taken on the next look.
  for (bool more = true; more;) {
    more = false;
    for (const DirEntry& task : TryListDir(fmt::format("/proc/{}/task", held))) {
      const pid_t thread = std::stoi(task.name);
      if (taken->contains(thread)) continue;
      // PTRACE_SEIZE attaches without stopping the thread, so the interrupt and the wait must
      // follow in this order. __WALL is needed because threads other than the first are clone
      // children, which a plain waitpid passes over.
      if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) < 0) {
        if (errno == ESRCH) continue;  // it has ended
        ThrowErrno("trace thread {} of the daemon", thread);
      }
      ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr);
      ::waitpid(thread, nullptr, __WALL);
      taken->insert(thread);
      more = true;
    }
  }
  return Cleanup<std::function<void()>>([taken] {
    // The kernel takes ptrace requests only from the thread that attached, so the cleanup must run
    // on the thread that called HoldAsADebugger.
    for (const pid_t thread : *taken) ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
  });
}

std::optional<api::GetUsageStatsResponse> TestDaemon::UsageOnce(
    const std::function<bool(const api::GetUsageStatsResponse&)>& shown,
    const api::GetUsageStatsRequest& request) const {
  auto stats = Client<rpc::StatsServiceClient>();
  api::GetUsageStatsResponse usage;
  // The assignment inside the predicate makes the returned answer the very one that `shown`
  // accepted, not a later one.
  if (!Eventually([&] { return shown(usage = stats.GetUsageStats(Patiently(), request)); })) return std::nullopt;
  return usage;
}

std::string TestDaemon::CreateSpace(const std::string& name, const Path& root, const std::string& node_id) const {
  api::CreateWorkspaceRequest request;
  request.mutable_profile()->set_name(name);
  request.mutable_profile()->set_root_dir(root);
  request.set_node_id(node_id);
  return workspaces().CreateWorkspace(Patiently(), request).workspace_id();
}

std::string TestDaemon::CreateWindow(const Strings& argv, const std::string& workspace_id,
                                     const std::string& name) const {
  api::CreateSessionRequest request;
  request.set_workspace_id(workspace_id);
  request.mutable_chat()->set_name(name);
  request.mutable_chat()->mutable_argv()->Add(argv.begin(), argv.end());
  return sessions().CreateSession(Patiently(), request).session().id();
}

api::Session TestDaemon::Window(const std::string& id) const {
  // `listed` is declared in the loop's head to keep the response alive while its sessions are
  // looped over. The match is returned as a copy.
  for (const auto listed = sessions().ListSessions(Patiently(), {}); const api::Session& window : listed.sessions()) {
    if (window.id() == id) return window;
  }
  throw Error("window {} is not listed", id);
}

uint64_t TestDaemon::Type(const std::string& id, const std::string& input, const std::string& client,
                          uint64_t seq) const {
  api::SendInputRequest request;
  request.set_session_id(id);
  request.set_data(input);
  request.set_client_id(client);
  request.set_seq(seq);
  return sessions().SendInput(Patiently(), request).applied_seq();
}

int TestDaemon::Kill(const std::string& id, int signal) const {
  api::KillSessionRequest request;
  request.set_session_id(id);
  request.set_signal(signal);
  return sessions().KillSession(Patiently(), request).exit_code();
}

std::string TestDaemon::OutputUntil(const std::string& id, std::string_view text) const {
  api::AttachSessionRequest request;
  request.set_session_id(id);
  std::string output;
  bool found = false;
  CancelScope reading(Patiently());
  rpc::StreamTo<api::OutputChunk> collect([&](const api::OutputChunk& chunk) {
    // Chunks must join without a gap or a repeat. A mismatch fails the test but doesn't end the
    // read.
    EXPECT_EQ(chunk.offset(), output.size());
    output += chunk.data();
    // Only the new chunk and text.size() bytes before it are searched, which still finds a match
    // across two chunks: for "ready", "rea" followed by the 3 bytes "dy\n" searches the last 8
    // bytes. An empty text never counts as found, so the read goes on to the end.
    found = found || (!text.empty() && Contains(LastBytes(output, chunk.data().size() + text.size()), text));
    if (found) reading.Cancel();
  });
  const auto error = Try([&] { sessions().AttachSession(reading, request, collect); });
  // `found` is asked first because the Cancel above may itself make the call fail. For an empty
  // text, a stream that ended without an error is the success.
  if (found || (text.empty() && !error)) return output;
  throw error.value_or(Error("the window ended")).Wrap("after {}", Quote(LastBytes(output, KiB)));
}

// Where the system's programs are, for what runs as the other user.
constexpr std::string_view kOtherUserPath = "/usr/sbin:/sbin:/usr/bin:/bin";

std::optional<std::string> OtherUser::Unavailable() {
  if (::geteuid() != 0) return "acting as another user, or giving a file to one, needs root";
  if (!::getpwnam("nobody")) return "this machine has no user nobody";
  if (!LookPath("setpriv", kOtherUserPath)) return "setpriv is missing (Debian's util-linux)";
  return std::nullopt;
}

OtherUser::OtherUser() {
  if (const auto why = Unavailable()) throw Error("no other user: {}", *why);
  const passwd* nobody = ::getpwnam("nobody");
  uid = nobody->pw_uid;
  gid = nobody->pw_gid;
}

RunResult OtherUser::Run(const std::string& script) const {
  // The constructor has already thrown if setpriv is missing, so the lookup is dereferenced
  // unchecked. Without --clear-groups the script would keep the supplementary groups of root.
  const Strings argv = {*LookPath("setpriv", kOtherUserPath),
                        fmt::format("--reuid={}", uid),
                        fmt::format("--regid={}", gid),
                        "--clear-groups",
                        "/bin/sh",
                        "-c",
                        script};
  return RunCommand(Patiently(), {.argv = argv, .dir = "/", .env = Env{"PATH=" + std::string(kOtherUserPath)}});
}

void OtherUser::Own(const Path& path) const {
  if (::lchown(path.c_str(), uid, gid) < 0) ThrowErrno("lchown {}", path);
}

RunResult TestDaemon::Run(const Strings& args, const Path& program) const {
  Command command{.argv = {program}, .dir = home_.path(), .env = env_};
  Append(command.argv, args);
  Append(*command.env, options_.env);
  return RunCommand(Patiently(), command);
}

namespace {

size_t statusBytes(pid_t pid, std::string_view name) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
  for (const std::string_view line : Split(status, "\n")) {
    if (const Halves field = Cut(line, ":"); field.before == name) {
      return ParseInt<size_t>(TrimSuffix(Trim(field.after), " kB")).value() * KiB;
    }
  }
  throw Error("no {} for process {}", name, pid);
}

}  // namespace

size_t ResidentBytes(pid_t pid) { return statusBytes(pid, "VmRSS"); }
size_t PeakResidentBytes(pid_t pid) { return statusBytes(pid, "VmHWM"); }

void KillProcessesAtHome(const Path& home) {
  // The NULs on both sides make the match exact: /tmp/a doesn't match a home of /tmp/ab, nor HOME
  // the end of a longer variable's name.
  const std::string mark = fmt::format("{0}HOME={1}{0}", '\0', home);
  // A process may start another between the listing and its own death, so passes repeat until one
  // kills nothing.
  for (bool any = true; std::exchange(any, false);) {
    for (const DirEntry& entry : TryListDir("/proc")) {
      const pid_t pid = ParseInt<pid_t>(entry.name).value_or(0);
      // Entries of /proc that aren't numbers parse to 0 and are skipped, as is the test process
      // itself.
      if (pid == 0 || pid == ::getpid()) continue;
      // The NUL put in front lets the mark match the first variable too, which has none before it.
      // environ shows what a process was started with, so detaching doesn't hide it.
      if (Contains('\0' + TryReadFile(entry.path / "environ").value_or(""), mark)) any |= ::kill(pid, SIGKILL) == 0;
    }
  }
}

void WriteAsTheVersionBefore(const Path& file) {
  // Taking the comma before the key along keeps the JSON valid: {"id": "a", "usage_start": {"n":
  // 1}} becomes {"id": "a"}. So the key must not come first in its object, and its value must hold
  // no nested object.
  static const Regex kUsageStart(R"(,\s*"usage_start":\s*\{[^}]*\})");
  const std::string text = ReadFile(file), older = kUsageStart.ReplaceAll(text, "");
  if (older == text) throw Error("{} records no usage start", file);
  WriteFileAtomic(file, older);
}

int CountsUpTo(std::string_view text) {
  auto lines = Split(text, "\n");
  // Drops what follows the last newline, be it empty or an unfinished line: "1\n2\n" and "1\n2\n3"
  // both give 2.
  lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Trim lets through the carriage return that a terminal puts before each newline.
    if (Trim(lines[i]) != std::to_string(i + 1)) throw Error("line {} is {}", i + 1, Quote(lines[i]));
  }
  return lines.size();
}

}  // namespace orvane
